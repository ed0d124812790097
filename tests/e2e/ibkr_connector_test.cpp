// The Interactive Brokers connector in-process against tws-sim: the connection
// (client ids, addresses, a refused client id), the handle's operations and the
// streaming threads. What a connect makes of a gateway's answers is tested on
// recorded conversations in ibkr_connector_replay_test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "ibkr/connect.hpp"
#include "ibkr/types.hpp"
#include "process.hpp"
#include "tws_sim.hpp"
#include "stderr_log.hpp"

namespace zelkora::ibkr {
namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // Runs while this file's constants are initialised, so the log sink is in place before its
    // tests start. The returned true only gives the constant a value to hold.
    cli::install_stderr_log();
    return true;
}();

using namespace std::chrono_literals;

// The tests here pass just the address. With no account set, the session settles on DU111 against
// the sims that list it first, which is what the order and stream tests expect to see. allow_live
// stays false, so the accounts have to be ones a connect accepts without it.
Config config_for(const std::string& address, std::optional<std::string> account = std::nullopt,
                  bool allow_live = false) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = address;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// The client id a connection presented: the second field of its startApi.
std::vector<std::string> presented_client_ids(const zktest::TwsSim& sim) {
    // Index 0 holds the message's type number and index 1 its version, so the client id sits at
    // index 2. A sim gets one startApi for each attempt that reaches it, so the result can be
    // compared with a whole expected sequence, retries included.
    std::vector<std::string> ids;
    for (const auto& m : sim.received("startApi")) ids.push_back(m["fields"][2].get<std::string>());
    return ids;
}

// Two paper accounts with positions, orders, summary rows, symbols and contracts.
const std::string kTwoAccounts = zktest::test_data("tws/two-accounts.json");

// Two connections of one process never present the same client id; a failed
// connect and a closed session give theirs back, so a reconnect presents the
// configured id again instead of walking through the gateway's ids.
TEST(IbkrConnectorConnect, ClientIdsAreHeldWhileTheirConnectionIsOpen) {
    zktest::TwsSim sim(R"({"managed_accounts": ["DU111"]})");
    // 2001 is the base used when no client_id is configured. The offset must be read before the
    // first connect below: asking for it does not take it, so the next connect presents exactly
    // this id. With an offset of 0 the ids expected later are 2001, 2002 and 2001.
    const int first = 2001 + static_cast<int>(next_client_id_offset());
    const std::string refused_address = "127.0.0.1:" + std::to_string(zktest::closed_port());

    testing::internal::CaptureStderr();
    // This attempt takes the first id, fails and gives it back. It never reaches the sim, so the
    // sim sees three startApi messages from four connects.
    Result<BrokerSession> failed = connect(config_for(refused_address));
    // The optional lets the test end this session at a chosen moment. While it is open it holds
    // the first id, so the next connect has to move on to first + 1.
    std::optional<Result<BrokerSession>> one(connect(config_for(sim.address())));
    Result<BrokerSession> two = connect(config_for(sim.address()));
    // Destroying the session closes it and frees its id while the second one stays open. The third
    // connect must therefore fall back to the first id, not go on to first + 2.
    one.reset();
    Result<BrokerSession> three = connect(config_for(sim.address()));
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::ConfigError);
    const std::string message = failed.error().to_string();
    // Only the start and the end of the message are checked. What stands between them is the
    // reason the connection failed, which the test leaves open.
    EXPECT_TRUE(message.starts_with("config error: Failed to connect to TWS/Gateway at " + refused_address +
                                    " (client_id=" + std::to_string(first) + "): "))
        << message;
    EXPECT_TRUE(message.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?")) << message;
    EXPECT_NE(err.find("[ibkr] connecting to " + refused_address + " with client_id=" + std::to_string(first) + "\n"),
              std::string::npos)
        << err;

    ASSERT_TRUE(two) << two.error().to_string();
    ASSERT_TRUE(three) << three.error().to_string();
    const std::string id = std::to_string(first), next = std::to_string(first + 1);
    EXPECT_EQ(presented_client_ids(sim), (std::vector<std::string>{id, next, id}));
    EXPECT_NE(err.find("[ibkr] connected successfully (server_version=178)\n"), std::string::npos) << err;
}

// A gateway refuses the id of a connection that just left until it notices
// (error 326): the same id is presented again after a pause, and a connect
// fails only when the id stays in use, naming it and the setting.
TEST(IbkrConnectorConnect, AClientIdInUseIsPresentedAgainAfterAPause) {
    // A configured client_id is a base as well: the offset is added to it just as to the default
    // 2001. With an offset of 0 the gateway sees 4100.
    const int id = 4100 + static_cast<int>(next_client_id_offset());
    Config config = config_for("");
    config.broker.client_id = 4100;
    config.timeouts.client_id_retry = 250ms;

    {
        // Held for a little more than two pauses: the third or fourth attempt gets in.
        zktest::TwsSim held(fmt::format(R"({{"managed_accounts": ["DU111"], "held_client_ids": {{"{}": 600}}}})", id));
        // One Config serves both halves of the test. Only the address changes, so the base id and
        // the 250 ms pause are the same for each.
        config.broker.gateway_address = held.address();
        testing::internal::CaptureStderr();
        Result<BrokerSession> connected = connect(config);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(connected) << connected.error().to_string();
        const std::vector<std::string> presented = presented_client_ids(held);
        // Attempts start near 0, 250, 500 and 750 ms, so a hold of 600 ms normally lets the fourth
        // in, or the third when the attempts themselves take time. At least two shows that a retry
        // took place; four is the limit that the second half of the test pins down.
        ASSERT_GE(presented.size(), 2u);
        EXPECT_LE(presented.size(), 4u);
        // The expected list is as long as the actual one and repeats a single id, so a retry that
        // moved on to another id would fail here whatever the number of attempts.
        EXPECT_EQ(presented, std::vector<std::string>(presented.size(), std::to_string(id)));
        EXPECT_NE(err.find(fmt::format("[ibkr] client_id={} is in use at the gateway; presenting it again in 250 ms\n", id)),
                  std::string::npos)
            << err;
    }

    // Still in use after every attempt: another client holds it.
    zktest::TwsSim taken(fmt::format(R"({{"managed_accounts": ["DU111"], "held_client_ids": {{"{}": 600000}}}})", id));
    // The session of the block above has been destroyed by now, so its offset is free again and
    // the same id is expected here. The hold of 600000 ms far outlasts four attempts with three
    // pauses of 250 ms.
    config.broker.gateway_address = taken.address();
    testing::internal::CaptureStderr();
    Result<BrokerSession> refused = connect(config);
    // Captured only to keep the retry lines out of the test output; the text is not looked at.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    // Exactly four attempts, each with the same id. The error text below repeats both the count
    // and the pause, so a change to either shows up in two places.
    EXPECT_EQ(presented_client_ids(taken), std::vector<std::string>(4, std::to_string(id)));
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("config error: Failed to connect to TWS/Gateway at {} (client_id={}): connection reset by "
                          "TWS: TWS error 326: Unable to connect as the client id is already in use. Retry with a "
                          "unique client id. \u2014 client_id {} was still in use after 4 attempts 250 ms apart; "
                          "another API client of this gateway holds it: set client_id in [broker] to an id no other "
                          "client uses",
                          taken.address(), id, id));
}

TEST(IbkrConnectorConnect, DefaultAddressAndConfiguredBase) {
    // Nothing listens on the default gateway port here, so the connect fails; the line still names it.
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.client_id = 7;
    // Read before the connect, since the id in the log line is the configured base plus this
    // offset: 7 with an offset of 0, 8 with an offset of 1.
    const std::uint32_t before = next_client_id_offset();
    testing::internal::CaptureStderr();
    Result<BrokerSession> session = connect(c);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the log line is checked, not the result of the connect. It proves both the default
    // address and that the offset is added to a configured base.
    EXPECT_NE(err.find("[ibkr] connecting to 127.0.0.1:4002 with client_id=" + std::to_string(7 + before) + "\n"),
              std::string::npos)
        << err;
}

// Here the refusal has no duration, unlike held_client_ids above, so waiting cannot help and the
// connect has to give up by itself. The pause of 10 ms keeps the retries short.
TEST(IbkrConnectorConnect, RefusedClientId) {
    zktest::TwsSim refusing(R"({"refuse": {"code": 326, "message": "Unable to connect as the client id is already in use."}})");
    Config config = config_for(refusing.address());
    config.timeouts.client_id_retry = 10ms;
    Result<BrokerSession> refused = connect(config);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with("config error: Failed to connect to TWS/Gateway at " + refusing.address())) << text;
}

// Gives each test its own sim and an open session on it, so counts of received messages start from
// zero. The sim is declared before the session and is therefore destroyed after it: the session
// closes while its gateway still exists.
class IbkrConnectorHandle : public testing::Test {
protected:
    void SetUp() override {
        auto s = connect(config_for(sim.address()));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so handle() is not reached
        // with an empty session.
        ASSERT_TRUE(s) << s.error().to_string();
        session.emplace(std::move(*s));
    }
    const BrokerHandle& handle() { return *session->handle; }

    zktest::TwsSim sim{kTwoAccounts};
    std::optional<BrokerSession> session;
};

TEST_F(IbkrConnectorHandle, PlaceOrderFillsTheTwsOrder) {
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> limit;
        const char* tif;
        const char* action;
        const char* tws_type;
        const char* tws_limit;
        const char* tws_tif;
    };
    // Each row gives the arguments first and then the fields expected on the wire. A market order
    // drops its limit, so the 5.0 of the third row goes out as an empty field. GTD is sent as DAY,
    // and a price is written without needless decimals: 2.0 becomes "2".
    const Case cases[] = {
        {"BUY", "MARKET", std::nullopt, "DAY", "BUY", "MKT", "", "DAY"},
        {"sell", "LIMIT", 101.5, "GTD", "SELL", "LMT", "101.5", "DAY"},
        {"buy", "MARKET", 5.0, "GTC", "SELL", "MKT", "", "GTC"},
        {"SELL", "LIMIT", 2.0, "IOC", "SELL", "LMT", "2", "IOC"},
    };
    std::optional<int> previous;
    // Counts the orders sent so far and runs on past the loop, where the order after the account
    // switch is the fifth.
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.type);
        Result<std::string> placed =
            handle().place_order("ibm", c.side, 10, c.type, c.limit, 99.0, c.tif, "CLOSING", "8314");
        ASSERT_TRUE(placed) << placed.error().to_string();
        ASSERT_TRUE(placed->starts_with("Order ") && placed->ends_with(" submitted")) << *placed;
        // "Order " is six characters long, and stoi stops at the space after the digits, so "Order
        // 12 submitted" gives 12.
        const int id = std::stoi(placed->substr(6));
        if (previous) {
            // Order ids rise by one from order to order within a session, with no gap. The first
            // id is whatever the session starts with, so it has nothing to be compared with.
            EXPECT_EQ(id, *previous + 1);
        }
        previous = id;

        // The sim takes in messages on its own time, so the test waits until the n-th order has
        // arrived. Without the wait, back() could still be the order of the previous row.
        ASSERT_TRUE(sim.wait_for("placeOrder", 5s, ++n));
        const auto fields = sim.received("placeOrder").back()["fields"];
        // The id told to the caller must be the one on the wire, because a later cancel_order is
        // given that text.
        EXPECT_EQ(fields[1], std::to_string(id));
        EXPECT_EQ(fields[3], "ibm");  // the symbol is sent as given
        EXPECT_EQ(fields[4], "STK");
        EXPECT_EQ(fields[9], "SMART");
        EXPECT_EQ(fields[10], "");
        EXPECT_EQ(fields[11], "USD");
        EXPECT_EQ(fields[16], c.action);
        EXPECT_EQ(fields[17], "10");
        EXPECT_EQ(fields[18], c.tws_type);
        EXPECT_EQ(fields[19], c.tws_limit);
        EXPECT_EQ(fields[21], c.tws_tif);
        EXPECT_EQ(fields[23], "DU111");
    }

    // A switched account is used by later orders, even one TWS does not know.
    ASSERT_TRUE(handle().switch_account("DU-NOT-MANAGED"));
    ASSERT_TRUE(handle().place_order("IBM", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                                     std::nullopt));
    ASSERT_TRUE(sim.wait_for("placeOrder", 5s, ++n));
    EXPECT_EQ(sim.received("placeOrder").back()["fields"][23], "DU-NOT-MANAGED");
}

TEST_F(IbkrConnectorHandle, RefusedOrdersNeverReachTws) {
    struct Case {
        const char* type;
        std::optional<double> limit;
        const char* message;
    };
    // The stop rows carry a limit price and a further price of 1.0, so it is the order type itself
    // that is refused and not a missing price.
    for (const Case& c : {Case{"LIMIT", std::nullopt, "config error: Limit price required for LIMIT orders"},
                          Case{"STOP_MARKET", 1.0, "config error: Unsupported order type: STOP_MARKET"},
                          Case{"STOP_LIMIT", 1.0, "config error: Unsupported order type: STOP_LIMIT"}}) {
        SCOPED_TRACE(c.type);
        auto placed = handle().place_order("IBM", "BUY", 1, c.type, c.limit, 1.0, "DAY", std::nullopt, std::nullopt);
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().to_string(), c.message);
    }
    // The refusal names the second argument, the symbol, and not the position code, so the caller
    // knows what to pass to close_symbol_position.
    auto closed = handle().close_position("IBM-code", "IBM");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "config error: Use close_symbol_position for IBM instead");

    // An id must be a whole number that fits an int, with nothing after it: a trailing space, an
    // empty text, 2147483648 (one above the largest 32-bit int), letters and a lone sign are all
    // refused. A sign followed by digits is accepted, as "+13" in the cancel test shows.
    for (const char* bad : {"42 ", "", "2147483648", "abc", "+"}) {
        SCOPED_TRACE(std::string("'") + bad + "'");
        auto cancelled = handle().cancel_order("DU111", bad);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().to_string(), std::string("config error: Invalid order ID: ") + bad);
    }
    EXPECT_TRUE(sim.received("placeOrder").empty());
    EXPECT_TRUE(sim.received("cancelOrder").empty());

    // The limit check comes before the client is needed.
    handle().disconnect();
    auto after = handle().place_order("IBM", "BUY", 1, "LIMIT", std::nullopt, std::nullopt, "DAY", std::nullopt,
                                      std::nullopt);
    ASSERT_FALSE(after);
    // A handle without a client otherwise answers "IBKR client disconnected". Getting the limit
    // error instead proves which check runs first.
    EXPECT_EQ(after.error().to_string(), "config error: Limit price required for LIMIT orders");
}

// cancel_order on its own thread, given `timeout` to answer: a wait that does not
// end is a finding, not a hung test.
std::optional<Result<std::string>> cancel_within(std::shared_ptr<const BrokerHandle> handle, const std::string& id,
                                                 std::chrono::milliseconds timeout) {
    // The promise is shared with the thread because the thread may outlive this call: after a
    // timeout it still needs somewhere to store its late answer.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> result = answer->get_future();
    // The thread holds copies of the handle pointer, the id and the promise pointer, so nothing it
    // uses dies with the caller. It is detached because a join would bring back the endless wait
    // this function exists to avoid.
    std::thread([handle, id, answer] { answer->set_value(handle->cancel_order("DU111", id)); }).detach();
    // An empty optional means that no answer came in time. A cancel that was answered with an
    // error is still an answer and comes back inside the Result.
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
}

TEST(IbkrConnectorCancel, SucceedsOnlyWhenTwsConfirms) {
    // Each order is answered the way a real gateway answers a cancel of it.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111"],
      "open_orders": [
        {"order_id": 13, "symbol": "IBM", "quantity": "100", "order_type": "LMT", "lmt_price": 101.5, "account": "DU111"},
        {"order_id": 31, "symbol": "IBM", "quantity": "1", "order_type": "LMT", "lmt_price": 1, "account": "DU111",
         "on_cancel": [{"kind": "orderStatus", "status": "PendingCancel"}]},
        {"order_id": 32, "symbol": "IBM", "quantity": "1", "order_type": "LMT", "lmt_price": 1, "account": "DU111",
         "on_cancel": [{"kind": "notice", "code": 202, "message": "Order Canceled - reason:"}]},
        {"order_id": 33, "symbol": "IBM", "quantity": "1", "order_type": "LMT", "lmt_price": 1, "account": "DU111",
         "on_cancel": [{"kind": "notice", "code": 2109, "message": "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored based on the order type and destination. PlaceOrder is now being processed."},
                       {"kind": "orderStatus", "status": "ApiCancelled"}]},
        {"order_id": 34, "symbol": "IBM", "quantity": "1", "order_type": "LMT", "lmt_price": 1, "account": "DU111",
         "on_cancel": [{"kind": "notice", "code": 399, "message": "Order Message: Warning: your order will not be placed at the exchange until 2025-04-28 09:30:00 US/Eastern"},
                       {"kind": "notice", "code": 10148, "message": "OrderId 34 that needs to be cancelled cannot be cancelled, state: Filled."}]},
        {"order_id": 35, "symbol": "IBM", "quantity": "1", "order_type": "LMT", "lmt_price": 1, "account": "DU111",
         "on_cancel": [{"kind": "notice", "code": 161, "message": "Cancel attempted when order is not in a cancellable state. Order permId = 1376327598"}]}
      ]
    })");
    Result<BrokerSession> session = connect(config_for(sim.address()));
    ASSERT_TRUE(session) << session.error().to_string();
    // Exactly one of the two texts applies: when cancelled is empty, the error text is the one
    // expected.
    struct Case {
        const char* id;
        std::optional<std::string> cancelled;  // the success text, or none for an error
        const char* error;
    };
    // The first decisive answer settles a cancel. PendingCancel, ApiCancelled or notice 202 is
    // enough for success, while 161, 10147 and 10148 mean failure. Notices 2109 and 399 are
    // warnings and are passed over, so order 34 fails on the 10148 that follows its 399. Order 999
    // is not among the sim's orders, which is why it is not found.
    const Case cases[] = {
        {"+13", "Order 13 cancelled", ""},  // Cancelled, then 202
        {"31", "Order 31 cancelled", ""},   // PendingCancel and nothing more yet
        {"32", "Order 32 cancelled", ""},   // 202 alone
        {"33", "Order 33 cancelled", ""},   // a warning first, then ApiCancelled
        {"34", std::nullopt,
         "config error: Failed to cancel order: TWS error 10148: OrderId 34 that needs to be cancelled cannot be "
         "cancelled, state: Filled."},
        {"35", std::nullopt,
         "config error: Failed to cancel order: TWS error 161: Cancel attempted when order is not in a cancellable "
         "state. Order permId = 1376327598"},
        {"999", std::nullopt,
         "config error: Failed to cancel order: TWS error 10147: OrderId 999 that needs to be cancelled is not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<Result<std::string>> answer = cancel_within(session->handle, c.id, 10s);
        if (!answer) {
            // Recorded without leaving the test, so the remaining orders are still tried after one
            // of them hangs.
            ADD_FAILURE() << "no answer within 10 s";
            continue;
        }
        // The first star opens the optional and the second the Result. Keeping success and error
        // text in one string allows a single comparison and shows the actual text when a check
        // fails.
        const std::string text = *answer ? **answer : answer->error().to_string();
        EXPECT_EQ(answer->has_value(), c.cancelled.has_value()) << text;
        EXPECT_EQ(text, c.cancelled.value_or(c.error));
    }
    auto sent = sim.received("cancelOrder");
    // One cancel goes out for each row, including the unknown order 999: the gateway decides that
    // an order does not exist, not the connector.
    ASSERT_EQ(sent.size(), std::size(cases));
    // The id is parsed and written anew, so "+13" reaches the gateway as "13".
    EXPECT_EQ(sent[0]["fields"][2], "13");
}

TEST_F(IbkrConnectorHandle, SearchAndInstrumentInfo) {
    auto found = handle().search_symbol("IBM");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id, std::optional<std::string>("8314"));
    EXPECT_EQ((*found)[0].name, std::optional<std::string>("IBM"));
    EXPECT_EQ((*found)[0].description, std::optional<std::string>("INTL BUSINESS MACHINES CORP"));
    EXPECT_EQ((*found)[0].type, std::optional<std::string>("Stock"));
    EXPECT_EQ((*found)[0].exchange, std::optional<std::string>("NYSE"));
    // A security type without a name of its own is kept as Other with the raw code in quotes, so
    // it is not lost. The fields missing for this entry stay unset instead of becoming empty
    // strings.
    EXPECT_EQ((*found)[1].type, std::optional<std::string>("Other(\"IOPT\")"));
    EXPECT_FALSE((*found)[1].description);
    EXPECT_FALSE((*found)[1].exchange);

    // A search without matches succeeds with an empty list. An unknown symbol in
    // get_instrument_info, further down, is an error instead.
    auto nothing = handle().search_symbol("QQQQQ");
    ASSERT_TRUE(nothing) << nothing.error().to_string();
    EXPECT_TRUE(nothing->empty());

    auto ibm = handle().get_instrument_info("IBM");
    ASSERT_TRUE(ibm) << ibm.error().to_string();
    EXPECT_EQ(ibm->id, std::optional<std::string>("8314"));  // the first entry only
    EXPECT_EQ(ibm->description, std::optional<std::string>("INTL BUSINESS MACHINES CORP"));
    EXPECT_EQ(ibm->type, std::optional<std::string>("Stock"));
    EXPECT_EQ(ibm->currency, std::optional<std::string>("USD"));
    EXPECT_EQ(ibm->priceIncrement, std::optional<double>(0.01));
    EXPECT_FALSE(ibm->multiplier);
    EXPECT_EQ(ibm->tradingHours, std::optional<std::string>("20250101:0400-20250101:2000; 20250102:CLOSED"));
    auto sent = sim.received("reqContractDetails");
    ASSERT_EQ(sent.size(), 1u);
    // The symbol is at index 4 here but at index 3 in placeOrder, because this request carries
    // both a version and a request id ahead of the contract.
    EXPECT_EQ(sent[0]["fields"][4], "IBM");
    EXPECT_EQ(sent[0]["fields"][5], "STK");

    auto zero = handle().get_instrument_info("ZERO");
    ASSERT_TRUE(zero) << zero.error().to_string();
    EXPECT_FALSE(zero->priceIncrement);
    EXPECT_EQ(zero->multiplier, std::optional<double>(10));
    EXPECT_FALSE(zero->tradingHours);

    auto missing = handle().get_instrument_info("NOPE");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("config error: Contract details failed: "))
        << missing.error().to_string();
}

TEST_F(IbkrConnectorHandle, DefaultsSnapshotsAndDisconnect) {
    // Operations the connector does not offer fall into two groups: the short-locate calls fail,
    // while the subscriptions and the order history request report success, so a caller may issue
    // them without special handling.
    auto locate = handle().request_short_locate("AAPL", 100, "X");
    ASSERT_FALSE(locate);
    EXPECT_EQ(locate.error().to_string(), "HTTP error: Short locate not supported");
    EXPECT_FALSE(handle().accept_short_locate("1"));
    EXPECT_FALSE(handle().decline_short_locate("1"));
    EXPECT_TRUE(handle().subscribe_depth({"IBM"}, {"AAPL"}));
    EXPECT_TRUE(handle().subscribe_quotes({"IBM"}));
    EXPECT_TRUE(handle().request_order_history(0, 1));
    EXPECT_EQ(handle().broker_name(), "ibkr");

    // Positions and orders are those of the handle's current account. The same call gives IBM
    // before the switch and OTHER after it, so an answer must not be reused across switch_account.
    auto positions = handle().get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].symbol, std::optional<std::string>("IBM"));
    ASSERT_TRUE(handle().switch_account("DU222"));
    positions = handle().get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].symbol, std::optional<std::string>("OTHER"));
    auto orders = handle().get_orders();
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 1u);  // the switched-to account's
    EXPECT_EQ((*orders)[0].instrument, std::optional<std::string>("OTHER"));

    testing::internal::CaptureStderr();
    handle().disconnect();
    // Disconnecting twice is allowed, and the second call has to be as quiet as the first.
    handle().disconnect();
    const std::string err = testing::internal::GetCapturedStderr();
    // How the disconnect went is a debug line (ZELKORA_DEBUG is not set here).
    EXPECT_EQ(err, "");
    EXPECT_EQ(handle().broker_name(), "ibkr");
    // Each call here would pass its argument checks, so the error can only come from the missing
    // client. That is why the order is a MARKET one and the cancel uses the valid id "1": a LIMIT
    // order without a price would be refused earlier with another message.
    for (auto error : {handle().get_positions().error(), handle().get_orders().error(),
                       handle().search_symbol("IBM").error(), handle().get_instrument_info("IBM").error(),
                       handle().cancel_order("", "1").error(),
                       handle()
                           .place_order("IBM", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                                        std::nullopt)
                           .error()}) {
        EXPECT_EQ(error.to_string(), "config error: IBKR client disconnected");
    }
}

// ---- Streaming ----

template <class T>
std::optional<T> next_event_of(EventReceiver& events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once and the remaining time is worked out again for each receive, so a
    // steady flow of other events cannot stretch the wait beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        auto event = events.recv_timeout(deadline - now);
        // A timeout and a disconnected channel both end as an empty optional; a test that has to
        // tell them apart reads the receiver itself.
        if (!event) return std::nullopt;
        // Events of other types are taken off the channel and dropped. The order in which a test
        // asks for types therefore matters: whatever came before the wanted one is gone.
        if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
    }
}

TEST(IbkrConnectorStream, OrdersPositionsPnlAndShutdown) {
    // Order 77's status comes first (unknown order: nothing sent), then its open
    // order (sent with that status), then an execution (nothing), then a new status.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111", "DU222"],
      "account_summary": [{"account": "DU111", "tag": "NetLiquidation", "value": "5000", "currency": "USD"},
                          {"account": "DU111", "tag": "UnrealizedPnL", "value": "99", "currency": "BASE", "ledger": true}],
      "pnl": {"interval_ms": 300, "repeat": true, "updates": [{"daily": 15.25, "unrealized": null, "realized": null}]},
      "order_updates": [
        {"after_ms": 1500, "kind": "orderStatus", "order_id": 77, "status": "PreSubmitted", "filled": "0", "remaining": "10", "avg_fill_price": 0},
        {"after_ms": 100, "kind": "openOrder", "order": {"order_id": 77, "symbol": "AAPL", "action": "BUY", "quantity": "10",
                                                         "order_type": "LMT", "lmt_price": 150, "tif": "DAY", "account": "DU111", "status": "PreSubmitted"}},
        {"after_ms": 0, "kind": "execution", "order_id": 77, "exec_id": "0001.01"},
        {"after_ms": 0, "kind": "orderStatus", "order_id": 77, "status": "Filled", "filled": "10", "remaining": "0", "avg_fill_price": 149.5}
      ]
    })");
    // The first position poll (the default's 10 s shortened) comes after the
    // switch below, which follows the order updates and the first P&L.
    Config config = config_for(sim.address());
    // The after_ms delays add up: 1500 + 100 + 0 + 0 puts the last order update about 1.6 s into
    // the sequence, which leaves room for the switch before a poll at 4 s.
    config.timeouts.positions_poll = 4s;
    Result<BrokerSession> session = connect(config);
    ASSERT_TRUE(session) << session.error().to_string();
    // Takes the streamer out of the session, while the handle stays behind and is used below to
    // switch accounts, place an order and disconnect.
    StreamStart started = BrokerStreamer::start(std::move(session->streamer));
    // Detached so that an ASSERT leaving the test early does not destroy a joinable thread, which
    // for std::thread ends the process. The end of the threads is seen through the channel
    // instead.
    started.thread.detach();
    EventReceiver& events = started.events;

    auto first = next_event_of<events::OrdersSnapshot>(events, 8s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, "DU111");
    ASSERT_EQ(first->orders.size(), 1u);
    EXPECT_EQ(first->orders[0].orderId, std::optional<std::string>("77"));
    EXPECT_EQ(first->orders[0].status, std::optional<std::string>("PENDING"));
    EXPECT_EQ(first->orders[0].remainingQuantity, std::optional<double>(10));  // the earlier status

    // The execution in between sends no snapshot, so the next one must already show the fill. Its
    // limit price of 150 comes from the open order and its average price of 149.5 from the status:
    // the two messages are merged.
    auto filled = next_event_of<events::OrdersSnapshot>(events, 5s);
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->orders.size(), 1u);
    EXPECT_EQ(filled->orders[0].status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(filled->orders[0].averagePrice, std::optional<double>(149.5));
    EXPECT_EQ(filled->orders[0].limitPrice, std::optional<double>(150));

    // Figures that arrived during the waits for orders were dropped by next_event_of. The sim
    // repeats the P&L every 300 ms, so another update is sure to follow.
    auto metrics = next_event_of<events::MetricsUpdate>(events, 5s);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, "DU111");
    EXPECT_EQ(metrics->metrics.netLiquidation, std::optional<double>(5000));
    EXPECT_FALSE(metrics->metrics.openPl);  // the summary's 99 is replaced by the absent figure
    EXPECT_FALSE(metrics->metrics.dayClosedPl);  // unset by TWS: absent, not 0
    EXPECT_EQ(metrics->metrics.dayNetPl, std::optional<double>(15.25));

    // The switch applies to polls and orders; P&L keeps naming the session's account.
    ASSERT_TRUE(session->handle->switch_account("DU222"));
    auto positions = next_event_of<events::PositionsSnapshot>(events, 15s);
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->account_id, "DU222");
    // DU222 holds nothing, yet a snapshot is still sent: an empty list tells the receiver that the
    // account has no positions.
    EXPECT_TRUE(positions->positions.empty());
    auto later_metrics = next_event_of<events::MetricsUpdate>(events, 5s);
    ASSERT_TRUE(later_metrics);
    EXPECT_EQ(later_metrics->account_id, "DU111");

    ASSERT_TRUE(session->handle->place_order("IBM", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                             std::nullopt, std::nullopt));
    // An order placed through the handle also shows up in the stream, under the account switched
    // to.
    auto placed = next_event_of<events::OrdersSnapshot>(events, 5s);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->account_id, "DU222");
    EXPECT_EQ(placed->orders[0].instrument, std::optional<std::string>("IBM"));

    testing::internal::CaptureStderr();
    session->handle->disconnect();
    // Every feeding thread ends: the receiver then reports the channel disconnected.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool disconnected = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = events.recv_timeout(100ms);
        // A receive that merely times out after 100 ms, or one that still yields an event, keeps
        // the loop going. Only Disconnected shows that no sender is left.
        if (!event && event.error() == RecvError::Disconnected) {
            disconnected = true;
            break;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(disconnected);
    // Which thread ended is a debug line (ZELKORA_DEBUG is not set here).
    EXPECT_EQ(err.find("thread"), std::string::npos) << err;
}

TEST(IbkrConnectorStream, AnEndedConnectionSendsNoEmptyDataAndDisconnects) {
    // The gateway goes away while the P&L thread asks for the account's figures.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111"],
      "account_summary": [{"account": "DU111", "tag": "NetLiquidation", "value": "5000", "currency": "USD"}],
      "positions": [{"account": "DU111", "con_id": 8314, "symbol": "IBM", "position": "-100", "avg_cost": 12.5}],
      "pnl": {"interval_ms": 500, "repeat": true, "updates": [{"daily": 15.25, "unrealized": 1, "realized": 2}]},
      "close_on": {"request": "reqAccountSummary", "count": 2}
    })");
    Result<BrokerSession> session = connect(config_for(sim.address()));
    ASSERT_TRUE(session) << session.error().to_string();
    // The connect already saw the IBM position, so an empty positions snapshot sent after the
    // connection ends would wrongly tell the receiver that it had been closed.
    ASSERT_EQ(session->state.positions.size(), 1u);

    testing::internal::CaptureStderr();
    StreamStart started = BrokerStreamer::start(std::move(session->streamer));
    started.thread.detach();
    // The first position poll would come ten seconds after the start: wait past it.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::vector<std::size_t> kinds;
    bool disconnected = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = started.events.recv_timeout(100ms);
        if (event) {
            // Only the variant's index is kept, which is enough to name the kind of an unexpected
            // event in the failure message.
            kinds.push_back(event->index());
        } else if (event.error() == RecvError::Disconnected) {
            disconnected = true;
            break;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Confirms that the gateway really closed the connection. Without this, a stream that was
    // silent for some other reason could pass the check for no events.
    EXPECT_TRUE(sim.wait_for("closed", 1s));
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(kinds.empty()) << "got " << kinds.size() << " events; the first is variant #" << kinds.front();
    EXPECT_TRUE(disconnected);
    // Which thread ended is a debug line (ZELKORA_DEBUG is not set here).
    EXPECT_EQ(err.find("thread"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelkora::ibkr
