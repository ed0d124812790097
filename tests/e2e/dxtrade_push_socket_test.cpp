// The push socket against servers that stall it, flood it, break it or send it
// elsewhere: zelkora-cli against dxtrade-sim. A run must end with the account
// as the server has it, or with an error that says why not; never with a part
// of the account passed off as the whole, never hanging, never crashing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The account list names no current account, so connect switches nothing and
// returns once the 3 s settling phase is over (heartbeats keep its reads short).
const json kNoAccounts = {{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}};

json scenario_with(const json& push, const json& connector = json::object()) {
    json c = {{"heartbeat_ms", 500}};
    for (const auto& [k, v] : connector.items()) c[k] = v;
    return {{"credentials", {{"username", zktest::kSimUser}, {"password", zktest::kSimPassword}}},
            {"no_account_push", push},
            {"connector", c}};
}

// A keyring with the simulator's credentials and a config pointing at `base_url`.
struct Cli {
    explicit Cli(const std::string& base_url, zktest::EnvList extra_env = {},
                 zktest::SnapshotSettle settle = zktest::SnapshotSettle::Short)
        : env(std::move(extra_env)) {
        EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
        EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
        config = scratch.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n"
                                                          "[account]\nallow_live = true\n{}",
                                                          base_url,
                                                          zktest::short_timeouts(zktest::LocateWindow::Short, settle)));
    }

    zktest::RunResult run(const std::vector<std::string>& command, std::chrono::seconds timeout = std::chrono::seconds(60),
                          const std::string& program = zktest::bin("zelkora-cli")) const {
        std::vector<std::string> argv = {program, "--config", config.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        zktest::RunOptions options;
        options.env = keyring.env();
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.unset.push_back("ZELKORA_DEBUG");
        options.timeout = timeout;
        return zktest::run(argv, options);
    }

    zktest::EnvList env;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<json> upgrades(const zktest::DxtradeSim& sim) {
    std::vector<json> out;
    for (const auto& line : sim.http_requests())
        if (line["path"] == "/client/connector") out.push_back(line);
    return out;
}

std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1];
    return "";
}

const std::string kIncomplete = "Connection failed: WebSocket error: the push socket failed before the account snapshot "
                                "was complete: ";

}  // namespace

// The one run that waits out the real bound: an upgrade the server never
// answers ends the run after 30 s with the reason, instead of never.
TEST(DxtradePushSocket, UnansweredUpgradeEndsAfterThirtySeconds) {
    zktest::DxtradeSim sim(scenario_with(json::array({kNoAccounts}), {{"upgrade_answer", "silent"}}).dump());
    Cli cli(sim.base_url());
    const auto started = Clock::now();
    const auto r = cli.run({"status"}, std::chrono::seconds(75));
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_FALSE(r.timed_out) << "still waiting after 75 s";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, fmt::format("Connection failed: WebSocket error: Timed out waiting for the answer to "
                                            "the WebSocket upgrade from 127.0.0.1:{} (no answer within 30 s)\n",
                                            sim.port())))
        << r.err;
    EXPECT_GT(took, 29.0);
    EXPECT_LT(took, 45.0);
}

// A read that fails while the snapshot is still coming in ends the run with its
// cause; the account is not printed from what happened to arrive before.
TEST(DxtradePushSocket, SnapshotCutShortIsAnError) {
    struct Case {
        const char* name;
        json push;  // after the account list
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"text that is not UTF-8",
         json::array({json{{"type", "POSITIONS"}, {"body", json::array()}}, {{"sim", "raw"}, {"hex", "347c7b22ff227d"}}}),
         "The WebSocket frame payload was not valid utf8"},
        // A message over the socket's limit of 64 MiB: refused at its frame header.
        {"message over the limit", json::array({"{\"type\":\"POSITIONS\",\"body\":{{nest:34000000}}}"}),
         "The WebSocket message exceeded the locally configured limit"},
        // The connection ends in the middle of a prefixed message.
        {"cut mid-message", json::array({{{"sim", "raw"}, {"text", "95|{\"type\":\"ORD"}}, {{"sim", "drop"}}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json push = json::array({kNoAccounts});
        for (const auto& item : c.push) push.push_back(item);
        zktest::DxtradeSim sim(scenario_with(push).dump());
        // Some of these failures take a while to come (a message past the limit):
        // the rest of the snapshot is read for the default time.
        Cli cli(sim.base_url(), {}, zktest::SnapshotSettle::Default);
        const auto r = cli.run({"positions"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, kIncomplete + c.cause)) << r.err;
    }
}

// An account whose orders make one message of more than 16 MiB is read whole.
TEST(DxtradePushSocket, LargeOrderListIsReadWhole) {
    constexpr int kOrders = 100000;
    std::string orders = "{\"type\":\"ORDERS\",\"body\":[";
    for (int i = 0; i < kOrders; ++i) {
        if (i > 0) orders += ',';
        orders += fmt::format(
            "{{\"orderId\":{},\"instrument\":\"AAPL\",\"side\":\"BUY\",\"type\":\"LIMIT\",\"status\":\"WORKING\","
            "\"legs\":[{{\"quantity\":1,\"price\":2.5}}],\"rejectReason\":\"{}\"}}",
            900000 + i, std::string(60, 'r'));
    }
    orders += "]}";
    ASSERT_GT(orders.size(), 16u * 1024 * 1024);
    zktest::DxtradeSim sim(scenario_with(json::array({kNoAccounts, orders})).dump());
    // Sending and reading a message this large takes a loaded machine well over
    // a short settling phase: the default one leaves it time.
    Cli cli(sim.base_url(), {}, zktest::SnapshotSettle::Default);
    const auto r = cli.run({"orders", "-o", "csv"}, std::chrono::seconds(90));
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, kOrders + 1u);
    EXPECT_TRUE(contains(r.out, "\nAAPL,BUY,LIMIT,1.0,2.5000,WORKING,999999\n")) << r.out.substr(r.out.size() - 200);
}

// A pushed list that cannot be read is reported as such, in every output form;
// a readable list pushed after it is the account's list again.
TEST(DxtradePushSocket, UnreadableListIsNotAnEmptyList) {
    const std::string positions_twice_keyed =
        R"({"type":"POSITIONS","body":[{"symbol":"AAPL","quantity":1,"quantity":2}]})";
    const std::string positions_overflow = R"({"type":"POSITIONS","body":[{"symbol":"AAPL","quantity":1e400}]})";
    const std::string orders_twice_keyed = R"({"type":"ORDERS","body":[{"orderId":1,"orderId":2}]})";
    const json readable = {{"type", "POSITIONS"},
                           {"body", {{{"symbol", "MSFT"}, {"quantity", 3}, {"cost", 30}, {"costBasis", 10}}}}};
    struct Case {
        const char* name;
        json push;
        std::vector<std::string> command;
        int status;
        std::string out;  // exact
        std::string err;  // a part
    };
    const std::string positions_refused =
        "Cannot show the positions: the positions the server pushed for the account could not be read: ";
    const std::vector<Case> cases = {
        {"repeated key", json::array({positions_twice_keyed}), {"positions"}, 1, "",
         positions_refused + "duplicate field `quantity`"},
        {"number past a double", json::array({positions_overflow}), {"positions", "-o", "json"}, 1, "",
         positions_refused + "number overflow parsing '1e400'"},
        {"orders", json::array({orders_twice_keyed}), {"orders", "-o", "csv"}, 1, "",
         "Cannot show the orders: the orders the server pushed for the account could not be read: duplicate field "
         "`orderId`"},
        {"readable list after it", json::array({positions_twice_keyed, readable}), {"positions"}, 0,
         "Symbol          Qty         Cost   Cost Basis\n----------------------------------------------\n"
         "MSFT            3.0        30.00        10.00\n",
         ""},
        {"orders unreadable, positions fine", json::array({orders_twice_keyed, readable}), {"positions", "-o", "csv"},
         0, "symbol,qty,cost,cost_basis,account_id\nMSFT,3.0,30.0000,10.0000,\n", ""},
        // status shows what it can, but has no count for the list it could not read, and fails.
        {"status", json::array({orders_twice_keyed, readable}), {"status"}, 1,
         "=== Account Status ===\n\nPositions: 1\nOrders:    unreadable\n",
         "Cannot show the orders: the orders the server pushed for the account could not be read: duplicate field "
         "`orderId`"},
        {"status as JSON", json::array({positions_twice_keyed}), {"status", "-o", "json"}, 1,
         "{\n  \"account\": null,\n  \"metrics\": null,\n  \"positions\": null,\n  \"orders\": 0\n}\n",
         positions_refused + "duplicate field `quantity`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json push = json::array({kNoAccounts});
        for (const auto& item : c.push) push.push_back(item);
        zktest::DxtradeSim sim(scenario_with(push).dump());
        Cli cli(sim.base_url());
        const auto r = cli.run(c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
}

// The upgrade follows a redirect only where the session cookie belongs.
TEST(DxtradePushSocket, UpgradeRedirectStaysWithTheOrigin) {
    zktest::DxtradeSim elsewhere(scenario_with(json::array({kNoAccounts})).dump());
    const std::string other = fmt::format("ws://127.0.0.1:{}/client/connector?X-Atmosphere-tracking-id=0", elsewhere.port());
    {
        SCOPED_TRACE("another port");
        zktest::DxtradeSim sim(scenario_with(json::array({kNoAccounts}), {{"upgrade_redirects", {other}}}).dump());
        Cli cli(sim.base_url());
        const auto r = cli.run({"status"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, fmt::format("Connection failed: WebSocket error: Refused a redirect of the WebSocket "
                                                "upgrade to {}: it leaves ws://127.0.0.1:{}\n",
                                                other, sim.port())))
            << r.err;
        EXPECT_TRUE(upgrades(elsewhere).empty()) << "the cookie went to another server";
    }
    {
        SCOPED_TRACE("a host without a scheme");
        zktest::DxtradeSim sim(scenario_with(json::array({kNoAccounts}),
                                             {{"upgrade_redirects", {"//elsewhere.invalid/client/connector"}}})
                                   .dump());
        Cli cli(sim.base_url());
        const auto r = cli.run({"status"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.err, fmt::format("upgrade to ws://elsewhere.invalid/client/connector: it leaves "
                                                "ws://127.0.0.1:{}\n",
                                                sim.port())))
            << r.err;
        EXPECT_EQ(upgrades(sim).size(), 1u);
    }
    {
        SCOPED_TRACE("wss to ws on the same host and port");
        zktest::DxtradeSim tls(
            scenario_with(json::array({kNoAccounts}), {{"upgrade_redirects", {"ws://{{host}}/client/connector"}}}).dump(),
            zktest::DxtradeSimOptions{true});
        zktest::EnvList env = tls.client_env();
        // In the sanitizer build, LeakSanitizer's own tracer faults at the exit of
        // this run ("Tracer caught signal 11", a fatal error of the tool, not a leak
        // report): the runtime's record of the main thread's dynamic TLS blocks,
        // taken from its __tls_get_addr interceptor, holds a block at address
        // 0xd60 once the WebSocket module (loaded at run time, with libssl) has
        // been used, and the tracer reads it. Without that interceptor the leak
        // check runs and passes; the run keeps it.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":intercept_tls_get_addr=0");
        Cli cli(tls.base_url(), env);
        const auto r = cli.run({"status"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, fmt::format("upgrade to ws://127.0.0.1:{0}/client/connector: it leaves "
                                                "wss://127.0.0.1:{0}\n",
                                                tls.port())))
            << r.err;
        EXPECT_EQ(upgrades(tls).size(), 1u);
    }
    {
        SCOPED_TRACE("same origin");
        zktest::DxtradeSim sim(
            scenario_with(json::array({kNoAccounts}),
                          {{"upgrade_redirects", {"/client/connector?X-Atmosphere-tracking-id=0&moved=1"}}})
                .dump());
        Cli cli(sim.base_url());
        const auto r = cli.run({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto seen = upgrades(sim);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1]["target"], "/client/connector?X-Atmosphere-tracking-id=0&moved=1");
        EXPECT_EQ(header(seen[1], "Cookie"), header(seen[0], "Cookie"));
    }
}

// A cut-off WebSocket module is reported, not loaded.
TEST(DxtradePushSocket, DamagedModuleIsReported) {
    zktest::DxtradeSim sim(scenario_with(json::array({kNoAccounts})).dump());
    const std::filesystem::path built_program = zktest::bin("zelkora-cli");
    const std::filesystem::path built_module =
        (built_program.parent_path() / ZELKORA_WEBSOCKET_MODULE).lexically_normal();
    zktest::TempDir install;
    const std::filesystem::path program = install.path() / "bin" / "zelkora-cli";
    const std::filesystem::path module = (program.parent_path() / ZELKORA_WEBSOCKET_MODULE).lexically_normal();
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_directories(module.parent_path());
    std::filesystem::copy_file(built_program, program);
    ASSERT_GT(std::filesystem::file_size(built_module), 1u << 20);
    Cli cli(sim.base_url());
    for (const std::uintmax_t size : {std::uintmax_t{8192}, std::uintmax_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::filesystem::copy_file(built_module, module, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(module, size);
        const auto r = cli.run({"status"}, std::chrono::seconds(60), program.string());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, fmt::format("Connection failed: WebSocket error: cannot load the WebSocket client: "
                                                "the WebSocket module at {} is damaged; reinstall\n",
                                                module.string())))
            << r.err;
    }
    // The same layout with the whole module works.
    std::filesystem::copy_file(built_module, module, std::filesystem::copy_options::overwrite_existing);
    const auto r = cli.run({"status"}, std::chrono::seconds(60), program.string());
    EXPECT_EQ(r.status, 0) << r.err;
}
