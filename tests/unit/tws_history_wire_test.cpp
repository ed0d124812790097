// The TWS wire layer for order history, executions and market data: requests
// compared with what @stoqey/ib (an independent client) sends for the same
// calls, and answers that @stoqey/ib decodes without a field-count error.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tws/wire.hpp"

namespace wire = tws::wire;

namespace {

// Fields written with '|' between them; every field ends with NUL.
std::string payload(std::string_view fields) {
    std::string out;
    // The last field gets its NUL after the loop, so "102" becomes "102" and one NUL, while a text
    // ending in '|' has an empty last field. A value cannot itself contain '|'.
    for (char c : fields) out.push_back(c == '|' ? '\0' : c);
    out.push_back('\0');
    return out;
}

// A payload back in the '|' form, for readable comparisons.
std::string bars(std::string_view p) {
    // Drops the final NUL, so that bars(payload(s)) gives back s. An empty payload gives an empty
    // string.
    std::string out(p.substr(0, p.empty() ? 0 : p.size() - 1));
    for (char& c : out) c = c == '\0' ? '|' : c;
    return out;
}

// Decodes fields as server version sv would send them and expects a message of kind T. On failure
// it records the error and returns a default T, so the caller's later checks fail in the ordinary
// way instead of throwing.
template <class T>
T decode_as(const std::string& fields, int sv = 178) {
    auto r = wire::decode(payload(fields), sv);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*r)) << "message decoded as another kind";
    return std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
}

// A filled limit order in the gateway's form ("None" switches the delta-neutral
// block on), and a cancelled market order with a price condition and no block.
const std::string kCompletedFilled =
    "101|8314|IBM|STK||0|?||SMART|USD|IBM|NMS|BUY|100|LMT|101.5|0.0|DAY||DU111||0|ref-7|1376327570|0|0|0||||||||||0"
    "||-1||||||2147483647|0|0|2147483647|3|0||0|None||0|0|0||0|0||||0|0|0|2147483647|2147483647||||IB|0|0||0|Filled"
    "|0|0|0||||1|0||100|0|0|Not an insider or substantial shareholder|0|0|2147483647|20261217 10:01:02 America/New_"
    "York|Filled Size: 100|2147483647|2147483647|||";
// The condition's fields lie between the status and the closing fields. A decoder that miscounts
// them would misread the filled quantity and the completed status, both of which the test checks.
const std::string kCompletedCancelled =
    "101|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|SELL|5|MKT|0.0|0.0|GTC||DU222||0||1376327571|0|0|0||||||||||0||-1"
    "||||||2147483647|0|0|2147483647|3|0||0|||0|0||||0|0|0|2147483647|2147483647||||IB|0|0||0|Cancelled|0|0|1|1|a|1"
    "|150.0|265598|SMART|0|0|0||||1|0||0|0|0|Not an insider or substantial shareholder|0|0|2147483647|20261216 15:5"
    "9:00 America/New_York|Cancelled by Trader|2147483647|2147483647|||";
// An answer to request 5. The contract comes first, then the execution itself, and the last two
// fields are the liquidity and the pending price revision.
const std::string kExecution =
    "11|5|13|8314|IBM|STK||0.0|||ISLAND|USD|IBM|NMS|0000e0d5.6576f0a2.01.01|20261217 09:30:05 US/Eastern|DU111|"
    "ISLAND|BOT|60|101.5|1376327570|2001|0|60|101.5|ref-7||||2|0";
// Pushed by the gateway, hence the request id -1. The final "|1" is the pending price revision,
// which a test below cuts off to imitate an older server.
const std::string kPushedExecution =
    "11|-1|0|8314|IBM|STK||0.0|||ARCA|USD|IBM|NMS|0000e0d5.6576f0a3.01.02|20261217-14:31:00|DU111|ARCA|SLD|40|"
    "102.25|1376327580|0|0|40|102.25|||||1|1";

TEST(TwsHistoryWire, RequestsMatchTheIndependentClient) {
    // Captured from @stoqey/ib at server version 178.
    EXPECT_EQ(bars(wire::req_completed_orders(false)), "99|0");
    EXPECT_EQ(bars(wire::req_completed_orders(true)), "99|1");
    tws::ExecutionFilter filter;
    filter.account = "DU111";
    filter.time = "20261217-05:00:00";
    auto exec = wire::req_executions(5, filter);
    ASSERT_TRUE(exec);
    // Filter fields that are not set still take their place: text is sent empty and the client id
    // as 0. After the account come time, symbol, security type, exchange and side.
    EXPECT_EQ(bars(*exec), "7|3|5|0|DU111|20261217-05:00:00||||");
    filter.symbol = "IBM";
    filter.sec_type = "STK";
    filter.exchange = "ISLAND";
    filter.side = "SELL";
    filter.client_id = 9;
    // The same filter is reused, so account and time carry over from the first request.
    EXPECT_EQ(bars(*wire::req_executions(6, filter)), "7|3|6|9|DU111|20261217-05:00:00|IBM|STK|ISLAND|SELL");
    EXPECT_EQ(bars(wire::req_market_data_type(3)), "59|1|3");

    // @stoqey/ib leaves an unknown contract id empty where we write 0, as for contract details.
    auto md = wire::req_mkt_data(6, tws::Contract::stock("IBM"), "", false);
    ASSERT_TRUE(md);
    EXPECT_EQ(bars(*md), "1|11|6|0|IBM|STK|||||SMART||USD|||0||0|0|");
    auto snap = wire::req_mkt_data(7, tws::Contract::stock("IBM"), "233,236", true);
    ASSERT_TRUE(snap);
    // The tick list goes out unchanged as one field, commas included, followed by the snapshot
    // flag 1.
    EXPECT_EQ(bars(*snap), "1|11|7|0|IBM|STK|||||SMART||USD|||0|233,236|1|0|");
    EXPECT_EQ(bars(wire::cancel_mkt_data(6)), "2|2|6");
}

// Fields end at a NUL and are known by position. An account "DU1\0x" would arrive as two fields,
// "DU1" and "x", and push every later one along by a place, so such a request is refused before
// anything is built.
TEST(TwsHistoryWire, RequestsRefuseWhatWouldShiftFields) {
    tws::ExecutionFilter filter;
    // The explicit length keeps the bytes after the NUL; without it the string would be just "DU1"
    // and pass.
    filter.account = std::string("DU1\0x", 5);
    auto exec = wire::req_executions(5, filter);
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().kind, tws::Error::Kind::invalid_argument);
    auto bag = tws::Contract::stock("IBM");
    // Combination contracts are refused for market data as well, even when every text in them is
    // well formed.
    bag.sec_type = "BAG";
    EXPECT_FALSE(wire::req_mkt_data(1, bag, "", false));
    // Other control characters are refused too, not only the NUL that ends a field.
    EXPECT_FALSE(wire::req_mkt_data(1, tws::Contract::stock("IB\x01M"), "", false));
}

// The fields checked are spread from the start of the message to its end. Since a decoder that
// skips or adds a field misreads all that follow, the late ones, such as completed_status, vouch
// for the optional blocks before them.
TEST(TwsHistoryWire, CompletedOrdersDecode) {
    auto filled = decode_as<tws::CompletedOrder>(kCompletedFilled);
    EXPECT_EQ(filled.contract.con_id, 8314);
    EXPECT_EQ(filled.contract.symbol, "IBM");
    EXPECT_EQ(filled.order.action, "BUY");
    EXPECT_DOUBLE_EQ(filled.order.total_quantity, 100);
    EXPECT_EQ(filled.order.order_type, "LMT");
    EXPECT_EQ(filled.order.lmt_price, 101.5);
    EXPECT_EQ(filled.order.tif, "DAY");
    EXPECT_EQ(filled.order.account, "DU111");
    EXPECT_EQ(filled.order.order_ref, "ref-7");
    EXPECT_EQ(filled.order.perm_id, 1376327570);
    EXPECT_EQ(filled.status, "Filled");
    EXPECT_EQ(filled.filled_quantity, 100);
    EXPECT_EQ(filled.parent_perm_id, 0);  // unset
    EXPECT_EQ(filled.completed_time, "20261217 10:01:02 America/New_York");
    EXPECT_EQ(filled.completed_status, "Filled Size: 100");

    auto cancelled = decode_as<tws::CompletedOrder>(kCompletedCancelled);
    EXPECT_EQ(cancelled.contract.symbol, "AAPL");
    EXPECT_EQ(cancelled.order.action, "SELL");
    EXPECT_EQ(cancelled.order.order_type, "MKT");
    EXPECT_EQ(cancelled.order.tif, "GTC");
    EXPECT_EQ(cancelled.order.account, "DU222");
    EXPECT_EQ(cancelled.order.perm_id, 1376327571);
    EXPECT_EQ(cancelled.status, "Cancelled");
    EXPECT_EQ(cancelled.filled_quantity, 0);
    EXPECT_EQ(cancelled.completed_status, "Cancelled by Trader");

    // Below 177 the order still carries faProfile after the three FA fields.
    std::string at176 = kCompletedFilled;
    // The search text is 26 characters long, so the extra '|' goes in right after it and adds one
    // empty field at that place.
    at176.insert(at176.find("|0|ref-7|1376327570|0|0|0|") + 26, "|");
    auto old = decode_as<tws::CompletedOrder>(at176, 176);
    EXPECT_EQ(old.completed_status, "Filled Size: 100");
    // The same text has one field too many for version 178. It must be rejected, not read with its
    // fields shifted.
    EXPECT_FALSE(wire::decode(payload(at176), 178));

    // The end marker has no fields to compare; decode_as itself checks that it decodes to the
    // right kind.
    decode_as<wire::CompletedOrdersEnd>("102");
}

TEST(TwsHistoryWire, ExecutionsDecodeWithTheirContract) {
    auto e = decode_as<tws::Execution>(kExecution);
    EXPECT_EQ(e.req_id, 5);
    EXPECT_EQ(e.order_id, 13);
    EXPECT_EQ(e.contract.con_id, 8314);
    EXPECT_EQ(e.contract.symbol, "IBM");
    EXPECT_EQ(e.contract.sec_type, "STK");
    EXPECT_EQ(e.contract.exchange, "ISLAND");
    EXPECT_EQ(e.contract.currency, "USD");
    EXPECT_EQ(e.exec_id, "0000e0d5.6576f0a2.01.01");
    EXPECT_EQ(e.time, "20261217 09:30:05 US/Eastern");
    EXPECT_EQ(e.account, "DU111");
    // Read from its own field after the account, not copied from the contract's exchange above.
    EXPECT_EQ(e.exchange, "ISLAND");
    EXPECT_EQ(e.side, "BOT");
    EXPECT_DOUBLE_EQ(e.shares, 60);
    // The price is optional, so this checks both that it is present and what it is.
    EXPECT_EQ(e.price, std::optional<double>(101.5));
    EXPECT_EQ(e.perm_id, 1376327570);
    EXPECT_EQ(e.client_id, 2001);
    EXPECT_DOUBLE_EQ(e.cum_qty, 60);
    EXPECT_EQ(e.order_ref, "ref-7");
    EXPECT_FALSE(e.ev_multiplier);
    EXPECT_EQ(e.last_liquidity, 2);
    EXPECT_FALSE(e.pending_price_revision);

    auto pushed = decode_as<tws::Execution>(kPushedExecution);
    EXPECT_EQ(pushed.req_id, -1);
    EXPECT_EQ(pushed.side, "SLD");
    EXPECT_EQ(pushed.time, "20261217-14:31:00");
    EXPECT_TRUE(pushed.pending_price_revision);
    // Below 178 the pending price revision is not sent.
    auto old = decode_as<tws::Execution>(kPushedExecution.substr(0, kPushedExecution.size() - 2), 177);
    EXPECT_EQ(old.last_liquidity, 1);

    EXPECT_EQ(decode_as<wire::ExecutionEnd>("55|1|5").req_id, 5);
}

TEST(TwsHistoryWire, MarketDataMessagesDecode) {
    struct Case {
        const char* fields;
        int req_id;
        tws::MarketDataUpdate expected;
    };
    // Compares two updates field by field. Different kinds are unequal at once, which makes each
    // std::get on b below match the kind found in a.
    auto same = [](const tws::MarketDataUpdate& a, const tws::MarketDataUpdate& b) {
        if (a.index() != b.index()) return false;
        if (auto* p = std::get_if<tws::TickPrice>(&a)) {
            auto& q = std::get<tws::TickPrice>(b);
            return p->tick_type == q.tick_type && p->price == q.price && p->size == q.size && p->attributes == q.attributes;
        }
        if (auto* p = std::get_if<tws::TickSize>(&a)) {
            auto& q = std::get<tws::TickSize>(b);
            return p->tick_type == q.tick_type && p->size == q.size;
        }
        if (auto* p = std::get_if<tws::TickString>(&a)) {
            auto& q = std::get<tws::TickString>(b);
            return p->tick_type == q.tick_type && p->value == q.value;
        }
        if (auto* p = std::get_if<tws::TickGeneric>(&a)) {
            auto& q = std::get<tws::TickGeneric>(b);
            return p->tick_type == q.tick_type && p->value == q.value;
        }
        // Reached only when the four kinds above are ruled out, so it takes the rest to be
        // MarketDataType. A case expecting another kind, such as a Notice, needs its own branch
        // first, or std::get throws.
        return std::get<tws::MarketDataType>(a).type == std::get<tws::MarketDataType>(b).type;
    };
    // A price of -1 is kept as a value, while the largest double and an empty field both decode to
    // no value. In the third row, therefore, price and size are both absent.
    const Case cases[] = {
        {"1|3|6|66|101.25|300|0", 6, tws::TickPrice{66, 101.25, 300, 0}},
        {"1|3|6|1|-1|0|1", 6, tws::TickPrice{1, -1, 0, 1}},  // no bid now
        {"1|3|6|9|1.7976931348623157E308||0", 6, tws::TickPrice{9, std::nullopt, std::nullopt, 0}},
        {"2|1|6|69|500", 6, tws::TickSize{69, 500}},
        {"2|1|6|8|0.5", 6, tws::TickSize{8, 0.5}},
        {"46|6|7|88|1765965005", 7, tws::TickString{88, "1765965005"}},
        {"45|6|7|49|0", 7, tws::TickGeneric{49, 0.0}},
        {"58|1|6|3", 6, tws::MarketDataType{3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        auto m = decode_as<wire::MarketDataMsg>(c.fields);
        EXPECT_EQ(m.req_id, c.req_id);
        EXPECT_TRUE(same(m.update, c.expected));
    }
    EXPECT_EQ(decode_as<wire::TickSnapshotEnd>("57|1|6").req_id, 6);
}

// Fields carry no names, so a damaged message could still look plausible. The test shortens each
// sample, lengthens it and puts words where numbers belong, and expects an error each time.
TEST(TwsHistoryWire, DamagedAnswersAreErrorsNeverMisreads) {
    const std::vector<std::string> samples = {kCompletedFilled, kCompletedCancelled, kExecution, kPushedExecution,
                                              "55|1|5", "1|3|6|66|101.25|300|0", "2|1|6|69|500", "46|6|7|88|x",
                                              "58|1|6|3", "57|1|6"};
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.substr(0, 30));
        std::string p = payload(sample);
        // The untouched sample has to decode first; otherwise the failures below would prove
        // nothing about the cuts.
        ASSERT_TRUE(wire::decode(p, 178));
        // Tries every shorter length, from the empty message up to one that lacks only its final
        // NUL. Even that last one must fail, since its last field is not ended.
        for (std::size_t n = 0; n < p.size(); ++n) {
            auto r = wire::decode(p.substr(0, n), 178);
            EXPECT_FALSE(r) << "cut at " << n;
        }
        // Adds one complete field, "x" with its NUL; the length 2 keeps that NUL in the string.
        auto extra = wire::decode(p + std::string("x\0", 2), 178);
        ASSERT_FALSE(extra);
        EXPECT_EQ(extra.error().kind, tws::Error::Kind::protocol);
    }
    // These have the right number of fields, so only the check of each value can reject them:
    // "sixty" as shares, "abc" as a price and "six" as a request id.
    for (const char* bad : {"11|5|13|8314|IBM|STK||0.0|||ISLAND|USD|IBM|NMS|x|t|DU1|ISLAND|BOT|sixty|1|1|1|0|1|1|||||2|0",
                            "1|3|6|66|abc|300|0", "58|1|six|3"}) {
        SCOPED_TRACE(bad);
        auto r = wire::decode(payload(bad), 178);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tws::Error::Kind::protocol);
    }
}

}  // namespace
