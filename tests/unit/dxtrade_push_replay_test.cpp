// The push side from recorded server traffic, replayed in-process: the first
// snapshot and the reader thread's events, with no socket and the same
// decoding, reassembly, mapping and state as a live connection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dxtrade/session/streamer.hpp"
#include "recorded_push.hpp"

namespace {

using namespace zelkora;
using namespace std::chrono_literals;

std::vector<std::string> uids_of(const std::vector<Position>& positions) {
    std::vector<std::string> out;
    for (const auto& p : positions) out.push_back(p.uid.value_or("?"));
    return out;
}

struct Messages {
    const char* name;
    std::vector<std::string> messages;
};

// One WebSocket message per Atmosphere message, and all of them in one
// WebSocket message (servers coalesce writes).
std::vector<Messages> as_recorded_and_coalesced(const std::vector<std::string>& recorded) {
    return {{"as recorded", recorded},
            {"coalesced", {std::accumulate(recorded.begin(), recorded.end(), std::string())}}};
}

// What the demo scenario's push leaves in the state, however it was read.
void expect_demo_state(const AppState& state) {
    ASSERT_TRUE(state.current_account.has_value());
    EXPECT_EQ(state.current_account->id, "DX-PAPER-1001");
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[1].id, "DX-LIVE-2002");
    EXPECT_EQ(state.accounts[1].paperMoney, false);
    ASSERT_TRUE(state.metrics.has_value());
    EXPECT_EQ(state.metrics->equity, 125430.55);
    EXPECT_EQ(uids_of(state.positions), (std::vector<std::string>{"pos-1", "pos-2", "pos-3"}));
    ASSERT_EQ(state.orders.size(), 2u);
    EXPECT_EQ(state.orders[0].orderCode, "DX-O-900101");
    EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOCATE-A", "LOCATE-B"}));
    ASSERT_EQ(state.short_locates.size(), 2u);
    EXPECT_EQ(state.short_locates[0].symbol, "GME");
    ASSERT_EQ(state.quotes.count("AAPL"), 1u);
    EXPECT_EQ(state.quotes.at("AAPL").bid, 190.12);
}

}  // namespace

// The demo scenario as the simulator sends it: one WebSocket message per
// Atmosphere message, and all of them in one WebSocket message (servers
// coalesce writes).
TEST(DxtradePushReplay, DemoSnapshotFillsTheState) {
    const auto recorded = zktest::recorded_push("demo-push.jsonl");
    ASSERT_FALSE(recorded.empty());
    const std::string uuid = recorded.front().substr(3, 36);

    const auto cases = as_recorded_and_coalesced(recorded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::ReplayedPush source(c.messages);
        auto snapshot = dxtrade::ws::collect_snapshot(source, zelkora::Timeouts{});
        const AppState& state = snapshot.state;

        EXPECT_EQ(snapshot.tracking_id, uuid);
        ASSERT_NO_FATAL_FAILURE(expect_demo_state(state));
        EXPECT_EQ(state.instruments.size(), 4u);
        EXPECT_EQ(state.short_locates[0].status, ShortLocateStatus::Quoted);
        EXPECT_EQ(state.default_routes.at("DX-PAPER-1001").at("STOCK"), "SMART");
        EXPECT_EQ(state.user_settings.at("THEME"), "dark");
        // Connected is the handshake's word, given once the socket is up.
        EXPECT_FALSE(state.connected);
    }
}

// A server that closes before the accounts arrive leaves what came so far.
TEST(DxtradePushReplay, CloseBeforeTheAccountsEndsTheSnapshotEarly) {
    auto recorded = zktest::recorded_push("demo-push.jsonl");
    ASSERT_GE(recorded.size(), 2u);
    recorded.resize(1);  // only the Atmosphere first message
    zktest::ReplayedPush source(recorded);
    auto snapshot = dxtrade::ws::collect_snapshot(source, zelkora::Timeouts{});
    EXPECT_EQ(snapshot.tracking_id, recorded.front().substr(3, 36));
    EXPECT_FALSE(snapshot.state.current_account.has_value());
    EXPECT_TRUE(snapshot.state.orders.empty());
}

// A server that says nothing for a while, then the whole demo snapshot in one
// message, then nothing again until it closes. A quiet read reports a timeout
// at once, so the test never waits; each read notes when it was asked, what
// give-up time it was handed, and when it returned.
class QuietServer final : public dxtrade::ws::FrameSource {
public:
    using Clock = std::chrono::steady_clock;
    struct Read {
        Clock::time_point asked;
        std::optional<Clock::time_point> until;
        Clock::time_point returned;
    };

    QuietServer(std::size_t quiet_before, std::string snapshot, std::size_t quiet_after)
        : quiet_before_(quiet_before), snapshot_(std::move(snapshot)), quiet_after_(quiet_after) {}

    dxtrade::ws::ReadResult read(std::optional<Clock::time_point> until) override {
        Read noted{Clock::now(), until, {}};
        dxtrade::ws::ReadResult result;
        if (quiet_before_ > 0) {
            --quiet_before_;
            result.kind = Kind::Timeout;
        } else if (!snapshot_.empty()) {
            result.kind = Kind::Text;
            result.frame = reassembler_.feed(std::exchange(snapshot_, {}));
        } else if (quiet_after_ > 0) {
            --quiet_after_;
            result.kind = Kind::Timeout;
        } else {
            result.kind = Kind::Close;
        }
        noted.returned = Clock::now();
        reads.push_back(noted);
        return result;
    }

    std::vector<Read> reads;

private:
    using Kind = dxtrade::ws::ReadResult::Kind;
    std::size_t quiet_before_;
    std::string snapshot_;
    std::size_t quiet_after_;
    dxtrade::FrameReassembler reassembler_;
};

// A quiet server must not hold the snapshot past its phases: every read is
// handed the end of its phase (12 s from the start until the accounts came,
// then 3 s from the frame that brought them), never more, so a socket whose
// read timeout is longer still gives up on time.
TEST(DxtradePushReplay, EveryReadOfTheSnapshotEndsWithItsPhase) {
    const auto recorded = zktest::recorded_push("demo-push.jsonl");
    const std::string whole = std::accumulate(recorded.begin(), recorded.end(), std::string());
    const std::size_t quiet_before = 2, quiet_after = 2;
    QuietServer server(quiet_before, whole, quiet_after);

    const auto started = QuietServer::Clock::now();
    auto snapshot = dxtrade::ws::collect_snapshot(server, zelkora::Timeouts{});
    ASSERT_NO_FATAL_FAILURE(expect_demo_state(snapshot.state));
    ASSERT_EQ(server.reads.size(), quiet_before + 1 + quiet_after + 1);

    const auto& first = server.reads.front();
    const auto& accounts = server.reads[quiet_before];
    for (std::size_t i = 0; i < server.reads.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& read = server.reads[i];
        ASSERT_TRUE(read.until.has_value()) << "a read without a give-up time waits out the socket's read timeout";
        if (i <= quiet_before) {
            // Collecting: the 12 s deadline was fixed before the first read.
            EXPECT_GE(*read.until, started + 12s);
            EXPECT_LE(*read.until, first.asked + 12s);
        } else {
            // Settling: 3 s from the frame with the accounts list.
            EXPECT_GE(*read.until, accounts.returned + 3s);
            EXPECT_LE(*read.until, read.asked + 3s);
            EXPECT_LE(*read.until, server.reads[quiet_before + 1].asked + 3s);
        }
    }
}

// The drain after an account switch: every read is handed the drain's end,
// and what comes in the meantime lands in the state.
TEST(DxtradePushReplay, EveryReadOfTheDrainEndsWithIt) {
    const auto recorded = zktest::recorded_push("demo-push.jsonl");
    const std::string whole = std::accumulate(recorded.begin(), recorded.end(), std::string());
    QuietServer server(1, whole, 2);

    const auto started = QuietServer::Clock::now();
    AppState state;
    dxtrade::ws::drain_until(server, state, started + 2s);
    ASSERT_NO_FATAL_FAILURE(expect_demo_state(state));
    ASSERT_EQ(server.reads.size(), 1u + 1u + 2u + 1u);
    for (std::size_t i = 0; i < server.reads.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(server.reads[i].until.has_value());
        EXPECT_EQ(*server.reads[i].until, started + 2s);
    }
}

// Every event the reader forwards until the channel ends (the source's close),
// bounded so that a reader that never ends is a failure, not a hang.
std::vector<BrokerEvent> events_until_end(EventReceiver& events, bool& ended) {
    std::vector<BrokerEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = events.recv_timeout(100ms);
        if (event) {
            out.push_back(std::move(*event));
        } else if (event.error() == RecvError::Disconnected) {
            ended = true;
            break;
        }
    }
    return out;
}

// The reader thread on the demo recording, as recorded and coalesced: its events,
// applied in order, give the state the snapshot gives; a read that timed out is
// a heartbeat; the server's close ends the channel, and the source is closed.
TEST(DxtradePushReplay, ReaderForwardsRecordedPushAsEvents) {
    const auto recorded = zktest::recorded_push("demo-push.jsonl");
    const auto cases = as_recorded_and_coalesced(recorded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_unique<zktest::ReplayedPush>(c.messages, zktest::ReplayedPush::Options{1, false});
        auto closed = source->closed_flag();
        auto started = BrokerStreamer::start(std::make_unique<dxtrade::ws::DxTradeStreamer>(std::move(source), zelkora::Timeouts{}));
        bool ended = false;
        std::vector<BrokerEvent> events = events_until_end(started.events, ended);
        started.thread.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(closed->load());
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(std::holds_alternative<events::Heartbeat>(events.front()));

        AppState state;
        for (auto& event : events) state.apply(std::move(event));
        ASSERT_NO_FATAL_FAILURE(expect_demo_state(state));
    }
}

// A source that stays open ends only from outside: when the consumer drops its
// receiver, and when stopped, promptly in both cases, with the source closed.
TEST(DxtradePushReplay, ReaderOnAnOpenSourceEndsFromOutside) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "receiver dropped");
        auto source = std::make_unique<zktest::ReplayedPush>(zktest::recorded_push("demo-push.jsonl"),
                                                             zktest::ReplayedPush::Options{0, true});
        auto closed = source->closed_flag();
        std::thread thread;
        {
            auto started = BrokerStreamer::start(std::make_unique<dxtrade::ws::DxTradeStreamer>(std::move(source), zelkora::Timeouts{}));
            ASSERT_TRUE(started.events.recv_timeout(5s));  // the reader is running
            thread = std::move(started.thread);
            if (stopped) {
                ASSERT_TRUE(started.stop);
                EXPECT_TRUE(started.stop(3s));
            }
        }
        auto joined = std::async(std::launch::async, [&] { thread.join(); });
        EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
        joined.wait();
        EXPECT_TRUE(closed->load());
    }
}
