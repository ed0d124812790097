// The core's progress and debug lines: they reach the sink the front end
// installed, escaped for the terminal and with their level, one whole piece at
// a time; with no sink the core writes nothing at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.hpp"
#include "stderr_log.hpp"
#include <zelkora/log.hpp>

using namespace zelkora;

namespace {

// The switch is read once per process: on for this whole program.
const bool kDebugOn = [] {
    // The variable is set while this constant is initialised, ahead of any debug line a test
    // sends; a later change could not alter a switch already read.
    setenv("ZELKORA_DEBUG", "", 1);
    return true;
}();

struct Received {
    LogLevel level;
    std::string lines;
    bool operator==(const Received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages;
// PrintToString keeps control bytes visible there as escapes.
void PrintTo(const Received& r, std::ostream* os) {
    *os << (r.level == LogLevel::Progress ? "Progress " : "Debug ") << testing::PrintToString(r.lines);
}

// Holds what the core hands over while it lives, then leaves the core without a sink.
class Collected {
public:
    Collected() {
        // The lambda holds this, so the object must stay where it was built, hence the deleted
        // copies. The text is copied because got outlives the call that lends the view.
        set_log_sink([this](LogLevel level, std::string_view lines) { got.push_back({level, std::string(lines)}); });
    }
    // Without this the core would keep a sink pointing at a destroyed object.
    ~Collected() { set_log_sink({}); }
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;

    std::vector<Received> got;
};

}  // namespace

TEST(LogSink, LinesReachTheSinkEscapedWithTheirLevel) {
    ASSERT_TRUE(kDebugOn);
    struct Case {
        const char* name;
        // The pointer type selects the overload taking finished text, so braces in a case are
        // plain characters and not format fields.
        void (*send)(std::string_view);
        std::string text;
        Received expected;
    };
    const std::vector<Case> cases = {
        {"progress line with ESC", diagnostics::write, "[order] symbol=A\x1b[2JB\n",
         {LogLevel::Progress, "[order] symbol=A\\x1b[2JB\n"}},
        {"debug line with a C1 CSI", diagnostics::debug, "[ws] body=\xC2\x9B" "31mred\n",
         {LogLevel::Debug, "[ws] body=\\u009b31mred\n"}},
        {"debug line with a bidi override", diagnostics::debug, "[state] account=\xE2\x80\xAE" "cba\n",
         {LogLevel::Debug, "[state] account=\\u202ecba\n"}},
        {"an answer of several lines keeps its line feeds", diagnostics::write, "{\n  \"a\": \"\x07\"\n}\n",
         {LogLevel::Progress, "{\n  \"a\": \"\\x07\"\n}\n"}},
        {"a lone byte that is no UTF-8", diagnostics::debug, "[auth] cookie=\x9b\n",
         {LogLevel::Debug, "[auth] cookie=\\x9b\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case means got must hold exactly one piece.
        Collected sink;
        c.send(c.text);
        EXPECT_EQ(sink.got, std::vector<Received>{c.expected});
    }
}

TEST(LogSink, FormattedLinesEscapeTheServerTextTheyQuote) {
    Collected sink;
    diagnostics::debug("[state] ACCOUNT_SWITCHED: old={} new={}\n", "A1", "B\x1b]0;pwned\x07");
    diagnostics::write("[ibkr] connecting to {} with client_id={}\n", "127.0.0.1:7497", 2001);
    // Only the quoted argument is escaped; the line feed of the format string stays a line feed.
    const std::vector<Received> expected = {
        {LogLevel::Debug, "[state] ACCOUNT_SWITCHED: old=A1 new=B\\x1b]0;pwned\\x07\n"},
        {LogLevel::Progress, "[ibkr] connecting to 127.0.0.1:7497 with client_id=2001\n"},
    };
    EXPECT_EQ(sink.got, expected);
}

TEST(LogSink, WithoutASinkNothingIsWritten) {
    set_log_sink({});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    diagnostics::write("[connect] Account switch: target=A1\n");
    diagnostics::debug("[ws] Got message type=ORDERS\n");
    diagnostics::debug("[sls] POST {}\n", "https://example.test/api");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogSink, InstallingHandsBackTheSinkItReplaces) {
    std::string first_got;
    set_log_sink([&](LogLevel, std::string_view lines) { first_got += lines; });
    // The second sink drops its text, so first_got can only grow through the returned sink called
    // directly below.
    LogSink previous = set_log_sink([](LogLevel, std::string_view) {});
    diagnostics::write("to the second\n");
    ASSERT_TRUE(previous);
    previous(LogLevel::Progress, "handed back\n");
    set_log_sink({});
    diagnostics::write("to none\n");
    EXPECT_EQ(first_got, "handed back\n");
}

// The sink keeps no lock of its own: the core hands the pieces over one at a time.
TEST(LogSink, LinesOfConcurrentThreadsStayWhole) {
    std::string all;
    // Appending one character at a time makes overlapping calls likely to show up as mixed lines.
    set_log_sink([&](LogLevel, std::string_view lines) {
        for (char c : lines) all.push_back(c);
    });
    const std::vector<std::string> lines = {"[ibkr] order stream thread exited, a long line of the first thread\n",
                                            "[ws] keepalive send failed: the second thread's line\n"};
    std::vector<std::thread> threads;
    for (const auto& line : lines)
        threads.emplace_back([&line] {
            for (int i = 0; i < 300; ++i) diagnostics::write(line);
        });
    // The threads must be finished before the sink is removed and before all is read, since
    // nothing here guards it.
    for (auto& t : threads) t.join();
    set_log_sink({});

    // An empty text would pass the loop below without a single check.
    ASSERT_FALSE(all.empty());
    std::istringstream in(all);
    for (std::string got; std::getline(in, got);) {
        // getline drops the line feed, so it is put back before comparing with the lines sent.
        got += '\n';
        EXPECT_TRUE(got == lines[0] || got == lines[1]) << got;
    }
}

TEST(LogSink, TheProgramsSinkWritesToStandardError) {
    cli::install_stderr_log();
    testing::internal::CaptureStderr();
    diagnostics::write("[order] payload: {}\n", "x\x1b[31m");
    diagnostics::debug("[ws] raw body: \xE2\x80\xAE\n");
    const std::string err = testing::internal::GetCapturedStderr();
    set_log_sink({});
    EXPECT_EQ(err, "[order] payload: x\\x1b[31m\n[ws] raw body: \\u202e\n");
}
