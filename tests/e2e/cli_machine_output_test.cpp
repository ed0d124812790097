// The forms for programs: -o json and -o csv on the read commands of the real
// zelkora-cli against dxtrade-sim and tws-sim, the parser's errors that name what
// is wrong, and the countdown a terminal gets during the long waits (run under
// script(1), which gives the program a pseudo-terminal).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"
#include "tws_sim.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

// Runs the built zelkora-cli as a child process and checks its exit status, standard output and
// standard error as separate results. A JSON scenario tells a simulated broker what to answer, a
// config file in a temporary directory points the program at it, and the DXtrade runs take their
// login from a test keyring. The captured output is parsed by document() and its key order read by
// keys(), or it is compared as raw text where exact bytes matter. DxtradeOutput starts its
// simulator with the fixture, while WaitCountdown has none until a test calls start(), which must
// come before any command is run. The parser tests use neither simulator nor config file.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole of standard output as one JSON document (a second document or any
// other text after it fails the parse), keys in the order printed.
ordered_json document(const zktest::RunResult& r) {
    // This check does not stop the function, so output without the closing newline is reported and
    // still parsed, which gives the later checks something to work on.
    EXPECT_TRUE(r.out.ends_with("}\n") || r.out.ends_with("]\n")) << r.out;
    try {
        return ordered_json::parse(r.out);
    } catch (const std::exception& e) {
        // The parse error is recorded together with the whole output, because the exception alone
        // would not show what the program printed.
        ADD_FAILURE() << e.what() << "\n" << r.out;
        // A null document has size 0 and no keys, so the size assertions in the callers stop their
        // tests instead of indexing into nothing.
        return nullptr;
    }
}

// Lists the member names in document order. ordered_json keeps the order of the text, whereas
// plain json would sort the names and hide a change of order. A null value gives an empty list.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// ---------------------------------------------------------------- DXtrade

// The account snapshot of the report tests (tests/data/dxtrade/accounts.json),
// whose push socket is dropped right after the snapshot, so every run reads the
// connect snapshot only; here with cash types, short locates, lookups, and a
// position whose symbol has a comma, quotes and an escape character to show the
// CSV quoting and the JSON escapes.
std::string dx_scenario() {
    // The simulator takes its scenario as text, so the shared file is parsed, changed in memory
    // and dumped again; the file on disk stays as it is for other tests.
    ordered_json s = ordered_json::parse(zktest::test_data("dxtrade/accounts.json"));
    ordered_json& push = s["accounts"]["A1"]["push"];
    // Finds the first push message of a given type and returns a reference into the scenario, so
    // assignments through it change the scenario itself. A missing type throws rather than letting
    // the tests run on an unmodified snapshot.
    auto item = [&](const char* type) -> ordered_json& {
        for (auto& m : push)
            if (m.value("type", "") == type) return m;
        throw std::runtime_error(std::string("no ") + type + " in the account snapshot");
    };
    // The cash type is set in both places an account is described, the current account and its
    // entry in the list, because the JSON test expects status and accounts to print the same
    // object for A1.
    item("ACCOUNTS")["body"]["currentAccount"]["cashType"] = "MARGIN";
    item("ACCOUNTS")["body"]["availableAccounts"][0]["cashType"] = "MARGIN";
    // The comma forces CSV quoting and the inner quotes force doubling.
    // PositionsAndOrdersAsJsonAndCsv looks for this symbol at index 1.
    item("POSITIONS")["body"][1]["symbol"] = "BRK,B \"A\"";
    // The locates come before the closing settings and drop.
    const ordered_json locates = ordered_json::parse(R"([
    {"type": "SHORT_LOCATE_DESTINATIONS", "body": {"destinationCodes": ["LOCA", "LOC\u001bB"]}},
    {"type": "SHORT_LOCATE_ORDER", "body": [
      {"orderId": 5001, "symbol": "GME", "requestedQuantity": 500, "offerQuantity": 400, "offerPrice": 0.0123,
       "totalPrice": 4.92, "state": "LOCATE_OFFER_RECEIVED", "provider": "LOCA", "createdTime": 1710129600000},
      {"orderId": 7, "symbol": "AMC", "requestedQuantity": 100, "offerQuantity": 0, "state": "PRICE_INQUIRED",
       "createdTime": 1710129600000}]}])");
    // Inserting before the last two entries keeps those two at the end of the push list. The list
    // must hold at least two messages for this position to exist.
    push.insert(push.end() - 2, locates.begin(), locates.end());
    // The answers cover the outcomes of a lookup: AAPL has a search result and instrument info,
    // NOINFO has a result but no info answer, and BAD gets HTTP 500. ZZZ has no entry at all.
    // Adding a key to an ordered_json object can move its other members, so the push reference
    // must not be used after this.
    s["rest"] = ordered_json::parse(R"([
    {"method": "GET", "path": "/api/suggest/multiasset", "query": {"text": "AAPL"}, "answer": {"body": {"root": {
      "suggests": [{"id": 1, "name": "AAPL", "description": "Apple Inc.", "type": "STOCK", "exchange": "NASDAQ"}]}}}},
    {"method": "GET", "path": "/api/instruments/info", "query": {"symbol": "AAPL"}, "answer": {"body": {
      "id": 1001, "symbol": "AAPL", "quantityIncrement": 1, "priceIncrement": 0.01, "multiplier": 1, "open": true,
      "additionalFields": {"EASY_TO_BORROW": "false"}}}},
    {"method": "GET", "path": "/api/suggest/multiasset", "query": {"text": "NOINFO"}, "answer": {"body": {"root": {
      "suggests": [{"name": "NOINFO"}]}}}},
    {"method": "GET", "path": "/api/suggest/multiasset", "query": {"text": "BAD"}, "answer": {"status": 500, "body": "oops"}}
  ])");
    return s.dump();
}

// Built once during static initialisation and shared by the tests of DxtradeOutput. An exception
// from dx_scenario() would therefore end the program before any test starts.
const std::string kDxScenario = dx_scenario();

// Gives each test its own simulator, keyring and scratch directory. Members are destroyed in
// reverse order, so the simulator, declared first, goes last.
class DxtradeOutput : public testing::Test {
protected:
    // Stores the login the simulator knows and writes the config. A failed assertion here makes
    // the framework skip the test body, so no command runs with half a setup.
    void SetUp() override {
        ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
        ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
        // The URL is written with a trailing slash on purpose, and cli() expects the same slash in
        // the progress line: the address is shown as configured.
        config = scratch.write("config.toml", fmt::format("[broker]\nbase_url = \"{}/\"\n{}", sim.base_url(),
                                                                                zktest::kShortTimeouts));
    }

    // Runs one command to its end and checks what the runs have in common, the exit status and the
    // connect line. The caller passes the expected status when it is not 0, and gets the captured
    // output back for its own checks.
    zktest::RunResult cli(const std::vector<std::string>& args, int status = 0) const {
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        zktest::RunOptions options;
        options.env = keyring.env();
        // Removes the variable from the child's environment, so the result does not depend on
        // whether the shell that runs the tests has it set.
        options.unset.push_back("ZELKORA_DEBUG");
        options.timeout = 60s;
        auto r = zktest::run(argv, options);
        // The arguments are added to the message because one test may run many commands, and the
        // status alone would not tell which one failed.
        EXPECT_EQ(r.status, status) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.err;
        // Progress stays on standard error.
        EXPECT_TRUE(contains(r.err, fmt::format("Connecting to {}/ (Dxtrade)...\n", sim.base_url()))) << r.err;
        return r;
    }

    zktest::DxtradeSim sim{kDxScenario};
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

TEST_F(DxtradeOutput, StatusAndAccountsAsJson) {
    const auto status_run = cli({"status", "-o", "json"});
    const ordered_json status = document(status_run);
    // Comparing whole vectors checks three things at once: no key is missing, none is extra, and
    // the order is the expected one.
    EXPECT_EQ(keys(status), (std::vector<std::string>{"account", "metrics", "positions", "orders"}));
    EXPECT_EQ(keys(status["account"]),
              (std::vector<std::string>{"id", "accountCode", "cashType", "tradeAssetTypes", "currency", "paperMoney"}));
    EXPECT_EQ(status["account"]["id"], "A1");
    EXPECT_EQ(status["account"]["accountCode"], "PAPER-1");
    EXPECT_EQ(status["account"]["paperMoney"], true);
    EXPECT_EQ(status["account"]["tradeAssetTypes"], json({"STOCK", "OPTION"}));
    EXPECT_EQ(status["metrics"]["equity"], 100000.5);
    EXPECT_EQ(status["metrics"]["cashWithoutLoan"], -1234.567);  // exact, not the table's two places
    // Zero and absent are kept apart: initialMargin must be the number 0, while maintenanceMargin
    // must be null. A reader of the JSON can rely on null not standing for an amount.
    EXPECT_EQ(status["metrics"]["initialMargin"], 0.0);
    EXPECT_TRUE(status["metrics"]["maintenanceMargin"].is_null());
    EXPECT_EQ(status["positions"], 2);
    EXPECT_EQ(status["orders"], 2);
    // Numbers as the order writer writes them: the shortest form, a whole value with ".0".
    EXPECT_TRUE(contains(status_run.out, "\n    \"availableFunds\": 50000.0,\n")) << status_run.out;

    const ordered_json accounts = document(cli({"accounts", "--output", "json"}));
    EXPECT_EQ(keys(accounts), (std::vector<std::string>{"current", "accounts"}));
    EXPECT_EQ(accounts["current"], "A1");
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    // Compares the complete object, so an account has one shape in both reports and a field added
    // to only one of them fails here.
    EXPECT_EQ(accounts["accounts"][0], status["account"]);
    EXPECT_EQ(accounts["accounts"][1]["id"], "A2");
    EXPECT_EQ(accounts["accounts"][1]["accountCode"], "LIVE-2");
    // For A2 the flag is null, neither true nor false, so a program reading it must handle three
    // values.
    EXPECT_TRUE(accounts["accounts"][1]["paperMoney"].is_null());
}

TEST_F(DxtradeOutput, PositionsAndOrdersAsJsonAndCsv) {
    const ordered_json positions = document(cli({"positions", "-o", "json"}));
    ASSERT_EQ(positions.size(), 2u);
    // The full key list is a contract for programs that read the output: a renamed, dropped or
    // reordered field fails here even when its value is right.
    EXPECT_EQ(keys(positions[0]),
              (std::vector<std::string>{"uid", "accountId", "positionKey", "quantity", "cost", "costBasis", "openCost",
                                        "marginRate", "time", "modifiedTime", "userLogin", "takeProfit", "stopLoss",
                                        "symbol"}));
    EXPECT_EQ(positions[0]["positionKey"], json({{"instrumentId", "1"}, {"positionCode", "AAPL"}}));
    EXPECT_EQ(positions[0]["cost"], 1500.5);
    // The time is printed as the plain integer from the wire, not as formatted text. It does not
    // fit in 32 bits, hence the LL suffix.
    EXPECT_EQ(positions[0]["time"], 1710129600000LL);
    // The parser undoes the JSON escapes, so the comma and quotes must come back exactly as
    // dx_scenario() set them.
    EXPECT_EQ(positions[1]["symbol"], "BRK,B \"A\"");
    EXPECT_EQ(positions[1]["quantity"], -5.0);

    const ordered_json orders = document(cli({"orders", "-o", "json"}));
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0]["orderId"], "1");
    EXPECT_EQ(orders[0]["legs"][0]["price"], 150.25);
    EXPECT_EQ(orders[1]["orderId"], "2");  // a number on the wire, text in the record
    EXPECT_EQ(orders[1]["limitPrice"], 3.0);
    // Only the two ends of the key list are pinned for orders, which catches a changed start or
    // end without naming every field between them.
    EXPECT_EQ(keys(orders[1]).front(), "account");
    EXPECT_EQ(keys(orders[1]).back(), "timeInForce");

    // The table's columns, with the figures an order asks for (its first leg's, else its own).
    EXPECT_EQ(cli({"positions", "-o", "csv"}).out,
              "symbol,qty,cost,cost_basis,account_id\n"
              "AAPL,10.0,1500.5000,150.0500,A1\n"
              "\"BRK,B \"\"A\"\"\",-5.0,-100.0000,20.0000,\n");
    // Order 1 shows 150.25, the price of its first leg, and order 2 shows 3.0, its own limit
    // price. Money columns carry four decimals while the quantity keeps the short form, 10.0.
    EXPECT_EQ(cli({"orders", "--output", "csv"}).out,
              "symbol,side,type,qty,price,status,order_id\n"
              "AAPL,BUY,LIMIT,10.0,150.2500,WORKING,1\n"
              "MSFT,SELL,MARKET,5.0,3.0000,PENDING,2\n");
}

TEST_F(DxtradeOutput, LocateListAndDestinationsAsJson) {
    const auto destinations_run = cli({"locate", "destinations", "-o", "json"});
    // The literal is split because a hex escape in C++ takes as many hex digits as follow, and B
    // is one: written together, \x1bB would be read as a single, larger value.
    EXPECT_EQ(document(destinations_run), json({"LOCA", "LOC\x1b" "B"}));
    // The parsed value no longer shows how the character was written, so the text is checked for
    // the six-character escape. A raw escape byte in the output could act on a terminal that
    // prints it.
    EXPECT_TRUE(contains(destinations_run.out, R"("LOC\u001bB")")) << destinations_run.out;

    const ordered_json list = document(cli({"locate", "list", "-o", "json"}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "symbol", "destination", "quote", "createdTime",
                                                        "requestedQuantity", "status"}));
    // The order id is the number 5001 on the wire and text in the report, as with the orders.
    EXPECT_EQ(list[0]["id"], "5001");
    // The broker's states are mapped to the program's own words: LOCATE_OFFER_RECEIVED becomes
    // Quoted, and PRICE_INQUIRED, on the second entry, becomes Pending.
    EXPECT_EQ(list[0]["status"], "Quoted");
    EXPECT_EQ(list[0]["destination"], "LOCA");
    EXPECT_EQ(list[0]["requestedQuantity"], 500);
    // The quote holds the offered amount, not the requested one: 400 of 500 shares at 0.0123 each
    // make the total of 4.92.
    EXPECT_EQ(list[0]["quote"]["availableQuantity"], 400);
    EXPECT_EQ(list[0]["quote"]["ratePerShare"], 0.0123);
    EXPECT_EQ(list[0]["quote"]["totalCost"], 4.92);
    EXPECT_EQ(list[1]["status"], "Pending");
    // The second locate has an offer quantity of 0 and no prices. It must give a null quote, not a
    // quote filled with zeros.
    EXPECT_TRUE(list[1]["quote"].is_null());
}

TEST_F(DxtradeOutput, LookupAsJsonHasOneObjectPerSymbolInOrder) {
    // Two lookups failed: the document is whole, the run fails.
    const auto r = cli({"lookup", "aapl", "zzz", "noinfo", "bad", "-o", "json"}, 1);
    const ordered_json found = document(r);
    // One entry for each symbol asked for, failed or not, so a caller can match results to
    // arguments by position.
    ASSERT_EQ(found.size(), 4u);

    EXPECT_EQ(keys(found[0]), (std::vector<std::string>{"query", "name", "description", "type", "exchange", "borrow",
                                                         "instrument", "error"}));
    // The argument was given as aapl; the report shows the upper-case form, which is also the text
    // the simulator's search answer is keyed on.
    EXPECT_EQ(found[0]["query"], "AAPL");
    EXPECT_EQ(found[0]["name"], "AAPL");
    EXPECT_EQ(found[0]["description"], "Apple Inc.");
    EXPECT_EQ(found[0]["exchange"], "NASDAQ");
    // Derived from the instrument's additional fields, where EASY_TO_BORROW is the text "false".
    // The field itself is still passed through unchanged below.
    EXPECT_EQ(found[0]["borrow"], "HTB");
    EXPECT_EQ(found[0]["instrument"]["id"], "1001");
    EXPECT_EQ(found[0]["instrument"]["priceIncrement"], 0.01);
    EXPECT_EQ(found[0]["instrument"]["open"], true);
    EXPECT_EQ(found[0]["instrument"]["additionalFields"], json({{"EASY_TO_BORROW", "false"}}));
    EXPECT_TRUE(found[0]["error"].is_null());

    // Nothing found: only the query and the reason.
    EXPECT_EQ(found[1]["query"], "ZZZ");
    EXPECT_TRUE(found[1]["name"].is_null());
    EXPECT_TRUE(found[1]["instrument"].is_null());
    EXPECT_EQ(found[1]["error"], "No results for 'ZZZ'");

    // Found, but its instrument info failed.
    EXPECT_EQ(found[2]["name"], "NOINFO");
    EXPECT_TRUE(found[2]["instrument"].is_null());
    // Only the start of the message is compared, since the rest comes from the HTTP layer and can
    // include the simulator's address.
    EXPECT_TRUE(found[2]["error"].get<std::string>().starts_with("Instrument info failed for 'NOINFO': HTTP error: "))
        << found[2]["error"];

    // The search itself failed.
    EXPECT_TRUE(found[3]["name"].is_null());
    EXPECT_TRUE(found[3]["error"].get<std::string>().starts_with(
        "Symbol search failed for 'BAD': HTTP error: HTTP 500 from "))
        << found[3]["error"];

    // The failure lines on standard error are those of the table form.
    for (int i : {1, 2, 3}) {
        // The newlines on both sides demand a complete line of its own. The leading one can be
        // matched because the connect line has already been written before it.
        EXPECT_TRUE(contains(r.err, "\n" + found[i]["error"].get<std::string>() + "\n")) << r.err;
    }
}

// Runs each command twice, with -o table and without the option, and wants identical output. The
// test for a leading bracket makes sure that the two do not agree merely because both print JSON.
TEST_F(DxtradeOutput, TableIsTheDefaultForm) {
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"positions"}, {"orders"}, {"accounts"}, {"locate", "list"}, {"locate", "destinations"},
        {"lookup", "aapl"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(command, " ")));
        auto explicit_table = command;
        explicit_table.insert(explicit_table.end(), {"-o", "table"});
        const auto table = cli(explicit_table);
        EXPECT_EQ(table.out, cli(command).out);
        EXPECT_FALSE(table.out.starts_with("[") || table.out.starts_with("{")) << table.out;
    }
}

// Every report, in every form, checks that it was written: to a full disk the run
// fails with one line naming why instead of claiming success.
TEST_F(DxtradeOutput, AReportThatCannotBeWrittenFailsTheRun) {
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"positions", "-o", "json"}, {"orders", "-o", "csv"}, {"locate", "list"}, {"lookup", "aapl"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(command, " ")));
        // The shell is needed only to redirect standard output to /dev/full, a Linux device on
        // which every write fails with "No space left on device". The program path becomes $0 and
        // the remaining words "$@", so no argument is split or expanded again. exec replaces the
        // shell with the program, and the exit status is the program's own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", zktest::bin("zelkora-cli"),
                                         "--config", config.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        const auto r = zktest::run(argv, {.env = keyring.env(), .unset = {"ZELKORA_DEBUG"}, .timeout = 60s});
        EXPECT_EQ(r.status, 1) << r.err;
        // The message must be the last line on standard error, with nothing after it that could
        // claim success.
        EXPECT_TRUE(r.err.ends_with("\ncannot write the output: No space left on device\n")) << r.err;
    }
}

// A login with no account, positions, orders or locates, whose push socket is
// dropped after the snapshot (so order-history's wait ends at once): every form
// for programs is still a whole document, an empty array or the CSV header
// alone; the "nothing found" lines stay on standard error.
TEST(EmptyOutput, EveryFormForProgramsIsStillADocument) {
    // The push socket stays open (a closed one would cut the history's answer);
    // the heartbeats keep the snapshot's settle reads short.
    zktest::DxtradeSim sim(R"({"no_account_push": [
      {"type": "ACCOUNTS", "body": {"availableAccounts": []}}], "connector": {"heartbeat_ms": 300}})");
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir scratch;
    const auto config = scratch.write(
        "config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n\n[account]\nallow_live = true\n{}", sim.base_url(),
                                  zktest::kShortTimeouts));

    // A command with the exact standard output it must give, newline included.
    struct Case {
        std::vector<std::string> command;
        std::string out;
    };
    // Expected texts are complete, so an extra blank line or a stray message on standard output
    // fails. The accounts report stays an object with a null current account, while the list
    // reports shrink to an empty array.
    const Case cases[] = {
        {{"positions", "-o", "json"}, "[]\n"},
        {{"positions", "-o", "csv"}, "symbol,qty,cost,cost_basis,account_id\n"},
        {{"orders", "-o", "json"}, "[]\n"},
        {{"orders", "-o", "csv"}, "symbol,side,type,qty,price,status,order_id\n"},
        {{"accounts", "-o", "json"}, "{\n  \"current\": null,\n  \"accounts\": []\n}\n"},
        {{"locate", "list", "-o", "json"}, "[]\n"},
        {{"locate", "destinations", "-o", "json"}, "[]\n"},
        {{"order-history", "-o", "json"}, "[]\n"},
        {{"order-history", "--output", "csv"},
         "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"},
    };
    for (const Case& c : cases) {
        const std::string shown = fmt::format("{}", fmt::join(c.command, " "));
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const auto r = zktest::run(argv, {.env = keyring.env(), .unset = {"ZELKORA_DEBUG"}, .timeout = 60s});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (shown.ends_with("json")) {
            // Parsing without exceptions gives a discarded value on bad input. As the output was
            // just compared with the table above, this also confirms that the expected JSON texts
            // are themselves valid.
            EXPECT_FALSE(json::parse(r.out, nullptr, false).is_discarded()) << r.out;
        }
        // order-history says in words that nothing was found. The line must be on standard error,
        // so that standard output can still be fed to a parser.
        if (c.command.front() == "order-history") {
            EXPECT_TRUE(contains(r.err, "\nNo orders found for the specified date range.\n")) << r.err;
        }
    }
}

// ---------------------------------------------------------------- Interactive Brokers

// The same two-account gateway as the IBKR command tests.
const std::string kTwsScenario = zktest::test_data("tws/accounts.json");

TEST(IbkrOutput, ReportsAsJsonAndCsv) {
    zktest::TwsSim sim(kTwsScenario);
    zktest::TempDir home;
    // Names under .invalid never resolve, so the connection has to come from gateway_address. The
    // base URL still has to be given back in the connect line, which the lambda below checks.
    const auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                                   "gateway_address = \"" + sim.address() + "\"\n" +
                                                       std::string(zktest::kShortTimeouts));
    const auto cli = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        zktest::RunOptions options;
        // HOME points to the temporary directory, which keeps the run away from the files of the
        // user who starts the tests. No login is stored for this broker.
        options.env = {{"HOME", home.path().string()}};
        options.unset = {"ZELKORA_DEBUG"};
        options.timeout = 60s;
        auto r = zktest::run(argv, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Connecting to http://tws.invalid (Ibkr)...\n")) << r.err;
        return r;
    };

    const ordered_json status = document(cli({"status", "-o", "json"}));
    EXPECT_EQ(status["account"]["id"], "DU111");
    EXPECT_EQ(status["account"]["paperMoney"], true);
    EXPECT_EQ(status["metrics"]["equity"], 99000.0);
    EXPECT_EQ(status["metrics"]["cashWithoutLoan"], -1234.567);
    EXPECT_EQ(status["metrics"]["openPl"], 12.5);
    // The count agrees with the positions report below, which lists one entry: a flat position is
    // left out of both.
    EXPECT_EQ(status["positions"], 1);
    EXPECT_EQ(status["orders"], 1);

    const ordered_json positions = document(cli({"positions", "-o", "json"}));
    ASSERT_EQ(positions.size(), 1u);  // the flat position is not an open one
    EXPECT_EQ(positions[0]["symbol"], "IBM");
    EXPECT_EQ(positions[0]["accountId"], "DU111");
    EXPECT_EQ(positions[0]["quantity"], -100.0);
    EXPECT_EQ(positions[0]["costBasis"], 12.5);
    EXPECT_EQ(positions[0]["positionKey"]["instrumentId"], "8314");

    const ordered_json orders = document(cli({"orders", "-o", "json"}));
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["orderId"], "13");
    EXPECT_EQ(orders[0]["type"], "LIMIT");
    EXPECT_EQ(orders[0]["side"], "BUY");
    EXPECT_EQ(orders[0]["limitPrice"], 101.5);
    EXPECT_EQ(orders[0]["quantity"], 100.0);

    const ordered_json accounts = document(cli({"accounts", "-o", "json"}));
    EXPECT_EQ(accounts["current"], "DU111");
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    EXPECT_EQ(accounts["accounts"][1]["id"], "U222");
    // Here the flag is a real false for U222, unlike the null of the second DXtrade account.
    EXPECT_EQ(accounts["accounts"][1]["paperMoney"], false);

    // The quantity is -100, yet the cost is positive: 100 shares at a cost basis of 12.5 give
    // 1250.
    EXPECT_EQ(cli({"positions", "-o", "csv"}).out, "symbol,qty,cost,cost_basis,account_id\nIBM,-100.0,1250.0000,12.5000,DU111\n");
    EXPECT_EQ(cli({"orders", "-o", "csv"}).out, "symbol,side,type,qty,price,status,order_id\nIBM,BUY,LIMIT,100.0,101.5000,WORKING,13\n");
}

// ---------------------------------------------------------------- parser errors

TEST(OutputParser, ErrorsNameWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string usage;  // the usage line of the level the fault is at
    };
    // The cases mix the ways to write the option (-o jsno, -ocsv, --output=xml) with bad values: a
    // typo, an empty string, and JSON in capitals, as values are case-sensitive. csv is a valid
    // form for positions, orders and order-history only, so the other reports reject it and name a
    // shorter list. With several stray arguments, one message names all of them in order.
    const Case cases[] = {
        {{"--bogus", "status"}, "unexpected argument(s): '--bogus'", "zelkora-cli [OPTIONS] [SUBCOMMAND]"},
        {{"status", "--bogus"}, "unexpected argument(s): '--bogus'", "zelkora-cli status [OPTIONS]"},
        {{"--bogus", "positions", "--nope", "x"}, "unexpected argument(s): '--bogus' '--nope' 'x'",
         "zelkora-cli positions [OPTIONS]"},
        {{"status", "-o", "jsno"}, "--output: invalid value 'jsno': expected one of table, json",
         "zelkora-cli status [OPTIONS]"},
        {{"order-history", "-o", "jsno"}, "--output: invalid value 'jsno': expected one of table, csv, json",
         "zelkora-cli order-history [OPTIONS]"},
        {{"order-history", "--output", "JSON"}, "--output: invalid value 'JSON': expected one of table, csv, json",
         "zelkora-cli order-history [OPTIONS]"},
        {{"positions", "--output=xml"}, "--output: invalid value 'xml': expected one of table, csv, json",
         "zelkora-cli positions [OPTIONS]"},
        {{"orders", "-o", ""}, "--output: invalid value '': expected one of table, csv, json",
         "zelkora-cli orders [OPTIONS]"},
        {{"accounts", "-o", "csv"}, "--output: invalid value 'csv': expected one of table, json",
         "zelkora-cli accounts [OPTIONS]"},
        {{"lookup", "AAPL", "-o", "csv"}, "--output: invalid value 'csv': expected one of table, json",
         "zelkora-cli lookup [OPTIONS] SYMBOLS..."},
        {{"locate", "list", "-o", "csv"}, "--output: invalid value 'csv': expected one of table, json",
         "zelkora-cli locate list [OPTIONS]"},
        {{"locate", "destinations", "-ocsv"}, "--output: invalid value 'csv': expected one of table, json",
         "zelkora-cli locate destinations [OPTIONS]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        std::vector<std::string> argv = {zktest::bin("zelkora-cli")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No config, keyring or simulator is given, so the error has to come from the arguments
        // alone, before any of these would be needed.
        const auto r = zktest::run(argv);
        // A usage error exits with 2, which lets scripts tell it from a command that ran and
        // failed with 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", c.first_line,
                                     c.usage));
    }
}

// ---------------------------------------------------------------- countdown on long waits

// A session without a current account (connect does no switch and no drain)
// whose push socket stays open with heartbeats, so the waits run their course.
std::string streaming_scenario(const json& rules) {
    // json::array is written out because a braced list whose elements are all pairs starting with
    // a string would become an object. A lone destination, LOCA, is offered, and the request tests
    // expect the program to pick it without being told.
    return json{{"no_account_push",
                 json::array({{{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}},
                              {{"type", "SHORT_LOCATE_DESTINATIONS"}, {"body", {{"destinationCodes", {"LOCA"}}}}}})},
                {"connector", {{"heartbeat_ms", 500}}},
                {"rest", rules}}
        .dump();
}

// The locate is quoted 2.5 s after the request: the countdown has been redrawn by then.
const json kQuotedLater = json::array({{{"method", "POST"},
                                        {"path", "/api/shortlocate/issue"},
                                        {"answer",
                                         {{"body", {{"status", "OK"}}},
                                          {"push_delay_ms", 2500},
                                          {"push", json::array({{{"type", "SHORT_LOCATE_UPDATE"},
                                                                 {"body",
                                                                  {{"id", "L1"},
                                                                   {"symbol", "GME"},
                                                                   {"requestedQuantity", 100},
                                                                   {"status", "QUOTED"}}}}})}}}}});

// The order arrives 200 ms after the request, but the history wait does not end with it: more
// orders could follow, so the program collects until its window closes. The order has no time,
// side, type or quantity, to show how gaps are printed.
const json kHistoryPushed = json::array({{{"method", "POST"},
                                          {"path", "/api/orders/historyToOrders"},
                                          {"answer",
                                           {{"body", json::object()},
                                            {"push_delay_ms", 200},
                                            {"push", json::array({{{"type", "ORDERS"},
                                                                   {"accountId", "A1"},
                                                                   {"body", json::array({{{"orderId", 1},
                                                                                          {"instrument", "AAPL"},
                                                                                          {"status", "FILLED"}}})}}})}}}}});

// The pushed order carries no time: it is shown, and named.
const std::string kNoTime = "1 order has no time, so whether it falls in the range is unknown (time --): 1 AAPL";

const std::string kLocateResult =
    "=== Short Locate Result ===\n"
    "ID:          L1\n"
    "Symbol:      GME\n"
    "Requested:   100 shares\n"
    "Status:      Quoted\n";

// The row shows the placeholders for missing values: -- for the time, prices and filled amount, ?
// for side and type, and 0.0 for the quantity.
const std::string kHistoryTable =
    "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
    std::string(96, '-') + "\n" +
    "--                   AAPL          ?        ?      0.0         --         --       --     FILLED\n";

// Wraps a word in single quotes, inside which the shell expands nothing. A single quote cannot
// appear there, so it closes the quotes, adds an escaped quote and opens them again: it's becomes
// 'it'\''s'. An empty word becomes '' and remains an argument.
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the same command in two surroundings, with standard error a pipe or a terminal, so the
// tests can compare what each one receives.
class WaitCountdown : public testing::Test {
protected:
    // Must be called first in a test, as each needs its own simulator rules. The simulator is
    // created before the config is written because its address goes into the file.
    void start(const json& rules) {
        sim = std::make_unique<zktest::DxtradeSim>(streaming_scenario(rules));
        ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
        ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
        // The quote comes well within the locate window, whose text the tests show.
        config = scratch.write("config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n\n[account]\nallow_live = true\n{}",
                                                          sim->base_url(),
                                                          zktest::short_timeouts(zktest::LocateWindow::Default)));
    }

    std::vector<std::string> argv(const std::vector<std::string>& command) const {
        std::vector<std::string> out = {zktest::bin("zelkora-cli"), "--config", config.string()};
        out.insert(out.end(), command.begin(), command.end());
        return out;
    }

    zktest::RunOptions options() const {
        zktest::RunOptions o;
        o.env = keyring.env();
        o.unset.push_back("ZELKORA_DEBUG");
        // Longer than the 30-second quote window, so a wait that runs its full course is still
        // reported by the program and not cut off by the test runner.
        o.timeout = 90s;
        return o;
    }

    // Standard error a pipe, as in a script or a log.
    zktest::RunResult piped(const std::vector<std::string>& command) const {
        return zktest::run(argv(command), options());
    }

    // Standard error (and input) a pseudo-terminal; standard output still goes
    // to a file. Returns what the terminal showed, line ends as the program wrote them.
    struct OnTerminal {
        int status = -1;
        std::string screen;
        std::string out;
    };
    OnTerminal on_terminal(const std::vector<std::string>& command) const {
        std::string line;
        // script takes the command as one string for a shell, so every word is quoted on its own
        // and stays a single argument.
        for (const auto& word : argv(command)) line += shell_quote(word) + " ";
        const auto out_file = scratch.path() / "stdout.txt";
        line += ">" + shell_quote(out_file.string());
        // script copies what the terminal shows to its own standard output, so r.out is the
        // screen. -q drops its start and end messages, -f flushes after each write, -e passes on
        // the exit status of the command, and -c names the command. The typescript file is not
        // needed and goes to /dev/null.
        const auto r = zktest::run({"script", "-qfec", line, "/dev/null"}, options());
        OnTerminal seen{r.status, r.out, zktest::read_file(out_file)};
        // The terminal's output processing turns each line feed into CR LF.
        for (std::size_t at = 0; (at = seen.screen.find("\r\n", at)) != std::string::npos;) seen.screen.erase(at, 1);
        return seen;
    }

    // A pointer because the simulator can be built only once the test's rules are known; it is
    // null until start() has run.
    std::unique_ptr<zktest::DxtradeSim> sim;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

// The countdown is drawn after the last progress line, redrawn in place and
// wiped (spaces over it, the cursor back at the line's start) before anything
// else is written.
void expect_countdown(const std::string& screen, const std::string& after, const std::string& text, int first,
                      const std::string& next_line) {
    // The first drawing must follow the last progress line with nothing in between, so both are
    // searched for as one string.
    const auto begin = screen.find(after + "\r" + text + " " + std::to_string(first) + "s left");
    ASSERT_NE(begin, std::string::npos) << screen;
    // Seeing the next lower number proves that the line was redrawn, which requires the wait to
    // last at least about a second.
    EXPECT_TRUE(contains(screen, "\r" + text + " " + std::to_string(first - 1) + "s left")) << screen;
    // The widest line was the first one.
    const std::string wipe = "\r" + std::string(text.size() + std::to_string(first).size() + 7, ' ') + "\r";
    const auto wiped = screen.find(wipe, begin);
    ASSERT_NE(wiped, std::string::npos) << screen;
    // Compares everything up to the end of the screen, so a countdown drawn again after the wipe
    // fails too.
    EXPECT_EQ(screen.substr(wiped + wipe.size()), next_line) << screen;
}

TEST_F(WaitCountdown, LocateRequestCountsDownOnATerminal) {
    start(kQuotedLater);
    const auto seen = on_terminal({"locate", "request", "GME", "100"});
    EXPECT_EQ(seen.status, 0) << seen.screen;
    EXPECT_EQ(seen.out, kLocateResult);
    // Nothing follows the wipe, because the result goes to standard output, which is a file here.
    // The quote ends the wait early, long before the count reaches 0.
    expect_countdown(seen.screen, "Waiting for quote (up to 30s)...\n", "Waiting for quote:", 30, "");
}

TEST_F(WaitCountdown, OrderHistoryCountsDownOnATerminal) {
    start(kHistoryPushed);
    const auto seen = on_terminal({"order-history"});
    EXPECT_EQ(seen.status, 0) << seen.screen;
    EXPECT_EQ(seen.out, kHistoryTable);
    // Matches just the end of the request line. The command is run without dates, so the range it
    // prints is not fixed.
    expect_countdown(seen.screen, " (ET)\n", "Collecting order history:", zktest::kShortHistoryWindowSeconds,
                     "1 order found.\n" + kNoTime + "\n");
    // The order came early, yet the count goes down to 1: the window is used in full.
    EXPECT_TRUE(contains(seen.screen, "\rCollecting order history: 1s left")) << seen.screen;
}

// Without a terminal the wait writes nothing: standard error is byte for byte
// what it was before the countdown existed.
TEST_F(WaitCountdown, PipesGetNoCountdown) {
    start(kQuotedLater);
    const auto locate = piped({"locate", "request", "GME", "100"});
    EXPECT_EQ(locate.status, 0) << locate.err;
    EXPECT_EQ(locate.out, kLocateResult);
    // The complete text is compared, so a single carriage return or countdown line in a log would
    // fail.
    EXPECT_EQ(locate.err, fmt::format("Connecting to {} (Dxtrade)...\n"
                                      "Using destination: LOCA\n"
                                      "Requesting short locate: GME x 100 shares via LOCA...\n"
                                      "Waiting for quote (up to 30s)...\n",
                                      sim->base_url()));
}

TEST_F(WaitCountdown, PipesGetNoCountdownOnOrderHistory) {
    start(kHistoryPushed);
    // Both dates are given so that the range in the progress line is fixed and the whole of
    // standard error can be compared.
    const auto history = piped({"order-history", "--from", "2024-03-11", "--to", "2024-03-11"});
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(history.out, kHistoryTable);
    // A single day covers its last millisecond: --to 2024-03-11 runs to 23:59:59.999, not to the
    // midnight at which the day begins.
    EXPECT_EQ(history.err, fmt::format("Connecting to {} (Dxtrade)...\n"
                                       "Requesting order history: 2024-03-11 00:00:00 to 2024-03-11 23:59:59.999 (ET)\n"
                                       "1 order found.\n{}\n",
                                       sim->base_url(), kNoTime));
}

}  // namespace
