// TWS decoding throughput: streams of 10,000 openOrder, position and
// accountSummary payloads as a gateway sends them at version 178.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <string>
#include <variant>
#include <vector>

#include "tws/wire.hpp"

namespace {

// Fields written with "|" for readability; the wire ends each with NUL.
std::string payload(std::string text) {
    for (auto& c : text) {
        if (c == '|') c = '\0';
    }
    return text + '\0';
}

constexpr const char* kMaxDouble = "1.7976931348623157E308";
constexpr const char* kMaxInt = "2147483647";

// An openOrder in the form real gateways write at version 178: "None" as
// delta-neutral order type with its 8-field block, "?" as right, a shares
// allocation, "IB" clearing intent, "None" adjusted order type, max-double
// margin figures and unset prices, peg defaults 100 / 0.02.
std::string open_order(int id) {
    const std::string perm = std::to_string(1376327563 + id);
    std::vector<std::string> f{"5", std::to_string(id)};
    auto add = [&](std::initializer_list<std::string> values) { f.insert(f.end(), values); };
    add({"8314", "IBM", "STK", "", "0", "?", "", "SMART", "USD", "IBM", "NMS"});  // contract
    add({"BUY", "100", "LMT", "101.5", "0.0", "GTC", "", "DU111", "O", "0", ""});  // action .. orderRef
    add({"9", perm, "0", "0", "0", ""});  // clientId, permId, outsideRth, hidden, discretionaryAmt, goodAfterTime
    add({perm + ".0/DU111/100", "", "", "", ""});  // sharesAllocation, faGroup/Method/Percentage, modelCode
    add({"", "", "", "", "0", "", "-1", "0"});     // goodTillDate .. auctionStrategy
    add({"", "", "", "", "", "0", "0", "0", "0", "", "3", "0", "0", ""});  // startingPrice .. nbboPriceCap
    add({"0", "0", "", "0"});                       // parentId, triggerMethod, volatility, volatilityType
    add({"None", "", "0", "", "", "", "", "0", "0", ""});  // delta-neutral order type, aux price, block
    add({"0", "0", kMaxDouble, kMaxDouble, kMaxDouble, kMaxInt});  // continuousUpdate .. basisPointsType
    add({"", "0", "0", "0", "", "", kMaxDouble});  // combo legs, smart routing, scale
    add({"", "0", "", "IB", "0", "0", "", "0", "0"});  // hedgeType .. whatIf
    add({"Submitted"});
    for (int i = 0; i < 12; ++i) add({kMaxDouble});  // margin figures, commissions
    add({"", "", "0", "0", "0"});  // commissionCurrency, warningText, randomize x2, conditions
    add({"None", kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, "0"});
    add({"", "", "", kMaxDouble, "0", "0", "0", "0", kMaxInt, kMaxInt, "0", "", "100", "0.02", "", ""});
    std::string text;
    for (const auto& field : f) {
        text += field;
        text += '\0';
    }
    return text;
}

std::string position(int i) {
    return payload(fmt::format("61|3|DU111|{}|SYM{}|STK||0.0|||NASDAQ|USD|SYM{}|NMS|{}|{}.25", 70000000 + i, i, i,
                               100 + i, 196 + i % 50));
}

std::string account_summary(int i) {
    return payload(fmt::format("63|1|9000|DU111|Tag{}|{}.5|USD", i, 100000 + i));
}

// Whether a decoded sample is the record it was made from: the wrong
// alternative or a misread field means the stream measures an error path.
bool decoded_as_made(const tws::wire::Incoming& in, int i) {
    if (const auto* o = std::get_if<tws::OpenOrder>(&in)) {
        return o->order_id == i && o->contract.symbol == "IBM" && o->contract.con_id == 8314 &&
               o->order.action == "BUY" && o->order.total_quantity == 100 && o->order.lmt_price == 101.5 &&
               o->order.account == "DU111" && o->state.status == "Submitted";
    }
    if (const auto* p = std::get_if<tws::Position>(&in)) {
        return p->account == "DU111" && p->contract.con_id == 70000000 + i &&
               p->contract.symbol == fmt::format("SYM{}", i) && p->position == 100 + i &&
               p->avg_cost == 196 + i % 50 + 0.25;
    }
    if (const auto* a = std::get_if<tws::wire::AccountSummaryMsg>(&in)) {
        return a->req_id == 9000 && a->item.account == "DU111" && a->item.tag == fmt::format("Tag{}", i) &&
               a->item.value == fmt::format("{}.5", 100000 + i) && a->item.currency == "USD";
    }
    return false;
}

template <class Make>
void decode_stream(benchmark::State& bench, Make make) {
    std::vector<std::string> messages;
    std::size_t bytes = 0;
    for (int i = 0; i < 10000; ++i) {
        messages.push_back(make(i));
        bytes += messages.back().size();
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto decoded = tws::wire::decode(messages[i], 178);
        if (!decoded || !decoded_as_made(*decoded, static_cast<int>(i))) {
            static std::string why;
            why = fmt::format("sample {} does not decode as made: {}", i,
                              decoded ? "wrong record or field" : decoded.error().message);
            bench.SkipWithError(why.c_str());
            return;
        }
    }
    for (auto _ : bench) {
        for (const auto& m : messages) benchmark::DoNotOptimize(tws::wire::decode(m, 178));
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * messages.size()));
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bytes));
}

void BM_OpenOrders(benchmark::State& bench) { decode_stream(bench, open_order); }
void BM_Positions(benchmark::State& bench) { decode_stream(bench, position); }
void BM_AccountSummary(benchmark::State& bench) { decode_stream(bench, account_summary); }
BENCHMARK(BM_OpenOrders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Positions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccountSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
