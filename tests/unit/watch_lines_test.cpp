// The watch command's lines and the watch loop's judgement of connect failures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "watch.hpp"
#include "watch/view.hpp"
#include <zelkora/config.hpp>
#include <zelkora/records_json.hpp>
#include <zelkora/watch.hpp>

namespace {

using namespace std::chrono_literals;
using zelkora::WatchEvent;
using zelkora::WatchType;

WatchEvent at_noon(WatchType type, WatchEvent::Record record, std::string account = {}) {
    WatchEvent event;
    event.type = type;
    // 2026-12-17T12:00:00.042Z
    event.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{1797508800042}};
    event.account = std::move(account);
    event.record = std::move(record);
    return event;
}

TEST(WatchLines, JsonLinesCarryTheRecordUnderItsTypesName) {
    zelkora::AccountMetrics metrics;
    metrics.equity = 1000.5;
    zelkora::PriceQuote quote{.symbol = "MSFT", .bid = 405.1};
    WatchEvent delayed = at_noon(WatchType::Quote, quote);
    delayed.delayed = true;
    const struct {
        WatchEvent event;
        std::string line;
    } cases[] = {
        {at_noon(WatchType::Connection, zelkora::ConnectionChange{true, "the \"stream\" ended", 2000ms}),
         R"({"time":"2026-12-17T12:00:00.042Z","type":"connection","connection":{"state":"lost","reason":"the \"stream\" ended"}})"},
        {at_noon(WatchType::Connection, zelkora::ConnectionChange{false, "reconnected", std::nullopt}),
         R"({"time":"2026-12-17T12:00:00.042Z","type":"connection","connection":{"state":"restored","reason":"reconnected"}})"},
        {delayed,
         R"({"time":"2026-12-17T12:00:00.042Z","type":"quote","delayed":true,"quote":{"symbol":"MSFT","bid":405.1,"ask":null,"last":null,"time":null,"volume":null}})"},
        {at_noon(WatchType::Pnl, metrics, "A1"),
         R"({"time":"2026-12-17T12:00:00.042Z","type":"pnl","account":"A1","pnl":)" + zelkora::json::write_metrics(metrics) + "}"},
    };
    for (const auto& c : cases) EXPECT_EQ(zelkora::cli::watch_json_line(c.event), c.line);
}

TEST(WatchLines, TerminalLinesEscapeWhatTheServerSent) {
    zelkora::Order order;
    order.orderId = "7";
    order.instrument = "EVIL\x1b[2J";
    order.side = "BUY";
    order.quantity = 10;
    order.type = "LIMIT";
    order.status = "REJECTED";
    order.rejectReason = "no\x1b]0;title";
    const std::string line = zelkora::cli::watch_terminal_line(at_noon(WatchType::Order, order));
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("order 7 EVIL\\x1b[2J BUY 10 LIMIT REJECTED filled -/10 (no\\x1b]0;title)"), std::string::npos)
        << line;
}

TEST(WatchLines, DurationsAreAWholeNumberAndAUnit) {
    EXPECT_EQ(zelkora::cli::parse_duration("90s"), 90s);
    EXPECT_EQ(zelkora::cli::parse_duration("10m"), 10min);
    EXPECT_EQ(zelkora::cli::parse_duration("2h"), 2h);
    EXPECT_EQ(zelkora::cli::parse_duration("500ms"), 500ms);
    for (const char* bad : {"", "0s", "-1s", "90", "1.5m", "m", "3d", "90 s", "999999999999h"})
        EXPECT_FALSE(zelkora::cli::parse_duration(bad)) << bad;
}

// Decided by the error's kind, its HTTP status and whether the other side was
// reached at all; never by its text (a refusal that reads like a timeout, or a
// late platform that reads like a refused switch, is judged by what it is).
TEST(WatchLoop, OnlyDeliberateRefusalsEndTheRun) {
    using zelkora::Error;
    const auto answered = [](std::uint16_t status, std::string body) {
        return zelkora::from_http_failure({status, "http://h/api/auth/login", std::move(body), {}});
    };
    const struct {
        Error error;
        bool final;
    } cases[] = {
        {Error::login_failed("Login failed: {...}"), true},
        {Error::live_account_guard("A1", false), true},
        {Error::config("the server did not switch to the configured account A9"), true},
        {answered(403, R"({"errorCode":"ACCOUNT_NOT_FOUND"})"), true},
        {answered(404, "HTTP 503 from the proxy"), true},
        {answered(503, "HTTP 404 restarting"), false},
        {answered(429, "slow down"), false},
        {answered(408, "too slow"), false},
        {Error::http("HTTP 401 in a message without a status"), false},
        {Error::http("Couldn't connect to server"), false},
        {Error::websocket("the push socket failed"), false},
        {Error::io("Connection refused"), false},
        // A platform slow to send its account list after a restart, a gateway that is
        // down or restarting: configuration errors by where they show, but they pass.
        {Error::config("no account list from the platform within 12 s").mark_unreachable(), false},
        {Error::config("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2002): Connection refused")
             .mark_unreachable(),
         false},
        {Error::config("No managed accounts returned by TWS"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelkora::watching::beyond_reconnecting(c.error), c.final) << c.error.to_string();
}

// The gateway's answers to the time probe are what a quiet IBKR stream is heard
// by: a probe as slow as the silence bound, or faster than the floor, is refused
// before anything connects, with the range it may take.
TEST(WatchLoop, AnIbkrTimeProbeOutsideItsRangeIsRefused) {
    struct Recorder : zelkora::WatchSink {
        std::vector<WatchEvent> events;
        bool emit(const WatchEvent& event) override {
            events.push_back(event);
            return true;
        }
    };
    const struct {
        std::chrono::milliseconds probe;
        const char* refusal;
    } cases[] = {
        {4000ms, "config error: `timeouts.watch_probe_ms` (4000) must be from 100 to 3999 (shorter than "
                 "`timeouts.watch_silence_ms`, 4000)"},
        {1ms, "config error: `timeouts.watch_probe_ms` (1) must be from 100 to 3999 (shorter than "
              "`timeouts.watch_silence_ms`, 4000)"},
        {99ms, "config error: `timeouts.watch_probe_ms` (99) must be from 100 to 3999 (shorter than "
               "`timeouts.watch_silence_ms`, 4000)"},
    };
    for (const auto& c : cases) {
        Recorder sink;
        zelkora::Config config;
        config.broker.broker_type = zelkora::BrokerType::Ibkr;
        config.timeouts.watch_silence = 4000ms;
        config.timeouts.watch_probe = c.probe;
        const zelkora::WatchStop stop;
        const zelkora::Status ran = zelkora::watch(config, {}, sink, stop);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().to_string(), c.refusal);
        EXPECT_TRUE(sink.events.empty());
    }
    zelkora::Config edge;
    edge.broker.broker_type = zelkora::BrokerType::Ibkr;
    edge.timeouts.watch_silence = 4000ms;
    for (const auto probe : {100ms, 3999ms}) {
        edge.timeouts.watch_probe = probe;
        EXPECT_TRUE(zelkora::watching::check_probe(edge)) << probe.count();
    }
}

}  // namespace
