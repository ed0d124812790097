// Mapping of decoded DXtrade push messages to broker events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "dxtrade/mapping.hpp"
#include "dxtrade/session/streamer.hpp"
#include "stderr_log.hpp"

using namespace zelkora;
using namespace zelkora::dxtrade;

namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // Runs while the namespace-scope constants are initialised, so the log sink is in place before
    // a test body captures standard error.
    cli::install_stderr_log();
    return true;
}();

// These tests check that nothing is written with the debug switch off.
const int debug_off = [] { return unsetenv("ZELKORA_DEBUG"); }();

// The id is JSON text, not a plain string, so a string id must carry its own quotes: "\"A1\"" is
// the string A1, while "42" is a number. Leaving out the second argument leaves the paper flag
// unset rather than false.
DxTradeAccount account(std::string id_json, std::optional<bool> paper = std::nullopt) {
    DxTradeAccount a;
    a.id = JsonText{std::move(id_json)};
    a.accountCode = "CODE";
    a.paperMoney = paper;
    return a;
}

}  // namespace

// Strings lose their quotes and null becomes empty text, while every other value is written back
// as JSON. Numbers keep their kind: 3.0 stays "3.0" instead of shrinking to "3", and
// 18446744073709551615, the largest unsigned 64-bit value, keeps all its digits.
TEST(DxtradeMapping, ValueToString) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", ""},         {"\"abc\"", "abc"},      {"12345", "12345"},        {"-7", "-7"},
        {"1.5", "1.5"},       {"3.0", "3.0"},          {"true", "true"},          {"{\"a\":1}", "{\"a\":1}"},
        {"[1,2]", "[1,2]"},   {"18446744073709551615", "18446744073709551615"},  {"1e21", "1e21"},
    };
    for (const auto& [json_text, expected] : cases) {
        SCOPED_TRACE(json_text);
        EXPECT_EQ(value_to_string(nlohmann::json::parse(json_text)), expected);
    }
}

TEST(DxtradeMapping, AccountsNormalized) {
    msg::Accounts m;
    m.available = {account("\"A1\"", true), account("42")};
    auto events = into_broker_events(m);
    // Stops the test here on a wrong count, because indexing an empty vector on the next line
    // would be undefined behaviour.
    ASSERT_EQ(events.size(), 1u);
    auto& update = std::get<events::AccountsUpdate>(events[0]);
    EXPECT_EQ(update.current, std::nullopt);
    ASSERT_EQ(update.available.size(), 2u);
    // Compares the whole account, so the three optional fields in the middle must stay unset as
    // well as the id, code and paper flag matching.
    EXPECT_EQ(update.available[0], (Account{"A1", "CODE", std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(update.available[1].id, "42");

    // The current account and the available list are independent: a message with only one of them
    // still yields an update, with the other left empty.
    msg::Accounts only_current;
    only_current.current = account("7.0");
    auto e2 = into_broker_events(only_current);
    auto& u2 = std::get<events::AccountsUpdate>(e2.at(0));
    EXPECT_TRUE(u2.available.empty());
    ASSERT_TRUE(u2.current);
    EXPECT_EQ(u2.current->id, "7.0");
}

// The account id is kept as JSON text; the normalised id is its value as text.
TEST(DxtradeMapping, AccountIdText) {
    // The text is parsed and printed again, so spelling can change. "-0" becomes the integer 0,
    // "1e2" becomes the floating-point 100.0, and 18446744073709551616 is one too large for 64
    // bits and falls back to a rounded double. Object keys come out sorted. Text that does not
    // parse as one complete JSON value, such as "1 2" or an unclosed string, is passed through
    // unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"A1\"", "A1"},
        {"\"\"", ""},
        {"\"a\\\"b\\u0001\"", "a\"b\x01"},
        {"12345", "12345"},
        {"-7", "-7"},
        {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"7.0", "7.0"},
        {"1e2", "100.0"},
        {"1e21", "1e21"},
        {"null", ""},
        {"true", "true"},
        {"[1,\"x\",{}]", "[1,\"x\",{}]"},
        {"{\"b\":1,\"a\":[2]}", "{\"a\":[2],\"b\":1}"},
        {"not json", "not json"},
        {"\"cut", "\"cut"},
        {"1 2", "1 2"},
    };
    for (const auto& [id_json, expected] : cases) {
        SCOPED_TRACE(id_json);
        EXPECT_EQ(into_normalized(account(id_json)).id, expected);
    }
}

// Each of these messages carries a whole snapshot or a single change, so it maps to exactly one
// event even when it holds a list.
TEST(DxtradeMapping, OneEventPerMessage) {
    Order order;
    order.orderId = "1";
    auto orders = into_broker_events(msg::Orders{"A1", {order}});
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(std::get<events::OrdersSnapshot>(orders[0]), (events::OrdersSnapshot{"A1", {order}}));

    auto positions = into_broker_events(msg::Positions{"A2", {Position{}}});
    EXPECT_EQ(std::get<events::PositionsSnapshot>(positions.at(0)).account_id, "A2");

    AccountMetrics metrics;
    metrics.equity = 5;
    auto m = into_broker_events(msg::AccountMetrics{metrics, "A3"});
    EXPECT_EQ(std::get<events::MetricsUpdate>(m.at(0)), (events::MetricsUpdate{metrics, "A3"}));

    // The reference from std::get points into a temporary vector that lives only to the end of the
    // full expression. Keep the member access inside the same statement; storing the reference for
    // later would leave it dangling.
    EXPECT_EQ(std::get<events::AccountSwitched>(into_broker_events(msg::AccountSwitched{"B"}).at(0)).account_id, "B");
    EXPECT_EQ(std::get<events::ShortLocateDestinations>(into_broker_events(msg::ShortLocateDestinations{{"L1"}}).at(0))
                  .destinations,
              std::vector<std::string>{"L1"});
    EXPECT_EQ(std::get<events::UserSettings>(into_broker_events(msg::UserSettings{{{"k", "v"}}}).at(0)).settings.at("k"),
              "v");
    EXPECT_EQ(std::get<events::DefaultRoutes>(into_broker_events(msg::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}}).at(0))
                  .routes.at("A")
                  .at("STOCK"),
              "R");
    Instrument inst;
    inst.symbol = "AAPL";
    EXPECT_EQ(std::get<events::InstrumentsUpdate>(into_broker_events(msg::Instruments{{inst}}).at(0)).instruments.at(0),
              inst);
}

// Unlike the snapshot messages, these lists give one event per element, in list order, and an
// empty list gives no events.
TEST(DxtradeMapping, ListsFanOutInOrder) {
    msg::Quotes quotes{{PriceQuote{"A", 1.0}, PriceQuote{"B"}, PriceQuote{"C"}}};
    auto q = into_broker_events(quotes);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(std::get<events::PriceUpdate>(q[0]).quote, (PriceQuote{"A", 1.0}));
    EXPECT_EQ(std::get<events::PriceUpdate>(q[2]).quote.symbol, "C");
    EXPECT_EQ(into_broker_events(msg::Trades{{PriceQuote{"T"}}}).size(), 1u);
    EXPECT_TRUE(into_broker_events(msg::Summaries{}).empty());

    ShortLocateRequest r1, r2;
    r1.id = "1";
    r2.id = "2";
    auto locates = into_broker_events(msg::ShortLocateOrders{{r1, r2}});
    ASSERT_EQ(locates.size(), 2u);
    EXPECT_EQ(std::get<events::ShortLocateUpdate>(locates[1]).request.id, "2");
    // The single-request message ends in the same event type as each element of the list form, so
    // consumers need only one handler.
    EXPECT_EQ(std::get<events::ShortLocateUpdate>(into_broker_events(msg::ShortLocateUpdate{r1}).at(0)).request.id, "1");

    // The second rejection has an empty first field and must still produce its own event.
    auto rejected = into_broker_events(msg::OrderRejections{{{"C1", "XYZ", "No funds"}, {"", "ABC", "Halted"}}});
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(std::get<events::OrderRejected>(rejected[0]), (events::OrderRejected{"C1", "XYZ", "No funds"}));
    EXPECT_EQ(std::get<events::OrderRejected>(rejected[1]).symbol, "ABC");
}

TEST(DxtradeMapping, LadderKeepsOrderBooksOnly) {
    // Both books are for AAPL and differ in the second key string. Only the "ORDER" book may pass;
    // if the "TOTAL" book did too, a second depth event with size 99 would follow for the same
    // symbol.
    LadderBookWire order_book{{"AAPL", "ORDER"},
                              {{1.5, 10, {{"NSDQ", 4}, {"ARCA", 6}}}, {1.4, 3, {}}},
                              {{1.6, 7, {}}}};
    LadderBookWire total_book{{"AAPL", "TOTAL"}, {{1.5, 99, {}}}, {}};
    auto events = into_broker_events(msg::Ladder{{order_book, total_book}});
    ASSERT_EQ(events.size(), 1u);
    auto& depth = std::get<events::DepthUpdate>(events[0]);
    EXPECT_EQ(depth.symbol, "AAPL");
    ASSERT_EQ(depth.bids.size(), 2u);
    // The per-venue sizes travel with the level: 4 at NSDQ and 6 at ARCA beside the total of 10.
    EXPECT_EQ(depth.bids[0], (DepthLevel{1.5, 10, {{"NSDQ", 4}, {"ARCA", 6}}}));
    EXPECT_EQ(depth.bids[1].price, 1.4);
    ASSERT_EQ(depth.asks.size(), 1u);
    EXPECT_EQ(depth.asks[0].size, 7);
}

// The nested lists are flattened without interleaving: three entries for A, then two for B, make
// five events, so index 3 is the first entry of B.
TEST(DxtradeMapping, TimeAndSalesSymbolBySymbol) {
    TimeAndSaleSymbolWire a{"A", {{1, "Q", 1.0, 10, "T"}, {2, std::nullopt, 2.0, 20, std::nullopt}, {3, "P", 3.0, 30, {}}}};
    TimeAndSaleSymbolWire b{"B", {{4, "Z", 4.0, 40, {}}, {5, {}, 5.0, 50, {}}}};
    auto events = into_broker_events(msg::TimeAndSales{{a, b}});
    ASSERT_EQ(events.size(), 5u);
    // The event orders its fields differently from the wire entry, {1, "Q", 1.0, 10, "T"} becoming
    // {"A", "Q", 1, 1.0, 10}. The symbol comes from the enclosing group, and the trailing "T" is
    // not carried over.
    EXPECT_EQ(std::get<events::TimeAndSale>(events[0]), (events::TimeAndSale{"A", "Q", 1, 1.0, 10}));
    // A missing second field on the wire becomes an empty string in the event.
    EXPECT_EQ(std::get<events::TimeAndSale>(events[1]), (events::TimeAndSale{"A", "", 2, 2.0, 20}));
    EXPECT_EQ(std::get<events::TimeAndSale>(events[2]).symbol, "A");
    EXPECT_EQ(std::get<events::TimeAndSale>(events[3]), (events::TimeAndSale{"B", "Z", 4, 4.0, 40}));
}

TEST(DxtradeMapping, UnhandledIsSilentWithoutDebug) {
    testing::internal::CaptureStderr();
    auto events = into_broker_events(msg::Unhandled{"NEWS", JsonText{"{\"a\":1}"}});
    // Ends the capture before the checks, so failure messages from the expectations are not
    // swallowed.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(err, "");
}

TEST(DxtradeMapping, ApplyMessageFoldsEventsIntoState) {
    AppState state;
    msg::Accounts accounts;
    accounts.current = account("\"A1\"", true);
    accounts.available = {account("\"A1\"", true)};
    // Has to come first: it sets the current account, against which the order snapshots below are
    // matched.
    apply_message(state, accounts);
    Order order;
    order.orderId = "9";
    apply_message(state, msg::Orders{"A1", {order}});
    // This snapshot is for an account that is not current, so its two orders must not replace the
    // single order stored for A1.
    apply_message(state, msg::Orders{"B2", {Order{}, Order{}}});
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "A1");
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].orderId, "9");
}

TEST(DxtradeMapping, SocketUrlAndHost) {
    // The scheme follows the base address, https giving wss and http giving ws, and a base path is
    // kept in front of the connector path. Reserved characters in the content type are
    // percent-encoded, for example "+" as %2B.
    EXPECT_EQ(ws::socket_url("https://trade.example.com/base"),
              "wss://trade.example.com/base/client/connector?X-Atmosphere-tracking-id=0"
              "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
              "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
              "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
    EXPECT_TRUE(ws::socket_url("http://127.0.0.1:8080").starts_with("ws://127.0.0.1:8080/client/connector?"));
    // An explicit port stays in the header value and the path is dropped; with no port given, none
    // is added.
    EXPECT_EQ(ws::host_header("https://trade.example.com:8443/base/x"), "trade.example.com:8443");
    EXPECT_EQ(ws::host_header("http://h"), "h");
}

TEST(DxtradeMapping, HandshakeRejectsUnsafeCookie) {
    // A line break inside the cookie would end the header line and start another. The last case
    // passes a length of 3 because construction from a plain literal would stop at the NUL and
    // leave just "a".
    for (std::string cookie : {std::string("a=1\r\nX-Evil: 1"), std::string("a=1\n"), std::string("a\0b", 3)}) {
        auto r = ws::handshake("http://127.0.0.1:9", cookie, zelkora::Timeouts{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::WebSocketError);
        // The message prefix shows that building the request failed, as opposed to the connection
        // attempt.
        EXPECT_TRUE(r.error().message().starts_with("Failed to build WS request: ")) << r.error().message();
    }
    // A closed port is a connection failure, not a build failure.
    auto r = ws::handshake("http://127.0.0.1:9", "a=1", zelkora::Timeouts{});
    // Needs nothing to be listening on port 9 of the local machine. The valid cookie gets past the
    // build step, so the error must carry a different message.
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().starts_with("Failed to build WS request")) << r.error().message();
}
