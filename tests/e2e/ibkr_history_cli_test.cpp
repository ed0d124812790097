// zelkora-cli order-history and fills on Interactive Brokers against tws-sim's
// trading day (tests/data/tws/history-day.json), and with flex-sim for the days
// before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flex_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "tws_sim.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The simulator writes its day in its local zone and the command reads the range
// in New York's: both run in New York so that they name the same day.
const bool kNewYork = (::setenv("TZ", "America/New_York", 1), ::tzset(), true);

constexpr const char* kFlexToken = "918273645546372819";
constexpr const char* kFlexQuery = "900001";
// The scenarios' second account, U222, is a live one.
const std::string kAllowLive = "\n[account]\nallow_live = true\n";

std::tm local_day(int days_back) {
    std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
    std::tm day{};
    localtime_r(&now, &day);
    return day;
}

// "2026-12-17" and "20261217" of today (0) or an earlier day.
std::string iso_day(int days_back) {
    const std::tm d = local_day(days_back);
    return fmt::format("{:04}-{:02}-{:02}", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
}
std::string tws_day(int days_back) {
    const std::tm d = local_day(days_back);
    return fmt::format("{:04}{:02}{:02}", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
}

// The UTC ISO-8601 form of a New York wall-clock time on that day.
std::string utc_of(int days_back, int hour, int minute, int second) {
    std::tm d = local_day(days_back);
    d.tm_hour = hour;
    d.tm_min = minute;
    d.tm_sec = second;
    d.tm_isdst = -1;
    const std::time_t instant = std::mktime(&d);
    std::tm utc{};
    gmtime_r(&instant, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

json history_day() { return json::parse(zktest::test_data("tws/history-day.json")); }

// The day with yesterday's MSFT buy that TWS still reports (as after a night
// without a restart), which a Flex statement lists too.
json history_with_yesterday() {
    json day = history_day();
    const std::string at = tws_day(1) + " 15:00:00";
    day["executions"].push_back({{"exec_id", "0000e0d5.00000001.01.01"}, {"order_id", 40}, {"perm_id", 1800000001},
                                 {"client_id", 0}, {"account", "DU111"}, {"con_id", 272093}, {"symbol", "MSFT"},
                                 {"exchange", "NYSE"}, {"side", "BOT"}, {"shares", "5"}, {"price", 400.0},
                                 {"cum_qty", "5"}, {"avg_price", 400.0}, {"time", at + " US/Eastern"},
                                 {"commission", {{"commission", 1.0}, {"currency", "USD"}, {"realized_pnl", nullptr}}}});
    day["completed_orders"].push_back({{"perm_id", 1800000001}, {"con_id", 272093}, {"symbol", "MSFT"},
                                       {"exchange", "SMART"}, {"action", "BUY"}, {"quantity", "5"},
                                       {"order_type", "LMT"}, {"lmt_price", 400.0}, {"tif", "DAY"},
                                       {"account", "DU111"}, {"status", "Filled"}, {"filled", "5"},
                                       {"completed_time", at + " America/New_York"},
                                       {"completed_status", "Filled Size: 5"}});
    return day;
}

// Yesterday in the statement: the MSFT buy TWS reports too, and an AAPL sell only it has.
json flex_scenario() {
    const std::string day = tws_day(1);
    json query = {
        {"account", "DU111"},
        {"trades",
         {{{"symbol", "AAPL"}, {"dateTime", day + ";100000"}, {"quantity", "-10"}, {"tradePrice", "190.5"},
           {"ibCommission", "-1"}, {"ibCommissionCurrency", "USD"}, {"buySell", "SELL"}, {"ibExecID", "F-OLD"},
           {"ibOrderID", "1800000002"}, {"levelOfDetail", "EXECUTION"}},
          {{"symbol", "MSFT"}, {"dateTime", day + ";150000"}, {"quantity", "5"}, {"tradePrice", "400"},
           {"buySell", "BUY"}, {"ibExecID", "0000e0d5.00000001.01.01"}, {"ibOrderID", "1800000001"},
           {"levelOfDetail", "EXECUTION"}}}},
        {"orders",
         {{{"symbol", "AAPL"}, {"dateTime", day + ";100000"}, {"quantity", "-10"}, {"tradePrice", "190.5"},
           {"buySell", "SELL"}, {"orderType", "LMT"}, {"ibOrderID", "1800000002"}, {"levelOfDetail", "ORDER"}},
          {{"symbol", "MSFT"}, {"dateTime", day + ";150000"}, {"quantity", "5"}, {"tradePrice", "400"},
           {"buySell", "BUY"}, {"orderType", "LMT"}, {"ibOrderID", "1800000001"}, {"levelOfDetail", "ORDER"}}}}};
    return {{"token", kFlexToken}, {"in_progress", 1}, {"queries", {{kFlexQuery, query}}}};
}

class IbkrHistory : public testing::Test {
protected:
    // The history window of the order stream is long: a run that waited for it
    // would outlast the process timeout instead of ending at TWS's end markers.
    // `stdout_path`: standard output goes to that file instead of the test
    // (`/dev/full` for a disk that is full); `timeouts`: more lines of [timeouts].
    zktest::RunResult cli(const zktest::TwsSim& sim, std::vector<std::string> args, const std::string& flex = "",
                          const std::string& flex_total_ms = "20000", const std::string& stdout_path = "",
                          const std::string& timeouts = "") {
        auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                                 "gateway_address = \"" + sim.address() + "\"\n" + flex +
                                                     "\n[timeouts]\nhistory_window_ms = 600000\nflex_total_ms = " +
                                                     flex_total_ms + "\n" + timeouts);
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        if (!stdout_path.empty())
            argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + stdout_path});
        argv.insert(argv.end(), args.begin(), args.end());
        zktest::RunOptions options;
        options.env = keyring.env();
        options.env.emplace_back("HOME", home.path().string());
        options.unset = {"ZELKORA_DEBUG"};
        options.timeout = 60s;
        return zktest::run(argv, options);
    }

    std::string flex_table(const zktest::FlexSim& flex, const std::string& query = kFlexQuery) {
        EXPECT_TRUE(keyring.store("flex_token", kFlexToken));
        return fmt::format("\n[ibkr.flex]\nquery_id = \"{}\"\nurl = \"{}\"\n", query, flex.base_url());
    }

    zktest::KeyringSession keyring;
    zktest::TempDir home;
};

std::vector<std::string> column(const json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row[key].is_string() ? row[key].get<std::string>() : row[key].dump());
    return out;
}

bool ends_with_line(const std::string& text, std::string_view line) {
    return text.ends_with(std::string(line) + "\n");
}

TEST_F(IbkrHistory, OrderHistoryIsTodaysOpenAndCompletedOrdersOfTheAccount) {
    // The TSLA order is open and, in the second day, completed too: it appears
    // once, as completed, with the order id its open form gave.
    json both = history_day();
    both["completed_orders"].push_back({{"perm_id", 1900000052}, {"con_id", 76792991}, {"symbol", "TSLA"},
                                        {"exchange", "SMART"}, {"action", "BUY"}, {"quantity", "10"},
                                        {"order_type", "LMT"}, {"lmt_price", 240.0}, {"tif", "DAY"},
                                        {"account", "DU111"}, {"status", "Filled"}, {"filled", "10"},
                                        {"completed_time", "{today} 12:41:00 America/New_York"},
                                        {"completed_status", "Filled Size: 10"}});
    // A completed order's fill price is its executions' average (IBM: 60 at
    // 170.18 after the correction and 40 at 170.25).
    const std::string today = iso_day(0);
    const std::string header = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    struct Case {
        const char* name;
        json scenario;
        std::vector<std::string> account;
        std::string csv;
        std::string config = {};  // U222 is a live account
    };
    const Case cases[] = {
        {"default account", history_day(), {},
         header + ",TSLA,BUY,LIMIT,WORKING,10.0,240.0000,239.9000,4.0,DAY,1900000052\n" + utc_of(0, 9, 31, 7) +
             ",IBM,BUY,LIMIT,FILLED,100.0,170.2500,170.2080,100.0,DAY,1900000050\n" + utc_of(0, 11, 15, 0) +
             ",MSFT,BUY,LIMIT,CANCELLED,5.0,300.0000,,0.0,DAY,1900000053\n"},
        {"other account", history_day(), {"--account", "U222"},
         header + utc_of(0, 10, 2, 44) + ",AAPL,SELL,MARKET,FILLED,50.0,,190.5000,50.0,DAY,1900000051\n", kAllowLive},
        {"open and completed", both, {},
         header + utc_of(0, 9, 31, 7) + ",IBM,BUY,LIMIT,FILLED,100.0,170.2500,170.2080,100.0,DAY,1900000050\n" +
             utc_of(0, 11, 15, 0) + ",MSFT,BUY,LIMIT,CANCELLED,5.0,300.0000,,0.0,DAY,1900000053\n" +
             utc_of(0, 12, 41, 0) + ",TSLA,BUY,LIMIT,FILLED,10.0,240.0000,239.9000,10.0,DAY,1900000052\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::TwsSim sim(c.scenario.dump());
        std::vector<std::string> args = {"order-history", "--to", today, "-o", "csv"};
        args.insert(args.end(), c.account.begin(), c.account.end());
        auto r = cli(sim, args, c.config);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.csv);
    }

    zktest::TwsSim sim(both.dump());
    auto r = cli(sim, {"order-history", "--to", today, "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json orders = json::parse(r.out);
    EXPECT_EQ(column(orders, "orderChainId"), (std::vector<std::string>{"1900000050", "1900000053", "1900000052"}));
    // Completed orders carry no order id; the one that was open keeps TWS's.
    EXPECT_EQ(column(orders, "orderId"), (std::vector<std::string>{"null", "null", "52"}));
}

TEST_F(IbkrHistory, FillsInEveryForm) {
    // The IBM fill at 09:31:05 was corrected (…01.02 replaces …01.01); TWS sends
    // P&L as unset for the buys and never a commission report for the TSLA fill.
    zktest::TwsSim sim(history_day().dump());
    const std::string today = iso_day(0);
    const std::string t1 = utc_of(0, 9, 31, 5), t2 = utc_of(0, 9, 31, 7), t3 = utc_of(0, 12, 40, 10);
    struct Case {
        const char* output;
        std::string out;
    };
    const std::string table_rule = std::string(139, '-') + "\n";
    const Case cases[] = {
        {"table",
         "Time (ET)           Account    Symbol   Side      Qty      Price Commission Ccy   Realized P&L Exec ID       "
         "             Order ID Exchange\n" +
             table_rule + today +
             " 09:31:05 DU111      IBM      BUY      60.0     170.18     0.6000 USD             -- "
             "0000e0d5.6587a1b2.01.02          50 NYSE\n" +
             today +
             " 09:31:07 DU111      IBM      BUY      40.0     170.25     0.4000 USD             -- "
             "0000e0d5.6587a1b3.01.01          50 ARCA\n" +
             today +
             " 12:40:10 DU111      TSLA     BUY       4.0     239.90         -- --              -- "
             "0000e1a0.6587b3c9.01.01          52 ISLAND\n"},
        {"csv",
         "time,account,symbol,side,quantity,price,commission,commissionCurrency,realizedPnl,execId,permId,orderId,"
         "orderRef,exchange\n" +
             t1 + ",DU111,IBM,BUY,60.0,170.18,0.6,USD,,0000e0d5.6587a1b2.01.02,1900000050,50,,NYSE\n" + t2 +
             ",DU111,IBM,BUY,40.0,170.25,0.4,USD,,0000e0d5.6587a1b3.01.01,1900000050,50,,ARCA\n" + t3 +
             ",DU111,TSLA,BUY,4.0,239.9,,,,0000e1a0.6587b3c9.01.01,1900000052,52,,ISLAND\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto r = cli(sim, {"fills", "--to", today, "-o", c.output});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find("Requesting fills: " + today + " 00:00:00 to " + today + " 23:59:59.999 (ET)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("3 fills found.\n"), std::string::npos) << r.err;
    }

    auto r = cli(sim, {"fills", "--to", today, "-o", "json", "--account", "U222"}, kAllowLive);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n1 fill found.\n"), std::string::npos) << r.err;
    const json expected = json::parse(fmt::format(R"([{{
        "time": "{}", "account": "U222", "symbol": "AAPL", "side": "SELL", "quantity": 50.0, "price": 190.5,
        "commission": 1.0, "commissionCurrency": "USD", "realizedPnl": 12.75, "execId": "0000e1a0.6587b3c4.01.01",
        "permId": 1900000051, "orderId": 51, "orderRef": null, "exchange": "ISLAND"}}])",
                                                  utc_of(0, 10, 2, 44)));
    EXPECT_EQ(json::parse(r.out), expected);
    // The keys in the record's order.
    EXPECT_LT(r.out.find("\"time\""), r.out.find("\"account\""));
    EXPECT_LT(r.out.find("\"orderRef\""), r.out.find("\"exchange\""));

    // Days TWS no longer holds, and no Flex query to read them: nothing was read,
    // which a script must be able to tell from a range without fills.
    auto none = cli(sim, {"fills", "--from", "2020-01-02", "--to", "2020-01-02", "-o", "json"});
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_NE(none.err.find("No fills found for the specified date range.\n"), std::string::npos) << none.err;
    EXPECT_TRUE(ends_with_line(none.err, "Older history needs a Flex query: set up [ibkr.flex] as the README's "
                                         "\"Interactive Brokers history\" section explains."))
        << none.err;
}

TEST_F(IbkrHistory, ARangeFromYesterdayTakesTheOlderDaysFromFlex) {
    zktest::TwsSim sim(history_with_yesterday().dump());
    zktest::FlexSim flex(flex_scenario().dump());
    const std::string flex_config = flex_table(flex);
    const std::vector<std::string> range = {"--from", iso_day(1), "--to", iso_day(0), "-o", "json"};

    std::vector<std::string> args = {"fills"};
    args.insert(args.end(), range.begin(), range.end());
    auto fills = cli(sim, args, flex_config);
    ASSERT_EQ(fills.status, 0) << fills.err;
    // IB's statement was not ready at once: standard error, no terminal here,
    // says once what the run waits for.
    const std::string waiting = "Waiting for the Flex statement from IB (up to 20s)...\n";
    const auto said = fills.err.find(waiting);
    EXPECT_NE(said, std::string::npos) << fills.err;
    EXPECT_EQ(fills.err.find(waiting, said + 1), std::string::npos) << fills.err;
    const json f = json::parse(fills.out);
    EXPECT_EQ(column(f, "execId"),
              (std::vector<std::string>{"F-OLD", "0000e0d5.00000001.01.01", "0000e0d5.6587a1b2.01.02",
                                        "0000e0d5.6587a1b3.01.01", "0000e1a0.6587b3c9.01.01"}));
    // The execution both reported is TWS's (the statement names no exchange).
    EXPECT_EQ(f[1]["exchange"], "NYSE");
    EXPECT_EQ(f[0]["time"], utc_of(1, 10, 0, 0));
    EXPECT_FALSE(flex.received().empty());

    args[0] = "order-history";
    auto orders = cli(sim, args, flex_config);
    ASSERT_EQ(orders.status, 0) << orders.err;
    EXPECT_EQ(column(json::parse(orders.out), "orderChainId"),
              (std::vector<std::string>{"1800000002", "1900000052", "1800000001", "1900000050", "1900000053"}));
    EXPECT_EQ(orders.err.find("Flex query"), std::string::npos) << orders.err;
}

TEST_F(IbkrHistory, WithoutFlexARangeFromYesterdayShowsWhatTwsHasAndSaysWhatIsMissing) {
    zktest::TwsSim sim(history_with_yesterday().dump());
    struct Case {
        const char* command;
        const char* key;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"fills", "execId",
         {"0000e0d5.00000001.01.01", "0000e0d5.6587a1b2.01.02", "0000e0d5.6587a1b3.01.01", "0000e1a0.6587b3c9.01.01"}},
        {"order-history", "orderChainId", {"1900000052", "1800000001", "1900000050", "1900000053"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = cli(sim, {c.command, "--from", iso_day(1), "--to", iso_day(0), "-o", "json"});
        // What TWS has is shown; the status says the range was read only in part.
        ASSERT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(column(json::parse(r.out), c.key), c.expected);
        EXPECT_TRUE(ends_with_line(r.err,
                                   "Older history needs a Flex query: set up [ibkr.flex] as the README's \"Interactive "
                                   "Brokers history\" section explains."))
            << r.err;
    }
    // A range within TWS's day needs nothing more.
    auto today = cli(sim, {"fills", "--to", iso_day(0)});
    EXPECT_EQ(today.status, 0) << today.err;
    EXPECT_EQ(today.err.find("Flex query"), std::string::npos) << today.err;
}

// A token written into [ibkr.flex] is the run's; it replaces the store's entry
// only once IB accepted it, and then only its line leaves the file. A token IB
// refuses leaves the store's working one and the file as they were.
TEST_F(IbkrHistory, AFlexTokenInTheFileMovesIntoTheStoreOnlyOnceIbAcceptedIt) {
    zktest::TwsSim sim(history_with_yesterday().dump());
    zktest::FlexSim flex(flex_scenario().dump());
    ASSERT_TRUE(keyring.store("flex_token", kFlexToken));
    const auto table = [&](const std::string& token) {
        return fmt::format("\n[ibkr.flex]\n# from Client Portal\nquery_id = \"{}\"\ntoken = \"{}\"\nurl = \"{}\"\n",
                           kFlexQuery, token, flex.base_url());
    };
    const std::vector<std::string> args = {"fills", "--from", iso_day(1), "--to", iso_day(0), "-o", "json"};

    auto refused = cli(sim, args, table("111122223333"));
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_NE(refused.err.find("IB refused the Flex token (1015"), std::string::npos) << refused.err;
    EXPECT_EQ(keyring.lookup("flex_token"), kFlexToken);
    EXPECT_NE(zktest::read_file(home.path() / "zelkora.toml").find("token = \"111122223333\""), std::string::npos);

    // flex-sim's scenario names the token it accepts; a new one, not of digits only, goes percent-encoded.
    json scenario = flex_scenario();
    scenario["token"] = "new tok/en+1";
    zktest::FlexSim renewed(scenario.dump());
    const auto renewed_table = fmt::format("\n[ibkr.flex]\n# from Client Portal\nquery_id = \"{}\"\n"
                                           "token = \"new tok/en+1\"\nurl = \"{}\"\n",
                                           kFlexQuery, renewed.base_url());
    auto accepted = cli(sim, args, renewed_table);
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(column(json::parse(accepted.out), "execId").front(), "F-OLD");
    EXPECT_NE(accepted.err.find("Moved ibkr.flex.token from " + (home.path() / "zelkora.toml").string() +
                                " into the credential store; the file was rewritten without its line.\n"),
              std::string::npos)
        << accepted.err;
    EXPECT_EQ(keyring.lookup("flex_token"), "new tok/en+1");
    const std::string left = zktest::read_file(home.path() / "zelkora.toml");
    EXPECT_NE(left.find(fmt::format("\n[ibkr.flex]\n# from Client Portal\nquery_id = \"{}\"\nurl = \"{}\"\n", kFlexQuery,
                                    renewed.base_url())),
              std::string::npos)
        << left;
    EXPECT_EQ(left.find("tok/en"), std::string::npos) << left;
}

// A refused statement leaves today's rows from TWS standing: they are shown, the
// refusal is one line naming the fix, and the status says the range was read only in part.
TEST_F(IbkrHistory, AFlexRefusalKeepsTodaysRowsAndSaysWhatIsMissing) {
    zktest::TwsSim sim(history_day().dump());
    zktest::FlexSim flex(flex_scenario().dump());
    const std::string unknown_query = flex_table(flex, "424242");
    const std::string refusal =
        "config error: IB does not know Flex query 424242 (1014 Query is invalid.): check [ibkr.flex] query_id";
    const std::string shown_part = "Only today's part of the range, from TWS, is shown.\n";
    struct Case {
        const char* command;
        const char* key;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"fills", "execId", {"0000e0d5.6587a1b2.01.02", "0000e0d5.6587a1b3.01.01", "0000e1a0.6587b3c9.01.01"}},
        {"order-history", "orderChainId", {"1900000052", "1900000050", "1900000053"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = cli(sim, {c.command, "--from", iso_day(1), "--to", iso_day(0), "-o", "json"}, unknown_query);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(column(json::parse(r.out), c.key), c.expected);
        EXPECT_NE(r.err.find(fmt::format("\n3 {} found.\n", c.command == std::string("fills") ? "fills" : "orders")),
                  std::string::npos)
            << r.err;
        // The refusal is the line before the last.
        const auto at = r.err.rfind("\n" + refusal);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n', at + 1) + 1, r.err.size() - shown_part.size()) << r.err;
        EXPECT_TRUE(r.err.ends_with(shown_part)) << r.err;
    }
}

// A report that cannot be written (a full disk) fails the run with one line
// naming why, whatever the command and form; nothing claims success.
TEST_F(IbkrHistory, AnOutputThatCannotBeWrittenFailsTheRun) {
    zktest::TwsSim sim(history_day().dump());
    const std::vector<std::vector<std::string>> commands = {
        {"fills", "--to", iso_day(0), "-o", "csv"},
        {"fills", "--to", iso_day(0)},
        {"order-history", "--to", iso_day(0), "-o", "json"},
        {"--version"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        auto r = cli(sim, args, "", "20000", "/dev/full");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(ends_with_line(r.err, "cannot write the output: No space left on device")) << r.err;
    }
    // The same to a file that takes it: status 0, nothing said.
    auto fine = cli(sim, {"fills", "--to", iso_day(0), "-o", "csv"}, "", "20000", (home.path() / "out.csv").string());
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.err.find("cannot write"), std::string::npos) << fine.err;
    EXPECT_EQ(home.read("out.csv").substr(0, 5), "time,");
}

// A Flex service that quotes the token back in any place: it is never printed
// (every run fails the test if it shows), and the line shows *** instead.
TEST_F(IbkrHistory, AFlexServiceEchoingTheTokenNeverGetsItPrinted) {
    zktest::TwsSim sim(history_day().dump());
    struct Case {
        const char* place;
        int status;
        const char* shown;  // on standard error, or for row_symbol in the document
    };
    const Case cases[] = {
        {"refusal", 3, "IB refused the Flex token (1015 Token *** is invalid.)"},
        {"status", 3, "the Flex answer says \"Fail ***\" without an error code"},
        {"error_code", 3, "the Flex answer's error code \"***\" is not a number"},
        {"url", 3, "the Flex answer names \"ftp://127.0.0.1/***//Universal/servlet/FlexStatementService.GetStatement\""},
        {"root", 3, "the Flex statement is a <T***>, not a <FlexQueryResponse>"},
        {"row_value", 3, "quantity \"q***\" is not a number"},
        {"row_time", 3, "\"***\" is not a New York date and time"},
        {"row_symbol", 0, "\"symbol\": \"***\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        json scenario = flex_scenario();
        scenario["echo_token"] = c.place;
        scenario["queries"][kFlexQuery]["in_progress"] = 0;
        zktest::FlexSim flex(scenario.dump());
        auto r = cli(sim, {"fills", "--from", iso_day(1), "--to", iso_day(0), "-o", "json"}, flex_table(flex));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.shown), std::string::npos) << r.out << r.err;
    }
}

// flex_total_ms ends the fetch wherever it is: a statement trickled a byte at a
// time (never silent for the stall bound) or an answer that comes late.
TEST_F(IbkrHistory, TheFlexBoundEndsTheFetchWhereverItIs) {
    zktest::TwsSim sim(history_day().dump());
    struct Case {
        const char* what;
        const char* key;
        int value;
    };
    const Case cases[] = {{"trickled answers", "trickle_ms", 40}, {"late answers", "delay_ms", 6000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json scenario = flex_scenario();
        scenario[c.key] = c.value;
        zktest::FlexSim flex(scenario.dump());
        const auto started = std::chrono::steady_clock::now();
        auto r = cli(sim, {"fills", "--from", iso_day(1), "--to", iso_day(0)}, flex_table(flex), "1500");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 3) << r.err;  // today's fills from TWS are shown; the older days are missing
        EXPECT_NE(r.err.find("the Flex Web Service did not finish within 1.5 s ([timeouts] flex_total_ms)"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(took, 8s);  // the bound and a connect; unbounded, a case takes half a minute
    }
}

// One account's fills from a statement that lists other accounts, busts,
// repeated and future rows: another account's row with the same execution id
// hides nothing, a second row of an execution that says otherwise is named, a
// cancellation takes out what it names, and a row dated in the future is named
// and left out.
TEST_F(IbkrHistory, FlexRowsAreTheAccountsOwnOnceEachWithoutBustsOrFutureRows) {
    zktest::TwsSim sim(history_day().dump());
    const std::string day = tws_day(1);
    json scenario = flex_scenario();
    json& query = scenario["queries"][kFlexQuery];
    query["in_progress"] = 0;
    auto row = [&](const char* account, const char* exec_id, const char* side, const char* quantity,
                   const std::string& at) {
        return json{{"accountId", account}, {"symbol", "IBM"},   {"dateTime", at},       {"quantity", quantity},
                    {"tradePrice", "100"},  {"buySell", side},   {"ibExecID", exec_id}, {"levelOfDetail", "EXECUTION"}};
    };
    json trades = json::array();
    trades.push_back(row("U999", "X-SHARED", "BUY", "1", day + ";110000"));    // another account, first
    trades.push_back(row("DU111", "X-SHARED", "BUY", "7", day + ";110000"));   // the account's own
    trades.push_back(row("DU111", "X-TWICE", "BUY", "2", day + ";120000"));
    trades.push_back(row("DU111", "X-TWICE", "BUY", "3", day + ";120000"));    // same id, other contents
    json bust = row("DU111", "X-BUST", "BUY", "4", day + ";130000");
    bust["tradeID"] = "T-BUST";
    trades.push_back(bust);
    json cancel = row("DU111", "X-CANCEL", "BUY (Ca.)", "-4", day + ";140000");
    cancel["origTradeID"] = "T-BUST";
    trades.push_back(cancel);
    query["trades"] = trades;
    query["unfiltered_trades"] = json::array({row("DU111", "X-FUTURE", "BUY", "1", "20990105;100000")});
    zktest::FlexSim flex(scenario.dump());

    auto r = cli(sim, {"fills", "--from", iso_day(1), "--to", "2099-12-31", "-o", "json"}, flex_table(flex));
    ASSERT_EQ(r.status, 0) << r.err;
    const json fills = json::parse(r.out);
    std::vector<std::string> flex_ids;
    for (const auto& f : fills)
        if (f["execId"].get<std::string>().starts_with("X-"))
            flex_ids.push_back(f["execId"]);
    EXPECT_EQ(flex_ids, (std::vector<std::string>{"X-SHARED", "X-TWICE"})) << r.out << r.err;
    for (const auto& f : fills)
        if (f["execId"] == "X-SHARED") {
            EXPECT_EQ(f["account"], "DU111");
            EXPECT_EQ(f["quantity"], 7.0);
        }
    EXPECT_NE(r.err.find("The Flex statement lists execution X-TWICE of account DU111 twice with different contents; "
                         "the first is shown\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("The Flex statement lists execution X-FUTURE at 2099-01-05T15:00:00Z, a time still to come; it "
                         "is not shown\n"),
              std::string::npos)
        << r.err;
}

// A row at a New York time the clocks skip (the spring-forward hour) is read as
// the clock shows it after the jump; the rest of the statement is not lost.
TEST_F(IbkrHistory, AFlexRowInTheSpringForwardHourIsReadAfterTheJump) {
    zktest::TwsSim sim(history_day().dump());
    json scenario = flex_scenario();
    json& query = scenario["queries"][kFlexQuery];
    query["in_progress"] = 0;
    query["trades"] = json::array(
        {{{"accountId", "DU111"}, {"symbol", "IBM"}, {"dateTime", "20240310;023000"}, {"quantity", "1"},
          {"tradePrice", "100"}, {"buySell", "BUY"}, {"ibExecID", "X-GAP"}, {"levelOfDetail", "EXECUTION"}},
         {{"accountId", "DU111"}, {"symbol", "IBM"}, {"dateTime", "20240310;090000"}, {"quantity", "1"},
          {"tradePrice", "100"}, {"buySell", "BUY"}, {"ibExecID", "X-LATER"}, {"levelOfDetail", "EXECUTION"}}});
    query["orders"] = json::array({{{"accountId", "DU111"}, {"symbol", "IBM"}, {"dateTime", "20240310;023000"},
                                    {"quantity", "1"}, {"tradePrice", "100"}, {"buySell", "BUY"},
                                    {"orderType", "LMT"}, {"ibOrderID", "77"}, {"levelOfDetail", "ORDER"}}});
    zktest::FlexSim flex(scenario.dump());
    const std::vector<std::string> range = {"--from", "2024-03-10", "--to", "2024-03-10", "-o", "json"};

    std::vector<std::string> args = {"fills"};
    args.insert(args.end(), range.begin(), range.end());
    auto fills = cli(sim, args, flex_table(flex));
    ASSERT_EQ(fills.status, 0) << fills.err;
    const json f = json::parse(fills.out);
    EXPECT_EQ(column(f, "execId"), (std::vector<std::string>{"X-GAP", "X-LATER"}));
    EXPECT_EQ(f[0]["time"], "2024-03-10T07:30:00Z");  // 03:30 EDT

    args[0] = "order-history";
    auto orders = cli(sim, args, flex_table(flex));
    ASSERT_EQ(orders.status, 0) << orders.err;
    EXPECT_EQ(column(json::parse(orders.out), "orderChainId"), (std::vector<std::string>{"77"}));
}

// A gateway that keeps an answer going without its end marker, a part at a time
// well within gateway_answer_ms (or as fast as it can): the run ends at the total
// bound, prints nothing as the answer and fails.
TEST_F(IbkrHistory, AnAnswerThatNeverEndsFailsAtTheTotalBound) {
    struct Case {
        const char* command;
        const char* request;
        const char* what;
        int interval_ms;
    };
    const Case cases[] = {
        {"fills", "reqExecutions", "executions", 200},
        {"order-history", "reqCompletedOrders", "completed orders", 200},
        {"fills", "reqExecutions", "executions", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} every {} ms", c.command, c.interval_ms));
        json scenario = history_day();
        scenario["endless_answer"] = {{"request", c.request}, {"interval_ms", c.interval_ms}};
        zktest::TwsSim sim(scenario.dump());
        const auto started = std::chrono::steady_clock::now();
        auto r = cli(sim, {c.command, "--to", iso_day(0), "-o", "json"}, "", "20000", "",
                     "gateway_answer_ms = 1000\ngateway_answer_total_ms = 1500\n");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(fmt::format("TWS did not end its answer to the {} request within 1500 ms", c.what)),
                  std::string::npos)
            << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

// A row TWS sent that cannot be read is never dropped in silence: the command
// names it and fails, printing nothing as the answer, as it does for a Flex row.
TEST_F(IbkrHistory, ARowThatCannotBeReadFailsTheCommandAndIsNamed) {
    json bad_execution = {{"exec_id", "0000e0d5.bad.01.01"}, {"order_id", 50}, {"perm_id", 1900000050},
                          {"account", "DU111"}, {"symbol", "IBM"}, {"side", "BOT"}, {"shares", "10"},
                          {"price", 170.0}, {"time", "{today} 10:00:00 US/Eastern"}};
    json bad_completed = history_day()["completed_orders"][0];
    bad_completed["perm_id"] = 1900000099;
    struct Case {
        const char* name;
        const char* command;
        const char* key;  // the member made unreadable (a time as the gateway writes it)
        json value;
        std::string named;
    };
    const Case cases[] = {
        {"day and hour run together", "fills", "sent_time", "2026121800:30:00",
         "execution 0000e0d5.bad.01.01 (IBM): time \"2026121800:30:00\" is not a TWS time"},
        {"hour 25", "fills", "sent_time", "{today} 25:00:00 US/Eastern", "is not a TWS time"},
        {"empty time", "fills", "sent_time", "", "execution 0000e0d5.bad.01.01 (IBM): time \"\" is not a TWS time"},
        {"NaN price", "fills", "price", "NaN",
         "execution 0000e0d5.bad.01.01 (IBM): no price (unset, or not a finite number)"},
        {"infinite price", "fills", "price", "Infinity", "execution 0000e0d5.bad.01.01 (IBM): no price"},
        {"unset price", "fills", "price", "1.7976931348623157E308", "execution 0000e0d5.bad.01.01 (IBM): no price"},
        {"completed order's time", "order-history", "completed_time", "{today} 25:00:00 America/New_York",
         "completed order 1900000099 (IBM): time \""},
        {"completed order without permId", "order-history", "perm_id", "0",
         "completed order (IBM BUY 100 at \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = history_day();
        if (std::string_view(c.command) == "fills") {
            json e = bad_execution;
            e[c.key] = c.value;
            scenario["executions"].push_back(e);
        } else {
            json o = bad_completed;
            o[c.key] = c.value;
            scenario["completed_orders"].push_back(o);
        }
        zktest::TwsSim sim(scenario.dump());
        auto r = cli(sim, {c.command, "--to", iso_day(0), "-o", "json"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("config error: TWS sent what cannot be read: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("found"), std::string::npos) << r.err;
    }
}

// This machine's clock two minutes behind the gateway's: a fill TWS stamped
// just now is later than this machine's present, and still in a range up to now.
TEST_F(IbkrHistory, AFillStampedAheadOfThisMachinesClockIsShown) {
    json scenario = history_day();
    scenario["executions"].push_back({{"exec_id", "0000e0d5.ahead.01.01"}, {"order_id", 52}, {"perm_id", 1900000052},
                                      {"account", "DU111"}, {"symbol", "TSLA"}, {"side", "BOT"}, {"shares", "2"},
                                      {"price", 239.5}, {"time", "{now}"}});
    json done_now = scenario["completed_orders"][0];
    done_now["perm_id"] = 1900000060;
    done_now["completed_time"] = "{now}";
    scenario["completed_orders"].push_back(done_now);
    zktest::TwsSim sim(scenario.dump());
    for (const char* command : {"fills", "order-history"}) {
        SCOPED_TRACE(command);
        auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                                 "gateway_address = \"" + sim.address() + "\"\n");
        zktest::RunOptions options;
        options.env = keyring.env();
        options.env.emplace_back("HOME", home.path().string());
        // The monotonic clock stays real: every bounded wait measures against it.
        options.env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env.emplace_back("ASAN_OPTIONS", fmt::format("{}{}verify_asan_link_order=0", asan ? asan : "",
                                                             asan && *asan ? ":" : ""));
        options.unset = {"ZELKORA_DEBUG"};
        options.timeout = 60s;
        auto r = zktest::run({"faketime", "-f", "-120s", zktest::bin("zelkora-cli"), "--config", config.string(),
                              command, "-o", "json"},
                             options);
        ASSERT_EQ(r.status, 0) << r.err;
        const bool fills = std::string_view(command) == "fills";
        const auto ids = column(json::parse(r.out), fills ? "execId" : "orderChainId");
        const std::string ahead = fills ? "0000e0d5.ahead.01.01" : "1900000060";
        EXPECT_NE(std::find(ids.begin(), ids.end(), ahead), ids.end()) << r.out;
    }
}

}  // namespace
