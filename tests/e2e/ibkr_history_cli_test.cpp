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
    zktest::RunResult cli(const zktest::TwsSim& sim, std::vector<std::string> args, const std::string& flex = "",
                          const std::string& timeouts = "") {
        auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                                 "gateway_address = \"" + sim.address() + "\"\n" + flex +
                                                     "\n[timeouts]\nhistory_window_ms = 600000\nflex_total_ms = 20000\n" +
                                                     timeouts);
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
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
    };
    const Case cases[] = {
        {"default account", history_day(), {},
         header + ",TSLA,BUY,LIMIT,WORKING,10.0,240.0000,239.9000,4.0,DAY,1900000052\n" + utc_of(0, 9, 31, 7) +
             ",IBM,BUY,LIMIT,FILLED,100.0,170.2500,170.2080,100.0,DAY,1900000050\n" + utc_of(0, 11, 15, 0) +
             ",MSFT,BUY,LIMIT,CANCELLED,5.0,300.0000,,0.0,DAY,1900000053\n"},
        {"other account", history_day(), {"--account", "U222"},
         header + utc_of(0, 10, 2, 44) + ",AAPL,SELL,MARKET,FILLED,50.0,,190.5000,50.0,DAY,1900000051\n"},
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
        auto r = cli(sim, args);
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
             "0000e0d5.6587a1b2.01.02          50 NYSE    \n" +
             today +
             " 09:31:07 DU111      IBM      BUY      40.0     170.25     0.4000 USD             -- "
             "0000e0d5.6587a1b3.01.01          50 ARCA    \n" +
             today +
             " 12:40:10 DU111      TSLA     BUY       4.0     239.90         -- --              -- "
             "0000e1a0.6587b3c9.01.01          52 ISLAND  \n"},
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

    auto r = cli(sim, {"fills", "--to", today, "-o", "json", "--account", "U222"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json expected = json::parse(fmt::format(R"([{{
        "time": "{}", "account": "U222", "symbol": "AAPL", "side": "SELL", "quantity": 50.0, "price": 190.5,
        "commission": 1.0, "commissionCurrency": "USD", "realizedPnl": 12.75, "execId": "0000e1a0.6587b3c4.01.01",
        "permId": 1900000051, "orderId": 51, "orderRef": null, "exchange": "ISLAND"}}])",
                                                  utc_of(0, 10, 2, 44)));
    EXPECT_EQ(json::parse(r.out), expected);
    // The keys in the record's order.
    EXPECT_LT(r.out.find("\"time\""), r.out.find("\"account\""));
    EXPECT_LT(r.out.find("\"orderRef\""), r.out.find("\"exchange\""));

    auto none = cli(sim, {"fills", "--from", "2020-01-02", "--to", "2020-01-02", "-o", "json"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_NE(none.err.find("No fills found for the specified date range.\n"), std::string::npos) << none.err;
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
        ASSERT_EQ(r.status, 0) << r.err;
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

TEST_F(IbkrHistory, AFlexRefusalIsOneLineAndFailsTheRun) {
    zktest::TwsSim sim(history_day().dump());
    zktest::FlexSim flex(flex_scenario().dump());
    const std::string unknown_query = flex_table(flex, "424242");
    const std::string refusal =
        "config error: IB does not know Flex query 424242 (1014 Query is invalid.): check [ibkr.flex] query_id";
    struct Case {
        const char* command;
        std::string prefix;
    };
    const Case cases[] = {{"fills", ""}, {"order-history", "Request failed: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = cli(sim, {c.command, "--from", iso_day(1), "--to", iso_day(0)}, unknown_query);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto at = r.err.find("\n" + c.prefix + refusal);
        ASSERT_NE(at, std::string::npos) << r.err;
        // The line is the last one.
        EXPECT_EQ(r.err.find('\n', at + 1), r.err.size() - 1) << r.err;
    }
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
        auto r = cli(sim, {c.command, "--to", iso_day(0), "-o", "json"}, "",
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
