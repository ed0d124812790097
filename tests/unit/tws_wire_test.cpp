// The TWS wire layer against recorded messages: payloads captured from tws-sim,
// requests captured from @stoqey/ib (an independent client), and an openOrder in
// the form real gateways send.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tws/wire.hpp"

namespace wire = tws::wire;

namespace {

// Recorded payloads are written with '|' between fields; every field ends with NUL.
std::string payload(std::string_view fields) {
    // The closing NUL is added after the loop, so a literal must not end in '|' unless its last
    // field is empty. "9|1|40" gives three fields in 7 bytes; "71|2|2001|" gives four, the fourth
    // empty.
    std::string out;
    for (char c : fields) out.push_back(c == '|' ? '\0' : c);
    out.push_back('\0');
    return out;
}

// Splits a payload into strings of its own, so the result outlives a temporary argument. A payload
// that does not split records a failure and yields an empty list, which lets the caller's
// comparison run on without touching a missing value.
std::vector<std::string> fields_of(const std::string& p) {
    auto f = wire::split_fields(p);
    EXPECT_TRUE(f.has_value());
    return f ? std::vector<std::string>(f->begin(), f->end()) : std::vector<std::string>{};
}

// Leaves the price fields alone and does not check the quantity, so a test can pass 0 and see
// place_order refuse it.
tws::Order market_order(const char* action, double qty) {
    tws::Order o;
    o.action = action;
    o.total_quantity = qty;
    o.order_type = "MKT";
    return o;
}

// openOrder from tws-sim in the real-gateway form: None delta-neutral block, "?"
// right, a shares allocation, max-double margins, peg defaults.
const char* kSimOpenOrder =
    "5|13|8314|IBM|STK||0|?||SMART|USD|IBM|NMS|BUY|100|LMT|101.5|0.0|GTC||DU111|O|0||9|1376327563|0|0|0||"
    "1376327563.0/DU111/100|||||||||0||-1|0||||||0|0|0|0||3|0|0||0|0||0|None||0|||||0|0||0|0|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|2147483647||0|0|0|||"
    "1.7976931348623157E308||0||IB|0|0||0|0|Submitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|||0|0|0|None|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|0||||"
    "1.7976931348623157E308|0|0|0|0|2147483647|2147483647|0||100|0.02||";

// The same shape with one price condition (type 1, six fields, then the two flags).
const char* kSimOpenOrderWithCondition =
    "5|14|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|SELL|5|MKT|0.0|0.0|DAY||DU111|O|0||9|1376327563|0|0|0||"
    "1376327563.0/DU111/5|||||||||0||-1|0||||||0|0|0|0||3|0|0||0|0||0|None||0|||||0|0||0|0|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|2147483647||0|0|0|||"
    "1.7976931348623157E308||0||IB|0|0||0|0|PreSubmitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|||0|0|1|1|a|1|150.0|265598|SMART|0|0|0|None|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|0||||1.7976931348623157E308|0|0|0|0|2147483647|2147483647|0||"
    "100|0.02||";

// A stock market order as a real gateway wrote it (wire sample published with
// rust-ibapi's tests, server version below 177 so it still carries faProfile,
// and below 170 so it lacks the five peg fields). Used at 176 with the peg
// fields added as gateways send them from 170 on ("", 100, 0.02, "", "").
const char* kGatewayOpenOrder176 =
    "5|13|76792991|TSLA|STK||0|?||SMART|USD|TSLA|NMS|BUY|100|MKT|0.0|0.0|DAY||DU1234567||0||100|1376327563|0|0|0||"
    "1376327563.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||"
    "0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|PreSubmitted|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|1.7976931348623157E308|"
    "1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|"
    "1.7976931348623157E308|0||||0|1|0|0|0|||0||100|0.02||";

// Here unset values are empty fields instead of the max-double text used above, and the right is
// empty instead of "?". In "STP||300" the limit price is missing and the aux price is 300.
const char* kSimPlainOpenOrder =
    "5|15|0|MSFT|STK|||||SMART|USD|MSFT||BUY|1|STP||300|DAY||DU111||0||9|1376327563|0|0|0|||||||||||0||-1|0||||||"
    "0|0|0|0||3|0|0||0|0||0|||0|0||||||0|0|0|||||0|||0|0||0|0|Submitted|||||||||||||||0|0|0||||||||0|||||0|0|0|0|||0"
    "|||||";

// Carries an empty multiplier, and a count of 1 ahead of a single name and value pair (ISIN). The
// stock type COMMON sits after that list, so it is read properly only if the count is honoured.
const char* kSimContractData =
    "10|9|IBM|STK||0||SMART|USD|IBM|NMS|NMS|8314|0.01||ACTIVETIM,AD,ALERT,ALLOC,LMT,MKT,STP|SMART,AMEX,NYSE,ISLAND|1|0|"
    "INTL BUSINESS MACHINES CORP|NYSE||Technology|Computers|Computer Services|US/Eastern|"
    "20250101:0400-20250101:2000;20250102:CLOSED|20250101:0400-20250101:2000;20250102:CLOSED|||1|ISIN|US0000000000|1|||"
    "26,26||COMMON|0.0001|0.0001|100";

// Two nested counts: 2 descriptions, then a count of derivative types inside each. IBM has 2 (OPT,
// WAR) and IBKR has 0, so for IBKR the field right after the 0 is already the company text.
const char* kSimSymbolSamples =
    "79|8|2|8314|IBM|STK|NYSE|USD|2|OPT|WAR|INTL BUSINESS MACHINES CORP||1|IBKR|STK|NASDAQ|USD|0|"
    "INTERACTIVE BROKERS GRO-CL A|";

// Every strictly decoded message kind, for the damage tests.
const std::vector<std::string> kStrictSamples = {
    kSimOpenOrder,
    kSimOpenOrderWithCondition,
    kSimPlainOpenOrder,
    kSimContractData,
    kSimSymbolSamples,
    "9|1|40",
    "49|1|1766035200",
    "15|1|DU111,U222",
    "63|1|7|DU111|NetLiquidation|100000.5|USD",
    "64|1|7",
    "61|3|DU111|8314|IBM|STK||0.0|||NASDAQ|USD|IBM|NMS|-100|12.5",
    "62|1",
    "53|1",
    "52|1|9",
    "3|13|PreSubmitted|0|100|0|1376327563|0|0|100||0",
    "4|2|-1|2104|Market data farm connection is OK:usfarm|",
    "59|1|0001.01|1.25|USD|1.7976931348623157E308|1.7976931348623157E308|",
    "94|10|15.25|1.7976931348623157E308|3.5",
};

// Decodes a sample and insists on the message kind T. Both failures are recorded without stopping
// the test, and a default T comes back, so the caller's field checks never read an empty result or
// the wrong alternative.
template <class T>
T decode_as(const std::string& fields, int sv = 178) {
    auto r = wire::decode(payload(fields), sv);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*r)) << "message decoded as another kind";
    return std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
}

// Checks framing in both directions: the exact bytes of one frame, then a stream of three frames
// fed back through FrameBuffer, and last the input that framing and field splitting must refuse.
TEST(TwsWire, FramingRoundTripsAcrossArbitraryChunks) {
    std::string p = payload("71|2|2001|");
    // The prefix is four bytes, most significant first, and counts the payload without itself: 3 +
    // 2 + 5 + 1 = 11 (0x0b), so the frame is 15 bytes long.
    std::string framed = wire::frame(p);
    // startApi for client 2001 as @stoqey/ib sends it: 00 00 00 0b "71\0" "2\0" "2001\0" "\0"
    EXPECT_EQ(framed, std::string("\0\0\0\x0b" "71\0" "2\0" "2001\0" "\0", 15));
    // Ties the request builder to the same bytes, including the empty last field.
    EXPECT_EQ(wire::frame(wire::start_api(2001)), framed);

    // Three frames back to back, 15 + 11 + 9 = 35 bytes, so bytes of a following frame arrive
    // while the buffer is still in use.
    std::string stream = framed + wire::frame(payload("9|1|40")) + wire::frame(payload("62|1"));
    wire::FrameBuffer fb;
    std::vector<std::string> got;
    for (char c : stream) {  // one byte at a time: every split point
        fb.append(&c, 1);
        // Drains the buffer after each byte. The result has two layers: a failed outer one is a
        // framing error, while an empty inner one means that no complete frame is waiting and more
        // bytes are needed.
        for (;;) {
            auto next = fb.next();
            ASSERT_TRUE(next);
            if (!*next) break;
            got.push_back(**next);
        }
    }
    // Nothing may be left over once the last byte of the third frame has been taken in.
    EXPECT_FALSE(fb.partial());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], p);
    EXPECT_EQ(got[2], payload("62|1"));

    wire::FrameBuffer huge;
    // The explicit length 4 matters: without it the string would stop at the first NUL and hold a
    // single byte.
    std::string bad("\x01\x00\x00\x00", 4);  // 16 MiB: above the limit
    huge.append(bad.data(), bad.size());
    // Just the prefix has been appended, so the refusal has to come from the announced length,
    // before a body arrives.
    auto r = huge.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tws::Error::Kind::protocol);

    // The literal is split after each \0 because "\01" would be read as one octal escape. The six
    // bytes end in the digit 0, not in a NUL.
    EXPECT_FALSE(wire::split_fields(std::string("9\0" "1\0" "40", 6)));  // last field not ended
    // An empty payload is an error too, not a list of zero fields.
    EXPECT_FALSE(wire::split_fields(""));
}

TEST(TwsWire, HandshakeAdvertisesPinnedRangeAndRefusesOtherVersions) {
    // "API" and its NUL take 4 bytes, the length prefix 4, and the nine characters of "v100..178"
    // the rest, 17 in total. The advertised range starts at 100, yet the replies accepted below
    // start at 176.
    EXPECT_EQ(wire::handshake_request(), std::string("API\0\0\0\0\x09v100..178", 17));

    auto ok = wire::decode_server_hello(payload("178|20250425 15:23:54 EST"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->server_version, 178);
    EXPECT_EQ(ok->connection_time, "20250425 15:23:54 EST");
    // 176 is the lowest version accepted. The time is kept as text and not parsed, so "t" will do.
    EXPECT_TRUE(wire::decode_server_hello(payload("176|t")));

    // A reply to refuse, the error kind expected, and a piece of text that the message must
    // contain.
    struct Case {
        const char* reply;
        tws::Error::Kind kind;
        const char* text;
    };
    // 175 and 179 lie just outside the accepted range. A number that is out of range is a version
    // error, whereas a reply that is not a number, or lacks its second field, is a protocol error.
    for (const Case& c : {Case{"175|t", tws::Error::Kind::version, "176..178"},
                          Case{"179|t", tws::Error::Kind::version, "179"},
                          Case{"213|t", tws::Error::Kind::version, "binary"},
                          Case{"abc|t", tws::Error::Kind::protocol, "abc"},
                          Case{"178", tws::Error::Kind::protocol, "two fields"}}) {
        SCOPED_TRACE(c.reply);
        auto r = wire::decode_server_hello(payload(c.reply));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
    }
}

TEST(TwsWire, RequestsMatchRecordedClientTraffic) {
    // Payloads @stoqey/ib sent to tws-sim at version 178 for the same requests.
    struct Case {
        // The builder's Result is kept whole, so a refused request shows up under its name in the
        // loop instead of while the table is being built.
        const char* name;
        tws::Result<std::string> ours;
        const char* recorded;
    };
    const Case cases[] = {
        {"reqAccountSummary", wire::req_account_summary(1, "All", "AccountType,NetLiquidation,$LEDGER:ALL"),
         "62|1|1|All|AccountType,NetLiquidation,$LEDGER:ALL"},
        {"cancelAccountSummary", wire::cancel_account_summary(1), "63|1|1"},
        {"reqPositions", wire::req_positions(), "61|1"},
        {"cancelPositions", wire::cancel_positions(), "64|1"},
        {"reqAllOpenOrders", wire::req_all_open_orders(), "16|1"},
        {"reqManagedAccts", wire::req_managed_accts(), "17|1"},
        {"reqPnL", wire::req_pnl(2, "DU111", ""), "92|2|DU111|"},
        {"cancelPnL", wire::cancel_pnl(2), "93|2"},
        {"reqMatchingSymbols", wire::req_matching_symbols(3, "IB"), "81|3|IB"},
        {"cancelOrder", wire::cancel_order(40, ""), "4|1|40|"},
    };
    // Compares split fields instead of raw bytes, so a mismatch prints readable values. Trailing
    // empty fields still count: "92|2|DU111|" has four fields, not three.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.ours);
        EXPECT_EQ(fields_of(*c.ours), fields_of(payload(c.recorded)));
    }
}

// Checks two long requests by position. For both, the field count is asserted before fields are
// indexed, since a missing or extra field would move the ones after it.
TEST(TwsWire, ContractDetailsAndPlaceOrderLayouts) {
    // @stoqey/ib sends unset values empty where we send their defaults ("0");
    // both read the same at TWS. Positions and counts must agree exactly.
    auto cd = wire::req_contract_details(4, tws::Contract::stock("IBM"), 178);
    ASSERT_TRUE(cd);
    auto f = fields_of(*cd);
    auto st = fields_of(payload("9|8|4||IBM|STK|||||SMART||USD||||||"));
    // The recorded request has 19 fields. Stopping here on a mismatch also keeps f[i] below within
    // bounds.
    ASSERT_EQ(f.size(), st.size());
    for (std::size_t i = 0; i < st.size(); ++i) {
        // Blank recorded fields are skipped, because ours may hold a default there; the values
        // such as "IBM" at 4, "SMART" at 10 and "USD" at 12 must match.
        if (!st[i].empty()) {
            EXPECT_EQ(f[i], st[i]) << "field " << i;
        }
    }

    tws::Order o;
    o.action = "BUY";
    o.total_quantity = 3;
    o.order_type = "LMT";
    o.lmt_price = 12.5;
    o.tif = "DAY";
    o.account = "DU111";
    auto po = wire::place_order(40, tws::Contract::stock("IBM"), o, 178);
    ASSERT_TRUE(po);
    auto ours = fields_of(*po);
    // Positions in the table below count from 0, the message id, and run up to 89, so this count
    // has to hold before they are used.
    ASSERT_EQ(ours.size(), 114u);
    // The non-empty fields of @stoqey/ib's placeOrder for the same order.
    const std::vector<std::pair<int, const char*>> recorded = {
        {0, "3"},   {1, "40"},  {3, "IBM"},  {4, "STK"},   {9, "SMART"}, {11, "USD"}, {16, "BUY"}, {17, "3"},
        {18, "LMT"}, {19, "12.5"}, {21, "DAY"}, {23, "DU111"}, {27, "1"}, {81, "0"},  {89, "0"}};
    for (auto [i, v] : recorded) EXPECT_EQ(ours[static_cast<std::size_t>(i)], v) << "field " << i;
    EXPECT_EQ(ours[20], "");  // no aux price
    EXPECT_EQ(ours[64], "");  // no delta-neutral order type, so no block follows

    // Before 177 faProfile adds one field.
    auto old = wire::place_order(40, tws::Contract::stock("IBM"), o, 176);
    ASSERT_TRUE(old);
    EXPECT_EQ(fields_of(*old).size(), 115u);

    // The same order is reused, so the limit price has to be cleared: otherwise 12.5 would still
    // go out in field 19. The quantity of 0.5 shows that fractions are not rounded.
    o.order_type = "MKT";
    o.lmt_price.reset();
    o.total_quantity = 0.5;
    auto mkt = wire::place_order(41, tws::Contract::stock("IBM"), o, 178);
    ASSERT_TRUE(mkt);
    EXPECT_EQ(fields_of(*mkt)[17], "0.5");
    EXPECT_EQ(fields_of(*mkt)[19], "");
}

TEST(TwsWire, TextThatWouldShiftFieldsIsRefused) {
    // The length 4 keeps the embedded NUL in the string. Sent as it stands, the NUL would end the
    // field after "IB" and turn "M" into a field of its own.
    EXPECT_FALSE(wire::req_matching_symbols(1, std::string("IB\0M", 4)));
    // A newline is refused as well, although it does not separate fields.
    EXPECT_FALSE(wire::req_pnl(1, "DU1\n", ""));
    tws::Order o = market_order("BUY", 1);
    // Split so that the NUL is not joined with the 1 into the octal escape \01. The rest of the
    // order is valid, which leaves the account as the reason for the refusal.
    o.account = std::string("DU\0" "1", 4);
    auto r = wire::place_order(1, tws::Contract::stock("IBM"), o, 178);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tws::Error::Kind::invalid_argument);
    // Here the text is fine and the quantity of 0 is what gets refused.
    EXPECT_FALSE(wire::place_order(1, tws::Contract::stock("IBM"), market_order("BUY", 0), 178));
    EXPECT_TRUE(wire::req_matching_symbols(1, "Zürich"));  // non-ASCII is TWS's to judge
}

// Decodes openOrder in its different forms. Since leftover fields are an error, a successful
// decode also shows that the optional blocks were given their right length, even where their
// contents are not checked.
TEST(TwsWire, OpenOrderWithNoneBlockDecodes) {
    auto oo = decode_as<tws::OpenOrder>(kSimOpenOrder);
    EXPECT_EQ(oo.order_id, 13);
    EXPECT_EQ(oo.contract.con_id, 8314);
    EXPECT_EQ(oo.contract.symbol, "IBM");
    // The "?" is passed through as sent, not turned into an empty right.
    EXPECT_EQ(oo.contract.right, "?");
    EXPECT_EQ(oo.order.action, "BUY");
    EXPECT_DOUBLE_EQ(oo.order.total_quantity, 100);
    EXPECT_EQ(oo.order.order_type, "LMT");
    EXPECT_EQ(oo.order.lmt_price, 101.5);
    // "0.0" is a real value of zero; an empty price, as in the plain sample further down, is an
    // unset one.
    EXPECT_EQ(oo.order.aux_price, 0.0);
    EXPECT_EQ(oo.order.tif, "GTC");
    EXPECT_EQ(oo.order.account, "DU111");
    EXPECT_EQ(oo.order.client_id, 9);
    EXPECT_EQ(oo.order.perm_id, 1376327563);
    EXPECT_EQ(oo.state.status, "Submitted");
    // The gateway sent the largest double here, which stands for "not set" and must not come out
    // as a number.
    EXPECT_FALSE(oo.state.commission);

    // The status comes before the condition in the message, so the condition itself is covered by
    // decode_as succeeding: its fields must be consumed exactly for the tail to fit.
    auto cond = decode_as<tws::OpenOrder>(kSimOpenOrderWithCondition);
    EXPECT_EQ(cond.order.action, "SELL");
    EXPECT_EQ(cond.state.status, "PreSubmitted");

    // The version must be passed here, as the default of 178 expects one field fewer.
    auto gw = decode_as<tws::OpenOrder>(kGatewayOpenOrder176, 176);
    EXPECT_EQ(gw.order_id, 13);
    EXPECT_EQ(gw.contract.symbol, "TSLA");
    EXPECT_EQ(gw.order.order_type, "MKT");
    EXPECT_EQ(gw.order.account, "DU1234567");
    EXPECT_EQ(gw.state.status, "PreSubmitted");
    // At 178 the same bytes hold one field too many (faProfile is gone): refused, not misread.
    auto at178 = wire::decode(payload(kGatewayOpenOrder176), 178);
    ASSERT_FALSE(at178);
    // The error names the message kind, so a log shows which layout did not fit.
    EXPECT_NE(at178.error().message.find("openOrder"), std::string::npos);

    auto plain = decode_as<tws::OpenOrder>(kSimPlainOpenOrder);
    EXPECT_EQ(plain.order.order_type, "STP");
    EXPECT_FALSE(plain.order.lmt_price);
    EXPECT_EQ(plain.order.aux_price, 300.0);
    EXPECT_EQ(plain.contract.right, "");
}

TEST(TwsWire, OtherIncomingMessagesDecode) {
    // Splitting "DU111,,U222," at the commas gives four pieces, two of them empty; the empty ones
    // are dropped.
    EXPECT_EQ(decode_as<wire::NextValidId>("9|1|40").order_id, 40);
    EXPECT_EQ(decode_as<wire::ManagedAccounts>("15|1|DU111,,U222,").accounts,
              (std::vector<std::string>{"DU111", "U222"}));

    auto row = decode_as<wire::AccountSummaryMsg>("63|1|7|DU111|NetLiquidation|100000.5|USD");
    EXPECT_EQ(row.req_id, 7);
    EXPECT_EQ(row.item.account, "DU111");
    EXPECT_EQ(row.item.tag, "NetLiquidation");
    // The value stays text, exactly as received, even where it looks like a number.
    EXPECT_EQ(row.item.value, "100000.5");
    EXPECT_EQ(row.item.currency, "USD");
    EXPECT_EQ(decode_as<wire::AccountSummaryEnd>("64|1|7").req_id, 7);

    auto pos = decode_as<tws::Position>("61|3|DU1234567|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|500|196.77");
    EXPECT_EQ(pos.account, "DU1234567");
    EXPECT_EQ(pos.contract.con_id, 76792991);
    EXPECT_EQ(pos.contract.symbol, "TSLA");
    EXPECT_DOUBLE_EQ(pos.position, 500);
    EXPECT_DOUBLE_EQ(pos.avg_cost, 196.77);

    // This message has no version field: the order id follows the message id directly. Both 100s
    // are separate fields, remaining at position 4 and client_id at 9.
    auto st = decode_as<tws::OrderStatus>("3|13|PreSubmitted|0|100|0|1376327563|0|0|100||0");
    EXPECT_EQ(st.order_id, 13);
    EXPECT_EQ(st.status, "PreSubmitted");
    EXPECT_DOUBLE_EQ(st.remaining, 100);
    EXPECT_EQ(st.client_id, 100);

    auto err = decode_as<tws::Notice>("4|2|41|202|Order Canceled - reason:|");
    EXPECT_EQ(err.id, 41);
    EXPECT_EQ(err.code, 202);
    EXPECT_EQ(err.message, "Order Canceled - reason:");
    // Whether a notice is a warning follows from its code: 202 is not one, 2104 below is. The id
    // of -1 there belongs to no request.
    EXPECT_FALSE(err.is_warning());
    auto farm = decode_as<tws::Notice>("4|2|-1|2104|Market data farm connection is OK:usfarm|");
    EXPECT_EQ(farm.id, -1);
    EXPECT_TRUE(farm.is_warning());

    // Covers both spellings of an unset number in one message: the largest double for
    // unrealized_pnl and an empty field for realized_pnl.
    auto pnl = decode_as<wire::PnLMsg>("94|10|15.25|1.7976931348623157E308|");
    EXPECT_EQ(pnl.req_id, 10);
    EXPECT_EQ(pnl.pnl.daily_pnl, 15.25);
    EXPECT_FALSE(pnl.pnl.unrealized_pnl);
    EXPECT_FALSE(pnl.pnl.realized_pnl);

    auto sym = decode_as<wire::SymbolSamples>(kSimSymbolSamples);
    EXPECT_EQ(sym.req_id, 8);
    ASSERT_EQ(sym.descriptions.size(), 2u);
    EXPECT_EQ(sym.descriptions[0].contract.primary_exchange, "NYSE");
    EXPECT_EQ(sym.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    EXPECT_EQ(sym.descriptions[1].description, "INTERACTIVE BROKERS GRO-CL A");
    EXPECT_TRUE(sym.descriptions[1].derivative_sec_types.empty());

    auto cd = decode_as<wire::ContractDataMsg>(kSimContractData);
    EXPECT_EQ(cd.req_id, 9);
    EXPECT_EQ(cd.details.contract.con_id, 8314);
    EXPECT_EQ(cd.details.contract.multiplier, "");
    // The primary exchange is a field of its own after the long name, separate from the SMART
    // exchange near the start.
    EXPECT_EQ(cd.details.contract.primary_exchange, "NYSE");
    EXPECT_EQ(cd.details.long_name, "INTL BUSINESS MACHINES CORP");
    EXPECT_DOUBLE_EQ(cd.details.min_tick, 0.01);
    // An empty number reads as unset, not as 0.
    EXPECT_FALSE(cd.details.ev_multiplier);
    ASSERT_EQ(cd.details.sec_id_list.size(), 1u);
    EXPECT_EQ(cd.details.sec_id_list[0].first, "ISIN");
    EXPECT_EQ(cd.details.stock_type, "COMMON");
    EXPECT_EQ(decode_as<wire::ContractDataEnd>("52|1|9").req_id, 9);

    // The request id is -1 here, and the order id 13 is the next field, so a shift by one would
    // show in both checks.
    auto ex = decode_as<tws::Execution>(
        "11|-1|13|76792991|TSLA|STK||0.0|||ISLAND|USD|TSLA|NMS|00025b46.63f8f39c.01.01|20230224  12:04:56|DU1234567|"
        "ISLAND|BOT|100|196.52|1376327563|100|0|100|196.52|||||2|");
    EXPECT_EQ(ex.req_id, -1);
    EXPECT_EQ(ex.order_id, 13);
    auto com = decode_as<tws::CommissionReport>("59|1|0001.01|1.25|USD|1.7976931348623157E308|1.7976931348623157E308|");
    EXPECT_EQ(com.exec_id, "0001.01");
    EXPECT_EQ(com.commission, 1.25);
    EXPECT_FALSE(com.realized_pnl);

    // reqCurrentTime's answer: version 1, then the gateway's clock in epoch seconds.
    EXPECT_EQ(decode_as<wire::CurrentTime>("49|1|1766035200").epoch_seconds, 1766035200);

    // A message id the decoder does not know is not an error: it comes back as Unknown with its
    // id, and the remaining fields are not interpreted.
    EXPECT_EQ(decode_as<wire::Unknown>("12345|1|whatever").msg_id, 12345);
}

TEST(TwsWire, CurrentTimeRequestIsIdAndVersion) {
    // Both sides go through fields_of, which reports a payload that does not split, so two broken
    // payloads cannot pass by both being empty.
    EXPECT_EQ(fields_of(wire::req_current_time()), fields_of(payload("49|1")));
}

// Damages valid samples in several ways, by cutting, extending and altering them, and expects an
// error each time. This is what lets callers trust that a decoded message was read whole.
TEST(TwsWire, DamagedMessagesAreErrorsNeverMisreads) {
    for (const auto& sample : kStrictSamples) {
        SCOPED_TRACE(sample.substr(0, 30));
        std::string p = payload(sample);
        // The intact sample has to decode first; otherwise the failures below would prove nothing
        // about the damage.
        ASSERT_TRUE(wire::decode(p, 178)) << wire::decode(p, 178).error().message;
        // Cut at every byte: a shorter message never decodes.
        for (std::size_t n = 0; n < p.size(); ++n) {
            // For "9|1|40", 7 bytes long, a cut at 6 leaves "40" without its NUL, and a cut at 4
            // leaves two proper fields with the id missing. A cut at 0 is the empty message.
            auto r = wire::decode(p.substr(0, n), 178);
            EXPECT_FALSE(r) << "cut at " << n;
            if (!r) {
                EXPECT_EQ(r.error().kind, tws::Error::Kind::protocol);
            }
        }
        // One field too many is refused as well.
        auto extra = wire::decode(p + std::string("x\0", 2), 178);
        // The added "x" has its own NUL, so the message splits cleanly and is refused for the
        // field left over, not for a broken ending.
        ASSERT_FALSE(extra);
        EXPECT_NE(extra.error().message.find("unread"), std::string::npos) << extra.error().message;
    }

    // A number where a number belongs that does not read.
    for (const char* bad : {"9|1|4x0", "61|3|DU1|8314|IBM|STK||0.0|||NASDAQ|USD|IBM|NMS|lots|12.5",
                            "3|13|Filled|one|0|0|1|0|0|1||0", "94|ten|1|2|3", "64|1|99999999999",
                            "49|1|noon"}) {
        // "4x0" must not be read as 4 by stopping at the x. 99999999999 is made of digits but lies
        // beyond the 32-bit maximum of 2147483647, so it has to be refused instead of wrapping.
        SCOPED_TRACE(bad);
        auto r = wire::decode(payload(bad), 178);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tws::Error::Kind::protocol);
    }

    // A count larger than the message can hold is refused before any loop runs.
    auto huge = wire::decode(payload("79|8|2000000000|1|X|STK|NYSE|USD|0||"), 178);
    // Two billion still fits in 32 bits, so it reads as a number; it is refused because the
    // message has just 11 fields and room for one description.
    ASSERT_FALSE(huge);

    // An unknown condition type cannot be skipped safely.
    std::string unknown_condition = kSimOpenOrderWithCondition;
    // Keeps the condition count at 1 and changes the type from 1 to 9. The text searched for must
    // stay in the sample: if it were missing, replace would throw on the position returned by
    // find.
    unknown_condition.replace(unknown_condition.find("|1|1|a|"), 7, "|1|9|a|");
    // The type decides how many fields a condition has, so with an unknown one the start of the
    // next field cannot be found.
    EXPECT_FALSE(wire::decode(payload(unknown_condition), 178));
}

TEST(TwsWire, UnicodeEscapesBecomeUtf8) {
    EXPECT_EQ(wire::unescape_unicode("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"), "Société Générale");
    // A surrogate pair is joined into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // four bytes in UTF-8. Converting the halves separately would give invalid UTF-8.
    EXPECT_EQ(wire::unescape_unicode("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(wire::unescape_unicode("a\\u12"), "a\\u12");  // too short: left alone
    // A backslash that is not followed by u is ordinary text.
    EXPECT_EQ(wire::unescape_unicode("C:\\path"), "C:\\path");
    // Decoding a notice applies the same conversion, so its message is already UTF-8 for the
    // caller.
    auto n = decode_as<tws::Notice>("4|2|-1|2104|Z\\u00fcrich farm|");
    EXPECT_EQ(n.message, "Zürich farm");
}

// Whole numbers go out without ".0", and 0.1 without the extra digits of its binary form.
TEST(TwsWire, NumbersGoOutInPlainDecimal) {
    EXPECT_EQ(wire::format_double(100), "100");
    EXPECT_EQ(wire::format_double(101.5), "101.5");
    EXPECT_EQ(wire::format_double(0.1), "0.1");
    EXPECT_EQ(wire::format_double(-2.25), "-2.25");
    // The reverse of decoding: the largest double means unset and is written as an empty field.
    EXPECT_EQ(wire::format_double(1.7976931348623157e308), "");
}

}  // namespace
