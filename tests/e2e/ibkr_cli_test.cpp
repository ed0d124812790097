// zelkora-cli -b ibkr against tws-sim: the reports, lookup, order history from
// TWS's open orders, the refused short locate and a refused connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "short_timeouts.hpp"
#include "tws_sim.hpp"

namespace {

using namespace std::chrono_literals;

// Two accounts, a short and a flat position, one working order, one symbol.
const std::string kScenario = zktest::test_data("tws/accounts.json");

class IbkrCli : public testing::Test {
protected:
    // `timeouts` adds keys to the configuration's [timeouts] table.
    zktest::RunResult cli(const std::string& address, std::vector<std::string> args,
                          std::chrono::milliseconds timeout = 60s, const std::string& timeouts = "") {
        auto config = home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                                 "gateway_address = \"" + address + "\"\n" +
                                                     std::string(zktest::kShortTimeouts) + timeouts);
        std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        zktest::RunOptions options;
        options.env = {{"HOME", home.path().string()}};
        options.unset = {"ZELKORA_DEBUG"};
        options.timeout = timeout;
        return zktest::run(argv, options);
    }

    zktest::TempDir home;
};

TEST_F(IbkrCli, Reports) {
    zktest::TwsSim sim(kScenario);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"status"},
         "=== Account Status ===\n"
         "Account:  DU111 (DU111)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "--- Metrics ---\n"
         "Equity:              99000.00\n"
         "Cash Balance:        -1234.57\n"
         "Open P&L:               12.50\n"
         "Initial Margin:         10.00\n"
         "\n"
         "Positions: 1\n"
         "Orders:    1\n"},
        {{"positions"},
         "Symbol          Qty         Cost   Cost Basis\n" + std::string(46, '-') +
             "\n"
             "IBM          -100.0      1250.00        12.50\n"},
        {{"orders"},
         "Symbol       Side     Type      Qty      Price     Status\n" + std::string(57, '-') +
             "\n"
             "IBM           BUY    LIMIT    100.0     101.50    WORKING\n"},
        {{"accounts"},
         "=== Accounts ===\n"
         "  DU111 (DU111) - Paper  *\n"
         "  U222 (U222) - Live \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = cli(sim.address(), {"-b", "ibkr", c.args[0]});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find("Connecting to http://tws.invalid (Ibkr)...\n"), std::string::npos) << r.err;
        // Each run is a fresh process: the first connect presents the base id.
        EXPECT_NE(r.err.find("[ibkr] connecting to " + sim.address() + " with client_id=2001\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[ibkr] connected successfully (server_version=178)\n"), std::string::npos);
    }
}

TEST_F(IbkrCli, Lookup) {
    zktest::TwsSim sim(kScenario);
    auto r = cli(sim.address(), {"lookup", "ibm", "zzz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== IBM ===\n"
              "Description: INTL BUSINESS MACHINES CORP\n"
              "Type:        Stock\n"
              "Exchange:    NYSE\n"
              "Borrow:      --\n"
              "Price Incr:  0.01\n"
              "\n");
    EXPECT_NE(r.err.find("No results for 'ZZZ'\n"), std::string::npos) << r.err;
}

TEST_F(IbkrCli, OrderHistoryListsTheOpenOrdersTwsHolds) {
    // TWS answers from its own lists: the open orders with their statuses. What
    // the order stream brings later is no part of the answer.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111"],
      "open_orders": [
        {"order_id": 21, "perm_id": 9021, "symbol": "AAPL", "action": "BUY", "quantity": "10", "order_type": "LMT",
         "lmt_price": 150, "tif": "GTC", "account": "DU111", "status": "Submitted"}
      ],
      "order_updates": [
        {"after_ms": 100, "kind": "orderStatus", "order_id": 99, "status": "Filled", "filled": "1", "remaining": "0", "avg_fill_price": 1}
      ]
    })");
    auto r = cli(sim.address(), {"order-history", "--output", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 order found.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out,
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              ",AAPL,BUY,LIMIT,WORKING,10.0,150.0000,,0.0,GTC,9021\n");
}

// A gateway that writes its texts in Latin-1: the symbol's byte FF is no UTF-8.
// The reports show it escaped and the JSON document stays valid UTF-8.
TEST_F(IbkrCli, EightBitSymbolBytes) {
    const std::string scenario = R"({
      "latin1_texts": true,
      "managed_accounts": ["DU111"],
      "positions": [{"account": "DU111", "con_id": 8314, "symbol": "IBM\u00ff", "position": "-100", "avg_cost": 12.5}]
    })";
    zktest::TwsSim sim(scenario);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"positions"}, "IBM\\xff      -100.0      1250.00        12.50\n"},
        {{"positions", "-o", "csv"}, "IBM\\xff,-100.0,1250.0000,12.5000,DU111\n"},
        {{"positions", "-o", "json"}, "    \"symbol\": \"IBM\xef\xbf\xbd\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = cli(sim.address(), c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
    }
    // The whole document reads back as JSON (the reader refuses invalid UTF-8).
    auto json = cli(sim.address(), {"positions", "-o", "json"});
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
}

// Orders typed into the TWS window all come back as order 0; a live account is listed too.
const char* kSharedOrderIds = R"({
  "managed_accounts": ["DU111", "U222"],
  "open_orders": [
    {"order_id": 0, "perm_id": 9001, "symbol": "AAPL", "action": "BUY", "quantity": "10", "order_type": "MKT",
     "account": "DU111", "status": "PreSubmitted", "filled": "0", "remaining": "10", "status_first": true},
    {"order_id": 0, "perm_id": 9002, "symbol": "MSFT", "action": "SELL", "quantity": "5", "order_type": "LMT",
     "lmt_price": 250, "account": "DU111", "status": "Submitted", "send_status": false},
    {"order_id": 13, "perm_id": 9003, "symbol": "TSLA", "action": "BUY", "quantity": "1", "order_type": "LMT",
     "lmt_price": 200, "account": "U222", "status": "Submitted"}
  ]
})";

TEST_F(IbkrCli, OrdersOfTheChosenAccountToldApartByPermanentId) {
    zktest::TwsSim sim(kSharedOrderIds);
    struct Case {
        const char* command;
        std::string out;
    };
    const Case cases[] = {
        {"orders",
         "Symbol       Side     Type      Qty      Price     Status\n" + std::string(57, '-') +
             "\n"
             "AAPL          BUY   MARKET     10.0       0.00    PENDING\n"
             "MSFT         SELL    LIMIT      5.0     250.00    WORKING\n"},
        {"status",
         "=== Account Status ===\n"
         "Account:  DU111 (DU111)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "Positions: 0\n"
         "Orders:    2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = cli(sim.address(), {"-b", "ibkr", c.command});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(IbkrCli, OrderHistoryTellsOrdersApartAndKeepsToTheAccount) {
    // Two TWS-window orders (both order 0), told apart by their permanent ids; an
    // order of the live account between them. Market orders carry the gateway's
    // 0.0 as limit price.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111", "U222"],
      "open_orders": [
        {"order_id": 0, "perm_id": 9001, "symbol": "AAPL", "action": "BUY", "quantity": "10", "order_type": "MKT",
         "account": "DU111", "status": "Submitted"},
        {"order_id": 13, "perm_id": 9003, "symbol": "TSLA", "action": "BUY", "quantity": "1", "order_type": "LMT",
         "lmt_price": 200, "account": "U222", "status": "Submitted"},
        {"order_id": 0, "perm_id": 9002, "symbol": "MSFT", "action": "SELL", "quantity": "5", "order_type": "LMT",
         "lmt_price": 250, "account": "DU111", "status": "Submitted"}
      ]
    })");
    auto r = cli(sim.address(), {"order-history", "--output", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 orders found.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out,
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              ",AAPL,BUY,MARKET,WORKING,10.0,,,0.0,DAY,9001\n"
              ",MSFT,SELL,LIMIT,WORKING,5.0,250.0000,,0.0,DAY,9002\n");
}

// One order reads the same in `orders` and `order-history`: the same chain id
// (its permanent id), with the fill progress TWS sent in the status that follows
// its open form.
TEST_F(IbkrCli, AnOpenOrderReadsTheSameInOrdersAndOrderHistory) {
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111"],
      "open_orders": [
        {"order_id": 13, "perm_id": 1376327576, "symbol": "IBM", "action": "BUY", "quantity": "90", "order_type": "LMT",
         "lmt_price": 117, "tif": "DAY", "account": "DU111", "status": "Submitted", "filled": "63", "remaining": "27",
         "avg_fill_price": 116.506508}
      ]
    })");
    for (const char* command : {"orders", "order-history"}) {
        SCOPED_TRACE(command);
        auto r = cli(sim.address(), {command, "-o", "json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto orders = nlohmann::json::parse(r.out);
        ASSERT_EQ(orders.size(), 1u) << r.out;
        EXPECT_EQ(orders[0]["orderChainId"], "1376327576");
        EXPECT_EQ(orders[0]["orderId"], "13");
        EXPECT_EQ(orders[0]["status"], "WORKING");
        EXPECT_EQ(orders[0]["filledQuantity"], 63.0);
        EXPECT_EQ(orders[0]["remainingQuantity"], 27.0);
        EXPECT_EQ(orders[0]["averagePrice"], 116.506508);
    }
}

TEST_F(IbkrCli, AGatewayThatGoesAwayEndsTheStreamWithoutBlankData) {
    // The gateway closes the connection when the P&L thread asks for the account's figures.
    zktest::TwsSim sim(R"({
      "managed_accounts": ["DU111"],
      "account_summary": [{"account": "DU111", "tag": "NetLiquidation", "value": "5000", "currency": "USD"}],
      "pnl": {"interval_ms": 300, "repeat": true, "updates": [{"daily": 15.25, "unrealized": 1, "realized": 2}]},
      "close_on": {"request": "reqAccountSummary", "count": 2}
    })");
    auto r = cli(sim.address(), {"probe-history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("No ORDERS events received within {}s after POST.\n", zktest::kShortProbeWindowSeconds));
    EXPECT_NE(r.err.find("[ws] disconnected\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[ws] other event"), std::string::npos) << r.err;
}

TEST_F(IbkrCli, LocateRequestIsNotSupported) {
    zktest::TwsSim sim(R"({"managed_accounts": ["DU111"]})");
    auto r = cli(sim.address(), {"locate", "request", "AAPL", "100", "--destination", "X"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Request failed: HTTP error: Short locate not supported\n"), std::string::npos) << r.err;
}

TEST_F(IbkrCli, RefusedConnectionNamesTheHint) {
    const std::string address = "127.0.0.1:" + std::to_string(zktest::closed_port());

    auto r = cli(address, {"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("Connection failed: config error: Failed to connect to TWS/Gateway at " + address +
                         " (client_id=2001): "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" \u2014 is TWS/Gateway running and accepting API connections?\n"), std::string::npos)
        << r.err;
}

// Every way of choosing an account (the configured id, -a, watch -a) is judged
// before anything is asked for it: an account TWS does not list is an error
// naming the ones it does, a live one is refused without allow_live.
TEST_F(IbkrCli, EveryWayOfChoosingAnAccountIsJudgedBeforeItIsUsed) {
    const std::string unlisted = "config error: account {} is not one of the accounts the broker lists for this "
                                 "login (DU111, U222)\n";
    const std::string live = "live account guard: account U222 is not a paper account (paperMoney=Some(false)). "
                             "Set allow_live = true to trade on live accounts.\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string account_table;
        std::string message;
        bool at_connect = true;  // else the default account connected first
    };
    const Case cases[] = {
        {"configured id", {"status"}, "id = \"XX999\"\n",
         "Connection failed: " + fmt::format(fmt::runtime(unlisted), "XX999")},
        {"configured live id", {"status", "-o", "json"}, "id = \"U222\"\n", "Connection failed: " + live},
        {"watch -a", {"watch", "-a", "XX999", "--for", "5s"}, "",
         "Connection failed: " + fmt::format(fmt::runtime(unlisted), "XX999")},
        {"order-history -a live", {"order-history", "-a", "U222"}, "",
         "Failed to switch to account U222: " + live, false},
        {"fills -a", {"fills", "-a", "U999", "-o", "json"}, "",
         "Failed to switch to account U999: " + fmt::format(fmt::runtime(unlisted), "U999"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::TwsSim sim(kScenario);
        auto r = cli(sim.address(), c.args, 60s, "\n[account]\n" + c.account_table);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
        EXPECT_EQ(r.err.find("Switched to account"), std::string::npos) << r.err;
        // Nothing was asked for the account, nor for another in its place.
        EXPECT_EQ(sim.received("reqPositions").empty(), c.at_connect);
        EXPECT_TRUE(sim.received("reqExecutions").empty());
        EXPECT_TRUE(sim.received("reqCompletedOrders").empty());
    }
}

// A scenario text with extra members merged into the common one.
std::string scenario_with(const char* extra) {
    auto scenario = nlohmann::json::parse(kScenario);
    scenario.update(nlohmann::json::parse(extra));
    return scenario.dump();
}

TEST_F(IbkrCli, AccountsThatCameWithNextValidIdAreUsed) {
    // The gateway sends nextValidId and the accounts in one segment and leaves the
    // explicit accounts request unanswered: the list it sent is the one used.
    zktest::TwsSim sim(scenario_with(R"({"connect_one_write": true, "silent_on": ["reqManagedAccts"]})"));
    auto r = cli(sim.address(), {"accounts"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DU111"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("U222"), std::string::npos) << r.out;
}

TEST_F(IbkrCli, StatusEndsWhenTheSummaryRequestIsNeverAnswered) {
    zktest::TwsSim sim(scenario_with(R"({"silent_on": ["reqAccountSummary"]})"));
    const auto started = std::chrono::steady_clock::now();
    // The configured bound (its default of 30 s: see the timeouts line test).
    auto r = cli(sim.address(), {"status"}, 120s, "gateway_answer_ms = 2000\n");
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("TWS did not answer the account summary request within 2 s"), std::string::npos) << r.err;
}

TEST_F(IbkrCli, LookupReportsASearchThatTwsNeverAnswers) {
    // TWS lost its own connection: a notice with id -1 comes instead of the answer.
    zktest::TwsSim sim(scenario_with(R"({"notice_instead_on": {"reqMatchingSymbols":
        {"code": 1100, "message": "Connectivity between IB and Trader Workstation has been lost."}}})"));
    auto r = cli(sim.address(), {"lookup", "ibm"}, 120s, "gateway_answer_ms = 2000\n");
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Symbol search failed for 'IBM': config error: Symbol search failed: TWS did not answer the "
                         "symbol search request within 2 s\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
