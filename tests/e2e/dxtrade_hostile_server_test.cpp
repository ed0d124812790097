// A server that sends what no honest one would: JSON nested 100,000 levels deep,
// and texts full of terminal control sequences. zelkora-cli against dxtrade-sim;
// every command must still print its report, and nothing the server wrote may
// reach the terminal as a raw control character.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"

using nlohmann::json;

namespace {

// A simulator with push items on every socket and scripted REST rules, a keyring
// with its credentials and a config pointing at it. The account list has no
// current account, so connect settles after 3 s (heartbeats keep reads short).
struct Cli {
    explicit Cli(const json& push, const json& rules = json::array())
        : sim(json{{"credentials", {{"username", zktest::kSimUser}, {"password", zktest::kSimPassword}}},
                   {"no_account_push", push},
                   {"connector", {{"heartbeat_ms", 500}}},
                   {"rest", rules}}
                  .dump()) {
        EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
        EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
        config = scratch.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n"
                                                          "[account]\nallow_live = true\n",
                                                          sim.base_url()));
    }

    zktest::RunResult run(const std::vector<std::string>& command, bool debug = false) const {
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        zktest::RunOptions options;
        options.env = keyring.env();
        if (debug) {
            options.env.emplace_back("ZELKORA_DEBUG", "1");
        } else {
            options.unset.push_back("ZELKORA_DEBUG");
        }
        options.timeout = std::chrono::seconds(90);
        return zktest::run(argv, options);
    }

    zktest::DxtradeSim sim;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const json kNoAccounts = {{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}};

json rule(const std::string& method, const std::string& path, const json& answer) {
    return {{"method", method}, {"path", path}, {"answer", answer}};
}

// ------------------------------------------------------------------ deep nesting

// A message text (exact bytes, expanded by the simulator) whose value is nested 100,000 levels.
const std::string kDeep = "{{nest:100000}}";

struct DeepCase {
    const char* name;
    json push;                           // after the account list, on every socket
    json rules;
    std::vector<std::string> command;
    bool debug;
    std::vector<std::string> out_parts;  // in the report
    std::vector<std::string> err_parts;
};

TEST(DxtradeHostileServer, DeeplyNestedJsonIsSkippedAndTheReportStillPrints) {
    const json deep_unknown = "{\"type\":\"SOMETHING_NEW\",\"body\":" + kDeep + "}";
    const json deep_orders = "{\"type\":\"ORDERS\",\"body\":[{\"orderId\":1,\"instruments\":" + kDeep + "}]}";
    const json quote = {{"type", "SHORT_LOCATE_UPDATE"},
                        {"body", {{"id", "L1"}, {"symbol", "GME"}, {"status", "QUOTED"}, {"availableQuantity", 5},
                                  {"rate", 0.1}}}};
    const json issue = rule("POST", "/api/shortlocate/issue",
                            {{"body", {{"status", "OK"}}}, {"push_delay_ms", 200},
                             {"push", json::array({deep_unknown, deep_orders, quote})}});
    const json search = rule("GET", "/api/suggest/multiasset", {{"body", {{"root", {{"suggests", {{{"name", "AAPL"}}}}}}}}});
    const json deep_search = rule("GET", "/api/suggest/multiasset",
                                  {{"body", "{\"root\":{\"suggests\":[{\"id\":" + kDeep + ",\"name\":\"AAPL\"}]}}"}});
    const json deep_info = rule("GET", "/api/instruments/info", {{"body", "{\"symbol\":\"AAPL\",\"x\":" + kDeep + "}"}});
    const std::string refused = "nesting deeper than 512 levels";

    const std::vector<DeepCase> cases = {
        {"connect snapshot", json::array({deep_unknown, deep_orders}), json::array(), {"status"}, false,
         {"=== Account Status ===\n", "Positions: 0\nOrders:    0\n"}, {}},
        {"connect snapshot, debug", json::array({deep_unknown, deep_orders}), json::array(), {"status"}, true,
         {"=== Account Status ===\n", "Positions: 0\nOrders:    0\n"},
         {"[ws] Failed to parse envelope: " + refused}},
        {"stream thread, debug", json::array(), json::array({issue}), {"locate", "request", "GME", "5", "-d", "LOCA"},
         true, {"=== Short Locate Result ===\nID:          L1\n"}, {"[ws] Failed to parse envelope: " + refused}},
        {"instrument answer", json::array(), json::array({search, deep_info}), {"lookup", "AAPL"}, false,
         {"=== AAPL ===\n"}, {"Instrument info failed for 'AAPL': IO error: Failed to read JSON: " + refused}},
        {"search answer", json::array(), json::array({deep_search}), {"lookup", "AAPL"}, true, {},
         {"Symbol search failed for 'AAPL': IO error: Failed to read JSON: " + refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json push = json::array({kNoAccounts});
        for (const auto& item : c.push) push.push_back(item);
        Cli cli(push, c.rules);
        const auto r = cli.run(c.command, c.debug);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << r.out;
        for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << r.err.substr(0, 4000);
    }
}

// ------------------------------------------------------------------ control characters

// The first raw control character (C0 but the line feed, DEL, C1) or invalid UTF-8 byte, as its offset.
std::optional<std::size_t> raw_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
        if (c < 0x80) continue;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;
        i += length - 1;
    }
    return std::nullopt;
}

std::string around(const std::string& text, std::size_t at) {
    const std::size_t from = at < 40 ? 0 : at - 40;
    return json(text.substr(from, 80)).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct TextCase {
    std::vector<std::string> command;
    int status;
    std::vector<std::string> out_parts;  // the server's texts, escaped (CSV: exact)
    std::vector<std::string> err_parts;
    bool csv = false;                    // CSV keeps the data exact, so its stdout is not checked for raw bytes
    bool debug = false;                  // with ZELKORA_DEBUG: the diagnostic lines quote the server too
    // Runs once the others are done: the scenario quotes every locate request with the
    // same id, and pushes reach every open socket, so a second request running beside
    // the first would already know its quote and rightly wait for a newer one.
    bool alone = false;
};

TEST(DxtradeHostileServer, ServerTextReachesTheTerminalEscaped) {
    const std::string esc = "\x1b";
    const std::string csi = "\xc2\x9b";  // U+009B, the one-character CSI
    const json accounts = {{"type", "ACCOUNTS"},
                           {"body", {{"availableAccounts",
                                      {{{"id", "A" + esc + "[2J1"}, {"accountCode", "C" + esc + "]0;owned\x07"},
                                        {"paperMoney", true}, {"tradeAssetTypes", {"ST" + csi + "OCK"}}}}}}}};
    const json positions = {{"type", "POSITIONS"},
                            {"body", {{{"symbol", esc + "[31mEVIL"}, {"quantity", 1}, {"cost", 2}, {"costBasis", 2}}}}};
    const json order = {{"instrument", "EV" + esc + "IL"}, {"side", "BUY\x7f"}, {"type", "LIMIT"},
                        {"status", "WORK\xc2\x85ING"}, {"quantity", 1}, {"transactionTime", "2026-01-02T10:00:00Z"},
                        {"legs", {{{"quantity", 1}, {"price", 2}}}}};
    const json orders = {{"type", "ORDERS"}, {"body", {order}}};
    const json destinations = {{"type", "SHORT_LOCATE_DESTINATIONS"},
                               {"body", {{"destinationCodes", {"LOC" + esc + "[5mA"}}}}};
    const json locates = {{"type", "SHORT_LOCATE_ORDER"},
                          {"body", {{{"orderId", 7}, {"symbol", "GM" + esc + "E"}, {"requestedQuantity", 5},
                                     {"state", "PRICE_INQUIRED"}, {"createdTime", 1710129600000LL}}}}};
    const json rejection = {{"type", "MESSAGE"},
                            {"body", {{{"messageCategory", "TRADE_LOG"},
                                       {"parameters", {{"orderStatus", "REJECTED"}, {"symbol", "R" + esc + "[1mS"},
                                                       {"rejectReason", "no" + esc + "[2J money"}}}}}}};
    const json quote = {{"type", "SHORT_LOCATE_UPDATE"},
                        {"body", {{"id", "L" + esc + "[8m1"}, {"symbol", "GME"}, {"status", "QUOTED"},
                                  {"availableQuantity", 5}, {"rate", 0.1}, {"expiresAt", "soon" + esc + "[0m"}}}};
    const std::string long_tail(300, 'x');
    const json rules = json::array({
        rule("GET", "/api/suggest/multiasset",
             {{"body", {{"root", {{"suggests", {{{"name", "AA" + esc + "PL"}, {"description", "Apple" + esc + "]0;t\x07 Inc."},
                                                 {"type", "STOCK\t"}, {"exchange", "NAS" + csi + "DAQ"}}}}}}}}}),
        rule("GET", "/api/instruments/info",
             {{"body", {{"symbol", "AAPL"}, {"additionalFields", {{"EASY_TO_BORROW", "ma" + esc + "ybe"}}}}}}),
        rule("POST", "/api/shortlocate/issue",
             {{"body", {{"status", "OK"}}}, {"push_delay_ms", 200}, {"push", json::array({quote})}}),
        rule("POST", "/api/shortlocate/accept", {{"status", 500}, {"body", esc + "[2J" + esc + "]0;pwned\x07" + long_tail}}),
        rule("POST", "/api/shortlocate/decline",
             {{"body", {{"status", "FAILED"}, {"message", "gone" + esc + "[2J\nnext"}}}}),
        rule("POST", "/api/orders/historyToOrders", {{"push_delay_ms", 200}, {"push", json::array({orders})}}),
    });
    Cli cli(json::array({accounts, positions, orders, destinations, locates, rejection}), rules);

    const std::vector<TextCase> cases = {
        {{"accounts"}, 0, {"  A\\x1b[2J1 (C\\x1b]0;owned\\x07) - Paper ST\\u009bOCK\n"}, {}},
        {{"positions"}, 0, {"\\x1b[31mEVIL      1.0         2.00         2.00\n"}, {}},
        {{"orders"}, 0, {"EV\\x1bIL   BUY\\x7f    LIMIT      1.0       2.00 WORK\\u0085ING\n"},
         {"[ws] ORDER REJECTED: symbol=R\\x1b[1mS reason=no\\x1b[2J money\n"}},
        {{"lookup", "AAPL"}, 0,
         {"=== AA\\x1bPL ===\n", "Description: Apple\\x1b]0;t\\x07 Inc.\n", "Type:        STOCK\\x09\n",
          "Exchange:    NAS\\u009bDAQ\n", "Borrow:      ma\\x1bybe (raw)\n"},
         {}},
        {{"locate", "destinations"}, 0, {"  LOC\\x1b[5mA\n"}, {}},
        {{"locate", "list"}, 0, {"7            GM\\x1bE         5    Pending           --           --         --\n"}, {}},
        {{"locate", "request", "GME", "5"}, 0,
         {"ID:          L\\x1b[8m1\n", "Expires:     soon\\x1b[0m\n", "locate accept L\\x1b[8m1\n"},
         {"Using destination: LOC\\x1b[5mA\n"}},
        {{"locate", "accept", "L1"}, 1, {}, {"Failed to accept locate L1: ", ": \\x1b[2J\\x1b]0;pwned\\x07xxx"}},
        {{"locate", "decline", "L1"}, 1, {}, {"rejected: gone\\x1b[2J\nnext\n"}},
        {{"order-history", "-o", "table"}, 0, {"EV\\x1bIL", "BUY\\x7f", "WORK\\u0085ING\n"}, {}},
        {{"order-history", "-o", "json"}, 0,
         {"\"instrument\": \"EV\\u001bIL\"", "\"side\": \"BUY\\u007f\"", "\"status\": \"WORK\\u0085ING\""}, {}},
        {{"order-history", "-o", "csv"}, 0, {",\"EV" + esc + "IL\",\"BUY\x7f\",LIMIT,\"WORK\xc2\x85ING\",1.0,"}, {}, true},
        {{"orders"}, 0, {"EV\\x1bIL"}, {"[ws] ORDERS raw body: [{\"instrument\":\"EV\\u001bIL\",\"legs\"", "WORK\\u0085ING"}, false, true},
        {{"locate", "request", "GME", "5"}, 0, {"ID:          L\\x1b[8m1\n"},
         {"[state] SHORT_LOCATE_UPDATE: id=7 symbol=GM\\x1bE status=Pending\n", "\"id\":\"L\\u001b[8m1\""}, false, true,
         true},
        {{"probe-history"}, 0, {"\"instrument\": \"EV\\u001bIL\""}, {"  [handshake] EV\\x1bIL WORK\\u0085ING chain=?\n"}},
    };
    // The commands run side by side: order-history alone listens for 15 s.
    std::vector<std::future<zktest::RunResult>> runs;
    // A deferred run starts at its get(), after every earlier case has ended.
    for (const auto& c : cases) {
        runs.push_back(std::async(c.alone ? std::launch::deferred : std::launch::async,
                                  [&cli, &c] { return cli.run(c.command, c.debug); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TextCase& c = cases[i];
        SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.command, " "), c.debug ? " (debug)" : ""));
        const auto r = runs[i].get();
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << r.out;
        for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << r.err;
        if (auto at = raw_control(r.out); at && !c.csv) ADD_FAILURE() << "raw control on stdout: " << around(r.out, *at);
        if (auto at = raw_control(r.err)) ADD_FAILURE() << "raw control on stderr: " << around(r.err, *at);
        // An error body keeps its first 200 characters.
        EXPECT_FALSE(contains(r.err, std::string(200, 'x'))) << r.err;
    }
}

}  // namespace
