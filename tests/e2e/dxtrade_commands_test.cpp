// The broker commands end to end: zelkora-cli against dxtrade-sim with a private
// Secret Service. lookup, the locate actions, order-history and probe-history,
// checked on their output and on what reached the server.
//
// The sessions here have no current account and allow_live on, so connect does
// no switch and no drain; the command windows (history, probe, locate timeout)
// are the shortened ones of the configuration the tests write.

#include <gtest/gtest.h>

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

namespace {

// An account list without a current account ends connect's first collection
// after its settle time instead of its wait for the list; the server's heartbeats
// (connector option) keep the settle reads from waiting out their 15 s timeout.
json with_accounts(const json& push) {
    // The empty account list goes in front of the items a test passes, which keep their order. A
    // test that pushes an ACCOUNTS item of its own, such as one from listing(), therefore has it
    // follow this one and not replace it.
    json items = json::array({{{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}}});
    for (const auto& item : push) items.push_back(item);
    return items;
}

// Works on its own copy and replaces whole top-level members: update() does not merge nested
// objects by default. Passing {"accounts": ...} adds a member, while passing {"connector": ...}
// would drop the heartbeat_ms set by the constructor below.
json with_members(json scenario, const json& members) {
    scenario.update(members);
    return scenario;
}

// A simulator with the given push items on the first socket and scripted REST
// rules, a keyring holding its credentials, and a config file pointing at it.
struct Cli {
    // `scenario` adds members to the simulator's scenario (an account it knows, say).
    explicit Cli(const json& push, const json& rules = json::array(), zktest::DxtradeSimOptions sim_options = {},
                 const std::string& timeouts = zktest::kShortTimeouts, const json& scenario = json::object())
        : sim(with_members(json{{"credentials", {{"username", zktest::kSimUser}, {"password", zktest::kSimPassword}}},
                                {"csrf", "tok-9"},
                                {"no_account_push", with_accounts(push)},
                                {"connector", {{"heartbeat_ms", 500}}},
                                {"rest", rules}},
                           scenario)
                  .dump(),
              sim_options) {
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the enclosing
        // function, which a constructor does not allow. A failed store is reported, and the test
        // goes on without that credential.
        EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
        EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
        // Written in the body because the address exists once the simulator is constructed. The
        // timeouts text comes last as it stands, so by TOML's rules a bare key at its start would
        // belong to [account], while a table header there opens a section of its own.
        config = scratch.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n"
                                                          "[account]\nallow_live = true\n{}",
                                                          sim.base_url(), timeouts));
    }

    // A plain run: no wrapper in front of the program and nothing added to the environment that
    // run_wrapped builds.
    zktest::RunResult run(const std::vector<std::string>& command) const { return run_wrapped({}, {}, command); }

    // The run with the machine's zone set to `zone` and the clock moved to the
    // local time `local_time` there (faketime; the clock goes on from it). The
    // monotonic clock stays real: faked, it jumps to the faked date while timed
    // condition-variable waits still measure against the real one, so every
    // bounded wait would last decades.
    // In a sanitizer build libfaketime is preloaded ahead of the sanitizer's runtime,
    // which the runtime refuses unless told that the order is known.
    zktest::RunResult run_at(const std::string& zone, const std::string& local_time,
                             const std::vector<std::string>& command) const {
        // TZ has to go with the wrapper, since faketime takes local_time as a time in that zone.
        // The same "2024-03-11 22:30:00" is a different instant under another TZ.
        zktest::EnvList env = {{"TZ", zone}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Options already set are kept and the new one is appended after a colon, the separator of
        // that variable. With "detect_leaks=1" the result is
        // "detect_leaks=1:verify_asan_link_order=0"; when the variable is unset or empty there is
        // no colon, just the new option.
        env.emplace_back("ASAN_OPTIONS", fmt::format("{}{}verify_asan_link_order=0", asan ? asan : "",
                                                     asan && *asan ? ":" : ""));
        return run_wrapped({"faketime", local_time}, env, command);
    }

    // Builds the command line as wrapper, program, --config with the path, then the command's own
    // words. With the wrapper from run_at this gives: faketime, the time, zelkora-cli, --config,
    // the file, order-history. A new process starts on each call, so nothing is carried over in
    // memory from one run to the next.
    zktest::RunResult run_wrapped(const std::vector<std::string>& wrapper, const zktest::EnvList& env,
                                  const std::vector<std::string>& command) const {
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {zktest::bin("zelkora-cli"), "--config", config.string()});
        argv.insert(argv.end(), command.begin(), command.end());
        zktest::RunOptions options;
        // The environment is put together in three parts: the private keyring's entries, the
        // caller's additions, then what the simulator needs its client to have. Without the first
        // part the program would not be pointed at the credentials stored in the constructor.
        options.env = keyring.env();
        options.env.insert(options.env.end(), env.begin(), env.end());
        for (const auto& entry : sim.client_env()) options.env.push_back(entry);
        // Removed from the child's environment so that the comparisons of whole outputs do not
        // depend on whether the variable is set where the tests are started.
        options.unset.push_back("ZELKORA_DEBUG");
        // A bound well above the shortened windows, so that a hanging program cannot hold up the
        // test run for good.
        options.timeout = std::chrono::seconds(90);
        return zktest::run(argv, options);
    }

    // Picks the logged requests whose path equals the given one, in the order of the log; the
    // query is a separate member and plays no part. The log belongs to the simulator and so grows
    // over several runs of one Cli. Tests that make more than one run use back(), or check for
    // emptiness before the run that does send something.
    std::vector<json> requests_to(const std::string& path) const {
        std::vector<json> out;
        for (const auto& r : sim.http_requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    // Members are constructed in the order of declaration, so the simulator, the keyring and the
    // scratch directory all exist when the constructor's body stores the credentials and fills in
    // config.
    zktest::DxtradeSim sim;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

// A case-sensitive search for a part of the text. It suits stderr, where progress lines surround
// the message in question; stdout is mostly compared whole.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The order of the codes matters to the tests: when a locate request names no destination, the
// program takes the first one, so {"LOCA", "LOCB"} leads to LOCA.
json destinations_push(const std::vector<std::string>& codes) {
    return {{"type", "SHORT_LOCATE_DESTINATIONS"}, {"body", {{"destinationCodes", codes}}}};
}

// Members of extra are put in last and win over the four set here. Without extra the update
// carries no offer, which is enough for a Pending one or for one that has to be passed over.
json locate_update(const std::string& id, const std::string& symbol, const std::string& status, json extra = json::object()) {
    json body = {{"id", id}, {"symbol", symbol}, {"requestedQuantity", 100}, {"status", status}};
    body.update(extra);
    return {{"type", "SHORT_LOCATE_UPDATE"}, {"body", body}};
}

// ---------------------------------------------------------------- lookup

json search_rule(const std::string& text, const json& answer) {
    // The text is the upper-cased symbol, since that is what the program sends: "aapl" on the
    // command line is matched by a rule for "AAPL". The rule names one parameter and still matches
    // requests that carry others, such as instrumentTypes and groupBy.
    return {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", text}}}, {"answer", answer}};
}
// Keyed by the symbol alone; the real request also has timezoneOffset and withExDividends. A
// symbol without such a rule gets the simulator's own 404 answer, which the NOINFO case relies on.
json info_rule(const std::string& symbol, const json& answer) {
    return {{"method", "GET"}, {"path", "/api/instruments/info"}, {"query", {{"symbol", symbol}}}, {"answer", answer}};
}
// Puts a second suggestion behind the wanted one. If the program took another entry than the
// first, NOT-USED would turn up in a heading and the comparison of the output would fail.
json suggests(const json& first) { return {{"body", {{"root", {{"suggests", {first, {{"name", "NOT-USED"}}}}}}}}}; }

// Eight symbols in one run, each covering another way a lookup can go. AAPL fails at the search
// and BRK.B finds nothing, so neither gets to the info request; NOINFO is found but has no info
// rule. The others differ in their borrow field, whose spelling and value decide the Borrow line.
TEST(DxtradeCommands, LookupEverySymbolWithBorrowForms) {
    const json rules = json::array({
        search_rule("AAPL", {{"status", 500}, {"body", "oops"}}),
        search_rule("MSFT", suggests({{"id", 1}, {"name", "MSFT"}, {"description", "Microsoft"}, {"type", "STOCK"},
                                      {"exchange", "NASDAQ"}})),
        info_rule("MSFT", {{"body", {{"symbol", "MSFT"},
                                     {"quantityIncrement", 1.0},
                                     {"priceIncrement", 0.01},
                                     {"multiplier", 0.0000001},
                                     {"open", false},
                                     {"additionalFields", {{"easyToBorrow", "Y"}, {"EASY_TO_BORROW", "false"}}}}}}),
        search_rule("ETB", suggests({{"name", "ETB.US"}})),
        info_rule("ETB", {{"body", {{"open", true}, {"additionalFields", {{"easy_to_borrow", "1"}}}}}}),
        search_rule("YES", suggests(json::object())),
        info_rule("YES", {{"body", {{"additionalFields", {{"easyToBorrow", "yes"}}}}}}),
        search_rule("EMPTY", suggests({{"name", "EMPTY"}})),
        info_rule("EMPTY", {{"body", {{"additionalFields", {{"EASY_TO_BORROW", ""}}}}}}),
        search_rule("NONE", suggests({{"name", "NONE"}})),
        info_rule("NONE", {{"body", {{"multiplier", 100.0}}}}),
        search_rule("NOINFO", suggests({{"name", "NOINFO"}})),
    });
    // BRK.B has no search rule at all, and the simulator's answer to that counts as an empty
    // result, not as an error.
    Cli cli(json::array(), rules);
    const auto r = cli.run({"lookup", "aapl", "msft", "brk.b", "etb", "yes", "empty", "none", "noinfo"});
    // Two requests failed: every symbol is still shown as far as it went, and the run fails.
    EXPECT_EQ(r.status, 1) << r.err;
    // A blank line stands between two symbols even if one of them printed nothing here. Eight
    // symbols make seven blank lines: the one at the top follows AAPL, and the two ahead of ETB.US
    // are there because BRK.B lies between. For MSFT the EASY_TO_BORROW "false" outweighs the
    // easyToBorrow "Y"; "yes" and "" are not recognised values and are shown raw. YES has a
    // suggestion without a name, so its heading falls back to the query.
    EXPECT_EQ(r.out,
              "\n"
              "=== MSFT ===\n"
              "Description: Microsoft\n"
              "Type:        STOCK\n"
              "Exchange:    NASDAQ\n"
              "Borrow:      HTB (Hard to Borrow)\n"
              "Qty Incr:    1\n"
              "Price Incr:  0.01\n"
              "Multiplier:  0.0000001\n"
              "Market Open: No\n"
              "\n"
              "\n"
              "=== ETB.US ===\n"
              "Borrow:      ETB (Easy to Borrow)\n"
              "Market Open: Yes\n"
              "\n"
              "=== YES ===\n"
              "Borrow:      yes (raw)\n"
              "\n"
              "=== EMPTY ===\n"
              "Borrow:       (raw)\n"
              "\n"
              "=== NONE ===\n"
              "Borrow:      --\n"
              "Multiplier:  100\n"
              "\n"
              "=== NOINFO ===\n");
    const std::string base = cli.sim.base_url();
    // The message quotes the whole URL and the response body, so this also pins the search
    // parameters and their order.
    EXPECT_TRUE(contains(r.err, fmt::format("Symbol search failed for 'AAPL': HTTP error: HTTP 500 from {}/api/suggest/"
                                            "multiasset?text=AAPL&instrumentTypes=STOCK&instrumentTypes=ETF"
                                            "&groupBy=NONE: oops\n",
                                            base)))
        << r.err;
    // An empty result is reported in the upper-cased form of the symbol, although "brk.b" was
    // typed.
    EXPECT_TRUE(contains(r.err, "No results for 'BRK.B'\n")) << r.err;
    // The doubled braces are fmt's escape for single ones; the text looked for ends in
    // {"errorCode":"INSTRUMENT_NOT_FOUND"}.
    EXPECT_TRUE(contains(r.err, fmt::format("Instrument info failed for 'NOINFO': HTTP error: HTTP 404 from {}/api/"
                                            "instruments/info?symbol=NOINFO&timezoneOffset=-300&withExDividends=true: "
                                            "{{\"errorCode\":\"INSTRUMENT_NOT_FOUND\"}}\n",
                                            base)))
        << r.err;
    // Info is asked for the upper-cased query, not for the result's name.
    std::vector<std::string> info_symbols;
    // The params member holds name and value pairs in the order sent, so [0][1] is the value of
    // the first one, symbol. Were the result's name used, the second entry would be ETB.US and not
    // ETB.
    for (const auto& req : cli.requests_to("/api/instruments/info")) info_symbols.push_back(req["params"][0][1]);
    EXPECT_EQ(info_symbols, (std::vector<std::string>{"MSFT", "ETB", "YES", "EMPTY", "NONE", "NOINFO"}));
}

// ---------------------------------------------------------------- locate list / destinations

TEST(DxtradeCommands, LocateListAndDestinations) {
    // The first order has an id of 19 digits, to see it cut to the 12 characters of its column,
    // and a complete offer. The second has offerQuantity 0 and no prices, which must come out as
    // "--" and not as zeros.
    const json orders = json::array({
        {{"orderId", 1234567890123456789LL}, {"symbol", "GME"}, {"requestedQuantity", 500}, {"offerQuantity", 400},
         {"offerPrice", 0.0123}, {"totalPrice", 4.92}, {"state", "LOCATE_OFFER_RECEIVED"}, {"provider", "LOCA"},
         {"createdTime", 1710129600000LL}},
        {{"orderId", 7}, {"symbol", "AMC"}, {"requestedQuantity", 100}, {"offerQuantity", 0}, {"state", "PRICE_INQUIRED"},
         {"createdTime", 1710129600000LL}},
    });
    // Both lists are pushed on connecting, with no REST rule involved. The two runs below are
    // separate processes, and each receives them anew.
    Cli cli(json::array({destinations_push({"LOCA", "LOCB"}),
                         {{"type", "SHORT_LOCATE_ORDER"}, {"body", orders}}}));

    const auto destinations = cli.run({"locate", "destinations"});
    ASSERT_EQ(destinations.status, 0) << destinations.err;
    EXPECT_EQ(destinations.out, "=== Short Locate Destinations ===\n  LOCA\n  LOCB\n");

    const auto list = cli.run({"locate", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The platform's state names are turned into the program's own words: LOCATE_OFFER_RECEIVED
    // becomes Quoted and PRICE_INQUIRED becomes Pending.
    EXPECT_EQ(list.out,
              "ID           Symbol     ReqQty     Status     AvailQty   Rate/Share  TotalCost\n" +
                  std::string(76, '-') +
                  "\n"
                  "123456789012 GME           500     Quoted          400       0.0123       4.92\n"
                  "7            AMC           100    Pending           --           --         --\n");

    // With neither list pushed, each command prints a sentence in place of its heading or table.
    Cli empty(json::array());
    EXPECT_EQ(empty.run({"locate", "destinations"}).out, "No short locate destinations available.\n");
    EXPECT_EQ(empty.run({"locate", "list"}).out, "No short locate requests.\n");
}

// ---------------------------------------------------------------- locate request

json issue_rule(const json& answer) {
    // Names no query, so it matches a request for whichever symbol. Rules are tried in order and
    // the first match answers, so a narrower rule for the same path has to stand ahead of this
    // one.
    return {{"method", "POST"}, {"path", "/api/shortlocate/issue"}, {"answer", answer}};
}

// The full course of a request without a destination: the first pushed code is chosen, the issue
// request is sent, and the quote that arrives on the push connection is printed as the result.
TEST(DxtradeCommands, LocateRequestAnsweredByQuote) {
    // The symbol is in lower case on purpose: the update has to be matched to GME regardless of
    // case, and the result shows it as pushed. The total of 12.3 is not 100 x 0.0123 = 1.23, so
    // the printed $12.30 shows that the pushed figure is used and not a computed one.
    const json quote = locate_update("L1", "gme", "QUOTED",
                                     {{"availableQuantity", 100}, {"ratePerShare", 0.0123}, {"totalCost", 12.3},
                                      {"expiresAt", "2024-03-11T15:00:00Z"}});
    // The HTTP answer just confirms the request. The quote travels on the push connection, held
    // back by 200 ms, so the program has to wait for it.
    Cli cli(json::array({destinations_push({"LOCA", "LOCB"})}),
            json::array({issue_rule({{"body", {{"status", "OK"}}}, {"push_delay_ms", 200}, {"push", json::array({quote})}})}));
    const auto r = cli.run({"locate", "request", "gme", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== Short Locate Result ===\n"
              "ID:          L1\n"
              "Symbol:      gme\n"
              "Requested:   100 shares\n"
              "Status:      Quoted\n"
              "Available:   100 shares\n"
              "Rate/Share:  $0.0123\n"
              "Total Cost:  $12.30\n"
              "Expires:     2024-03-11T15:00:00Z\n"
              "\n"
              "To accept:  zelkora-cli locate accept L1\n"
              "To decline: zelkora-cli locate decline L1\n");
    // Progress goes to stderr and the result to stdout, which is why stdout can be compared whole
    // above. The symbol is already in upper case here, although "gme" was typed.
    EXPECT_TRUE(contains(r.err, "Using destination: LOCA\n"
                                "Requesting short locate: GME x 100 shares via LOCA...\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, fmt::format("Waiting for quote (up to {}s)...\n", zktest::kShortLocateWindowSeconds)))
        << r.err;
    const auto issued = cli.requests_to("/api/shortlocate/issue");
    ASSERT_FALSE(issued.empty());
    // accountId is empty because the session has no current account. The chosen destination is not
    // part of this query.
    EXPECT_EQ(issued[0]["query"], "accountId=&symbol=GME&quantity=100");
}

// The wait ends on the first update for the requested symbol, whatever its status. L0 is for
// another symbol and the heartbeat is no update, so both are passed over; L2 ends the wait, and
// the quoted L3 behind it must not be shown in its place.
TEST(DxtradeCommands, LocateRequestEndsOnFirstUpdateForOurSymbol) {
    // Another symbol's quote and a heartbeat come first; our update is still Pending.
    const json pushes = json::array({locate_update("L0", "AAPL", "QUOTED", {{"availableQuantity", 5}, {"rate", 0.1}}),
                                     {{"sim", "heartbeat"}}, locate_update("L2", "GME", "PENDING"),
                                     locate_update("L3", "GME", "QUOTED", {{"availableQuantity", 5}, {"rate", 0.1}})});
    // No destinations are pushed here, and the one on the command line makes them unnecessary. The
    // answer's body is the plain string "OK" and not an object with a status, and it has to count
    // as success too.
    Cli cli(json::array(), json::array({issue_rule({{"body", "OK"}, {"push_delay_ms", 200}, {"push", pushes}})}));
    const auto r = cli.run({"locate", "request", "GmE", "100", "--destination", "XYZ"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A Pending locate has no offer yet, so the lines for quantity, rate and cost are missing, and
    // so are the hints for accepting and declining.
    EXPECT_EQ(r.out,
              "=== Short Locate Result ===\n"
              "ID:          L2\n"
              "Symbol:      GME\n"
              "Requested:   100 shares\n"
              "Status:      Pending\n");
    // That line belongs to the automatic choice; a destination given by the user is not announced
    // that way.
    EXPECT_FALSE(contains(r.err, "Using destination")) << r.err;
    EXPECT_TRUE(contains(r.err, "Requesting short locate: GME x 100 shares via XYZ...\n")) << r.err;
}

// The server pushes the whole list of locates, earlier ones for the same symbol
// (expired, accepted, still pending) ahead of the one just requested.
json locate_order(long long id, const std::string& symbol, const std::string& state, long long offered = 0) {
    // Has the field names of the SHORT_LOCATE_ORDER list (orderId, state), which differ from those
    // of locate_update (id, status).
    json o = {{"orderId", id}, {"symbol", symbol}, {"requestedQuantity", 100}, {"state", state},
              {"provider", "LOCA"}, {"createdTime", 1710129600000LL}};
    // An offered quantity of 0 leaves the offer members out altogether, as for a locate that has
    // no price yet. The total of 1.23 fits an offer of 100 shares (100 x 0.0123), and expiresIn is
    // 2024-03-11T16:00:00Z in milliseconds.
    if (offered > 0) {
        o.update({{"offerQuantity", offered}, {"offerPrice", 0.0123}, {"totalPrice", 1.23},
                  {"expiresIn", 1710172800000LL}});
    }
    return o;
}

// Checks how the requested locate is told from those already there: by comparing the pushed list
// with the one known before the request. An entry counts if its id is new or its status has
// changed.
TEST(DxtradeCommands, LocateRequestTakesTheNewLocateOverResentOnes) {
    // 101 and 102 are earlier GME locates with offers of their own, which a search by symbol alone
    // would stop at. 104 is still pending, and 201 is for another symbol though it has an offer
    // and the highest id.
    const json known = json::array({locate_order(101, "GME", "EXPIRED", 50), locate_order(102, "GME", "LOCATE_OFFER_ACCEPTED", 80),
                                    locate_order(104, "GME", "PRICE_INQUIRED"),
                                    locate_order(201, "AMC", "LOCATE_OFFER_RECEIVED", 10)});
    const std::string quoted_tail =
        "Status:      Quoted\n"
        "Available:   100 shares\n"
        "Rate/Share:  $0.0123\n"
        "Total Cost:  $1.23\n"
        "Expires:     2024-03-11T16:00:00Z\n"
        "\n";
    struct Case {
        const char* name;
        json pushed;
        std::string out;
    };
    // In the first case the new id 103 is last in the list and lower than the known 104, so
    // neither taking the first GME entry nor taking the highest id would find it. In the second no
    // id is new: 104 goes from PRICE_INQUIRED to LOCATE_OFFER_RECEIVED and is the answer for that
    // reason.
    const Case cases[] = {
        {"new id behind the known ones",
         json::array({known[0], known[1], known[2], known[3], locate_order(103, "GME", "LOCATE_OFFER_RECEIVED", 100)}),
         "=== Short Locate Result ===\nID:          103\nSymbol:      GME\nRequested:   100 shares\n" + quoted_tail +
             "To accept:  zelkora-cli locate accept 103\nTo decline: zelkora-cli locate decline 103\n"},
        {"known id whose status changed",
         json::array({known[0], known[1], locate_order(104, "GME", "LOCATE_OFFER_RECEIVED", 100), known[3]}),
         "=== Short Locate Result ===\nID:          104\nSymbol:      GME\nRequested:   100 shares\n" + quoted_tail +
             "To accept:  zelkora-cli locate accept 104\nTo decline: zelkora-cli locate decline 104\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json pushes = json::array({{{"type", "SHORT_LOCATE_ORDER"}, {"body", c.pushed}}});
        // The known list is pushed on connecting, so the program has it before it sends the
        // request. Without it, each entry of the later push would look new and 101 would be taken.
        Cli cli(json::array({destinations_push({"LOCA"}), {{"type", "SHORT_LOCATE_ORDER"}, {"body", known}}}),
                json::array({issue_rule({{"body", {{"status", "OK"}}}, {"push_delay_ms", 200}, {"push", pushes}})}));
        const auto r = cli.run({"locate", "request", "GME", "100"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// A connection closed during the wait ends it early. The request itself was accepted, so the
// status is 0 with nothing on stdout, and stderr names the disconnection and not a timeout.
TEST(DxtradeCommands, LocateRequestSocketClosed) {
    Cli cli(json::array(), json::array({issue_rule({{"body", {{"status", "OK"}}}, {"push_delay_ms", 200},
                                                    {"push", json::array({{{"sim", "close"}, {"code", 1000}}})}})}));
    const auto r = cli.run({"locate", "request", "GME", "10", "-d", "LOCA"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "WS disconnected.\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "Timed out")) << r.err;
}

// The wait lasts the configured window (a default one of 30 s: see the timeouts line test).
TEST(DxtradeCommands, LocateRequestTimesOutAfterItsWindow) {
    // The update pushed here is for AAPL, so the wait for GME has to go on to the end of its
    // window in spite of the traffic.
    Cli cli(json::array({destinations_push({"LOCA"})}),
            json::array({issue_rule({{"body", {{"status", "OK"}}}, {"push", json::array({locate_update("L9", "AAPL", "QUOTED")})}})}));
    // The steady clock is not affected by changes of the system time. The span includes starting
    // the program and connecting, so just a lower limit can be checked against the window.
    const auto started = std::chrono::steady_clock::now();
    const auto r = cli.run({"locate", "request", "GME", "10"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Timed out waiting for locate quote.\n")) << r.err;
    EXPECT_GE(waited, std::chrono::seconds(zktest::kShortLocateWindowSeconds));
}

// Four refusals in the order the program meets them: the quantity is checked first, then the
// destination, and last comes the server's verdict.
TEST(DxtradeCommands, LocateRequestRefusedBeforeOrByTheServer) {
    Cli no_destinations(json::array(), json::array({issue_rule({{"body", {{"status", "FAILED"}, {"message", "no inventory"}}}})}));
    const auto zero = no_destinations.run({"locate", "request", "GME", "0", "-d", "LOCA"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_TRUE(contains(zero.err, "Quantity must be a positive number.\n")) << zero.err;
    // There is no destination here either, so the message about the quantity shows that it is
    // checked first. It also shows that "-5" is taken as the quantity and not as an option.
    const auto negative = no_destinations.run({"locate", "request", "GME", "-5"});
    EXPECT_EQ(negative.status, 1);
    EXPECT_TRUE(contains(negative.err, "Quantity must be a positive number.\n")) << negative.err;
    const auto nowhere = no_destinations.run({"locate", "request", "GME", "5"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_TRUE(contains(nowhere.err, "No short locate destinations available. Cannot submit request.\n")) << nowhere.err;
    // Has to stand before the next run, which does send a request: the log is shared by the runs
    // of this simulator.
    EXPECT_TRUE(no_destinations.requests_to("/api/shortlocate/issue").empty());

    // The refusal is in the body of the answer, as status FAILED with a message. The program has
    // to read the body, quote the message and fail at once without starting to wait for a quote.
    const auto rejected = no_destinations.run({"locate", "request", "GME", "5", "-d", "LOCA"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_TRUE(contains(rejected.err, "Request failed: HTTP error: Short locate issue rejected: no inventory\n"))
        << rejected.err;
    EXPECT_FALSE(contains(rejected.err, "Waiting for quote")) << rejected.err;
}

// The run ends while the stream thread is busy reading pushed quotes over TLS:
// whatever the thread is doing then, the process ends with the command's own
// status, after its report, without a crash on the way out.
TEST(DxtradeCommands, ExitStatusIsTheCommandsWhileQuotesKeepStreamingOverTls) {
    // Twelve quotes in one message give the reader something to parse each time.
    json quotes = json::array();
    for (int i = 0; i < 12; ++i)
        quotes.push_back({{"symbol", fmt::format("SYM{}", i)}, {"bid", 10.0 + i}, {"ask", 10.5 + i}, {"last", 10.25}});
    // The stream is 400 rounds of one quote message and a 5 ms sleep. L0 is added when i is a
    // multiple of 40, so ten times in all, about every 200 ms.
    json stream = json::array();
    // About two seconds of quotes on every connection.
    for (int i = 0; i < 400; ++i) {
        // An earlier quote the server sends first and keeps re-sending: it is known
        // before the request however slowly the run goes; the request's own comes
        // with its answer.
        if (i % 40 == 0) stream.push_back(locate_update("L0", "GME", "QUOTED", {{"availableQuantity", 10}}));
        stream.push_back({{"type", "QUOTE"}, {"body", quotes}});
        stream.push_back({{"sim", "sleep"}, {"ms", 5}});
    }
    // The rule for BAD comes first because issue_rule matches that request as well; in the
    // opposite order BAD would be accepted and its runs would not fail.
    const json rules = json::array({
        {{"method", "POST"}, {"path", "/api/shortlocate/issue"}, {"query", {{"symbol", "BAD"}}},
         {"answer", {{"body", {{"status", "FAILED"}, {"message", "no inventory"}}}}}},
        issue_rule({{"body", {{"status", "OK"}}},
                    {"push_delay_ms", 100},
                    {"push", json::array({locate_update("L1", "GME", "QUOTED", {{"availableQuantity", 10}})})}}),
    });
    // The answer comes amid the flood of quotes, which keeps the reader busy; the
    // default window bounds the wait (the answer, not the window, ends it).
    Cli cli(stream, rules, {.tls = true}, zktest::short_timeouts(zktest::LocateWindow::Default));
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    // One command that succeeds and one that fails, since both ways out of the program have to
    // keep their status while the stream is running.
    const std::vector<Case> cases = {
        {{"locate", "request", "GME", "10", "-d", "LOCA"}, 0},
        {{"locate", "request", "BAD", "10", "-d", "LOCA"}, 1},
    };
    // Repeated because what the stream thread is doing at the moment of exit differs from run to
    // run, so one pass would say little.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("round {} {}", round, c.command[2]));
            const auto r = cli.run(c.command);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.status == 0) {
                // The id is what counts: L0 is for the same symbol and keeps arriving, but it was
                // known before the request, so the result has to be L1.
                EXPECT_TRUE(r.out.starts_with("=== Short Locate Result ===\nID:          L1\n")) << r.out;
            } else {
                EXPECT_TRUE(contains(r.err, "Request failed: HTTP error: Short locate issue rejected: no inventory\n"))
                    << r.err;
            }
        }
    }
}

// ---------------------------------------------------------------- accept / decline

TEST(DxtradeCommands, LocateAcceptAndDecline) {
    // For each path the rule with a query stands before the one without, because the first match
    // answers. So "L 1" is accepted and another id gets the 500; L2 is declined and another id
    // gets the ERROR body.
    const json rules = json::array({
        {{"method", "POST"}, {"path", "/api/shortlocate/accept"}, {"query", {{"shortLocateOrderId", "L 1"}}},
         {"answer", {{"body", {{"status", "OK"}}}}}},
        {{"method", "POST"}, {"path", "/api/shortlocate/accept"}, {"answer", {{"status", 500}, {"body", "boom"}}}},
        {{"method", "POST"}, {"path", "/api/shortlocate/decline"}, {"query", {{"locateId", "L2"}}},
         {"answer", {{"body", "declined"}}}},
        {{"method", "POST"}, {"path", "/api/shortlocate/decline"},
         {"answer", {{"body", {{"status", "ERROR"}, {"message", "too late"}}}}}},
    });
    Cli cli(json::array(), rules);
    const std::string base = cli.sim.base_url();

    const auto accepted = cli.run({"locate", "accept", "L 1"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "Locate L 1 accepted.\n");
    // The space in the id is sent as %20, while the rule above is written with the plain space.
    // back() takes the latest request for the path.
    EXPECT_EQ(cli.requests_to("/api/shortlocate/accept").back()["query"], "accountId=&shortLocateOrderId=L%201");

    // An HTTP error status, in contrast to the refusal inside a body further down: the message
    // gives the code, the URL and the body, and stdout stays empty.
    const auto accept_failed = cli.run({"locate", "accept", "L9"});
    EXPECT_EQ(accept_failed.status, 1);
    EXPECT_EQ(accept_failed.out, "");
    EXPECT_TRUE(contains(accept_failed.err,
                         fmt::format("Failed to accept locate L9: HTTP error: Short locate accept failed: HTTP 500 from "
                                     "{}/api/shortlocate/accept?accountId=&shortLocateOrderId=L9: boom\n",
                                     base)))
        << accept_failed.err;

    // The body is the plain string "declined" and not an object with a status, which has to pass
    // as success.
    const auto declined = cli.run({"locate", "decline", "L2"});
    EXPECT_EQ(declined.status, 0) << declined.err;
    EXPECT_EQ(declined.out, "Locate L2 declined.\n");
    // The two actions name the id differently: locateId here, shortLocateOrderId for accept.
    EXPECT_EQ(cli.requests_to("/api/shortlocate/decline").back()["query"], "accountId=&locateId=L2");

    // The body's status ERROR makes this a refusal, and its message is passed on to the user.
    const auto decline_failed = cli.run({"locate", "decline", "L3"});
    EXPECT_EQ(decline_failed.status, 1);
    EXPECT_TRUE(contains(decline_failed.err,
                         "Failed to decline locate L3: HTTP error: Short locate decline rejected: too late\n"))
        << decline_failed.err;
}

// ---------------------------------------------------------------- order-history

json history_orders() {
    // Three orders out of time order and in differing forms: the time is in transactionTime or
    // issueTime, the time in force in tif or timeInForce, and the chain id is a number or a
    // string. Order 2 has no time, type or quantity, and a comma in its name that CSV output has
    // to quote.
    return json::array({
        {{"orderId", 3}, {"instrument", "MSFT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"status", "FILLED"},
         {"quantity", 5}, {"limitPrice", 410.5}, {"averagePrice", 410.55}, {"filledQuantity", 5}, {"tif", "DAY"},
         {"orderChainId", 33}, {"transactionTime", "2024-03-11T14:00:00Z"}},
        {{"orderId", 1}, {"instrument", "AAPL"}, {"side", "BUY"}, {"type", "MARKET"}, {"status", "FILLED"},
         {"quantity", 10}, {"averagePrice", 172.1}, {"filledQuantity", 10}, {"timeInForce", "GTC"},
         {"orderChainId", "11"}, {"issueTime", "2024-03-11T13:30:00Z"}},
        {{"orderId", 2}, {"instrument", "IBM, Inc"}, {"side", "BUY"}, {"status", "REJECTED"}},
    });
}

// The HTTP answer is an empty object and holds no orders; they come as pushes, held back by 200
// ms. A rule made with a heartbeat alone therefore stands for a history with nothing in it.
json history_rule(const json& pushes) {
    return {{"method", "POST"}, {"path", "/api/orders/historyToOrders"},
            {"answer", {{"body", json::object()}, {"push_delay_ms", 200}, {"push", pushes}}}};
}

// A list of one item; brace-initialising a json array from a single object
// yields the object itself.
json single(json item) {
    json list = json::array();
    list.push_back(std::move(item));
    return list;
}

// The account id is passed through as it is. An empty one is allowed and used for the list pushed
// on connecting in the probe test.
json orders_push(const std::string& account, const json& orders) {
    return {{"type", "ORDERS"}, {"accountId", account}, {"body", orders}};
}

// What history_orders() has to look like as CSV: sorted by time with the order that has none in
// front, quantities with one decimal, prices with four, and missing values as empty fields. The
// name with the comma is quoted.
const std::string kCsv =
    "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
    ",\"IBM, Inc\",BUY,,REJECTED,,,,,,\n"
    "2024-03-11T13:30:00Z,AAPL,BUY,MARKET,FILLED,10.0,,172.1000,10.0,GTC,11\n"
    "2024-03-11T14:00:00Z,MSFT,SELL,LIMIT,FILLED,5.0,410.5000,410.5500,5.0,DAY,33\n";

TEST(DxtradeCommands, OrderHistoryCsvForOneDay) {
    // Two lists (another account's included) are collected into one sorted output.
    const json all = history_orders();
    // The heartbeat between the lists must not end the collection, or order 2 from account A2
    // would be missing.
    Cli cli(json::array(), json::array({history_rule({orders_push("A1", json::array({all[0], all[1]})),
                                                      {{"sim", "heartbeat"}},
                                                      orders_push("A2", json::array({all[2]}))})}));
    const auto r = cli.run({"order-history", "--from", "2024-03-11", "--to", "2024-03-11", "--output", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kCsv);
    EXPECT_TRUE(contains(r.err, "Requesting order history: 2024-03-11 00:00:00 to 2024-03-11 23:59:59.999 (ET)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "3 orders found.\n")) << r.err;
    const auto sent = cli.requests_to("/api/orders/historyToOrders");
    ASSERT_FALSE(sent.empty());
    // The day is an Eastern one: 00:00 EDT is 04:00 UTC, and the end is 86,399,999 ms later, the
    // last millisecond before the next midnight.
    EXPECT_EQ(sent[0]["query"], "from=1710129600000&to=1710215999999");
}

TEST(DxtradeCommands, OrderHistoryKeepsOneCopyOfAnOrderPushedAgain) {
    // A flood of one-order lists repeating one order, then the whole history
    // twice: one row per order.
    const json all = history_orders();
    json pushes = json::array();
    // Together with the two full lists that makes 2,006 pushed orders, of which three are
    // distinct. Both the rows and the count on stderr have to go by the distinct ones.
    for (int i = 0; i < 2000; ++i) pushes.push_back(orders_push("A1", single(all[0])));
    for (int round = 0; round < 2; ++round) pushes.push_back(orders_push("A1", all));
    Cli cli(json::array(), json::array({history_rule(pushes)}));
    const auto r = cli.run({"order-history", "--from", "2024-03-11", "--to", "2024-03-11", "--output", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kCsv);
    EXPECT_TRUE(contains(r.err, "3 orders found.\n")) << r.err;
}

// The platform sends its answer in batches and no end marker: a push connection
// that ends within the window may have ended between two batches, so what came
// is no answer to print, whatever the form asked for.
TEST(DxtradeCommands, OrderHistoryCutByTheStreamIsAFailure) {
    // Two orders arrive, then the connection ends, and the third would come after that. The output
    // has to stay empty even though two orders are at hand.
    const json all = history_orders();
    struct Case {
        const char* name;
        json end;
        const char* output;
    };
    // Two ways to end, a connection dropped without a close and a regular close with code 1000.
    // Both have to fail alike, so the tidy close is not read as the end of the history.
    const Case cases[] = {
        {"dropped, table", {{"sim", "drop"}}, "table"},
        {"closed, json", {{"sim", "close"}, {"code", 1000}}, "json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cli cli(json::array(), json::array({history_rule({orders_push("A1", json::array({all[0], all[1]})), c.end,
                                                          orders_push("A1", single(all[2]))})}));
        const auto r = cli.run({"order-history", "--from", "2024-03-11", "--to", "2024-03-11", "-o", c.output});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        // Checked in two parts because the elapsed time between them varies. The count is that of
        // the orders received before the end, two of the three.
        EXPECT_TRUE(contains(r.err, fmt::format("\nWebSocket error: the push connection closed ")) &&
                    contains(r.err, fmt::format(" into the {} s history window, after 2 pushed orders: the order "
                                                "history may be incomplete\n",
                                                zktest::kShortHistoryWindowSeconds)))
            << r.err;
        // Rules out both "N orders found" and "No orders found": an incomplete answer must not be
        // summed up as if it were one.
        EXPECT_FALSE(contains(r.err, "found")) << r.err;
    }
}

// The history of a day is the orders of that day, by their time: the platform's
// answer may hold older ones, and leaves out the orders still working, which the
// connect's list and the pushes since hold. An order without any time cannot be
// placed: it is shown, and named.
TEST(DxtradeCommands, OrderHistoryKeepsTheOrdersOfTheRange) {
    // Unlike most sessions here, this one has a current account, so connecting includes a switch
    // to it.
    const json current = {{"type", "ACCOUNTS"},
                          {"body", {{"currentAccount", {{"id", "A1"}, {"paperMoney", true}}},
                                    {"availableAccounts", json::array({{{"id", "A1"}, {"paperMoney", true}}})}}}};
    // This order comes with the list pushed on connecting and not in the history answer. Its time
    // is within the day, so it has to appear in the output, as the last row.
    const json working = {{"orderId", 7}, {"instrument", "TSLA"}, {"side", "BUY"}, {"type", "LIMIT"},
                          {"status", "WORKING"}, {"quantity", 3}, {"limitPrice", 170}, {"orderChainId", 77},
                          {"createdTime", 1710172800000LL}};  // 2024-03-11T16:00:00Z
    // Also known from connecting, but three days older than the range. Still being open does not
    // get it into the history of 2024-03-11.
    const json older_working = {{"orderId", 8}, {"instrument", "GME"}, {"side", "SELL"}, {"status", "WORKING"},
                                {"issueTime", "2024-03-08T15:00:00Z"}};
    const json all = history_orders();
    // One millisecond too early: 23:59:59.999 at -04:00 is 03:59:59.999 UTC on the 11th, and the
    // range starts at 04:00 UTC. Comparing the UTC date in place of the instant would let it in.
    const json before = {{"orderId", 4}, {"instrument", "IBM"}, {"side", "BUY"}, {"status", "FILLED"},
                         {"transactionTime", "2024-03-10T23:59:59.999-04:00"}};
    // The first instant past the range: 04:00 UTC on the 12th is midnight in New York, and the
    // range ends a millisecond before.
    const json after = {{"orderId", 5}, {"instrument", "IBM"}, {"side", "SELL"}, {"status", "FILLED"},
                        {"transactionTime", "2024-03-12T04:00:00Z"}};
    // The platform knows A1, so the connect's switch to its current account is answered.
    Cli cli(json::array({current, orders_push("A1", json::array({working, older_working}))}),
            json::array({history_rule(single(orders_push("A1", json::array({before, all[0], all[1], after, all[2]}))))}), {},
            zktest::kShortTimeouts, {{"accounts", {{"A1", {{"push", json::array()}}}}}});
    const auto r = cli.run({"order-history", "--from", "2024-03-11", "--to", "2024-03-11", "--output", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Of the seven orders, 4, 5 and 8 fall outside the day. The working order 7 is merged in and
    // sorted by its createdTime, with the fill columns left empty.
    EXPECT_EQ(r.out, "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
                     ",\"IBM, Inc\",BUY,,REJECTED,,,,,,\n"
                     "2024-03-11T13:30:00Z,AAPL,BUY,MARKET,FILLED,10.0,,172.1000,10.0,GTC,11\n"
                     "2024-03-11T14:00:00Z,MSFT,SELL,LIMIT,FILLED,5.0,410.5000,410.5500,5.0,DAY,33\n"
                     "2024-03-11T16:00:00Z,TSLA,BUY,LIMIT,WORKING,3.0,170.0000,,,,77\n");
    EXPECT_TRUE(contains(r.err, "4 orders found.\n")) << r.err;
    // The order without a time is among the four counted above and named here by id and symbol, so
    // the user can judge it.
    EXPECT_TRUE(contains(r.err, "1 order has no time, so whether it falls in the range is unknown (time --): 2 IBM, Inc\n"))
        << r.err;
}

// The platform keeps no executions: fills says so and where to look instead,
// whatever form, account or dates were asked for, before it connects: the
// platform hears nothing of the run.
TEST(DxtradeCommands, FillsAreRefusedInOneLine) {
    Cli cli(json::array());
    // The last command has a month 13. It gets the same message as the others, so the refusal
    // comes before the dates are looked at.
    const std::vector<std::string> runs[] = {
        {"fills", "-o", "table"}, {"fills", "-o", "json"}, {"fills", "-a", "DX-LIVE-2002"}, {"fills", "-f", "2024-13-01"}};
    for (const auto& command : runs) {
        SCOPED_TRACE(command.back());
        const auto r = cli.run(command);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "config error: Fills are not available on DXtrade; use order-history\n");
    }
    // The log covers all four runs, so not one of them may have sent a request.
    EXPECT_TRUE(cli.sim.request_log().empty());
}

TEST(DxtradeCommands, OrderHistoryJson) {
    Cli cli(json::array(), json::array({history_rule(single(orders_push("A1", history_orders())))}));
    // Uses the short options and a range of two days. The end of the 12th is 172,799,999 ms after
    // the start, which is the value of to in the query below.
    const auto r = cli.run({"order-history", "-f", "2024-03-11", "-t", "2024-03-12", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto printed = json::parse(r.out);
    ASSERT_TRUE(printed.is_array());
    ASSERT_EQ(printed.size(), 3u);
    // Sorted as in the CSV, with the order that has no time first. Ids come out as strings
    // although they were pushed as numbers, and so does the chain id 33.
    EXPECT_EQ(printed[0]["orderId"], "2");
    EXPECT_EQ(printed[1]["orderId"], "1");
    EXPECT_EQ(printed[2]["orderId"], "3");
    EXPECT_EQ(printed[2]["orderChainId"], "33");
    EXPECT_EQ(printed[2]["limitPrice"], 410.5);
    // A missing number is null in JSON, so it can be told from a real zero.
    EXPECT_TRUE(printed[0]["quantity"].is_null());
    // Pretty form with two-space indentation, keys in record order.
    EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"account\": ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n]\n")) << r.out;
    EXPECT_EQ(cli.requests_to("/api/orders/historyToOrders").front()["query"], "from=1710129600000&to=1710302399999");
}

TEST(DxtradeCommands, OrderHistoryTableWhenAskedFor) {
    Cli cli(json::array(), json::array({history_rule(single(orders_push("A1", history_orders())))}));
    const auto r = cli.run({"order-history", "--from", "2024-03-11", "--output", "table"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The table is coarser than the CSV: prices have two decimals and times lose their Z. For
    // order 2 the missing type is "?", the missing quantity 0.0, and the other gaps are "--".
    EXPECT_EQ(r.out,
              "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
                  std::string(96, '-') +
                  "\n"
                  "--                   IBM, Inc    BUY        ?      0.0         --         --       --   REJECTED\n"
                  "2024-03-11T13:30:00  AAPL        BUY   MARKET     10.0         --     172.10     10.0     FILLED\n"
                  "2024-03-11T14:00:00  MSFT       SELL    LIMIT      5.0     410.50     410.55      5.0     FILLED\n");
    // Without --to the range ends now.
    const auto sent = cli.requests_to("/api/orders/historyToOrders");
    ASSERT_FALSE(sent.empty());
    // The second parameter is to. A value past the last millisecond of 2024-03-11 shows that a
    // missing --to is not filled in with the end of the --from day.
    const std::string to = sent[0]["params"][1][1];
    EXPECT_GT(std::stoll(to), 1710215999999LL);
}

// A request that was answered but followed by no orders is an empty history: status 0, nothing on
// stdout and a note on stderr. The heartbeat does not count as an answer.
TEST(DxtradeCommands, OrderHistoryNothingArrives) {
    Cli cli(json::array(), json::array({history_rule(json::array({{{"sim", "heartbeat"}}}))}));
    const auto r = cli.run({"order-history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "No orders found for the specified date range.\n")) << r.err;
}

// Evening in Los Angeles: New York has already begun the next (empty) day, so
// the default day is the machine's own date, 2024-03-11.
constexpr long long kLosAngeles2230 = 1710221400000LL;  // 2024-03-11 22:30 PDT
// The start of 2024-03-11 in New York, 04:00 UTC. The instant above is 25.5 hours later, 01:30 on
// the 12th in New York.
constexpr long long kEasternMidnight0311 = 1710129600000LL;

// The day's date comes from the machine's zone, but its limits are midnights in New York. Taking
// the date from New York instead would start the range at midnight of the 12th, and the day the
// user is still in would be left out.
TEST(DxtradeCommands, OrderHistoryDefaultDayWestOfNewYork) {
    Cli cli(json::array(), json::array({history_rule(json::array({{{"sim", "heartbeat"}}}))}));
    const auto r = cli.run_at("America/Los_Angeles", "2024-03-11 22:30:00", {"order-history"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The end is 01:30 Eastern time. The text stops after the first digit of the minutes, because
    // the clock goes on while the program starts.
    EXPECT_TRUE(contains(r.err, "Requesting order history: 2024-03-11 00:00:00 to 2024-03-12 01:3")) << r.err;
    const auto sent = cli.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"][0][1], std::to_string(kEasternMidnight0311));
    // Without --to the range still ends now (the faked now).
    const long long to = std::stoll(sent[0]["params"][1][1].get<std::string>());
    // The faked clock starts at 22:30 and keeps running, so to may be later by as long as the
    // program takes to get there; two minutes are allowed.
    EXPECT_GE(to, kLosAngeles2230);
    EXPECT_LT(to, kLosAngeles2230 + 120000);
}

// The same evening for probe-history, which has to choose the same start as order-history.
TEST(DxtradeCommands, ProbeHistoryDefaultDayWestOfNewYork) {
    Cli cli(json::array(), json::array({history_rule(json::array({{{"sim", "heartbeat"}}}))}));
    const auto r = cli.run_at("America/Los_Angeles", "2024-03-11 22:30:00", {"probe-history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, fmt::format("POST /api/orders/historyToOrders from={} to=", kEasternMidnight0311)))
        << r.err;
    // The start is printed in Eastern time and the end in the machine's zone, hence 22:3 and not
    // 01:3. The rest of the minutes is left open for the running clock.
    EXPECT_TRUE(contains(r.err, "(2024-03-11 00:00:00 EDT -> 2024-03-11 22:3")) << r.err;
    const auto sent = cli.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"][0][1], std::to_string(kEasternMidnight0311));
}

// An account list naming `id`, as the platform pushes it.
json listing(const char* id) {
    // Lists the account as available without making it current, so connecting does not switch to
    // it and the switch is left to --account.
    return {{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array({{{"id", id}}})}}}};
}

// Bad dates and a failed switch each end the run before a history request goes out. A7 is listed,
// so its run gets as far as the switch request, to which the server drops the connection.
TEST(DxtradeCommands, OrderHistoryFailsBeforeWaiting) {
    Cli cli(json::array({listing("A7")}),
            json::array({{{"method", "POST"}, {"path", "/api/accounts/switch"}, {"answer", {{"drop", true}}}}}));
    const auto bad_from = cli.run({"order-history", "--from", "2024-13-01"});
    EXPECT_EQ(bad_from.status, 1);
    EXPECT_TRUE(contains(bad_from.err, "Invalid date '2024-13-01': input is out of range (expected YYYY-MM-DD)\n"))
        << bad_from.err;
    // --to is checked as strictly as --from, but its message has no hint about the expected
    // format.
    const auto bad_to = cli.run({"order-history", "--to", "2024-13-01"});
    EXPECT_EQ(bad_to.status, 1);
    EXPECT_TRUE(contains(bad_to.err, "Invalid date '2024-13-01': input is out of range\n")) << bad_to.err;
    const auto no_switch = cli.run({"order-history", "--account", "A7"});
    EXPECT_EQ(no_switch.status, 1);
    EXPECT_TRUE(contains(no_switch.err, "Failed to switch to account A7: HTTP error: ")) << no_switch.err;
    // Covers the three runs above: not one of them may have asked for the history.
    EXPECT_TRUE(cli.requests_to("/api/orders/historyToOrders").empty());

    // The server answers the switch but refuses it: the history of the account it
    // keeps current must not be shown as the other account's.
    Cli refusing(json::array({listing("A9")}), json::array());
    // This simulator has no rule for the switch and no scenario entry for A9, so it answers with a
    // 403. In contrast to the dropped connection, the message can be checked with its code and
    // URL.
    const auto refused = refusing.run({"order-history", "--account", "A9"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, fmt::format("Failed to switch to account A9: HTTP error: HTTP 403 from "
                                                  "{}/api/accounts/switch?accountId=A9",
                                                  refusing.sim.base_url())))
        << refused.err;
    EXPECT_FALSE(contains(refused.err, "Switched to account")) << refused.err;
    EXPECT_TRUE(refusing.requests_to("/api/orders/historyToOrders").empty());
}

// A history request the server refuses or never answers is a failure, not an
// empty history: the run ends at once, without waiting for pushes that will not come.
TEST(DxtradeCommands, OrderHistoryRequestThatFailsIsAFailure) {
    // Unlike history_rule, it takes the whole answer, so a case can set an error status or drop
    // the connection. There are no pushes, so a run that waited for some would find nothing and
    // might pass for an empty history.
    const auto history_answer = [](const json& answer) {
        return json::array({{{"method", "POST"}, {"path", "/api/orders/historyToOrders"}, {"answer", answer}}});
    };
    struct Case {
        const char* name;
        json answer;
        std::vector<std::string> command;
        std::string err;
    };
    // The two 500 cases are checked up to the code. For the dropped connection the check stops at
    // "HTTP error: ", since the rest is the transport's own wording. The probe has its own prefix,
    // "POST failed".
    const Case cases[] = {
        {"refused", {{"status", 500}, {"body", "history unavailable"}}, {"order-history", "-o", "json"},
         "Request failed: HTTP error: HTTP 500 "},
        {"connection dropped", {{"drop", true}}, {"order-history"}, "Request failed: HTTP error: "},
        {"probe", {{"status", 500}, {"body", "history unavailable"}}, {"probe-history"}, "POST failed: HTTP error: HTTP 500 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cli cli(json::array(), history_answer(c.answer));
        const auto r = cli.run(c.command);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        // This is the text of a history that is really empty, and here it would hide the failure.
        EXPECT_FALSE(contains(r.err, "No orders found")) << r.err;
        // Exactly one request also shows that the program does not repeat a failed one.
        EXPECT_EQ(cli.requests_to("/api/orders/historyToOrders").size(), 1u);
    }
}

// ---------------------------------------------------------------- probe-history

TEST(DxtradeCommands, ProbeHistoryDumpsOrders) {
    // Pushed on connecting, before the probe sends its request. It is listed on stderr as a
    // handshake order and must not be counted among those that answer the request.
    const json handshake_order = {{"orderId", 9}, {"instrument", "TSLA"}, {"status", "WORKING"}, {"orderChainId", 99}};
    // The answer consists of an ORDERS push and one of another type, so that the line for other
    // events can be checked as well.
    Cli cli(json::array({orders_push("", json::array({handshake_order}))}),
            json::array({history_rule({orders_push("A1", history_orders()),
                                       destinations_push({"LOCA"})})}));
    const auto r = cli.run({"probe-history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Orders from WS handshake: 1\n  [handshake] TSLA WORKING chain=99\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "POST sent, listening for WS response...\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "[ws] other event: ")) << r.err;
    // The dump of events goes to stdout and the account of the run to stderr. The total of 3
    // leaves out the handshake order, which would make it 4.
    EXPECT_TRUE(r.out.starts_with("=== ORDERS event: account=A1 count=3 ===\n{\n  \"account\": \"A1\",\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\nTotal orders received: 3\n")) << r.out;
    const auto sent = cli.requests_to("/api/orders/historyToOrders");
    ASSERT_FALSE(sent.empty());
    const std::string from = sent[0]["params"][0][1], to = sent[0]["params"][1][1];
    // The two numbers are read from the request the server received, so the printed range is
    // compared with what was really sent and not with a second reading of the clock.
    EXPECT_TRUE(contains(r.err, fmt::format("POST /api/orders/historyToOrders from={} to={} (", from, to))) << r.err;
    // From is today's Eastern midnight, to is now: at most one (25-hour) day apart.
    EXPECT_LE(std::stoll(from), std::stoll(to));
    EXPECT_LT(std::stoll(to) - std::stoll(from), 25LL * 3600 * 1000);
}

// Heartbeats are neither orders nor worth a line of their own. The run lasts through its window,
// says on stdout that nothing came and still ends with 0, since the request itself was answered.
TEST(DxtradeCommands, ProbeHistoryHeartbeatsOnly) {
    Cli cli(json::array(), json::array({history_rule(json::array({{{"sim", "heartbeat"}}, {{"sim", "heartbeat"}}}))}));
    const auto r = cli.run({"probe-history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("No ORDERS events received within {}s after POST.\n", zktest::kShortProbeWindowSeconds));
    EXPECT_TRUE(contains(r.err, "Orders from WS handshake: 0\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "[ws] other event")) << r.err;
    // The wait has to end because its time is up; a lost connection would print this text.
    EXPECT_FALSE(contains(r.err, "[ws] disconnected")) << r.err;
}

}  // namespace
