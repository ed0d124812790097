// Our TWS client against a recorded gateway conversation, replayed in-process
// through the client's byte-stream seam: the handshake, the open-orders and
// positions snapshots, and the exact requests the client sends.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "recorded_tws.hpp"
#include "tws_client_scenario.hpp"
#include "tws/client.hpp"

namespace {

constexpr std::chrono::seconds kWait{5};

// Our client connected to a recorded conversation, with what it should send.
struct Replay {
    std::vector<std::string> expected_requests;
    zktest::ReplayedGateway* gateway = nullptr;  // owned by the client
    tws::Result<std::shared_ptr<tws::Client>> client;
};

Replay replay(const char* recording_name) {
    auto recording = zktest::recorded_tws(recording_name);
    auto expected = recording.client_messages;
    auto stream = std::make_unique<zktest::ReplayedGateway>(std::move(recording));
    auto* gateway = stream.get();
    return {std::move(expected), gateway, tws::Client::connect(std::move(stream), 4101)};
}

}  // namespace

TEST(TwsReplay, DemoSnapshotOverRecordedGateway) {
    auto [expected_requests, gateway, client] = replay("demo-snapshot.jsonl");
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ((*client)->server_version(), 178);
    EXPECT_EQ((*client)->connection_time(), "20250425 15:23:54 EST");

    auto orders = (*client)->req_all_open_orders();
    ASSERT_TRUE(orders.has_value());
    std::vector<tws::OpenOrder> open;
    std::vector<tws::OrderStatus> statuses;
    while (auto item = orders->next(kWait)) {
        if (auto* o = std::get_if<tws::OpenOrder>(&*item)) open.push_back(*o);
        if (auto* s = std::get_if<tws::OrderStatus>(&*item)) statuses.push_back(*s);
    }
    EXPECT_EQ(orders->state(), tws::StreamState::ended);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].order_id, 13);
    EXPECT_EQ(open[0].contract.symbol, "IBM");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, "Submitted");

    auto positions = (*client)->req_positions();
    ASSERT_TRUE(positions.has_value());
    std::vector<tws::Position> rows;
    while (auto row = positions->next(kWait)) rows.push_back(*row);
    EXPECT_EQ(positions->state(), tws::StreamState::ended);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].contract.symbol, "AAPL");
    EXPECT_EQ(rows[0].position, 100);
    EXPECT_EQ(rows[1].contract.symbol, "IBM");
    EXPECT_EQ(rows[1].position, -20);
    positions->cancel();

    // Byte for byte what the client sent when the conversation was recorded.
    EXPECT_EQ(gateway->sent(), expected_requests);
}

// A gateway that stops answering in the middle of the handshake: connect
// fails at its bound with the socket client's own wording.
TEST(TwsReplay, HandshakeCutShortTimesOut) {
    auto recording = zktest::recorded_tws("demo-snapshot.jsonl");
    recording.server_parts.resize(1);  // the server hello only; nextValidId never comes
    auto client = tws::Client::connect(std::make_unique<zktest::ReplayedGateway>(std::move(recording)), 4101,
                                       std::chrono::milliseconds(200));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, tws::Error::Kind::timeout);
    EXPECT_EQ(client.error().message, "timed out waiting for nextValidId");
}

// The open-order book of the client tests' gateway (tests/data/tws/client.json,
// recorded with bench_tws_snapshot) decodes over the recording just as it does
// over the socket; the requests are the recorded ones byte for byte.
TEST(TwsReplay, OpenOrdersInRealGatewayFormDecode) {
    auto [expected_requests, gateway, client] = replay("client-snapshot.jsonl");
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto orders = (*client)->req_all_open_orders();
    ASSERT_TRUE(orders.has_value());
    auto items = orders->collect(kWait);
    ASSERT_TRUE(items) << items.error().message;
    zktest::expect_client_scenario_open_orders(*items);

    auto positions = (*client)->req_positions();
    ASSERT_TRUE(positions.has_value());
    auto rows = positions->collect(kWait);
    ASSERT_TRUE(rows) << rows.error().message;
    positions->cancel();
    EXPECT_EQ(gateway->sent(), expected_requests);
}
