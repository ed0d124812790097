// Fills for a busy day: 10,000 executions, each with its commission report, read
// by our TWS client from an in-process gateway, joined and printed (table, CSV
// and JSON into memory). Every iteration connects afresh, as a command would.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "fills_output.hpp"
#include "ibkr/history.hpp"
#include "recorded_tws.hpp"
#include "tws/wire.hpp"
#include <zelkora/records_json.hpp>

namespace {

// Measures the way from a recorded gateway conversation to printed fills. busy_day() writes both
// sides of the conversation; a ReplayedGateway plays it to a real client, ibkr_fills collects the
// executions with their commissions, and three printers turn them into text. BM_Fills10k times all
// of this on a new connection per iteration, while BM_Print10k fetches the fills once and times
// one printer alone. The recording and the calls must agree on client id, account, request id and
// day.
constexpr int kExecutions = 10000;
// Used in the recorded request, in the execution rows and in the end marker, so all three change
// together.
constexpr int kReqId = 0x40000000;  // the client's first request id

// The added NUL ends the last field, so "55|1|7" has three fields, and a trailing "|" as in
// "71|2|4101|" makes a fourth, empty one.
std::string framed(const std::string& fields) {
    std::string p = fields;
    for (auto& c : p) {
        if (c == '|') c = '\0';
    }
    p.push_back('\0');
    return tws::wire::frame(p);
}

// The conversation: handshake, then the executions answer with every report.
zktest::TwsRecording busy_day() {
    zktest::TwsRecording r;
    r.client_messages.push_back(tws::wire::handshake_request());
    // The number in front of each server part equals the count of client messages recorded up to
    // that point: 1, 2, then 3.
    r.server_parts.push_back({1, framed("178|20261217 09:00:00 EST")});
    r.client_messages.push_back(framed("71|2|4101|"));
    r.server_parts.push_back({2, framed("15|1|DU111") + framed("9|1|40")});
    // 05:00:00 UTC is midnight in New York on that winter day, the same instant as the from value
    // given to ibkr_fills. Changing one means changing the other.
    r.client_messages.push_back(framed(fmt::format("7|3|{}|0|DU111|20261217-05:00:00||||", kReqId)));
    std::string answer;
    for (int i = 0; i < kExecutions; ++i) {
        // The id ties an execution to its commission report below, so it must be distinct for each
        // i and identical in both messages.
        const std::string exec_id = fmt::format("0000e0d5.{:08x}.01.01", 0x6576f0a2 + i);
        // Counted from 09:30, which is why 1800 is added before splitting into hours and minutes:
        // i = 0 gives 09:30:00 and i = 9999 gives 12:16:39.
        const int second = i % 23400;  // through the session
        answer += framed(fmt::format(
            "11|{}|{}|{}|SYM{}|STK||0.0|||ISLAND|USD|SYM{}|NMS|{}|20261217 {:02}:{:02}:{:02} US/Eastern|DU111|ISLAND|{}|{}|"
            "{}.25|{}|2001|0|{}|{}.25|ref-{}||||2|0",
            kReqId, 100 + i, 70000000 + i % 500, i % 500, i % 500, exec_id, 9 + (1800 + second) / 3600,
            (1800 + second) / 60 % 60, second % 60, i % 2 ? "SLD" : "BOT", 1 + i % 300, 50 + i % 200,
            1376327563 + i, 1 + i % 300, 50 + i % 200, i));
        // Sales carry 12.5 after the currency and purchases the largest double, so both forms are
        // read.
        answer += framed(fmt::format("59|1|{}|{}.35|USD|{}|1.7976931348623157E308|", exec_id, i % 3,
                                     i % 2 ? "12.5" : "1.7976931348623157E308"));
    }
    answer += framed(fmt::format("55|1|{}", kReqId));
    r.server_parts.push_back({3, std::move(answer)});
    return r;
}

void BM_Fills10k(benchmark::State& bench) {
    const zktest::TwsRecording day = busy_day();
    const std::int64_t from = 1797483600000;  // 2026-12-17 00:00 ET
    // The last millisecond of the day, 1797569999999.
    const std::int64_t to = from + 86400000 - 1;
    std::size_t printed = 0;
    for (auto _ : bench) {
        // Each iteration plays the conversation from its beginning, so it needs its own gateway;
        // the recording itself is built once, outside the timing.
        auto gateway = std::make_shared<zktest::ReplayedGateway>(day);
        auto client = tws::Client::connect(zktest::stream_over(gateway), 4101);
        if (!client) {
            bench.SkipWithError(client.error().message.c_str());
            return;
        }
        auto fills = zelkora::ibkr::ibkr_fills(*client, "DU111", from, to);
        // A commission on the first fill shows that reports were joined to executions, which the
        // count alone would not.
        if (!fills || fills->size() != kExecutions || !(*fills)[0].commission) {
            bench.SkipWithError(fills ? "the fills are not what the gateway sent" : fills.error().message().c_str());
            return;
        }
        std::string table = zelkora::cli::fills::format_table(*fills);
        std::string csv = zelkora::cli::fills::format_csv(*fills);
        std::string json = zelkora::json::write_fills_pretty(*fills);
        printed = table.size() + csv.size() + json.size();
        benchmark::DoNotOptimize(printed);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kExecutions));
    bench.counters["printed_bytes"] = static_cast<double>(printed);
}
// Wall-clock time also covers waiting for the gateway, which the CPU time of this thread would
// leave out.
BENCHMARK(BM_Fills10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the above, to see where the time goes.
std::vector<zelkora::Fill> busy_day_fills() {
    const zktest::TwsRecording day = busy_day();
    auto gateway = std::make_shared<zktest::ReplayedGateway>(day);
    auto client = tws::Client::connect(zktest::stream_over(gateway), 4101);
    // Failures come back as an empty list, which the size check in BM_Print10k turns into a
    // skipped run.
    if (!client) return {};
    auto fills = zelkora::ibkr::ibkr_fills(*client, "DU111", 1797483600000, 1797483600000 + 86400000 - 1);
    return fills ? *fills : std::vector<zelkora::Fill>{};
}

// The printer is a template argument, so it must have exactly this signature; json_form gives the
// JSON writer that shape.
template <std::string (*Print)(const std::vector<zelkora::Fill>&)>
void BM_Print10k(benchmark::State& bench) {
    const auto fills = busy_day_fills();
    if (fills.size() != kExecutions) {
        bench.SkipWithError("the fills are not what the gateway sent");
        return;
    }
    for (auto _ : bench) benchmark::DoNotOptimize(Print(fills));
}
std::string json_form(const std::vector<zelkora::Fill>& fills) { return zelkora::json::write_fills_pretty(fills); }
BENCHMARK(BM_Print10k<zelkora::cli::fills::format_table>)->Name("BM_Table10k")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Print10k<zelkora::cli::fills::format_csv>)->Name("BM_Csv10k")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Print10k<json_form>)->Name("BM_Json10k")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
