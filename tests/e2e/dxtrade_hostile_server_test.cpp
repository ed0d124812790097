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
#include "short_timeouts.hpp"

using nlohmann::json;

namespace {

// A simulator with push items on every socket and scripted REST rules, a keyring
// with its credentials and a config (without an account id) pointing at it. With
// push items alone the account list has no current account, so connect settles
// after 3 s (heartbeats keep reads short).
struct Cli {
    // A scenario of its own (accounts, current account, settings ...); the
    // credentials and the heartbeats are added.
    struct Scenario {
        // json converts from almost anything, so a bare scenario would match the constructor that
        // takes push items. This wrapper type makes the caller say which of the two is meant.
        json value;
    };

    // A connect whose snapshot ends in a slow failure (a message too deep to read,
    // which a sanitizer build takes its time over) reads it for the default time.
    explicit Cli(const json& push, const json& rules = json::array(),
                 zktest::SnapshotSettle settle = zktest::SnapshotSettle::Short)
        : Cli(Scenario{json{{"no_account_push", push}, {"rest", rules}}}, settle) {}
    // Taken by value so that it can be moved into with_login. The simulator starts in the
    // initializer list because the body needs its base_url for the config file, which also has to
    // wait until scratch exists.
    explicit Cli(Scenario scenario, zktest::SnapshotSettle settle = zktest::SnapshotSettle::Short)
        : sim(with_login(std::move(scenario.value))) {
        // EXPECT and not ASSERT: the ASSERT macros return from the function, which a constructor
        // does not allow. A failed store is recorded and the construction goes on.
        EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
        EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
        config = scratch.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n"
                                                          "[account]\nallow_live = true\n{}",
                                                          sim.base_url(),
                                                          zktest::short_timeouts(zktest::LocateWindow::Short, settle)));
    }

    // Static, since it runs while sim is being initialized and no member exists yet. Keys
    // "credentials" and "connector" of the given scenario are overwritten. dump() throws on
    // invalid UTF-8, so the control characters above ASCII in the scenarios are written as full
    // sequences, U+009B as C2 9B and not as the lone byte 9B.
    static std::string with_login(json scenario) {
        scenario["credentials"] = {{"username", zktest::kSimUser}, {"password", zktest::kSimPassword}};
        scenario["connector"] = {{"heartbeat_ms", 500}};
        return scenario.dump();
    }

    // Builds its own argv and options and changes no member, so several threads can run commands
    // on one Cli at the same time, as the later tests do.
    zktest::RunResult run(const std::vector<std::string>& command, bool debug = false) const {
        // The config option goes before the command words, as they are appended behind it
        // unchanged.
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        zktest::RunOptions options;
        options.env = keyring.env();
        if (debug) {
            options.env.emplace_back("ZELKORA_DEBUG", "1");
        } else {
            // A ZELKORA_DEBUG set in the shell that started the tests would otherwise turn the
            // debug lines on in a run meant to be without them.
            options.unset.push_back("ZELKORA_DEBUG");
        }
        // Well above the slowest command, which listens for 15 s, because many commands run at
        // once and slow each other down.
        options.timeout = std::chrono::seconds(90);
        return zktest::run(argv, options);
    }

    // Declared first, so it is built before the keyring and the directory and destroyed after
    // them.
    zktest::DxtradeSim sim;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

// The parts are plain text, not patterns, so brackets and backslashes in them need no quoting. A
// part may span several lines.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An account list that is present but empty, which goes out ahead of the push items of a deep
// case.
const json kNoAccounts = {{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}};

// The answer is passed through as given: its body may be a json value or a string holding exact
// bytes, and it may add a status, a push list and a push_delay_ms.
json rule(const std::string& method, const std::string& path, const json& answer) {
    return {{"method", method}, {"path", path}, {"answer", answer}};
}

// ------------------------------------------------------------------ deep nesting

// A message text (exact bytes, expanded by the simulator) whose value is nested 100,000 levels.
const std::string kDeep = "{{nest:100000}}";

// One command against one simulator of its own. An empty push list also has a meaning in the loop
// below: nothing in the snapshot is slow to fail, so the short settle time is enough.
struct DeepCase {
    const char* name;
    json push;                           // after the account list, on every socket
    json rules;
    std::vector<std::string> command;
    bool debug;
    // An empty list leaves that stream unchecked, as for the search answer, where no report is
    // expected.
    std::vector<std::string> out_parts;  // in the report
    std::vector<std::string> err_parts;
    int status = 0;
};

// The deep value arrives by three ways: in the snapshot read while connecting, in a message pushed
// later to the stream, and in the body of a REST answer. In each the reader has to give up at its
// nesting limit and the command has to end in an orderly way with the expected status.
TEST(DxtradeHostileServer, DeeplyNestedJsonIsSkippedAndTheReportStillPrints) {
    // A json string holding the message text, not a json tree: the scenario itself stays shallow,
    // and the simulator does the expanding.
    const json deep_unknown = "{\"type\":\"SOMETHING_NEW\",\"body\":" + kDeep + "}";
    // Here the message type is known and the depth sits inside one order, so the loss concerns
    // data that the status report shows.
    const json deep_orders = "{\"type\":\"ORDERS\",\"body\":[{\"orderId\":1,\"instruments\":" + kDeep + "}]}";
    // A readable message sent behind the two deep ones. Its id L1 in the report shows that the
    // stream went on reading after it had refused them.
    const json quote = {{"type", "SHORT_LOCATE_UPDATE"},
                        {"body", {{"id", "L1"}, {"symbol", "GME"}, {"status", "QUOTED"}, {"availableQuantity", 5},
                                  {"rate", 0.1}}}};
    // The delay puts the pushes after the answer to the POST, and the array keeps their order:
    // both deep messages first, the quote last.
    const json issue = rule("POST", "/api/shortlocate/issue",
                            {{"body", {{"status", "OK"}}}, {"push_delay_ms", 200},
                             {"push", json::array({deep_unknown, deep_orders, quote})}});
    // A shallow search answer, so that lookup gets as far as the instrument request, whose answer
    // is the deep one in that case.
    const json search = rule("GET", "/api/suggest/multiasset", {{"body", {{"root", {{"suggests", {{{"name", "AAPL"}}}}}}}}});
    // The name comes after the deep id, so the suggestion cannot be used without getting past the
    // nesting: the search as a whole fails.
    const json deep_search = rule("GET", "/api/suggest/multiasset",
                                  {{"body", "{\"root\":{\"suggests\":[{\"id\":" + kDeep + ",\"name\":\"AAPL\"}]}}"}});
    const json deep_info = rule("GET", "/api/instruments/info", {{"body", "{\"symbol\":\"AAPL\",\"x\":" + kDeep + "}"}});
    // Shared by the five cases, so that a failure for some other reason, such as a syntax error or
    // a lost connection, does not pass for the refusal.
    const std::string refused = "nesting deeper than 512 levels";
    // An order list too deep to read is not an empty one: status has no count for it.
    const std::string orders_unread =
        "Cannot show the orders: the orders the server pushed for the account could not be read: " + refused;

    // Status 1 goes with data the command was asked for and could not read: the orders, the
    // instrument, the search. In the stream case the deep messages are beside the point of the
    // request, so it ends with 0. The instrument case still prints its heading from the search
    // answer, though it fails.
    const std::vector<DeepCase> cases = {
        {"connect snapshot", json::array({deep_unknown, deep_orders}), json::array(), {"status"}, false,
         {"=== Account Status ===\n", "Positions: 0\nOrders:    unreadable\n"}, {orders_unread}, 1},
        {"connect snapshot, debug", json::array({deep_unknown, deep_orders}), json::array(), {"status"}, true,
         {"=== Account Status ===\n", "Positions: 0\nOrders:    unreadable\n"},
         {"[ws] Failed to parse envelope: " + refused, orders_unread}, 1},
        {"stream thread, debug", json::array(), json::array({issue}), {"locate", "request", "GME", "5", "-d", "LOCA"},
         true, {"=== Short Locate Result ===\nID:          L1\n"}, {"[ws] Failed to parse envelope: " + refused}},
        {"instrument answer", json::array(), json::array({search, deep_info}), {"lookup", "AAPL"}, false,
         {"=== AAPL ===\n"}, {"Instrument info failed for 'AAPL': IO error: Failed to read JSON: " + refused}, 1},
        {"search answer", json::array(), json::array({deep_search}), {"lookup", "AAPL"}, true, {},
         {"Symbol search failed for 'AAPL': IO error: Failed to read JSON: " + refused}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account list has to come first, followed by the items of the case in their order.
        json push = json::array({kNoAccounts});
        for (const auto& item : c.push) push.push_back(item);
        // A new simulator, keyring and config for each case, since the push items and rules are
        // fixed when the simulator starts.
        Cli cli(push, c.rules, c.push.empty() ? zktest::SnapshotSettle::Short : zktest::SnapshotSettle::Default);
        const auto r = cli.run(c.command, c.debug);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << r.out;
        // Cut to 4000 bytes because the debug lines can make stderr long. substr takes a shorter
        // text as it is.
        for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << r.err.substr(0, 4000);
    }
}

// ------------------------------------------------------------------ control characters

// The first raw control character (C0 but the line feed, DEL, C1), bidi control
// (U+202A–U+202E, U+2066–U+2069) or invalid UTF-8 byte, as its offset.
std::optional<std::size_t> raw_control(const std::string& text) {
    // At the top of each pass i stands on the first byte of a character, which the skip at the end
    // of the loop keeps true.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab and carriage return count as raw controls too, which is why the server's tab is
        // expected as \x09. The line feed passes because the reports are made of lines.
        if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
        if (c < 0x80) continue;
        // The lead byte gives the length of the sequence. 0x80 to 0xC1 give 0: these are
        // continuation bytes without a lead, or leads that could only spell an ASCII character in
        // two bytes.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // A sequence cut off by the end of the text is invalid: E2 80 as the last two bytes needs
        // three. The check also keeps the reads of text[i + k] below within the text.
        if (length == 0 || i + length > text.size()) return i;
        // Each following byte must have the form 10xxxxxx, which the mask 0xC0 compares with 0x80.
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
        // C2 80 to C2 9F are U+0080 to U+009F. So C2 9B is reported, while C2 A0, the no-break
        // space, passes.
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return i;
        // Both bidi ranges start with E2. E2 80 AE is 0x2000 + 0x2E = U+202E and is reported; E2
        // 80 94, the dash in one of the connect lines, is below AA and passes. Reading two bytes
        // on is within bounds, as the length of 3 was checked above.
        if (c == 0xE2) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9))
                return i;
        }
        // Steps over the continuation bytes, and the loop's own ++i takes the last step: for three
        // bytes, 2 here and 1 there.
        i += length - 1;
    }
    return std::nullopt;
}

// An excerpt of up to 80 bytes for the failure message, starting 40 before the offset: at 100 it
// covers 60 to 139, at 10 it starts at 0, where the subtraction would wrap round. The cut may
// split a character and the text may be invalid UTF-8, so dump is told to put in a replacement
// character instead of throwing.
std::string around(const std::string& text, std::size_t at) {
    const std::size_t from = at < 40 ? 0 : at - 40;
    return json(text.substr(from, 80)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// One command of the shared simulator with the escaped texts it must print. The scan for raw
// controls needs no entry here, as it covers both streams of every case.
struct TextCase {
    std::vector<std::string> command;
    int status;
    std::vector<std::string> out_parts;  // the server's texts, escaped
    std::vector<std::string> err_parts;
    bool debug = false;                  // with ZELKORA_DEBUG: the diagnostic lines quote the server too
    // Runs once the others are done: the scenario quotes every locate request with the
    // same id, and pushes reach every open socket, so a second request running beside
    // the first would already know its quote and rightly wait for a newer one.
    bool alone = false;
};

TEST(DxtradeHostileServer, ServerTextReachesTheTerminalEscaped) {
    // Joined with + rather than written inside the literals, because a hex escape runs on over
    // following hex digits: in "GM\x1bE" the E would become part of the number.
    const std::string esc = "\x1b";
    const std::string csi = "\xc2\x9b";  // U+009B, the one-character CSI
    // In braced json a list becomes an object if each of its elements is a pair starting with a
    // string, otherwise an array. The extra braces round the account therefore make
    // availableAccounts a list of one object, and those round the asset type make a list of one
    // string.
    const json accounts = {{"type", "ACCOUNTS"},
                           {"body", {{"availableAccounts",
                                      {{{"id", "A" + esc + "[2J1"}, {"accountCode", "C" + esc + "]0;owned\x07"},
                                        {"paperMoney", true}, {"tradeAssetTypes", {"ST" + csi + "OCK"}}}}}}}};
    const json positions = {{"type", "POSITIONS"},
                            {"body", {{{"symbol", esc + "[31mEVIL"}, {"quantity", 1}, {"cost", 2}, {"costBasis", 2}}}}};
    // Three kinds of control in one order: ESC in the instrument, DEL in the side, U+0085 in the
    // status. The price shown in the order table, 2.00, comes from the leg.
    const json order = {{"instrument", "EV" + esc + "IL"}, {"side", "BUY\x7f"}, {"type", "LIMIT"},
                        {"status", "WORK\xc2\x85ING"}, {"quantity", 1}, {"transactionTime", "2026-01-02T10:00:00Z"},
                        {"legs", {{{"quantity", 1}, {"price", 2}}}}};
    // Sent with the snapshot and again by the order history rule, so the live and the history
    // commands are held to the same texts.
    const json orders = {{"type", "ORDERS"}, {"body", {order}}};
    // Printed by the list of destinations, and also by a locate request without -d, which picks
    // this one and says so on stderr.
    const json destinations = {{"type", "SHORT_LOCATE_DESTINATIONS"},
                               {"body", {{"destinationCodes", {"LOC" + esc + "[5mA"}}}}};
    // Order 7 is listed as Pending, and the debug run of the locate request names it with the same
    // status in its state line.
    const json locates = {{"type", "SHORT_LOCATE_ORDER"},
                          {"body", {{{"orderId", 7}, {"symbol", "GM" + esc + "E"}, {"requestedQuantity", 5},
                                     {"state", "PRICE_INQUIRED"}, {"createdTime", 1710129600000LL}}}}};
    // Reported on stderr even without the debug variable, as the first orders case expects.
    const json rejection = {{"type", "MESSAGE"},
                            {"body", {{{"messageCategory", "TRADE_LOG"},
                                       {"parameters", {{"orderStatus", "REJECTED"}, {"symbol", "R" + esc + "[1mS"},
                                                       {"rejectReason", "no" + esc + "[2J money"}}}}}}};
    // The expiry is not a time on purpose: the report passes such text on, so it must be escaped
    // as well.
    const json quote = {{"type", "SHORT_LOCATE_UPDATE"},
                        {"body", {{"id", "L" + esc + "[8m1"}, {"symbol", "GME"}, {"status", "QUOTED"},
                                  {"availableQuantity", 5}, {"rate", 0.1}, {"expiresAt", "soon" + esc + "[0m"}}}};
    // Longer than the 200 characters kept of an error body. The two sequences before it take 14,
    // so at most 186 of the 300 x can be printed, and a run of 200 would mean that the body was
    // not cut.
    const std::string long_tail(300, 'x');
    // The two failing locate answers differ: accept gets HTTP 500 with a plain text body, decline
    // a JSON answer with status FAILED. The line feed in the decline message is expected to come
    // out as a real one, with the ESC before it escaped.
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

    // The dates of the history cases take in the order's transactionTime, 2026-01-02; table, JSON
    // and CSV are then checked on the same order.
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
        {{"order-history", "-f", "2026-01-02", "-t", "2026-01-02", "-o", "table"}, 0, {"EV\\x1bIL", "BUY\\x7f", "WORK\\u0085ING\n"}, {}},
        {{"order-history", "-f", "2026-01-02", "-t", "2026-01-02", "-o", "json"}, 0,
         {"\"instrument\": \"EV\\u001bIL\"", "\"side\": \"BUY\\u007f\"", "\"status\": \"WORK\\u0085ING\""}, {}},
        {{"order-history", "-f", "2026-01-02", "-t", "2026-01-02", "-o", "csv"}, 0, {",EV\\x1bIL,BUY\\x7f,LIMIT,WORK\\u0085ING,1.0,"}, {}},
        {{"orders"}, 0, {"EV\\x1bIL"}, {"[ws] ORDERS raw body: [{\"instrument\":\"EV\\u001bIL\",\"legs\"", "WORK\\u0085ING"}, true},
        {{"locate", "request", "GME", "5"}, 0, {"ID:          L\\x1b[8m1\n"},
         {"[state] SHORT_LOCATE_UPDATE: id=7 symbol=GM\\x1bE status=Pending\n", "\"id\":\"L\\u001b[8m1\""}, true, true},
        {{"probe-history"}, 0, {"\"instrument\": \"EV\\u001bIL\""}, {"  [handshake] EV\\x1bIL WORK\\u0085ING chain=?\n"}},
    };
    // The commands run side by side: order-history alone listens for 15 s.
    std::vector<std::future<zktest::RunResult>> runs;
    // A deferred run starts at its get(), after every earlier case has ended.
    for (const auto& c : cases) {
        // The lambda holds references to cli and to an element of cases. Both outlive the futures,
        // which are declared later, and the destructor of a future from an async launch waits for
        // its run.
        runs.push_back(std::async(c.alone ? std::launch::deferred : std::launch::async,
                                  [&cli, &c] { return cli.run(c.command, c.debug); }));
    }
    // Results are collected in the order of the cases, whichever ends first, so each one is
    // matched with its own expectations.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TextCase& c = cases[i];
        SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.command, " "), c.debug ? " (debug)" : ""));
        const auto r = runs[i].get();
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << r.out;
        for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << r.err;
        // Scans the whole output, so a raw control in a line that no expected part mentions fails
        // as well.
        if (auto at = raw_control(r.out)) ADD_FAILURE() << "raw control on stdout: " << around(r.out, *at);
        if (auto at = raw_control(r.err)) ADD_FAILURE() << "raw control on stderr: " << around(r.err, *at);
        // An error body keeps its first 200 characters.
        EXPECT_FALSE(contains(r.err, std::string(200, 'x'))) << r.err;
    }
}

// ------------------------------------------------------------------ every command, every line

// One account whose every text carries terminal sequences and bidi controls, from
// its id (which the connect lines quote on every run) to its settings keys, its
// routes, its instruments, its orders, its locates and the error answers.
json hostile_scenario(bool socket_drops) {
    const std::string esc = "\x1b";
    const std::string csi = "\xc2\x9b";
    const std::string rlo = "\xe2\x80\xae";  // U+202E RIGHT-TO-LEFT OVERRIDE
    const std::string lri = "\xe2\x81\xa6";  // U+2066 LEFT-TO-RIGHT ISOLATE
    // The same string has to serve as current account, as key of the accounts and of the default
    // routes, and as accountId in the messages; a difference in one place would detach that data
    // from the account.
    const std::string id = "A" + esc + "]0;pwned\x07" + esc + "[2J" + rlo + "1";
    const json account = {{"id", id}, {"accountCode", "C" + esc + "[31m" + lri}, {"paperMoney", true},
                          {"tradeAssetTypes", {"ST" + rlo + "OCK"}}, {"currency", "US" + csi + "D"}};
    const json order = {{"orderId", "O" + rlo + "1"}, {"instrument", "EV" + rlo + "IL"}, {"side", "BUY" + esc},
                        {"type", "LIM" + csi + "IT"}, {"status", "WORK" + lri + "ING"}, {"orderChainId", "ch" + esc + "[8m"},
                        {"quantity", 1}, {"transactionTime", "2026-01-02T10:00:00Z" + rlo},
                        {"instruments", {{"X" + rlo, 1}}},
                        {"legs", {{{"instrument", "L" + rlo}, {"quantity", 1}, {"price", 2}}}}};
    const json orders = {{"type", "ORDERS"}, {"accountId", id}, {"body", {order}}};
    // The first position has no symbol: it refers to instrument 1, so the expected name is the one
    // in the INSTRUMENTS message. The symbol of the second starts with an equals sign, which a
    // spreadsheet would take for a formula; the CSV case expects an apostrophe before it and its
    // quotes doubled. The settings hold no route for STOCK while the default routes do, which
    // makes connect write one.
    json push = json::array({
        {{"type", "ACCOUNTS"}, {"body", {{"currentAccount", account}, {"availableAccounts", {account}}}}},
        {{"type", "ACCOUNT_METRICS"}, {"accountId", id}, {"body", {{"allMetrics", {{"equity", 1}}}}}},
        {{"type", "INSTRUMENTS"},
         {"body", {{{"id", 1}, {"symbol", "IN" + rlo + "ST" + esc + "[2J"}, {"description", "de" + lri + csi},
                    {"additionalFields", {{"EASY" + esc, "tr" + rlo + "ue"}}}}}}},
        {{"type", "POSITIONS"}, {"accountId", id},
         {"body", {{{"uid", "u" + esc}, {"accountId", id}, {"positionKey", {{"instrumentId", 1}, {"positionCode", "P" + rlo}}},
                    {"quantity", -5}, {"cost", -10}, {"costBasis", 2},
                    {"takeProfit", {{"note", "tp" + esc + rlo + "\x7f"}, {"k" + csi, 1}}}},
                   {{"uid", "u2"}, {"accountId", id}, {"symbol", "=HYPERLINK(\"http://x.test\",\"AAPL\")"},
                    {"quantity", 1}, {"cost", 1}, {"costBasis", 1}}}}},
        orders,
        {{"type", "ZEDA_DEFAULT_BROKERAGE_ROUTING"}, {"body", {{"defaultRoutes", {{id, {{"STOCK", "SM" + esc + "[1mART" + lri}}}}}}}},
        {{"type", "USER_SETTINGS"}, {"body", {{"settings", {{"THE" + rlo + "ME", "dark" + esc + "[5m"}}}}}},
        {{"type", "SHORT_LOCATE_DESTINATIONS"}, {"body", {{"destinationCodes", {"LOC" + rlo + esc + "[5mA"}}}}},
        {{"type", "SHORT_LOCATE_ORDER"},
         {"body", {{{"orderId", 7}, {"accountId", id}, {"symbol", "GM" + rlo + "E"}, {"requestedQuantity", 5},
                    {"state", "PRICE_INQUIRED"}, {"createdTime", 1710129600000LL}, {"provider", "P" + esc + "[2J"}}}}},
        {{"type", "MESSAGE"},
         {"body", {{{"messageCategory", "TRADE_LOG"},
                    {"parameters", {{"orderStatus", "REJECTED"}, {"symbol", "R" + rlo + "S"},
                                    {"rejectReason", "no" + esc + "[2J" + lri + " money"}}}}}}},
    });
    // A socket that breaks after the snapshot: the route goes out by REST, whose answer is quoted.
    if (socket_drops) push.push_back({{"sim", "drop"}});
    // The instrument request fails with a body full of sequences, so lookup has to quote it and
    // end with 1. The answer to the settings request is quoted when the route goes out by REST.
    const json rules = json::array({
        rule("GET", "/api/suggest/multiasset",
             {{"body", {{"root", {{"suggests", {{{"name", "AA" + rlo + "PL"}, {"description", "Apple" + esc + "]0;t\x07" + lri},
                                                 {"type", "STOCK" + csi}, {"exchange", "NAS" + rlo + "DAQ"}}}}}}}}}),
        rule("GET", "/api/instruments/info",
             {{"status", 500}, {"body", esc + "[2J" + rlo + "info" + esc + "]0;t\x07 failed"}}),
        rule("POST", "/api/orders/historyToOrders", {{"push_delay_ms", 200}, {"push", json::array({orders})}}),
        rule("PUT", "/api/users/settings", {{"body", "ok" + esc + "[2J" + rlo}}),
    });
    // Unlike the push items alone, this form names a current account, and the pushes are listed
    // under its id.
    return {{"current_account", id}, {"accounts", {{id, {{"push", push}}}}}, {"rest", rules}};
}

// Has no status, because check derives it from the command.
struct LineCase {
    std::vector<std::string> command;
    bool debug;
    std::vector<std::string> out_parts;  // the server's texts, escaped
    std::vector<std::string> err_parts;
};

// Nine read commands with and without debug lines make 18 cases, and the 11 JSON and CSV ones
// bring them to 29, run side by side on one simulator. One more run uses a second simulator whose
// sockets drop.
TEST(DxtradeHostileServer, NoServerTextReachesTheTerminalRawOnAnyLine) {
    const std::string id = "A\\x1b]0;pwned\\x07\\x1b[2J\\u202e1";
    const std::string id_json = "A\\u001b]0;pwned\\u0007\\u001b[2J\\u202e1";
    const std::string switch_line = "[connect] Account switch: target=" + id + ", current=Some(";
    const std::vector<std::string> route_lines = {
        "[connect] USER_SETTINGS missing STOCK route \xe2\x80\x94 setting DEFAULT_ORDER_ROUTE_" + id +
            " STOCK=SM\\x1b[1mART\\u2066\n",
        "[ws] Writing user settings: ",
    };

    // Every read command as a report, with and without the debug lines.
    struct Read {
        std::vector<std::string> command;
        std::vector<std::string> out_parts;
        std::vector<std::string> err_parts;    // in both runs
        std::vector<std::string> debug_parts;  // with ZELKORA_DEBUG only
    };
    const Read reads[] = {
        {{"status"}, {"Account:  " + id + " (C\\x1b[31m\\u2066)\n", "Currency: US\\u009bD\n"}, {},
         {"[state] ACCOUNTS: old_current=None new_current=Some("}},
        {{"positions"}, {"IN\\u202eST\\x1b[2J     -5.0"}, {},
         {"[state] INSTRUMENT sym=Some(\"IN\\u202eST\\u{1b}[2J\") additionalFields=Some({\"EASY\\u{1b}\": \"tr\\u202eue\"})\n"}},
        {{"orders"}, {"EV\\u202eIL BUY\\x1b LIM\\u009bIT      1.0       2.00 WORK\\u2066ING\n"},
         {"[ws] ORDER REJECTED: symbol=R\\u202eS reason=no\\x1b[2J\\u2066 money\n"}, {}},
        {{"accounts"}, {"  " + id + " (C\\x1b[31m\\u2066) - Paper ST\\u202eOCK *\n"}, {}, {}},
        {{"lookup", "AAPL"}, {"=== AA\\u202ePL ===\n", "Description: Apple\\x1b]0;t\\x07\\u2066\n"},
         {"Instrument info failed for 'AAPL': ", "\\x1b[2J\\u202einfo\\x1b]0;t\\x07 failed"}, {}},
        {{"locate", "destinations"}, {"  LOC\\u202e\\x1b[5mA\n"}, {}, {}},
        {{"locate", "list"}, {"GM\\u202eE"}, {}, {}},
        {{"order-history"}, {"EV\\u202eIL", "WORK\\u2066ING\n"}, {}, {}},
        {{"probe-history"}, {"\"instrument\": \"EV\\u202eIL\""}, {"  [handshake] EV\\u202eIL WORK\\u2066ING chain=ch\\x1b[8m\n"},
         {}},
    };
    std::vector<LineCase> cases;
    for (const Read& read : reads) {
        for (const bool debug : {false, true}) {
            LineCase c{read.command, debug, read.out_parts, read.err_parts};
            // The switch line quotes the account id on stderr whether or not debug is on, so it is
            // added to both runs.
            c.err_parts.push_back(switch_line);
            if (debug) {
                c.err_parts.insert(c.err_parts.end(), route_lines.begin(), route_lines.end());
                c.err_parts.insert(c.err_parts.end(), read.debug_parts.begin(), read.debug_parts.end());
            }
            cases.push_back(std::move(c));
        }
    }
    // The same texts in the documents for programs.
    const std::vector<LineCase> machine = {
        {{"status", "-o", "json"}, false, {"\"id\": \"" + id_json + "\"", "\"currency\": \"US\\u009bD\""}, {switch_line}},
        {{"positions", "-o", "json"}, false,
         {"\"symbol\": \"IN\\u202eST\\u001b[2J\"", "\"note\": \"tp\\u001b\\u202e\\u007f\"", "\"k\\u009b\": 1"}, {}},
        {{"orders", "-o", "json"}, false, {"\"orderId\": \"O\\u202e1\"", "\"orderChainId\": \"ch\\u001b[8m\""}, {}},
        {{"accounts", "-o", "json"}, false, {"\"current\": \"" + id_json + "\""}, {}},
        {{"lookup", "AAPL", "-o", "json"}, false, {"\"name\": \"AA\\u202ePL\""}, {}},
        {{"locate", "list", "-o", "json"}, false, {"\"symbol\": \"GM\\u202eE\""}, {}},
        {{"locate", "destinations", "-o", "json"}, false, {"\"LOC\\u202e\\u001b[5mA\""}, {}},
        {{"order-history", "-o", "json"}, false, {"\"status\": \"WORK\\u2066ING\""}, {}},
        {{"positions", "-o", "csv"}, false,
         {"IN\\u202eST\\x1b[2J,-5.0,-10.0000,2.0000," + id + "\n",
          "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"AAPL\"\")\",1.0,"},
         {}},
        {{"orders", "-o", "csv"}, false, {"EV\\u202eIL,BUY\\x1b,LIM\\u009bIT,1.0,2.0000,WORK\\u2066ING,O\\u202e1\n"}, {}},
        {{"order-history", "-o", "csv"}, false,
         {"2026-01-02T10:00:00Z\\u202e,EV\\u202eIL,BUY\\x1b,LIM\\u009bIT,WORK\\u2066ING,1.0,,,,,ch\\x1b[8m\n"}, {}},
    };
    // The list has to be complete before the first run starts: the runs keep references to its
    // elements, and a later insert could move them.
    cases.insert(cases.end(), machine.begin(), machine.end());

    Cli cli(Cli::Scenario{hostile_scenario(false)});
    // A simulator of its own, since the drop is part of the pushes and would break the sockets of
    // the other commands too.
    Cli dropping(Cli::Scenario{hostile_scenario(true)});
    std::vector<std::future<zktest::RunResult>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&cli, &c] { return cli.run(c.command, c.debug); }));
    }
    // Needs the debug lines, as the REST answer is quoted in one of them.
    auto rest_route = std::async(std::launch::async, [&dropping] { return dropping.run({"status"}, true); });

    const auto check = [](const zktest::RunResult& r, const LineCase& c) {
        // The instrument request fails here: lookup shows what it has and fails.
        EXPECT_EQ(r.status, c.command.front() == "lookup" ? 1 : 0) << r.err;
        for (const auto& part : c.out_parts) EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
        for (const auto& part : c.err_parts) EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.err;
        if (auto at = raw_control(r.out)) ADD_FAILURE() << "raw control on stdout: " << around(r.out, *at);
        if (auto at = raw_control(r.err)) ADD_FAILURE() << "raw control on stderr: " << around(r.err, *at);
        // Finding the expected parts does not show that the document is whole. accept parses all
        // of stdout without throwing, so a stray line before or after the JSON fails here.
        if (std::find(c.command.begin(), c.command.end(), "json") != c.command.end()) {
            EXPECT_TRUE(json::accept(r.out)) << r.out;
        }
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LineCase& c = cases[i];
        SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.command, " "), c.debug ? " (debug)" : ""));
        check(runs[i].get(), c);
    }
    SCOPED_TRACE("status (debug), the settings written by REST");
    // Status still has to succeed with its socket gone, and the settings answer must appear
    // escaped on stderr.
    check(rest_route.get(), {{"status"}, true, {"Account:  " + id + " "},
                             {switch_line, "[connect] userSettings REST response: ok\\x1b[2J\\u202e\n"}});
}

}  // namespace
