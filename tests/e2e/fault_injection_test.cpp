// Faults injected by the simulators, run through the real zelkora-cli: every
// broken answer, dropped connection, garbage frame or silent server must end in
// the documented message and exit status, within the tool's own waits, and never
// in a crash or a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"
#include "tws_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
    zktest::RunResult result;
    double seconds = 0;
};

// A run is killed well after the longest wait the tool itself may take, so a
// hang shows up as a timed-out run instead of a stuck test.
Timed run_timed(const std::vector<std::string>& argv, zktest::RunOptions options) {
    options.timeout = 90s;
    const auto start = Clock::now();
    Timed t{zktest::run(argv, options), 0};
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
}

// Exit statuses a crash would give: a signal (128+N) or a sanitizer abort.
void expect_clean_exit(const Timed& t, int status) {
    EXPECT_FALSE(t.result.timed_out) << t.result.err;
    EXPECT_EQ(t.result.status, status) << t.result.err;
    EXPECT_EQ(t.result.err.find("Sanitizer"), std::string::npos) << t.result.err;
    EXPECT_EQ(t.result.err.find("runtime error"), std::string::npos) << t.result.err;
}

void expect_contains(const std::string& text, const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

// ---------------------------------------------------------------------------
// DXtrade

const std::string kAccounts =
    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},)"
    R"("availableAccounts":[{"id":"A1","paperMoney":true}]}})";

// A server whose first push socket carries `items` (a JSON list body) and whose
// REST endpoints follow `rest` (a JSON list body).
std::string dx_scenario(const std::string& items, const std::string& rest = "") {
    return R"({"current_account": "A1", "accounts": {"A1": {"push": []}},
               "connector": {"by_connection": [[)" +
           items + R"(]]}, "rest": [)" + rest + "]}";
}

// The HTTP stall bound of these runs (the default's 30 s: see the timeouts line test).
constexpr int kStallMs = 1500;

Timed run_dx(const zktest::DxtradeSim& sim, const std::vector<std::string>& command) {
    zktest::KeyringSession keyring;
    EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
    EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    // A short stall bound too, so the runs that meet a silent server do not wait out the default.
    auto config = dir.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n{}"
                                                       "http_stall_ms = {}\n",
                                                       sim.base_url(), zktest::kShortTimeouts, kStallMs));
    std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    zktest::RunOptions options;
    options.env = keyring.env();
    options.unset = {"ZELKORA_DEBUG"};
    return run_timed(argv, options);
}

struct DxCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> command;
    int status;
    // Each is expected on standard error; "{base}" stands for the simulator's base URL.
    std::vector<std::string> err_parts;
    double max_seconds;
};

void PrintTo(const DxCase& c, std::ostream* os) { *os << c.name; }

std::string with_base(std::string text, const std::string& base) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}"))
        text.replace(at, 6, base);
    return text;
}

std::string login_answer(const std::string& answer) {
    return R"({"rest": [{"method": "POST", "path": "/api/auth/login", "answer": )" + answer + "}]}";
}

// The start page with its CSRF tag, sent 8 bytes every 300 ms.
std::string trickled_start_page() {
    // About 3.6 s in twelve pieces: far longer in all than the stall bound, each
    // gap well within it.
    const std::string page = R"(<html><head><meta name=\"csrf\" content=\"sim-csrf-token\"></head><body>)" +
                             std::string(20, '.') + "</body></html>";
    return R"({"method": "GET", "path": "/", "answer": {"content_type": "text/html", "body": ")" + page +
           R"(", "trickle": {"bytes": 8, "every_ms": 300}}})";
}

const std::vector<DxCase> kDxCases = {
    {"StartPage500", R"({"rest": [{"method": "GET", "path": "/", "answer": {"status": 500, "body": "oops"}}]})",
     {"status"}, 1, {"Connection failed: HTTP error: HTTP 500 from {base}/: oops\n"}, 10},
    {"Login500", login_answer(R"({"status": 500, "body": "boom"})"), {"status"}, 1,
     {"Connection failed: HTTP error: HTTP 500 from {base}/api/auth/login: boom\n"}, 10},
    {"Login401", login_answer(R"({"status": 401, "body": "denied"})"), {"status"}, 1,
     {"Connection failed: HTTP error: HTTP 401 from {base}/api/auth/login: denied\n"}, 10},
    {"LoginNotJson", login_answer(R"({"status": 200, "body": "<html>maintenance</html>"})"), {"status"}, 1,
     {"Connection failed: IO error: Failed to read JSON: "}, 10},
    {"LoginTruncatedJson", login_answer(R"({"status": 200, "body": "{\"loginInfoTO\":{\"succ"})"), {"status"}, 1,
     {"Connection failed: IO error: Failed to read JSON: "}, 10},
    {"LoginConnectionDropped", login_answer(R"({"drop": true})"), {"status"}, 1,
     {"Connection failed: HTTP error: "}, 10},
    {"LoginNotSuccessful", login_answer(R"({"status": 200, "body": {"loginInfoTO": {"successful": "true"}}})"),
     {"status"}, 1, {"Connection failed: login failed: Login failed: {\n"}, 10},
    {"UpgradeRefused", R"({"current_account": "A1", "connector": {"upgrade_status": 502}})", {"status"}, 1,
     {"Connection failed: WebSocket error: "}, 10},
    // Garbage parts around a good ACCOUNTS message: the garbage is skipped, the
    // account still arrives.
    {"GarbagePartsThenAccounts",
     dx_scenario(R"({"sim": "raw", "text": "garbage"}, {"sim": "raw", "text": "x|y"},
                    {"sim": "raw", "text": "5|{{{{{"}, {"sim": "raw", "text": "99999999999999999999999|{}"},
                    {"sim": "raw", "text": "-3|abc"}, {"sim": "binary", "text": "\u0001\u0002"},
                    "not json", {"sim": "heartbeat"}, )" +
                 kAccounts + R"(, {"sim": "close"})"),
     {"status"}, 0, {}, 15},
    // The socket closes in the middle of a prefixed message during the handshake:
    // a snapshot cut short is no snapshot, and connect says why.
    {"SocketDroppedMidFrameBeforeAccounts",
     dx_scenario(R"({"sim": "raw", "text": "95|{\"type\":\"ACC"}, {"sim": "drop"})"), {"status"}, 1,
     {"Connection failed: WebSocket error: the push socket failed before the account snapshot was complete: "}, 10},
    // The stream ends mid-frame while a command waits: the wait ends as disconnected
    // at once instead of running to its deadline; a history cut so is no history.
    {"StreamDroppedMidFrameDuringOrderHistory",
     dx_scenario(kAccounts + R"(, {"sim": "sleep", "ms": 3300}, {"sim": "raw", "text": "120|{\"type\":\"ORD"},
                 {"sim": "drop"})"),
     {"order-history"}, 1, {"after 0 pushed orders: the order history may be incomplete\n"}, 12},
    {"StreamDroppedMidFrameDuringLocate",
     dx_scenario(kAccounts + R"(, {"sim": "sleep", "ms": 3300},
                 {"sim": "fragment", "message": {"type": "SHORT_LOCATE_UPDATE", "body": {"id": "L1"}}, "at": [7]},
                 {"sim": "raw", "text": "77|{\"type\":\"SHORT_LOC"}, {"sim": "drop"})"),
     {"locate", "request", "AAPL", "10", "--destination", "X"}, 0, {"WS disconnected.\n"}, 25},
    // A server that upgrades and then says nothing: the handshake gives up after
    // its own deadline and read timeout, and the run ends without an account.
    {"SilentPushSocket", dx_scenario(R"({"sim": "sleep", "ms": 120000})"), {"status"}, 1,
     {"Connection failed: WebSocket error: no account list from the platform within "}, 12 + 15 + 8},
    // A server that takes the request and never answers: the request gives up
    // after the stall bound without a byte and names what it asked for.
    {"StartPageNeverAnswered", R"({"rest": [{"method": "GET", "path": "/", "answer": {"silent": true}}]})", {"status"},
     1, {"Connection failed: HTTP error: error sending request for url ({base}): timed out: "}, kStallMs / 1000 + 15},
    // An answer that takes longer than that in all but keeps arriving is not cut off.
    {"StartPageTricklingForLongerThanTheStallBound", dx_scenario(kAccounts + R"(, {"sim": "close"})", trickled_start_page()),
     {"status"}, 0, {}, 4 + 20},
};

class DxtradeFault : public testing::TestWithParam<DxCase> {};

TEST_P(DxtradeFault, EndsWithItsMessageAndStatus) {
    const auto& c = GetParam();
    zktest::DxtradeSim sim(c.scenario);
    auto t = run_dx(sim, c.command);
    expect_clean_exit(t, c.status);
    for (const auto& part : c.err_parts) expect_contains(t.result.err, with_base(part, sim.base_url()));
    EXPECT_LT(t.seconds, c.max_seconds) << t.result.err;
    if (c.status != 0) {
        EXPECT_EQ(t.result.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DxtradeFault, testing::ValuesIn(kDxCases),
                         [](const testing::TestParamInfo<DxCase>& info) { return std::string(info.param.name); });

TEST(DxtradeFaultOutput, GarbageBeforeAccountsStillReportsTheAccount) {
    zktest::DxtradeSim sim(dx_scenario(R"({"sim": "raw", "text": "12|{\"type\":"}, {"sim": "raw", "text": "|||"}, )" +
                                       kAccounts + R"(, {"sim": "close"})"));
    auto t = run_dx(sim, {"status"});
    expect_clean_exit(t, 0);
    EXPECT_TRUE(t.result.out.starts_with("=== Account Status ===\nAccount:  A1 ")) << t.result.out;
    EXPECT_NE(t.result.out.find("Type:     Paper\n"), std::string::npos) << t.result.out;
}

// Every failing lookup symbol gets its own line and the next one is still tried;
// the command as a whole succeeds.
TEST(DxtradeFaultOutput, LookupSurvivesEveryBrokenSearchAnswer) {
    zktest::DxtradeSim sim(dx_scenario(kAccounts + R"(, {"sim": "close"})",
                                       R"({"method": "GET", "path": "/api/suggest/multiasset", "answers": [
                                            {"status": 500, "body": "boom"},
                                            {"status": 200, "body": "{\"root\":{\"sugg"},
                                            {"status": 200, "body": "not json"},
                                            {"status": 401, "body": "{}"},
                                            {"status": 200, "body": {"root": {"suggests": []}}},
                                            {"drop": true}]})"));
    auto t = run_dx(sim, {"lookup", "AAA", "BBB", "CCC", "DDD", "EEE", "FFF"});
    // Every symbol is tried; the failed searches fail the run.
    expect_clean_exit(t, 1);
    const std::string url = sim.base_url() + "/api/suggest/multiasset?text=";
    expect_contains(t.result.err, "Symbol search failed for 'AAA': HTTP error: HTTP 500 from " + url + "AAA");
    expect_contains(t.result.err, ": boom\n");
    expect_contains(t.result.err, "Symbol search failed for 'BBB': IO error: Failed to read JSON: ");
    expect_contains(t.result.err, "Symbol search failed for 'CCC': IO error: Failed to read JSON: ");
    expect_contains(t.result.err, "Symbol search failed for 'DDD': HTTP error: HTTP 401 from " + url + "DDD");
    expect_contains(t.result.err, "No results for 'EEE'\n");
    // A connection closed without an answer (the client may retry it once on a
    // fresh connection; the rule keeps dropping).
    expect_contains(t.result.err, "Symbol search failed for 'FFF': HTTP error: ");
    const auto fff = t.result.err.find("Symbol search failed for 'FFF'");
    ASSERT_NE(fff, std::string::npos);
    EXPECT_EQ(t.result.err.find("HTTP 5", fff), std::string::npos) << t.result.err;
}

// A request that changes something, whose connection dies after it was sent:
// the server may have acted on it, so it must not arrive a second time, and the
// run fails saying the outcome is unknown.
TEST(DxtradeFaultOutput, ChangingRequestIsSentOnlyOnceWhenNoAnswerComes) {
    struct Case {
        const char* path;
        std::vector<std::string> command;
        std::string err_prefix;  // "{base}" stands for the simulator's base URL
    };
    const std::vector<Case> cases = {
        {"/api/shortlocate/accept", {"locate", "accept", "L1"},
         "Failed to accept locate L1: HTTP error: Short locate accept failed: error sending request for url "
         "({base}/api/shortlocate/accept?"},
        {"/api/shortlocate/decline", {"locate", "decline", "L1"},
         "Failed to decline locate L1: HTTP error: Short locate decline failed: error sending request for url "
         "({base}/api/shortlocate/decline?"},
        {"/api/shortlocate/issue", {"locate", "request", "AAPL", "10", "--destination", "X"},
         "Request failed: HTTP error: Short locate issue failed: error sending request for url "
         "({base}/api/shortlocate/issue?"},
        // Connect makes the server's current account current again.
        {"/api/accounts/switch", {"status"},
         "Connection failed: HTTP error: error sending request for url ({base}/api/accounts/switch?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        zktest::DxtradeSim sim(dx_scenario(kAccounts + R"(, {"sim": "close"})",
                                           R"({"method": "POST", "path": ")" + std::string(c.path) +
                                               R"(", "answer": {"drop": true}})"));
        auto t = run_dx(sim, c.command);
        expect_clean_exit(t, 1);
        expect_contains(t.result.err, with_base(c.err_prefix, sim.base_url()));
        expect_contains(t.result.err, "outcome unknown");
        int arrivals = 0;
        for (const auto& r : sim.http_requests()) arrivals += r["path"] == c.path ? 1 : 0;
        EXPECT_EQ(arrivals, 1) << t.result.err;
    }
}

// ---------------------------------------------------------------------------
// Interactive Brokers

struct TwsCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> command;
    int status;
    std::vector<std::string> err_parts;  // "{addr}" stands for the gateway address
    std::vector<std::string> out_parts;
    double max_seconds;
};

void PrintTo(const TwsCase& c, std::ostream* os) { *os << c.name; }

// The TWS handshake bound of these runs.
constexpr int kGatewayConnectMs = 2000;

const std::string kConnectFailed = "Connection failed: config error: Failed to connect to TWS/Gateway at {addr} "
                                   "(client_id=2001): ";

const std::vector<TwsCase> kTwsCases = {
    {"Refused",
     R"({"managed_accounts": ["DU111"], "refuse": {"code": 326, "message": "Unable to connect as the client id is already in use."}})",
     {"status"}, 1, {kConnectFailed, "Unable to connect as the client id is already in use."}, {}, 10},
    {"ClosedOnHandshake", R"({"close_on_handshake": true})", {"status"}, 1, {kConnectFailed}, {}, 10},
    {"UnsupportedVersion", R"({"reply_version": 50})", {"status"}, 1, {kConnectFailed}, {}, 10},
    // The gateway's own handshake wait (these runs' short one; the default's
    // 10 s: see the timeouts line test).
    {"SilentGateway", R"({"silent": true})", {"status"}, 1, {kConnectFailed}, {}, kGatewayConnectMs / 1000.0 + 8},
    {"ClosedMidMessage", R"({"managed_accounts": ["DU111"], "close_mid_message_on": "reqPositions"})", {"status"}, 1,
     {"Connection failed: config error: "}, {}, 10},
    {"ClosedMidMessageDuringLookup",
     R"({"managed_accounts": ["DU111"], "close_mid_message_on": "reqMatchingSymbols"})", {"lookup", "IBM"}, 1,
     {"Symbol search failed for 'IBM': "}, {}, 20},
    {"UnknownMessageIds",
     R"({"managed_accounts": ["DU111"], "connect_extra": [["999", "1", "unknown kinds are skipped"], ["12345"], ["0"], ["-7", "x"], [""]]})",
     {"status"}, 0, {}, {"=== Account Status ===\nAccount:  DU111"}, 10},
};

class TwsFault : public testing::TestWithParam<TwsCase> {};

TEST_P(TwsFault, EndsWithItsMessageAndStatus) {
    const auto& c = GetParam();
    zktest::TwsSim sim(c.scenario);
    ASSERT_NE(sim.port(), 0);
    zktest::TempDir home;
    auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                             "gateway_address = \"" + sim.address() + "\"\n" +
                                                 std::string(zktest::kShortTimeouts) +
                                                 fmt::format("gateway_connect_ms = {}\n", kGatewayConnectMs));
    std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    zktest::RunOptions options;
    options.env = {{"HOME", home.path().string()}};
    options.unset = {"ZELKORA_DEBUG"};
    auto t = run_timed(argv, options);
    expect_clean_exit(t, c.status);
    for (auto part : c.err_parts) {
        for (auto at = part.find("{addr}"); at != std::string::npos; at = part.find("{addr}"))
            part.replace(at, 6, sim.address());
        expect_contains(t.result.err, part);
    }
    for (const auto& part : c.out_parts) expect_contains(t.result.out, part);
    EXPECT_LT(t.seconds, c.max_seconds) << t.result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, TwsFault, testing::ValuesIn(kTwsCases),
                         [](const testing::TestParamInfo<TwsCase>& info) { return std::string(info.param.name); });

}  // namespace
