// The Interactive Brokers connector's connect over recorded gateway conversations
// (tests/data/tws/connector-*.jsonl: zelkora-cli's `status` against tws-sim,
// recorded by the simulator; tests/data/tws/record.py --again FILE records one
// anew), replayed in-process: the account choice, the live-account guard, the
// initial state and the requests that fill it, and a snapshot cut short.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/connect.hpp"
#include "ibkr/types.hpp"
#include "recorded_tws.hpp"
#include "tws/byte_stream.hpp"
#include "stderr_log.hpp"

namespace zelkora::ibkr {
namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    cli::install_stderr_log();
    return true;
}();

// The client id the recordings were made with: the first connect of a zelkora-cli run.
constexpr std::int32_t kRecordedClientId = 2001;

struct Replay {
    std::vector<std::string> recorded;  // the client's messages in the recording
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    Result<BrokerSession> session;
};

// Connects the connector to the recording `name`, presenting the client id the
// recording was made with, so that what it sends can be compared byte for byte.
Replay replay(const std::string& name, std::optional<std::string> account = std::nullopt,
              bool allow_live = false) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.client_id = kRecordedClientId - static_cast<std::int32_t>(next_client_id_offset());
    config.account.id = std::move(account);
    config.account.allow_live = allow_live;
    zktest::TwsRecording recording = zktest::recorded_tws(name);
    std::vector<std::string> recorded = recording.client_messages;
    auto gateway = std::make_shared<zktest::ReplayedGateway>(std::move(recording));
    testing::internal::CaptureStderr();
    Result<BrokerSession> session = connect(config, zktest::stream_over(gateway));
    testing::internal::GetCapturedStderr();
    return {std::move(recorded), gateway, std::move(session)};
}

// A client message's fields, the message id first, as the simulator's request log lists them.
std::vector<std::string> fields_of(std::string_view message) {
    if (message.starts_with(std::string_view("API\0", 4))) message.remove_prefix(4);
    message.remove_prefix(4);  // the length
    std::vector<std::string> fields;
    while (!message.empty()) {
        const std::size_t end = message.find('\0');
        fields.emplace_back(message.substr(0, end));
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    }
    return fields;
}

// The recorded messages up to the session's end: zelkora-cli cancelled the P&L
// subscription when it disconnected, which a connect alone does not do.
std::vector<std::string> before_disconnect(std::vector<std::string> recorded) {
    while (!recorded.empty() && fields_of(recorded.back()).front() == "93") recorded.pop_back();
    return recorded;
}

std::optional<std::vector<std::string>> sent_with_id(const zktest::ReplayedGateway& gateway, const char* id) {
    for (const std::string& message : gateway.sent()) {
        std::vector<std::string> fields = fields_of(message);
        if (!fields.empty() && fields.front() == id) return fields;
    }
    return std::nullopt;
}

// Two accounts (tests/data/tws/two-accounts.json); DU999, the configured
// account, is not among them.
// Without a configured id the first managed account is chosen (an id TWS does
// not manage is refused: see AccountChoiceAndLiveGuard).
TEST(IbkrConnectorReplay, InitialStateOfTheFirstManagedAccount) {
    Replay r = replay("connector-fallback.jsonl");
    ASSERT_TRUE(r.session) << r.session.error().to_string();
    const AppState& state = r.session->state;

    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "DU111");
    EXPECT_EQ(state.current_account->paperMoney, std::optional<bool>(true));
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[0].id, "DU111");
    EXPECT_EQ(state.accounts[1].id, "DU222");

    // Only the chosen account's non-zero positions.
    ASSERT_EQ(state.positions.size(), 1u);
    EXPECT_EQ(state.positions[0].uid, std::optional<std::string>("DU111-8314"));
    EXPECT_EQ(state.positions[0].quantity, std::optional<double>(-100));
    EXPECT_EQ(state.positions[0].cost, std::optional<double>(1250));

    // The chosen account's open orders only, each with its status.
    ASSERT_EQ(state.orders.size(), 2u);
    EXPECT_EQ(state.orders[0].orderId, std::optional<std::string>("13"));
    EXPECT_EQ(state.orders[0].status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(state.orders[0].filledQuantity, std::optional<double>(40));
    EXPECT_EQ(state.orders[0].averagePrice, std::optional<double>(101.25));
    EXPECT_EQ(state.orders[0].tif, std::optional<std::string>("GTC"));
    EXPECT_EQ(state.orders[1].orderId, std::optional<std::string>("14"));
    EXPECT_EQ(state.orders[1].side, std::optional<std::string>("SELL"));
    EXPECT_EQ(state.orders[1].type, std::optional<std::string>("MARKET"));
    EXPECT_FALSE(state.orders[1].limitPrice);  // the gateway's 0.0 of a market order is no limit
    EXPECT_EQ(state.orders[1].tif, std::optional<std::string>("DAY"));
    EXPECT_EQ(state.orders[1].status, std::optional<std::string>("PENDING"));
    // Its status came after it, and still counts.
    EXPECT_EQ(state.orders[1].filledQuantity, std::optional<double>(0));
    EXPECT_EQ(state.orders[1].remainingQuantity, std::optional<double>(5));

    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->netLiquidation, std::optional<double>(100000.5));
    EXPECT_EQ(state.metrics->stockBuyingPower, std::optional<double>(400000));
    EXPECT_EQ(state.metrics->dayClosedPl, std::optional<double>(12.5));
    EXPECT_FALSE(state.metrics->availableFunds);

    // The summary asked for the thirty tags, and P&L was requested for the chosen account.
    auto summary = sent_with_id(*r.gateway, "62");
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)[3], "All");
    EXPECT_EQ((*summary)[4], std::string(kSummaryTags));
    auto pnl = sent_with_id(*r.gateway, "92");
    ASSERT_TRUE(pnl);
    EXPECT_EQ((*pnl)[2], "DU111");
    EXPECT_EQ((*pnl)[3], "");
    EXPECT_EQ(r.gateway->sent(), before_disconnect(r.recorded));
}

// Each conversation ends where the connect stops asking: the requests sent are
// the recorded ones, byte for byte, and no more.
TEST(IbkrConnectorReplay, AccountChoiceAndLiveGuard) {
    const std::string live_refused =
        "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
        "Set allow_live = true to trade on live accounts.";
    struct Case {
        const char* recording;  // and what its scenario holds
        std::optional<std::string> account;
        bool allow_live;
        std::optional<std::string> chosen;  // the session's account, or none for an error
        std::size_t positions;
        std::string error;
    };
    const Case cases[] = {
        // managed DU111, DU222 and nothing else; DU222 configured: no positions, orders or figures.
        {"connector-configured.jsonl", "DU222", false, "DU222", 0, ""},
        // managed DU111 and the live U222: the first, a paper account, passes the guard.
        {"connector-first-paper.jsonl", std::nullopt, false, "DU111", 0, ""},
        // managed U1234567, a live account with one position: refused before any other request ...
        {"connector-live.jsonl", std::nullopt, false, std::nullopt, 0, live_refused},
        // ... unless live accounts are allowed.
        {"connector-live-allowed.jsonl", std::nullopt, true, "U1234567", 1, ""},
        // an id TWS does not manage: refused at the same point, whatever allow_live says.
        {"connector-live.jsonl", "DU999", true, std::nullopt, 0,
         "config error: account DU999 is not one of the accounts the broker lists for this login (U1234567)"},
        // no managed accounts.
        {"connector-no-accounts.jsonl", std::nullopt, false, std::nullopt, 0,
         "config error: No managed accounts returned by TWS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        Replay r = replay(c.recording, c.account, c.allow_live);
        if (c.chosen) {
            ASSERT_TRUE(r.session) << r.session.error().to_string();
            const AppState& state = r.session->state;
            EXPECT_EQ(state.current_account_id(), c.chosen);
            EXPECT_EQ(state.positions.size(), c.positions);
            EXPECT_TRUE(state.orders.empty());
            EXPECT_FALSE(state.metrics);
        } else {
            ASSERT_FALSE(r.session);
            EXPECT_EQ(r.session.error().to_string(), c.error);
        }
        EXPECT_EQ(r.gateway->sent(), before_disconnect(r.recorded));
    }
    Replay refused = replay("connector-live.jsonl");
    ASSERT_FALSE(refused.session);
    EXPECT_EQ(refused.session.error().kind(), Error::Kind::LiveAccountGuard);
    for (const char* id : {"61", "16", "62", "92"}) {  // positions, open orders, summary, P&L
        SCOPED_TRACE(id);
        EXPECT_FALSE(sent_with_id(*refused.gateway, id));
    }
}

// The gateway closes the connection in the middle of the open orders (two-accounts.json
// with "close_mid_message_on": "reqAllOpenOrders"): the connect fails naming the
// snapshot rather than showing the account without orders.
TEST(IbkrConnectorReplay, SnapshotCutShortFailsTheConnect) {
    Replay r = replay("connector-orders-cut.jsonl");
    ASSERT_FALSE(r.session);
    EXPECT_EQ(r.session.error().to_string(),
              "config error: Failed to fetch open orders: failed to fill whole buffer: TWS closed the connection in "
              "the middle of a message");
    EXPECT_FALSE(sent_with_id(*r.gateway, "62"));  // no summary asked after the failure
}

}  // namespace
}  // namespace zelkora::ibkr
