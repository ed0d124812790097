// tws-sim checked by an independent TWS client (@stoqey/ib, run by Node from
// tests/interop/tws): what it decodes must match the scenario, and must match
// what our own client decodes from the same simulator. The simulator's log of
// the peer's requests also checks our request layouts against a second encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "tws/client.hpp"
#include "process.hpp"
#include "tws_sim.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The client tests' gateway (tests/data/tws/client.json) without its scripted
// connect extras and order updates, with a few more rows: a summary tag the
// peer did not ask for and a ledger row in USD, a flat position of the second
// account, scripted cancel answers, an order typed into TWS, one P&L figure.
std::string interop_scenario() {
    json s = json::parse(zktest::test_data("tws/client.json"));
    s.erase("connect_extra");
    s.erase("order_updates");
    s["account_summary"].push_back(
        {{"account", "DU111"}, {"tag", "Leverage"}, {"value", "0.5"}, {"currency", ""}});
    s["account_summary"].push_back(
        {{"account", "DU111"}, {"tag", "UnrealizedPnL"}, {"value", "-3.25"}, {"currency", "USD"}, {"ledger", true}});
    s["positions"].push_back(
        {{"account", "U222"}, {"con_id", 76792991}, {"symbol", "TSLA"}, {"position", "0"}, {"avg_cost", 0}});
    s["open_orders"][1]["on_cancel"] = json::parse(R"([{"kind": "orderStatus", "status": "PendingCancel"}])");
    s["open_orders"][2]["on_cancel"] = json::parse(R"([
        {"kind": "notice", "code": 399, "message": "Order Message: Warning: your order will not be placed at the exchange until 2025-04-28 09:30:00 US/Eastern"},
        {"kind": "notice", "code": 10148, "message": "OrderId 15 that needs to be cancelled cannot be cancelled, state: Filled."}])");
    s["open_orders"].push_back(json::parse(R"({"order_id": 0, "perm_id": 9001, "con_id": 8314, "symbol": "IBM",
        "action": "SELL", "quantity": "7", "order_type": "LMT", "lmt_price": 102, "tif": "DAY", "account": "U222",
        "status": "Submitted", "filled": "0", "remaining": "7"})"));
    s["pnl"] = json::parse(R"({"interval_ms": 50, "repeat": true,
        "updates": [{"daily": 15.25, "unrealized": null, "realized": 3.5}]})");
    return s.dump();
}

const std::string kScenario = interop_scenario();

const char* kTags =
    "AccountType,NetLiquidation,TotalCashValue,BuyingPower,EquityWithLoanValue,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,$LEDGER:ALL";

json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// What our client decodes, in the peer script's JSON shape.
json decode_with_our_client(const zktest::TwsSim& sim) {
    json out;
    auto c = tws::Client::connect(sim.address(), 91, 5s);
    if (!c) {
        ADD_FAILURE() << c.error().message;
        return out;
    }
    auto& client = *c;
    out["server_version"] = client->server_version();
    out["next_valid_id"] = client->next_order_id();
    out["managed_accounts"] = client->managed_accounts().value_or(std::vector<std::string>{});

    out["account_summary"] = json::array();
    if (auto s = client->req_account_summary("All", kTags)) {
        for (const auto& r : s->collect(5s).value_or(std::vector<tws::AccountSummaryItem>{})) {
            out["account_summary"].push_back(
                {{"account", r.account}, {"tag", r.tag}, {"value", r.value}, {"currency", r.currency}});
        }
    }
    out["positions"] = json::array();
    if (auto s = client->req_positions()) {
        for (const auto& p : s->collect(5s).value_or(std::vector<tws::Position>{})) {
            out["positions"].push_back({{"account", p.account}, {"con_id", p.contract.con_id},
                                        {"symbol", p.contract.symbol}, {"position", p.position},
                                        {"avg_cost", p.avg_cost}});
        }
    }
    out["open_orders"] = json::array();
    out["order_statuses"] = json::array();
    if (auto s = client->req_all_open_orders()) {
        for (const auto& u : s->collect(5s).value_or(std::vector<tws::OrderUpdate>{})) {
            if (auto* o = std::get_if<tws::OpenOrder>(&u)) {
                out["open_orders"].push_back(
                    {{"order_id", o->order_id}, {"symbol", o->contract.symbol}, {"perm_id", o->order.perm_id},
                     {"action", o->order.action}, {"quantity", o->order.total_quantity},
                     {"order_type", o->order.order_type}, {"lmt_price", opt(o->order.lmt_price)},
                     {"aux_price", opt(o->order.aux_price)}, {"tif", o->order.tif}, {"account", o->order.account},
                     {"status", o->state.status}});
            } else if (auto* st = std::get_if<tws::OrderStatus>(&u)) {
                out["order_statuses"].push_back({{"order_id", st->order_id}, {"perm_id", st->perm_id},
                                                 {"status", st->status},
                                                 {"filled", st->filled}, {"remaining", st->remaining},
                                                 {"avg_fill_price", st->avg_fill_price}});
            }
        }
    }
    if (auto s = client->req_pnl("DU111")) {
        if (auto p = s->next(5s)) {
            out["pnl"] = {{"daily", opt(p->daily_pnl)}, {"unrealized", opt(p->unrealized_pnl)},
                          {"realized", opt(p->realized_pnl)}};
        }
    }
    out["symbols"] = json::array();
    if (auto s = client->req_matching_symbols("IB")) {
        for (const auto& d : s->collect(5s).value_or(std::vector<tws::ContractDescription>{})) {
            out["symbols"].push_back({{"con_id", d.contract.con_id}, {"symbol", d.contract.symbol},
                                      {"sec_type", d.contract.sec_type},
                                      {"primary_exchange", d.contract.primary_exchange},
                                      {"currency", d.contract.currency},
                                      {"derivative_sec_types", d.derivative_sec_types},
                                      {"description", d.description}});
        }
    }
    out["contract_details"] = json::array();
    if (auto s = client->req_contract_details(tws::Contract::stock("IBM"))) {
        for (const auto& d : s->collect(5s).value_or(std::vector<tws::ContractDetails>{})) {
            out["contract_details"].push_back({{"con_id", d.contract.con_id}, {"symbol", d.contract.symbol},
                                               {"sec_type", d.contract.sec_type},
                                               {"currency", d.contract.currency}, {"long_name", d.long_name},
                                               {"min_tick", d.min_tick}, {"trading_hours", d.trading_hours}});
        }
    }
    // The same order the peer places, then its cancel.
    auto updates = client->order_updates();
    tws::Order o;
    o.action = "BUY";
    o.total_quantity = 3;
    o.order_type = "LMT";
    o.lmt_price = 12.5;
    o.tif = "DAY";
    o.account = "DU111";
    int id = out["next_valid_id"].get<int>();
    if (client->place_order(id, tws::Contract::stock("IBM"), o) && updates) {
        while (auto u = updates->next(5s)) {
            if (auto* st = std::get_if<tws::OrderStatus>(&*u); st && st->order_id == id) {
                out["placed"] = {{"order_id", id}, {"status", st->status}};
                break;
            }
        }
    }
    if (auto cancel = client->cancel_order(id); cancel && updates) {
        while (cancel->next(5s)) {
        }
        // The cancel's answer ends at the Cancelled status; TWS's notice for it follows on the stream.
        while (auto u = updates->next(5s)) {
            if (auto* n = std::get_if<tws::Notice>(&*u); n && n->id == id) {
                out["cancel"] = {{"order_id", id}, {"error_code", n->code}};
                break;
            }
        }
    }
    return out;
}

// The peer's JSON with the members our client does not produce in the same form removed.
json comparable(json j) {
    for (auto& d : j["contract_details"]) d.erase("multiplier");  // the peer turns "" into 0
    for (auto& o : j["open_orders"]) o.erase("right");  // the peer drops "?"
    j.erase("notices");
    j.erase("errors");
    j.erase("cancels");  // checked against the scenario
    return j;
}

std::vector<json> fields_of(const zktest::TwsSim& sim, const char* name, int conn) {
    std::vector<json> out;
    for (auto& m : sim.received(name)) {
        if (m["conn"] == conn) out.push_back(m["fields"]);
    }
    return out;
}

TEST(TwsInterop, PeerClientAndOurClientDecodeTheSimulatorAlike) {
    auto dir = zktest::source_dir() / "tests" / "interop" / "tws";
    if (zktest::run({"/bin/sh", "-c", "command -v node"}).status != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@stoqey" / "ib"))
        << "run `npm ci` in " << dir << " (scripts/test does)";

    zktest::TwsSim sim(kScenario);
    ASSERT_NE(sim.port(), 0);
    zktest::RunOptions opts;
    opts.cwd = dir;
    opts.timeout = 60s;
    auto peer_run = zktest::run({"node", "check.js", "--port", std::to_string(sim.port()), "--client-id", "77",
                                 "--account", "DU111", "--pattern", "IB", "--symbol", "IBM", "--place", "IBM",
                                 "--cancel", "14,15"},
                                opts);
    ASSERT_EQ(peer_run.status, 0) << peer_run.out << "\n" << peer_run.err;
    json peer = json::parse(peer_run.out, nullptr, false);
    ASSERT_FALSE(peer.is_discarded()) << peer_run.out;

    // The peer against the scenario.
    const json scenario = json::parse(kScenario);
    EXPECT_EQ(peer["server_version"], 178);
    EXPECT_EQ(peer["next_valid_id"], 40);
    EXPECT_EQ(peer["managed_accounts"], scenario["managed_accounts"]);
    json expected_summary = json::array();
    for (const auto& r : scenario["account_summary"]) {
        if (r["tag"] == "BuyingPower" || r["tag"] == "AccountType" || r["tag"] == "NetLiquidation" ||
            r.value("ledger", false)) {
            expected_summary.push_back(
                {{"account", r["account"]}, {"tag", r["tag"]}, {"value", r["value"]}, {"currency", r["currency"]}});
        }
    }
    EXPECT_EQ(peer["account_summary"], expected_summary);
    ASSERT_EQ(peer["positions"].size(), 3u);
    EXPECT_EQ(peer["positions"][0],
              json({{"account", "DU111"}, {"con_id", 8314}, {"symbol", "IBM"}, {"position", -100}, {"avg_cost", 12.5}}));
    ASSERT_EQ(peer["open_orders"].size(), 4u);
    // Order 13 is in the real-gateway form (None block, "?" right), 14 carries a condition: the peer
    // decoded both without a field-count error (checked through "errors" below).
    EXPECT_EQ(peer["open_orders"][0]["status"], "Submitted");
    EXPECT_EQ(peer["open_orders"][0]["lmt_price"], 101.5);
    EXPECT_EQ(peer["open_orders"][1]["order_type"], "MKT");
    EXPECT_EQ(peer["open_orders"][2]["aux_price"], 300);
    // An order typed into TWS: order id 0, told apart by its permanent id in both messages.
    EXPECT_EQ(peer["open_orders"][3]["order_id"], 0);
    EXPECT_EQ(peer["open_orders"][3]["perm_id"], 9001);
    ASSERT_EQ(peer["order_statuses"].size(), 3u);
    EXPECT_EQ(peer["order_statuses"][2]["perm_id"], 9001);
    EXPECT_EQ(peer["pnl"], json({{"daily", 15.25}, {"unrealized", nullptr}, {"realized", 3.5}}));
    ASSERT_EQ(peer["symbols"].size(), 2u);
    EXPECT_EQ(peer["symbols"][0]["description"], "INTL BUSINESS MACHINES CORP");
    EXPECT_EQ(peer["symbols"][0]["primary_exchange"], "NYSE");
    ASSERT_EQ(peer["contract_details"].size(), 1u);
    EXPECT_EQ(peer["contract_details"][0]["long_name"], "INTL BUSINESS MACHINES CORP");
    EXPECT_EQ(peer["placed"]["status"], "PreSubmitted");
    EXPECT_EQ(peer["cancel"]["error_code"], 202);
    // Scripted cancel answers arrive as scripted: a pending cancel; a warning, then a refusal.
    EXPECT_EQ(peer["cancels"],
              json::parse(R"([{"order_id": 14, "answers": [{"kind": "orderStatus", "status": "PendingCancel"}]},
                              {"order_id": 15, "answers": [{"kind": "notice", "code": 399},
                                                           {"kind": "notice", "code": 10148}]}])"));
    for (const auto& e : peer["errors"]) {
        if (e["id"] == 14 || e["id"] == 15) continue;
        EXPECT_EQ(e["code"], 202) << e.dump();  // only the cancel's notice
    }

    // Our client against the same simulator: the same values, member for member.
    json ours = decode_with_our_client(sim);
    EXPECT_EQ(ours, comparable(peer)) << "ours: " << ours.dump() << "\npeer: " << peer.dump();

    // Request layouts: the peer's (connection 1) and ours (connection 2), ids aside.
    struct Req {
        const char* name;
        std::vector<std::size_t> id_fields;
    };
    for (const Req& r : {Req{"reqAccountSummary", {2}}, Req{"reqPositions", {}}, Req{"reqAllOpenOrders", {}},
                         Req{"reqPnL", {1}}, Req{"reqMatchingSymbols", {1}}, Req{"cancelOrder", {}},
                         Req{"reqManagedAccts", {}}}) {
        SCOPED_TRACE(r.name);
        auto p = fields_of(sim, r.name, 1);
        auto o = fields_of(sim, r.name, 2);
        ASSERT_FALSE(p.empty());
        ASSERT_FALSE(o.empty());
        for (auto i : r.id_fields) p[0][i] = o[0][i] = "id";
        EXPECT_EQ(o[0], p[0]);
    }
    for (const char* name : {"placeOrder", "reqContractDetails"}) {
        SCOPED_TRACE(name);
        auto p = fields_of(sim, name, 1);
        auto o = fields_of(sim, name, 2);
        ASSERT_EQ(p.size(), 1u);
        ASSERT_EQ(o.size(), 1u);
        ASSERT_EQ(o[0].size(), p[0].size());
        // The peer leaves defaults empty where we write them out; every value it does write, we write alike.
        for (std::size_t i = 0; i < p[0].size(); ++i) {
            if (p[0][i] != "" && !(std::string(name) == "reqContractDetails" && i == 2)) {
                EXPECT_EQ(o[0][i], p[0][i]) << "field " << i;
            }
        }
    }
}

TEST(TwsInterop, PeerClientReadsTheGatewayHabits) {
    // nextValidId and the accounts in one write, positions paced row by row, and a
    // search answered by a connection-wide error only: the peer reads all of it.
    auto dir = zktest::source_dir() / "tests" / "interop" / "tws";
    if (zktest::run({"/bin/sh", "-c", "command -v node"}).status != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@stoqey" / "ib"))
        << "run `npm ci` in " << dir << " (scripts/test does)";

    json scenario = json::parse(kScenario);
    scenario.update(json::parse(R"({
      "connect_one_write": true,
      "positions_interval_ms": 20,
      "notice_instead_on": {"reqMatchingSymbols":
        {"code": 1100, "message": "Connectivity between IB and Trader Workstation has been lost."}}
    })"));
    zktest::TwsSim sim(scenario.dump());
    ASSERT_NE(sim.port(), 0);
    zktest::RunOptions opts;
    opts.cwd = dir;
    opts.timeout = 60s;
    auto peer_run = zktest::run({"node", "check.js", "--port", std::to_string(sim.port()), "--client-id", "77",
                                 "--account", "DU111", "--symbol", "IBM", "--search-notice", "1100"},
                                opts);
    ASSERT_EQ(peer_run.status, 0) << peer_run.out << "\n" << peer_run.err;
    json peer = json::parse(peer_run.out, nullptr, false);
    ASSERT_FALSE(peer.is_discarded()) << peer_run.out;

    EXPECT_EQ(peer["next_valid_id"], 40);
    EXPECT_EQ(peer["managed_accounts"], scenario["managed_accounts"]);
    ASSERT_EQ(peer["positions"].size(), 3u);
    EXPECT_EQ(peer["positions"][2]["symbol"], "TSLA");
    EXPECT_EQ(peer["search_notice"], 1100);
    EXPECT_TRUE(peer["symbols"].empty());
    EXPECT_TRUE(peer["errors"].empty()) << peer["errors"].dump();
    EXPECT_EQ(peer["notices"], json::parse(R"([{"code": 1100,
        "message": "Connectivity between IB and Trader Workstation has been lost."}])"));
    EXPECT_EQ(peer["contract_details"].size(), 1u);  // the connection works on after the notice
}

// ---- today's trades, market data and a gateway restart, read by the peer ----

json history_day() { return json::parse(zktest::test_data("tws/history-day.json")); }

// The interop gateway with the history scenario's completed orders, executions
// and market data (the peer's basic requests need the rest of it).
json trades_scenario() {
    json s = json::parse(kScenario);
    const json day = history_day();
    for (const char* key : {"completed_orders", "executions", "market_data"}) s[key] = day[key];
    return s;
}

// `{today}` as the simulator writes it: the local date.
std::string on_today(std::string text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    if (auto at = text.find("{today}"); at != std::string::npos) text.replace(at, 7, day);
    return text;
}

double number(const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }

// Runs the peer against `sim` with the basic requests and `extra` arguments.
json run_peer(const zktest::TwsSim& sim, const std::vector<std::string>& extra) {
    auto dir = zktest::source_dir() / "tests" / "interop" / "tws";
    std::vector<std::string> argv{"node", "check.js", "--port", std::to_string(sim.port()), "--client-id", "77",
                                  "--account", "DU111", "--symbol", "IBM"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    zktest::RunOptions opts;
    opts.cwd = dir;
    opts.timeout = 60s;
    auto peer_run = zktest::run(argv, opts);
    EXPECT_EQ(peer_run.status, 0) << peer_run.out << "\n" << peer_run.err;
    json peer = json::parse(peer_run.out, nullptr, false);
    EXPECT_FALSE(peer.is_discarded()) << peer_run.out;
    return peer.is_discarded() ? json::object() : peer;
}

bool peer_available() {
    auto dir = zktest::source_dir() / "tests" / "interop" / "tws";
    return zktest::run({"/bin/sh", "-c", "command -v node"}).status == 0 &&
           std::filesystem::exists(dir / "node_modules" / "@stoqey" / "ib");
}

// What the peer reports of a completed order, as the scenario writes it.
json completed_view(const json& o) {
    return {{"perm_id", o["perm_id"]}, {"symbol", o["symbol"]}, {"account", o["account"]},
            {"action", o["action"]}, {"quantity", number(o["quantity"])}, {"status", o["status"]},
            {"filled", number(o["filled"])}, {"completed_time", on_today(o["completed_time"])},
            {"completed_status", o["completed_status"]}};
}
json peer_completed_view(const json& o) {
    return {{"perm_id", o["perm_id"]}, {"symbol", o["symbol"]}, {"account", o["account"]},
            {"action", o["action"]}, {"quantity", o["quantity"]}, {"status", o["status"]},
            {"filled", o["filled"]}, {"completed_time", o["completed_time"]},
            {"completed_status", o["completed_status"]}};
}
json completed_expected(const json& orders, bool api_only) {
    json out = json::array();
    for (const auto& o : orders) {
        if (!api_only || o.value("api", true)) out.push_back(completed_view(o));
    }
    return out;
}
json peer_completed(const json& list) {
    json out = json::array();
    for (const auto& o : list) out.push_back(peer_completed_view(o));
    return out;
}

json execution_view(const json& e) {
    return {{"exec_id", e["exec_id"]}, {"order_id", e["order_id"]}, {"perm_id", e["perm_id"]},
            {"account", e["account"]}, {"symbol", e["symbol"]}, {"side", e["side"]},
            {"shares", number(e["shares"])}, {"price", number(e["price"])}, {"cum_qty", number(e["cum_qty"])},
            {"avg_price", number(e["avg_price"])}, {"time", on_today(e["time"])}};
}
json executions_expected(const json& execs) {
    json out = json::array();
    for (const auto& e : execs) out.push_back(execution_view(e));
    return out;
}
json peer_executions(const json& list) {
    json out = json::array();
    for (const auto& e : list) {
        json v = e;
        v.erase("req_id");
        v.erase("client_id");
        out.push_back(v);
    }
    return out;
}
// Commission reports go out for every execution but those TWS never reports one for.
json commissions_expected(const json& execs) {
    json out = json::array();
    for (const auto& e : execs) {
        if (e.value("commission_never_sent", false)) continue;
        const json& c = e["commission"];
        out.push_back({{"exec_id", e["exec_id"]}, {"commission", c["commission"]}, {"currency", c["currency"]},
                       {"realized_pnl", c.value("realized_pnl", json(nullptr))}});
    }
    return out;
}

void check_todays_trades(const json& scenario);

TEST(TwsInterop, PeerClientReadsTodaysCompletedOrdersExecutionsAndCommissions) {
    if (!peer_available()) GTEST_SKIP() << "node or the peer's modules (npm ci in tests/interop/tws) are missing";
    // Commission reports right after their executions, and all of them after the end.
    for (bool after_end : {false, true}) {
        SCOPED_TRACE(after_end ? "commissions after the end" : "commissions with their executions");
        json scenario = trades_scenario();
        scenario["commissions_after_end"] = after_end;
        check_todays_trades(scenario);
    }
}

void check_todays_trades(const json& scenario) {
    zktest::TwsSim sim(scenario.dump());
    ASSERT_NE(sim.port(), 0);

    // Filters, each with the executions it lets through.
    struct Filter {
        json filter;
        std::function<bool(const json&)> passes;
    };
    const std::string ten_o_clock = on_today("{today}-10:00:00");
    const std::vector<Filter> filters{
        {json::object(), [](const json&) { return true; }},
        {{{"acctCode", "U222"}}, [](const json& e) { return e["account"] == "U222"; }},
        {{{"symbol", "IBM"}, {"side", "BUY"}},
         [](const json& e) { return e["symbol"] == "IBM" && e["side"] == "BOT"; }},
        {{{"side", "SELL"}}, [](const json& e) { return e["side"] == "SLD"; }},
        {{{"exchange", "ARCA"}}, [](const json& e) { return e["exchange"] == "ARCA"; }},
        {{{"time", ten_o_clock}},
         [&](const json& e) { return on_today(e["time"]).substr(0, 17) >= on_today("{today} 10:00:00"); }},
        {{{"clientId", 5}}, [](const json& e) { return e.value("client_id", 0) == 5; }},
    };
    json filter_list = json::array();
    for (const auto& f : filters) filter_list.push_back(f.filter);

    json peer = run_peer(sim, {"--trades", "1", "--exec-filters", filter_list.dump()});
    ASSERT_TRUE(peer.contains("completed_orders")) << peer.dump();

    // Completed orders of both accounts; with apiOnly, not the one typed into TWS.
    EXPECT_EQ(peer_completed(peer["completed_orders"]), completed_expected(scenario["completed_orders"], false));
    EXPECT_EQ(peer_completed(peer["completed_orders_api"]), completed_expected(scenario["completed_orders"], true));
    // Executions in the order they happened, the correction (same id stem, higher
    // suffix) after the report it corrects; commission reports with the unset realized
    // P&L as unset, and none for the execution whose commission never comes.
    EXPECT_EQ(peer_executions(peer["executions"]), executions_expected(scenario["executions"]));
    EXPECT_EQ(peer["commissions"], commissions_expected(scenario["executions"]));

    ASSERT_EQ(peer["filtered"].size(), filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        SCOPED_TRACE(filters[i].filter.dump());
        json expected = json::array();
        for (const auto& e : scenario["executions"]) {
            if (filters[i].passes(e)) expected.push_back(e["exec_id"]);
        }
        EXPECT_EQ(peer["filtered"][i], expected);
    }
    EXPECT_TRUE(peer["errors"].empty()) << peer["errors"].dump();
}

TEST(TwsInterop, PeerClientReadsMarketDataLiveAndDelayed) {
    if (!peer_available()) GTEST_SKIP() << "node or the peer's modules (npm ci in tests/interop/tws) are missing";
    const json scenario = trades_scenario();
    zktest::TwsSim sim(scenario.dump());
    ASSERT_NE(sim.port(), 0);
    json peer = run_peer(sim, {"--market", "IBM,AAPL,NOPE"});
    ASSERT_TRUE(peer.contains("market")) << peer.dump();

    // Tick types by the scenario's names: live, delayed.
    const std::map<std::string, std::pair<int, int>> kTypes{
        {"bid", {1, 66}}, {"ask", {2, 67}}, {"last", {4, 68}}, {"volume", {8, 74}}, {"last_timestamp", {45, 88}}};
    auto expected_ticks = [&](const json& script, bool delayed) {
        json out = json::array();
        for (const auto& t : script) {
            const auto& [live, late] = kTypes.at(t["type"].get<std::string>());
            json tick{{"type", delayed ? late : live}};
            if (t.contains("price")) {
                tick["price"] = t["price"];
            } else if (t.contains("value")) {
                tick["value"] = t["value"];
            } else {
                tick["size"] = t["size"];
            }
            out.push_back(tick);
        }
        return out;
    };
    // The peer also reports the size a price tick carries as a tick of its own: only
    // the scripted tick types are compared.
    auto scripted_only = [&](const json& ticks, const json& expected) {
        std::set<int> types;
        for (const auto& t : expected) types.insert(t["type"].get<int>());
        json out = json::array();
        for (const auto& t : ticks) {
            if (types.count(t["type"].get<int>())) out.push_back(t);
        }
        return out;
    };

    struct Case {
        const char* symbol;
        int asked;           // market data type asked for
        json errors;         // the request's errors
        json served;         // the marketDataType reported, null: none
        bool delayed_ticks;  // ticks with the delayed types; no ticks without a served type
    };
    const json aapl_refusal = scenario["market_data"]["AAPL"]["no_live_error"]["code"];
    const std::vector<Case> cases{
        {"IBM", 1, json::array(), 1, false},          // live permission: live ticks
        {"AAPL", 1, json::array({aapl_refusal}), nullptr, false},  // no live permission, live asked: refused
        {"NOPE", 1, json::array({200}), nullptr, false},           // unknown symbol
        {"IBM", 3, json::array(), 1, false},          // delayed asked, live permitted: live served
        {"AAPL", 3, json::array({10167}), 3, true},   // delayed asked, no live permission: delayed
        {"NOPE", 3, json::array({200}), nullptr, false},
    };
    ASSERT_EQ(peer["market"].size(), cases.size()) << peer["market"].dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const json& got = peer["market"][i];
        SCOPED_TRACE(std::string(c.symbol) + " asked " + std::to_string(c.asked));
        EXPECT_EQ(got["symbol"], c.symbol);
        EXPECT_EQ(got["asked_type"], c.asked);
        EXPECT_EQ(got["errors"], c.errors);
        EXPECT_EQ(got["market_data_type"], c.served);
        if (c.served.is_null()) {
            EXPECT_TRUE(got["ticks"].empty()) << got.dump();
            continue;
        }
        const json expected = expected_ticks(scenario["market_data"][c.symbol]["ticks"], c.delayed_ticks);
        EXPECT_EQ(scripted_only(got["ticks"], expected), expected);
    }
    // The requests as the peer wrote them, read by the simulator: one subscription per
    // symbol and pass, each cancelled, and the switch to delayed data in between.
    ASSERT_TRUE(sim.wait_for("closed", 5s));  // every request of the peer read
    const auto types = sim.received("reqMarketDataType");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0]["fields"], json::array({"59", "1", "3"}));
    std::set<std::string> subscribed;
    std::set<std::string> cancelled;
    for (const auto& m : sim.received("reqMktData")) subscribed.insert(m["fields"][2].get<std::string>());
    for (const auto& m : sim.received("cancelMktData")) cancelled.insert(m["fields"][2].get<std::string>());
    EXPECT_EQ(cancelled, subscribed);
}

TEST(TwsInterop, PeerClientReconnectsAfterAGatewayRestartAndSeesWhatHappenedMeanwhile) {
    if (!peer_available()) GTEST_SKIP() << "node or the peer's modules (npm ci in tests/interop/tws) are missing";
    json scenario = trades_scenario();
    const json day = history_day();
    const json working = day["open_orders"][0];  // fills while the clients are away
    scenario["open_orders"].push_back(working);
    const json fill = json::parse(R"({"exec_id": "0000e1a0.6587b3d0.01.01", "order_id": 52, "perm_id": 1900000052,
        "account": "DU111", "con_id": 76792991, "symbol": "TSLA", "exchange": "ISLAND", "side": "BOT",
        "shares": "6", "price": 240.0, "cum_qty": "10", "avg_price": 239.96, "time": "{today} 12:55:00 US/Eastern",
        "commission": {"commission": 0.5, "currency": "USD", "realized_pnl": null}})");
    scenario["restart"] = {
        {"on_request", "reqIds"},
        {"down_ms", 300},
        {"executions", json::array({fill})},
        {"order_updates", json::array({{{"order_id", 52}, {"status", "Filled"}, {"filled", "10"}, {"remaining", "0"},
                                        {"completed_time", "{today} 12:55:00 America/New_York"},
                                        {"completed_status", "Filled Size: 10"}}})}};
    zktest::TwsSim sim(scenario.dump());
    ASSERT_NE(sim.port(), 0);
    json peer = run_peer(sim, {"--trades", "1", "--restart-on", "reqIds"});
    ASSERT_TRUE(peer.contains("after_restart") && peer["after_restart"].is_object()) << peer.dump();
    const json& after = peer["after_restart"];

    // The same book, less the order that filled meanwhile.
    ASSERT_TRUE(std::any_of(peer["open_orders"].begin(), peer["open_orders"].end(),
                            [&](const json& o) { return o["order_id"] == working["order_id"]; }));
    json still_open = json::array();
    for (const auto& o : peer["open_orders"]) {
        if (o["order_id"] != working["order_id"]) still_open.push_back(o);
    }
    EXPECT_EQ(after["open_orders"], still_open);
    // The execution of the time away follows today's, and its order is completed now.
    json executions = scenario["executions"];
    executions.push_back(fill);
    EXPECT_EQ(peer_executions(after["executions"]), executions_expected(executions));
    EXPECT_EQ(after["commissions"], commissions_expected(executions));
    json completed = completed_expected(scenario["completed_orders"], false);
    json now_done = working;
    now_done.update(scenario["restart"]["order_updates"][0]);
    completed.push_back(completed_view(now_done));
    EXPECT_EQ(peer_completed(after["completed_orders"]), completed);
    // The only error: connections refused while the gateway was down.
    for (const auto& e : peer["errors"]) {
        EXPECT_NE(e["message"].get<std::string>().find("ECONNREFUSED"), std::string::npos) << e.dump();
    }
}

TEST(TwsInterop, PeerClientFollowsADayOfFillsAndReadsThemBackAsExecutions) {
    if (!peer_available()) GTEST_SKIP() << "node or the peer's modules (npm ci in tests/interop/tws) are missing";
    json scenario = trades_scenario();
    const json working = history_day()["open_orders"][0];  // 4 of 10 filled so far
    scenario["open_orders"].push_back(working);
    // The rest of the order fills in two parts, each pushed as an execution with its
    // commission report and an order status; the last status ends the order.
    scenario["order_updates"] = json::parse(R"([
      {"after_ms": 20, "kind": "execution", "exec_id": "0000e1a0.6587b3e1.01.01", "order_id": 52,
       "perm_id": 1900000052, "account": "DU111", "con_id": 76792991, "symbol": "TSLA", "exchange": "ISLAND",
       "side": "BOT", "shares": "3", "price": 240.0, "cum_qty": "7", "avg_price": 239.94,
       "time": "{today} 13:01:00 US/Eastern",
       "commission": {"commission": 0.3, "currency": "USD", "realized_pnl": null}},
      {"kind": "orderStatus", "order_id": 52, "perm_id": 1900000052, "status": "Submitted", "filled": "7",
       "remaining": "3", "avg_fill_price": 239.94},
      {"after_ms": 20, "kind": "execution", "exec_id": "0000e1a0.6587b3e2.01.01", "order_id": 52,
       "perm_id": 1900000052, "account": "DU111", "con_id": 76792991, "symbol": "TSLA", "exchange": "ISLAND",
       "side": "BOT", "shares": "3", "price": 240.0, "cum_qty": "10", "avg_price": 239.96,
       "time": "{today} 13:04:30 US/Eastern",
       "commission": {"commission": 0.3, "currency": "USD", "realized_pnl": null}},
      {"kind": "orderStatus", "order_id": 52, "perm_id": 1900000052, "status": "Filled", "filled": "10",
       "remaining": "0", "avg_fill_price": 239.96, "completed_time": "{today} 13:04:30 America/New_York",
       "completed_status": "Filled Size: 10"}
    ])");
    zktest::TwsSim sim(scenario.dump());
    ASSERT_NE(sim.port(), 0);
    json peer = run_peer(sim, {"--watch-order", "52", "--trades", "1"});
    ASSERT_TRUE(peer.contains("pushed")) << peer.dump();

    json pushed = json::array();
    json executions = scenario["executions"];
    json completed = completed_expected(scenario["completed_orders"], false);
    for (const auto& u : scenario["order_updates"]) {
        if (u["kind"] == "execution") {
            pushed.push_back({{"kind", "execution"}, {"exec_id", u["exec_id"]}, {"shares", number(u["shares"])},
                              {"cum_qty", number(u["cum_qty"])}, {"time", on_today(u["time"])}});
            pushed.push_back({{"kind", "commission"}, {"exec_id", u["exec_id"]},
                              {"commission", u["commission"]["commission"]}});
            executions.push_back(u);
        } else {
            pushed.push_back({{"kind", "orderStatus"}, {"status", u["status"]}, {"filled", number(u["filled"])},
                              {"remaining", number(u["remaining"])}});
        }
    }
    EXPECT_EQ(peer["pushed"], pushed);
    // Read back afterwards: the day's executions with the new ones, and the order
    // among today's completed orders, no longer among the open ones.
    EXPECT_EQ(peer_executions(peer["executions"]), executions_expected(executions));
    EXPECT_EQ(peer["commissions"], commissions_expected(executions));
    json done = working;
    done.update(scenario["order_updates"].back());
    completed.push_back(completed_view(done));
    EXPECT_EQ(peer_completed(peer["completed_orders"]), completed);
    EXPECT_FALSE(std::any_of(peer["open_orders"].begin(), peer["open_orders"].end(),
                             [&](const json& o) { return o["order_id"] == working["order_id"]; }));
    EXPECT_TRUE(peer["errors"].empty()) << peer["errors"].dump();
}

// A restart, on a request or on a timer, and a gateway that stays down: every
// connected client is dropped, and the port refuses the next connection.
TEST(TwsSimRestart, DropsEveryClientAndRefusesWhileItStaysDown) {
    struct Case {
        const char* restart;
        bool cue;  // the second client's positions request sets it off
    };
    for (const Case& c : {Case{R"({"on_request": "reqPositions", "then": "refuse"})", true},
                          Case{R"({"after_ms": 300, "then": "refuse"})", false}}) {
        SCOPED_TRACE(c.restart);
        zktest::TwsSim sim(R"({"managed_accounts": ["DU111"], "restart": )" + std::string(c.restart) + "}");
        ASSERT_NE(sim.port(), 0);
        std::vector<std::shared_ptr<tws::Client>> clients;
        std::vector<tws::Subscription<tws::OrderUpdate>> updates;
        for (int id : {91, 92}) {
            auto client = tws::Client::connect(sim.address(), id, 5s);
            ASSERT_TRUE(client) << client.error().message;
            auto u = (*client)->order_updates();
            ASSERT_TRUE(u) << u.error().message;
            clients.push_back(*client);
            updates.push_back(std::move(*u));
        }
        if (c.cue) {
            auto positions = clients[1]->req_positions();  // never answered
            ASSERT_TRUE(positions);
            EXPECT_FALSE(positions->collect(5s));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            while (updates[i].next(5s)) {
            }
            EXPECT_EQ(updates[i].state(), tws::StreamState::failed);
            EXPECT_FALSE(clients[i]->is_connected());
        }
        auto again = tws::Client::connect(sim.address(), 93, 5s);
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().message.find("refused"), std::string::npos) << again.error().message;
    }
}

}  // namespace
