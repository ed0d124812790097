// The DXtrade session end to end: zelkora-cli against dxtrade-sim with a private
// Secret Service. Checks what goes on the wire (from the simulator's request
// log) and every path of the connect sequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared with the wire byte for byte, in page_headers, xhr_headers and the REST settings
// request. The browser version 133 in it also appears in kHints, so a change of version touches
// both constants.
const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
// A raw string, because the double quotes are part of the header value itself and have to match
// what the client sends.
const std::string kHints = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
// Written as UTF-8 bytes so that matching it in the program's stderr does not depend on the
// encoding of this source file.
const std::string kDash = "\xE2\x80\x94";

// What one run's config says about the account. An unset id leaves the key out of the file
// altogether, which is a different case from an empty id. A plain {} means no id and no permission
// for live accounts.
struct Account {
    std::optional<std::string> id;
    bool allow_live = false;
};

// Builds the TOML config for one run. The URL and id are put between quotes as they are, so a test
// value must not hold a quote or a backslash; "Z Z&1" is fine.
std::string config_text(const std::string& base_url, const Account& account) {
    std::string text = fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n[account]\n", base_url);
    if (account.id) text += fmt::format("id = \"{}\"\n", *account.id);
    text += fmt::format("allow_live = {}\n", account.allow_live ? "true" : "false");
    // The shared timeouts come last, after the keys of [account]. TOML assigns a bare key to the
    // table opened before it, so this text has to open its own table.
    return text + std::string(zktest::kShortTimeouts);
}

// One zelkora-cli run against the simulator.
zktest::RunResult run_cli(const zktest::DxtradeSim& sim, const zktest::EnvList& keyring_env,
                          const std::string& base_url, const Account& account, std::vector<std::string> command,
                          bool debug = true, zktest::EnvList extra_env = {}) {
    // Declared at function level so that the directory holding config.toml stays alive until the
    // program has finished and the result is returned.
    zktest::TempDir scratch;
    auto path = scratch.write("config.toml", config_text(base_url, account));
    // The global --config option goes before the subcommand; the words of `command` follow it
    // unchanged, one argument each, with no shell to split or quote them.
    std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", path.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    zktest::RunOptions options;
    // The environment is built up in layers: the private keyring first, then what the simulator's
    // client needs, then the test's own additions.
    options.env = keyring_env;
    for (auto& e : sim.client_env()) options.env.push_back(e);
    for (auto& e : extra_env) options.env.push_back(e);
    // With debug off the variable is removed, not just left alone. Otherwise a value set in the
    // developer's shell would reach the program and could upset tests that expect no debug lines.
    if (debug) options.env.emplace_back("ZELKORA_DEBUG", "1");
    else options.unset.push_back("ZELKORA_DEBUG");
    // An upper bound for a run that hangs. The program's own timeouts have to end well before it,
    // so that its error message is what the test sees.
    options.timeout = std::chrono::seconds(60);
    return zktest::run(argv, options);
}

// Turns the logged [name, value] pairs into a vector, keeping order and repeats. Comparing two
// such vectors therefore also catches a header that is extra, doubled or out of place.
Headers headers_of(const json& request) {
    Headers out;
    for (const auto& h : request.at("headers")) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    return out;
}

// Returns the first header with exactly this spelling; case counts. The "<missing>" marker keeps
// an absent header apart from one sent with an empty value, which the empty CSRF token check
// relies on.
std::string header(const json& request, std::string_view name) {
    for (const auto& [n, v] : headers_of(request))
        if (n == name) return v;
    return "<missing>";
}

// Splits a Cookie header into its name=value parts so it can be compared without regard to order.
// A stale value sent beside its replacement stays visible: "DXT_LOCALE=en" and "DXT_LOCALE=de" are
// two elements.
std::set<std::string> cookie_set(const std::string& cookie_header) {
    std::set<std::string> out;
    std::size_t start = 0;
    // An empty header gives an empty set, not a set with one empty string. The <= lets a trailing
    // separator through: "a=1; " has size 5, start becomes 5, and an empty element is added that
    // fails the comparison.
    while (start <= cookie_header.size() && !cookie_header.empty()) {
        auto end = cookie_header.find("; ", start);
        out.insert(cookie_header.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        // Steps over the two characters of the separator. For "DXTFID=page-1; DXT_LOCALE=en" end
        // is 13 and start becomes 15; the next search finds nothing, so the rest is the last
        // element.
        start = end + 2;
    }
    return out;
}

// The full header list of the start page request, in wire order. There is no Cookie entry, so a
// comparison with this list fails if a cookie is sent.
Headers page_headers(const std::string& host) {
    return {{"Host", host},
            {"User-Agent", kUserAgent},
            {"Accept",
             "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
            {"Accept-Language", "en-US,en;q=0.9"},
            {"Accept-Encoding", "gzip, deflate, br, zstd"},
            {"Sec-CH-UA", kHints},
            {"Sec-CH-UA-Mobile", "?0"},
            {"Sec-CH-UA-Platform", "\"Linux\""},
            {"Sec-Fetch-Dest", "document"},
            {"Sec-Fetch-Mode", "navigate"},
            {"Sec-Fetch-Site", "none"},
            {"Sec-Fetch-User", "?1"},
            {"Upgrade-Insecure-Requests", "1"}};
}

// The XHR set as it reaches the server; `cookie` is replaced by what was sent
// (the jar's order is not fixed) and checked separately.
Headers xhr_headers(const std::string& host, const std::string& base_url, std::optional<std::string> csrf,
                    const std::string& cookie, std::size_t content_length) {
    // Built in three pieces because the optional token sits in the middle and the comparison is
    // sensitive to order.
    Headers h = {{"Host", host},
                 {"User-Agent", kUserAgent},
                 {"Content-Type", "application/json; charset=UTF-8"},
                 {"Accept", "*/*"},
                 {"Accept-Language", "en-US,en;q=0.9"},
                 {"Accept-Encoding", "gzip, deflate, br, zstd"},
                 {"X-Requested-With", "XMLHttpRequest"}};
    // No value means the header must be absent, as at login. An empty string means it must be
    // present and empty, so the two cannot be swapped for each other.
    if (csrf) h.emplace_back("X-CSRF-Token", *csrf);
    // Origin is the bare base URL while Referer carries one slash after it. Content-Length is
    // listed even when it is 0, so a request with an empty body must still send it.
    Headers tail = {{"Sec-CH-UA", kHints},
                    {"Sec-CH-UA-Mobile", "?0"},
                    {"Sec-CH-UA-Platform", "\"Linux\""},
                    {"Sec-Fetch-Dest", "empty"},
                    {"Sec-Fetch-Mode", "cors"},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"Origin", base_url},
                    {"Referer", base_url + "/"},
                    {"Cookie", cookie},
                    {"Content-Length", std::to_string(content_length)}};
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
}

// Asserts that the lines occur in `text` in this order.
void expect_lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
    // The search position moves past each match, so one line of output cannot satisfy two
    // expectations, and a line that appears too early counts as missing.
    std::size_t at = 0;
    for (const auto& line : lines) {
        auto found = text.find(line, at);
        // EXPECT lets the loop go on after a miss. The position then stays where it was, so the
        // remaining lines are still checked from the last match and the report names each missing
        // one.
        EXPECT_NE(found, std::string::npos) << "missing (in order): " << line << "\n--- stderr ---\n" << text;
        if (found != std::string::npos) at = found + line.size();
    }
}

// Matches the path alone, without the query, so switches to different accounts are found together;
// tests read "target" for the query. The log belongs to the simulator, so it covers all runs made
// against it so far.
std::vector<json> requests_to(const zktest::DxtradeSim& sim, std::string_view path) {
    std::vector<json> out;
    for (auto& r : sim.http_requests())
        if (r.at("path") == path) out.push_back(r);
    return out;
}

// Gives "METHOD path" for each logged request in order. WebSocket handshakes are in the log too,
// as "GET /client/connector", so one comparison checks the whole connect sequence.
std::vector<std::string> paths(const zktest::DxtradeSim& sim) {
    std::vector<std::string> out;
    for (auto& r : sim.http_requests()) out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
    return out;
}

// Looks through the frames of all sockets and all runs of this simulator. The opcode is tested
// first, so the body is read as a string for text frames only.
bool has_text_frame(const zktest::DxtradeSim& sim, std::string_view needle) {
    for (auto& f : sim.ws_frames())
        if (f.at("opcode") == "text" && f.at("body").get<std::string>().find(needle) != std::string::npos) return true;
    return false;
}

// Builds an ACCOUNTS message in which the current account is also first in the list.
// extra_accounts is pasted in directly behind it and so must begin with a comma, as in
// `,{"id":"A2","paperMoney":true}`. Doubled braces are literal braces to fmt.
std::string accounts_push(const std::string& current, bool paper, const std::string& extra_accounts = "") {
    return fmt::format(
        R"({{"type":"ACCOUNTS","body":{{"currentAccount":{{"id":"{0}","paperMoney":{1}}},"availableAccounts":[{{"id":"{0}","paperMoney":{1}}}{2}]}}}})",
        current, paper ? "true" : "false", extra_accounts);
}

}  // namespace

// Account change: page, login, switch, two sockets, settings over the socket.
TEST(DxtradeSession, WireRequestsAndAccountChange) {
    // Only A1's push holds the locate destinations, so finding them in the output after the change
    // to A2 proves they were carried over. The switch answer replaces one login cookie and adds
    // another, which exercises both kinds of merge.
    const std::string scenario = R"({
      "credentials": {"username": "demo", "password": "s3cret"},
      "csrf": "c5rf-t0ken",
      "cookies": {
        "page": ["DXTFID=page-1; Path=/"],
        "login": ["JSESSIONID=sim-session-1; Path=/; HttpOnly", "DXT_LOCALE=en; Max-Age=31536000"],
        "switch": ["ACCT=A2; Path=/", "DXT_LOCALE=de"]
      },
      "current_account": "A1",
      "connector": {"heartbeat_ms": 300},
      "accounts": {
        "A1": {"push": [)" + accounts_push("A1", true, R"(,{"id":"A2","paperMoney":true})") + R"(,
                        {"type": "SHORT_LOCATE_DESTINATIONS", "body": {"destinationCodes": ["LOC1", "LOC2"]}}]},
        "A2": {"push": [)" + accounts_push("A2", true, R"(,{"id":"A1","paperMoney":true})") + R"(]}
      }
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", "demo"));
    ASSERT_TRUE(keyring.store("password", "s3cret"));

    // Trailing slashes of the configured URL never reach a request path; proxy
    // variables are not consulted.
    auto r = run_cli(sim, keyring.env(), sim.base_url() + "//", {"A2", false}, {"locate", "destinations"}, true,
                     {{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
                      {"https_proxy", "http://127.0.0.1:9"}, {"all_proxy", "http://127.0.0.1:9"}});
    // ASSERT stops the test here, since the checks below read requests and frames that a failed
    // run may not have produced.
    ASSERT_EQ(r.status, 0) << r.err;
    // The socket before the switch delivered the destinations; the new one did not.
    EXPECT_EQ(r.out, "=== Short Locate Destinations ===\n  LOC1\n  LOC2\n");
    // Follows the two destinations through the change: counted on the first socket, saved, absent
    // (0) on the new one, merged, and counted as 2 again at the end. With no default route pushed,
    // the route written is SMART.
    expect_lines_in_order(r.err, {
        "[connect] Account switch: target=A2, current=Some(\"A1\"), needs_new_ws=true\n",
        "[connect] Pre-drain short locate: 2 destinations, 0 requests\n",
        "[connect] Post-drain short locate: 2 destinations, 0 requests\n",
        "[connect] Saved 2 destinations and 0 locates before new WS\n",
        "[connect] New WS handshake: 0 destinations, 0 requests\n",
        "[connect] Merging 2 saved short locate destinations from pre-switch WS\n",
        "[connect] Final short locate: 2 destinations, 0 requests\n",
        "[connect] default_stock_route=None user_has_stock_route=false\n",
        "[connect] USER_SETTINGS missing STOCK route " + kDash + " setting DEFAULT_ORDER_ROUTE_A2 STOCK=SMART\n",
        "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n",
    });
    // The zero saved locates must not produce a merge message of their own; only the destinations
    // are announced.
    EXPECT_EQ(r.err.find("Merging 0"), std::string::npos);

    // The exact list also rules out extra requests. The switch lies between the two handshakes, so
    // the new socket is opened only after it.
    EXPECT_EQ(paths(sim), (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                                     "POST /api/accounts/switch", "GET /client/connector"}));
    const auto http = sim.http_requests();
    // Guards the fixed indexes 0 to 4 used from here on.
    ASSERT_EQ(http.size(), 5u);
    const std::string host = fmt::format("127.0.0.1:{}", sim.port());
    // The expected Origin and Referer come from the URL without the two extra slashes given in the
    // config, so the header comparisons also check that they were trimmed.
    const std::string base = sim.base_url();

    // Start page: browser navigation headers, no cookie.
    EXPECT_EQ(http[0].at("target"), "/");
    EXPECT_EQ(headers_of(http[0]), page_headers(host));

    // Login: the page's cookie comes back; no CSRF token; sorted compact JSON body.
    const std::string login_body = R"({"password":"s3cret","username":"demo"})";
    EXPECT_EQ(http[1].at("target"), "/api/auth/login");
    // The body is compared as text, not as parsed JSON, so key order and spacing count as well.
    EXPECT_EQ(http[1].at("body"), login_body);
    // The jar holds a single cookie at this point, so its text can be written out. nullopt demands
    // that no token header is sent although the page supplied one. The expected length is 39
    // bytes.
    EXPECT_EQ(headers_of(http[1]), xhr_headers(host, base, std::nullopt, "DXTFID=page-1", login_body.size()));

    // First socket: page and login cookies merged.
    EXPECT_EQ(cookie_set(header(http[2], "Cookie")),
              (std::set<std::string>{"DXTFID=page-1", "JSESSIONID=sim-session-1", "DXT_LOCALE=en"}));

    // Switch: CSRF token, the whole jar, the account id as a query value, empty body.
    EXPECT_EQ(http[3].at("target"), "/api/accounts/switch?accountId=A2");
    const std::string switch_cookie = header(http[3], "Cookie");
    EXPECT_EQ(cookie_set(switch_cookie),
              (std::set<std::string>{"DXTFID=page-1", "JSESSIONID=sim-session-1", "DXT_LOCALE=en"}));
    // The sent cookie is passed back in, so this line checks all the other headers and their
    // order; the cookie's content was checked just above.
    EXPECT_EQ(headers_of(http[3]), xhr_headers(host, base, "c5rf-t0ken", switch_cookie, 0));

    // Second socket: the switch answer's cookies were merged (one replaced, one added).
    EXPECT_EQ(cookie_set(header(http[4], "Cookie")),
              (std::set<std::string>{"DXTFID=page-1", "JSESSIONID=sim-session-1", "DXT_LOCALE=de", "ACCT=A2"}));

    // The first socket was closed before the second was opened, and the route
    // was written on the second one.
    const int first_conn = http[2].at("conn"), second_conn = http[4].at("conn");
    // Requests and frames are compared by their "seq" number, which is how a close frame can be
    // placed before or after a handshake.
    std::optional<int> close_seq;
    std::optional<std::string> settings_frame;
    int settings_conn = -1;
    for (const auto& f : sim.ws_frames()) {
        // Keeps the first close frame of the first socket only; later ones must not move the
        // recorded point.
        if (f.at("conn") == first_conn && f.at("opcode") == "close" && !close_seq) close_seq = f.at("seq");
        // If several settings frames were logged, the last one would be kept, together with the
        // connection it came in on.
        if (f.at("opcode") == "text" && f.at("body").get<std::string>().find("SAVE_USER_SETTINGS") != std::string::npos) {
            settings_frame = f.at("body");
            settings_conn = f.at("conn");
        }
    }
    ASSERT_TRUE(close_seq.has_value());
    // The close must be logged before the second handshake request, not merely before the second
    // socket is in use.
    EXPECT_LT(*close_seq, http[4].at("seq").get<int>());
    ASSERT_TRUE(settings_frame.has_value());
    // The setting's name holds the account id, then a space and STOCK. Keys are in sorted order,
    // so "body" comes before "type".
    EXPECT_EQ(*settings_frame,
              R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A2 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
    EXPECT_EQ(settings_conn, second_conn);
    // The write over the socket succeeded, so the REST fallback must not have been used as well.
    EXPECT_TRUE(requests_to(sim, "/api/users/settings").empty());
}

// Target taken from the server's current account: the switch is still sent,
// one socket only; a route the user already has is not written again.
TEST(DxtradeSession, CurrentAccountAndKnownRoute) {
    // The pushed default route is NSDQ while the user's stored route is ARCA. Because they differ,
    // an unwanted write would be a real change and not a harmless repeat.
    const std::string scenario = R"({
      "current_account": "A1",
      "csrf": null,
      "user_settings": {"DEFAULT_ORDER_ROUTE_A1 STOCK": "ARCA"},
      "connector": {"heartbeat_ms": 300},
      "accounts": {"A1": {"push": [)" + accounts_push("A1", true) + R"(,
        {"type": "ZEDA_DEFAULT_BROKERAGE_ROUTING", "body": {"defaultRoutes": {"A1": {"STOCK": "NSDQ"}}}},
        {"sim": "user_settings"}]}}
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    auto r = run_cli(sim, keyring.env(), sim.base_url(), {std::nullopt, false}, {"accounts"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.err, {
        "[connect] Account switch: target=A1, current=Some(\"A1\"), needs_new_ws=false\n",
        "[connect] Pre-drain short locate: 0 destinations, 0 requests\n",
        "[connect] Post-drain short locate: 0 destinations, 0 requests\n",
        "[connect] Final short locate: 0 destinations, 0 requests\n",
        "[connect] default_stock_route=Some(\"NSDQ\") user_has_stock_route=true\n",
    });
    // Saving and merging belong to the change of socket. The target is already current, so neither
    // may be logged.
    EXPECT_EQ(r.err.find("Saved "), std::string::npos);
    EXPECT_EQ(r.err.find("USER_SETTINGS missing"), std::string::npos);

    EXPECT_EQ(paths(sim),
              (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector", "POST /api/accounts/switch"}));
    // A page without a CSRF token: the switch goes out with an empty token.
    auto switches = requests_to(sim, "/api/accounts/switch");
    // Checked with ASSERT because the next lines index the first element.
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].at("target"), "/api/accounts/switch?accountId=A1");
    EXPECT_EQ(header(switches[0], "X-CSRF-Token"), "");
    EXPECT_FALSE(has_text_frame(sim, "SAVE_USER_SETTINGS"));
}

// No target account: no switch, no drain, no route; the guard names "unknown".
TEST(DxtradeSession, NoTargetAccount) {
    // The pushed list has an account but names no current one, and the config gives no id either,
    // so there is nothing to take a target from.
    const std::string scenario = R"({
      "connector": {"heartbeat_ms": 300},
      "no_account_push": [{"type": "ACCOUNTS", "body": {"availableAccounts": [{"id": "A1", "paperMoney": true}]}}]
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    // First run without allow_live. An unknown paper status is treated like a live account, hence
    // paperMoney=None in the refusal.
    auto guarded = run_cli(sim, keyring.env(), sim.base_url(), {std::nullopt, false}, {"status"}, false);
    EXPECT_EQ(guarded.status, 1);
    EXPECT_EQ(guarded.out, "");
    EXPECT_NE(guarded.err.find("Connection failed: live account guard: account unknown is not a paper account "
                               "(paperMoney=None). Set allow_live = true to trade on live accounts.\n"),
              std::string::npos)
        << guarded.err;
    // Debug is off in this run, so none of the connect trace may leak into what the user reads.
    EXPECT_EQ(guarded.err.find("[connect]"), std::string::npos) << guarded.err;

    // Same simulator and same missing account, now with allow_live: the run succeeds, which shows
    // that the guard alone stopped the first one.
    auto allowed = run_cli(sim, keyring.env(), sim.base_url(), {std::nullopt, true}, {"status"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // With no account known, the Account and Type lines are left out of the report.
    EXPECT_EQ(allowed.out, "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
    EXPECT_NE(allowed.err.find("[connect] default_stock_route=None user_has_stock_route=false\n"), std::string::npos)
        << allowed.err;
    EXPECT_EQ(allowed.err.find("[connect] Account switch"), std::string::npos);

    // The log spans both runs, so these last checks hold for the refused run and for the allowed
    // one.
    EXPECT_TRUE(requests_to(sim, "/api/accounts/switch").empty());
    EXPECT_TRUE(requests_to(sim, "/api/users/settings").empty());
    EXPECT_FALSE(has_text_frame(sim, "SAVE_USER_SETTINGS"));
}

// A live account: refused after the switch without allow_live; with it the
// route goes out by REST because the socket is gone.
TEST(DxtradeSession, LiveAccountAndRestRouteFallback) {
    // The "drop" step comes after the account and route messages, so the client knows what to
    // write before it loses the socket to write it on.
    const std::string scenario = R"({
      "current_account": "L1",
      "accounts": {"L1": {"push": [)" + accounts_push("L1", false) + R"(,
        {"type": "ZEDA_DEFAULT_BROKERAGE_ROUTING", "body": {"defaultRoutes": {"L1": {"STOCK": "NSDQ"}}}},
        {"sim": "drop"}]}}
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    auto guarded = run_cli(sim, keyring.env(), sim.base_url(), {"L1", false}, {"status"}, false);
    EXPECT_EQ(guarded.status, 1);
    EXPECT_EQ(guarded.out, "");
    EXPECT_NE(guarded.err.find("Connection failed: live account guard: account L1 is not a paper account "
                               "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"),
              std::string::npos)
        << guarded.err;
    // The first snapshot's account list already marks L1 as live: refused before any switch.
    EXPECT_TRUE(requests_to(sim, "/api/accounts/switch").empty());
    // Must be checked before the second run, which does send this request and adds it to the same
    // log.
    EXPECT_TRUE(requests_to(sim, "/api/users/settings").empty());

    // Only allow_live differs from the refused run.
    auto allowed = run_cli(sim, keyring.env(), sim.base_url(), {"L1", true}, {"status"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    // rfind with position 0 tests for a prefix: it can match only at the very start, and the rest
    // of the report is left open.
    EXPECT_EQ(allowed.out.rfind("=== Account Status ===\nAccount:  L1 (?)\nType:     Live\n", 0), 0u) << allowed.out;
    // The failure message is matched in two pieces, before and after the socket's error text,
    // since that text is not fixed here.
    expect_lines_in_order(allowed.err, {
        "[connect] default_stock_route=Some(\"NSDQ\") user_has_stock_route=false\n",
        "[connect] USER_SETTINGS missing STOCK route " + kDash + " setting DEFAULT_ORDER_ROUTE_L1 STOCK=NSDQ\n",
        "[connect] WS settings write failed: WebSocket error: ",
        " " + kDash + " trying REST fallback\n",
        "[connect] userSettings REST response: {}\n",
    });
    auto puts = requests_to(sim, "/api/users/settings");
    // Exactly one write, and from the second run, as the log was empty for this path before it.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].at("method"), "PUT");
    const std::string body = R"({"settings":{"DEFAULT_ORDER_ROUTE_L1 STOCK":"NSDQ"}})";
    EXPECT_EQ(puts[0].at("body"), body);
    const std::string cookie = header(puts[0], "Cookie");
    EXPECT_EQ(cookie, "JSESSIONID=sim-session-1");
    // The settings write carries a much shorter header set than the XHR requests: no Accept,
    // Origin, Referer or Sec- headers. The scenario names no token or cookies, so the simulator's
    // own defaults are expected.
    EXPECT_EQ(headers_of(puts[0]), (Headers{{"Host", fmt::format("127.0.0.1:{}", sim.port())},
                                            {"User-Agent", kUserAgent},
                                            {"Content-Type", "application/json; charset=UTF-8"},
                                            {"X-CSRF-Token", "sim-csrf-token"},
                                            {"Cookie", cookie},
                                            {"Content-Length", std::to_string(body.size())}}));
}

// Every way of choosing an account is judged from the first snapshot's account
// list before anything is sent for it: a live account (or one the list does not
// mark as a paper account) and an account the platform does not list are refused
// before the switch, so the platform keeps its current account and a later run
// without an id still connects.
TEST(DxtradeSession, ListedLiveAccountIsRefusedBeforeTheSwitch) {
    // A1's list gives L9 as live, U7 without any paperMoney mark, and leaves X5 out. All three
    // still have a push of their own, so the simulator would go along with a switch if one were
    // sent.
    const std::string scenario = R"({
      "current_account": "A1",
      "accounts": {
        "A1": {"push": [)" + accounts_push("A1", true, R"(,{"id":"L9","paperMoney":false},{"id":"U7"})") + R"(]},
        "L9": {"push": [)" + accounts_push("L9", false) + R"(, {"sim": "drop"}]},
        "U7": {"push": [)" + accounts_push("U7", false) + R"(, {"sim": "drop"}]},
        "X5": {"push": [)" + accounts_push("X5", true) + R"(, {"sim": "drop"}]}
      }
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    // The two endings tell apart an account marked as live, Some(false), from one without a mark,
    // None. Both are refused.
    const std::string guard = "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n";
    const std::string unmarked = "(paperMoney=None). Set allow_live = true to trade on live accounts.\n";
    // `id` is the account in the config file; an account chosen with -a is part of `command`.
    // `message` is what stderr must end with.
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::vector<std::string> command;
        std::string message;
    };
    // In the -a cases no id is configured, so the program first connects to the current account A1
    // and then refuses the change. That is why their messages begin differently from the
    // configured ones.
    const Case cases[] = {
        {"configured live", "L9", {"status"},
         "Connection failed: live account guard: account L9 is not a paper account " + guard},
        {"configured, not marked as paper", "U7", {"status"},
         "Connection failed: live account guard: account U7 is not a paper account " + unmarked},
        {"configured, not listed", "X5", {"status"},
         "Connection failed: config error: account X5 is not one of the accounts the broker lists for this login "
         "(A1, L9, U7)\n"},
        {"-a live", std::nullopt, {"order-history", "-a", "L9"},
         "Failed to switch to account L9: live account guard: account L9 is not a paper account " + guard},
        {"-a not listed", std::nullopt, {"order-history", "-a", "X5", "-o", "json"},
         "Failed to switch to account X5: config error: account X5 is not one of the accounts the broker lists for "
         "this login (A1, L9, U7)\n"},
    };
    // All cases share one simulator on purpose: an account change let through by one case would
    // show up in the state check and in the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run_cli(sim, keyring.env(), sim.base_url(), {c.id, false}, c.command, false);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        // Tests the end of stderr, so the refusal must also be the last thing the program prints.
        EXPECT_TRUE(refused.err.ends_with(c.message)) << refused.err;
        EXPECT_EQ(refused.err.find("Switched to account"), std::string::npos) << refused.err;
        // This check matters for the configured cases. Without an id the placeholder "-" is
        // searched for, because a switch to A1 is legitimate there.
        EXPECT_EQ(refused.err.find("[connect] Account switch: target=" + c.id.value_or("-")), std::string::npos)
            << refused.err;
        // The platform still has its current account, and heard of no other.
        for (const json& request : requests_to(sim, "/api/accounts/switch"))
            EXPECT_EQ(request.at("target"), "/api/accounts/switch?accountId=A1");
        // Asks the simulator for its own state, which does not depend on what the client logged or
        // believes.
        EXPECT_EQ(json::parse(sim.state_json()).at("current_account"), "A1");
        // The order-history command must stop at the refusal and not query anything.
        EXPECT_TRUE(requests_to(sim, "/api/orders/historyToOrders").empty());
    }

    // Nothing moved on the platform: a run without an id gets the paper account.
    auto later = run_cli(sim, keyring.env(), sim.base_url(), {std::nullopt, false}, {"status"}, false);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out.rfind("=== Account Status ===\nAccount:  A1 (?)\nType:     Paper\n", 0), 0u) << later.out;
}

// A failing REST fallback only warns; the account id is percent-encoded into
// the query.
TEST(DxtradeSession, PercentEncodedAccountAndFailedRouteWrite) {
    // The id holds a space and an ampersand, both of which need encoding in a query. Its socket is
    // dropped after the push, which forces the REST write, and the scripted answer to that is a
    // 500.
    const std::string scenario = R"({
      "current_account": "A1",
      "accounts": {"A1": {"push": [)" + accounts_push("A1", true, R"(,{"id":"Z Z&1","paperMoney":true})") + R"(]},
                   "Z Z&1": {"push": [)" + accounts_push("Z Z&1", true) + R"(, {"sim": "drop"}]}},
      "rest": [{"method": "PUT", "path": "/api/users/settings", "answer": {"status": 500, "body": "nope"}}]
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    // Debug is off here, so the [connect] lines expected below are ones the program prints without
    // ZELKORA_DEBUG.
    auto r = run_cli(sim, keyring.env(), sim.base_url(), {"Z Z&1", false}, {"status"}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.err, {
        "[connect] Account switch: target=Z Z&1, current=Some(\"A1\"), needs_new_ws=true\n",
        "[connect] New WS handshake: 0 destinations, 0 requests\n",
        fmt::format("[connect] WARNING: Could not set default stock route via REST: HTTP 500 from "
                    "{}/api/users/settings: nope\n",
                    sim.base_url()),
    });
    auto switches = requests_to(sim, "/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    // The space becomes %20 and the ampersand %26. Sent bare, the ampersand would end the value,
    // and the server would read the account as "Z Z".
    EXPECT_EQ(switches[0].at("target"), "/api/accounts/switch?accountId=Z%20Z%261");
    // One handshake before the switch and one after it, since the target is not the current
    // account.
    EXPECT_EQ(requests_to(sim, "/client/connector").size(), 2u);
    auto puts = requests_to(sim, "/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    // Percent-encoding applies to the query only; in the JSON body the same id appears as it is.
    EXPECT_EQ(puts[0].at("body"), R"({"settings":{"DEFAULT_ORDER_ROUTE_Z Z&1 STOCK":"SMART"}})");
    EXPECT_EQ(r.out.rfind("=== Account Status ===\nAccount:  Z Z&1 (?)\nType:     Paper\n", 0), 0u) << r.out;
}

// The server keeps its current account when it refuses the switch (or answers
// it without switching). Connect must not go on for the configured account:
// the live-account guard would judge the old account while every request
// named the configured one.
TEST(DxtradeSession, ConfiguredAccountNotSwitchedTo) {
    // Both scripted answers leave the simulator on A1: for L9 a 403, for P5 a 200 that changes
    // nothing. They are selected by the accountId in the query, so switches to other accounts are
    // handled normally.
    const std::string scenario = R"({
      "current_account": "A1",
      "connector": {"heartbeat_ms": 300},
      "accounts": {
        "A1": {"push": [)" + accounts_push("A1", true, R"(,{"id":"L9","paperMoney":false},{"id":"P5","paperMoney":true})") + R"(]},
        "L9": {"push": [)" + accounts_push("L9", false) + R"(]},
        "P5": {"push": [)" + accounts_push("P5", true) + R"(]}
      },
      "rest": [
        {"method": "POST", "path": "/api/accounts/switch", "query": {"accountId": "L9"},
         "answer": {"status": 403, "body": {"errorCode": "SWITCH_NOT_ALLOWED"}}},
        {"method": "POST", "path": "/api/accounts/switch", "query": {"accountId": "P5"}, "answer": {"status": 200}}
      ]
    })";
    zktest::DxtradeSim sim(scenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));

    // `listed` selects which of the two error texts is expected. It defaults to true, so only the
    // account missing from the list has to set it.
    struct Case {
        std::string account;
        bool allow_live;
        std::vector<std::string> command;
        std::string refusal;  // the logged answer of a refused switch; empty for a 200 or no switch
        bool listed = true;   // else refused before any switch, as not listed
    };
    // L9 runs with allow_live, or the guard would refuse it before the switch and the 403 would
    // not be reached. The unlisted account is tried with and without allow_live, because the
    // permission must not get round the list check.
    const Case cases[] = {
        {"Z Z&1", false, {"status"}, "", false},
        {"L9", true, {"locate", "accept", "LOC-1"}, R"(403 for account L9: {"errorCode":"SWITCH_NOT_ALLOWED"})"},
        {"P5", false, {"status"}, ""},
        {"Z Z&1", true, {"accounts"}, "", false},
    };
    for (const Case& c : cases) {
        // The account alone would not identify a case, as "Z Z&1" occurs twice, so the label adds
        // the permission and the command.
        SCOPED_TRACE(c.account + (c.allow_live ? " allow_live" : "") + " " + c.command.front());
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {c.account, c.allow_live}, c.command, false);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        // For P5 this gives "the server did not switch to the configured account P5 (current
        // account: A1)", so a 200 status alone is not taken as proof of a switch.
        const std::string refused =
            c.listed ? fmt::format("the server did not switch to the configured account {} (current account: A1)",
                                   c.account)
                     : fmt::format("account {} is not one of the accounts the broker lists for this login (A1, L9, P5)",
                                   c.account);
        EXPECT_NE(r.err.find("Connection failed: config error: " + refused + "\n"), std::string::npos) << r.err;
        // Only a refused switch logs the server's answer; the 200 and the unlisted account have
        // nothing to look for.
        if (!c.refusal.empty()) {
            EXPECT_NE(r.err.find("[auth] switch_account got " + c.refusal + "\n"), std::string::npos) << r.err;
        }
        // The guard must not be the one to report these cases, as its verdict would concern an
        // account other than the configured one.
        EXPECT_EQ(r.err.find("live account guard"), std::string::npos) << r.err;
    }

    // The account the platform does not list was never asked for.
    for (const auto& request : requests_to(sim, "/api/accounts/switch"))
        EXPECT_NE(request.at("target"), "/api/accounts/switch?accountId=Z%20Z%261");
    // Nothing but the switch itself ever named one of these accounts, and
    // nothing was written for them.
    for (const auto& request : sim.http_requests()) {
        // Each parameter is a [name, value] pair. Going through all requests of all four runs
        // catches an account id sent to any other path.
        for (const auto& param : request.at("params")) {
            if (param.at(0) == "accountId") {
                EXPECT_EQ(request.at("path"), "/api/accounts/switch") << request.dump();
            }
        }
    }
    // The locate accept command of the L9 case must not have been carried out on the account that
    // stayed current.
    EXPECT_TRUE(requests_to(sim, "/api/shortlocate/accept").empty());
    EXPECT_TRUE(requests_to(sim, "/api/users/settings").empty());
    EXPECT_FALSE(has_text_frame(sim, "SAVE_USER_SETTINGS"));
}

// Two ways for a login to fail: an answer that says so itself, and an HTTP error status. Each
// block has its own simulator, so the check that no socket was opened looks at one run only.
TEST(DxtradeSession, LoginRefused) {
    {
        SCOPED_TRACE("answer says not successful");
        zktest::DxtradeSim sim(R"({"current_account": "A1"})");
        zktest::KeyringSession keyring;
        ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
        ASSERT_TRUE(keyring.store("password", "wrong"));
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {}, {"status"}, false);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The platform's reason, quoted on one line.
        EXPECT_NE(r.err.find("\nConnection failed: login failed: Login failed: \"Invalid username or password\"\n"),
                  std::string::npos)
            << r.err;
        // The user gets the reason alone; this name must not appear in stderr as part of a dumped
        // answer.
        EXPECT_EQ(r.err.find("loginInfoTO"), std::string::npos) << r.err;
        EXPECT_TRUE(requests_to(sim, "/client/connector").empty());
    }
    {
        SCOPED_TRACE("status 401");
        // The credentials stored for this case are the simulator's own, so the scripted 401 is the
        // only cause of the failure.
        zktest::DxtradeSim sim(
            R"({"rest": [{"method": "POST", "path": "/api/auth/login", "answer": {"status": 401, "body": "denied"}}]})");
        zktest::KeyringSession keyring;
        ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
        ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {}, {"status"}, false);
        EXPECT_EQ(r.status, 1);
        // For an error status the message gives the code, the full URL and the body, unlike the
        // refusal above, which quotes only a reason.
        EXPECT_NE(r.err.find(fmt::format("Connection failed: HTTP error: HTTP 401 from {}/api/auth/login: denied\n",
                                         sim.base_url())),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(requests_to(sim, "/client/connector").empty());
    }
}

// A platform slow to list the accounts (after a restart, say): the run says that
// the list did not come, not that a switch failed, and sends no switch. The same
// platform a little faster is served as usual.
TEST(DxtradeSession, AccountListLaterThanTheSnapshotWait) {
    // One keyring serves both blocks; the simulators are separate because the delay is part of the
    // scenario.
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    // fmt reads doubled braces as single ones, so the six closing braces at the end become three:
    // for A1, for "accounts" and for the whole object.
    const auto scenario = [](int delay_ms) {
        return fmt::format(R"({{"current_account": "A1", "connector": {{"heartbeat_ms": 300, "account_list_delay_ms": {}}},
                               "accounts": {{"A1": {{"push": [{}]}}}}}})",
                           delay_ms, accounts_push("A1", true));
    };
    {
        SCOPED_TRACE("later than the wait");
        // 6000 ms is beyond the 4 s named in the expected message. If the snapshot wait in the
        // shared timeouts changes, this delay and that text have to follow.
        zktest::DxtradeSim sim(scenario(6000));
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {"A1", false}, {"status"}, false);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("\nConnection failed: WebSocket error: no account list from the platform within 4 s of "
                             "opening the push socket ([timeouts] snapshot_wait_ms)\n"),
                  std::string::npos)
            << r.err;
        // With no list there is nothing to judge the account by, so the message about a failed
        // switch would point the user to the wrong cause.
        EXPECT_EQ(r.err.find("did not switch"), std::string::npos) << r.err;
        EXPECT_TRUE(requests_to(sim, "/api/accounts/switch").empty());
    }
    {
        SCOPED_TRACE("within the wait");
        // 300 ms is well inside the wait, which shows that a delay as such is no error.
        zktest::DxtradeSim sim(scenario(300));
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {"A1", false}, {"accounts"}, false);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("A1"), std::string::npos) << r.out;
    }
}

// Three ways for the keyring to fall short. They share one simulator, so a single check at the end
// covers them all: credentials must be loaded before any request is sent.
TEST(DxtradeSession, MissingCredentials) {
    zktest::DxtradeSim sim(R"({"current_account": "A1"})");
    {
        SCOPED_TRACE("nothing stored");
        zktest::KeyringSession keyring;
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {}, {"status"}, false);
        EXPECT_EQ(r.status, 1);
        // The message is matched in two parts because the keyring's own error text stands between
        // them.
        EXPECT_NE(r.err.find("Connection failed: config error: Failed to load credentials: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" " + kDash +
                             " No credentials saved. Open Settings and enter your broker username/password.\n"),
                  std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("no secret service");
        // Has to outlive the run, since the environment without a Secret Service is built around
        // this directory.
        zktest::TempDir home;
        auto r = run_cli(sim, zktest::no_secret_service_env(home.path()), sim.base_url(), {}, {"status"}, false);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Connection failed: config error: Failed to load credentials: "), std::string::npos) << r.err;
        // Only the start of the hint is compared; what follows that sentence is left open.
        EXPECT_NE(r.err.find(" " + kDash + " No keyring backend available."), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("user name without password");
        zktest::KeyringSession keyring;
        // The user name is found, so the run gets past the first lookup and must fail on the
        // password, with a message that names it.
        ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
        auto r = run_cli(sim, keyring.env(), sim.base_url(), {}, {"status"}, false);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Connection failed: config error: Failed to load password from keyring: "),
                  std::string::npos)
            << r.err;
    }
    // Nothing reached the server in any of the three runs.
    EXPECT_TRUE(sim.http_requests().empty());
}
