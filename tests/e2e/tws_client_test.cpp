// The tws client library against the real tws-sim over loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tws/client.hpp"
#include "tws_client_scenario.hpp"
#include "tws_sim.hpp"

using namespace std::chrono_literals;

namespace {

// Two accounts, positions, three open orders in the gateway's own forms, symbols,
// PnL and order updates.
const std::string kScenario = zktest::test_data("tws/client.json");

// EXPECT only records a failure and lets the function go on, since an ASSERT macro cannot be used
// in a function that returns a value. A failed connect therefore comes back as null, and callers
// must check the pointer before using it. The default id is enough for one client per simulator; a
// second live client on the same simulator needs an id of its own.
std::shared_ptr<tws::Client> connect_ok(const zktest::TwsSim& sim, int client_id = 2001) {
    auto c = tws::Client::connect(sim.address(), client_id, 5s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
}

TEST(TwsClient, ConnectsWithPinnedVersionAndStartsApi) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim, 2007);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), 178);
    EXPECT_EQ(client->connection_time(), "20250425 15:23:54 EST");
    // Asking for an id also uses it up: the first call gives 40 and the next gives 41, so two
    // orders never share an id by calling this twice.
    EXPECT_EQ(client->next_order_id(), 40);
    EXPECT_EQ(client->next_order_id(), 41);

    auto hs = sim.received("handshake");
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0]["text"], "v100..178");
    auto start = sim.received("startApi");
    ASSERT_EQ(start.size(), 1u);
    // The third field is the client id given to connect, sent as text. The last one is empty but
    // still has to be present, because fields are told apart by position.
    EXPECT_EQ(start[0]["fields"], (nlohmann::json{"71", "2", "2007", ""}));

    auto accounts = client->managed_accounts();
    ASSERT_TRUE(accounts) << accounts.error().message;
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "U222"}));
    // at(0) throws when the log holds no such message, so a request that was never sent fails the
    // test instead of reading past the end.
    EXPECT_EQ(sim.received("reqManagedAccts").at(0)["fields"], (nlohmann::json{"17", "1"}));
}

// Follows one summary request through its whole life: rows, the end marker that lets collect
// return, and the cancel that must still go out afterwards.
TEST(TwsClient, AccountSummaryRowsEndAndCancel) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_account_summary("All", "AccountType,NetLiquidation,$LEDGER:ALL");
    ASSERT_TRUE(sub) << sub.error().message;
    auto rows = sub->collect(5s);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 4u);  // BuyingPower was not asked for
    EXPECT_EQ((*rows)[0].account, "DU111");
    EXPECT_EQ((*rows)[0].tag, "NetLiquidation");
    EXPECT_EQ((*rows)[0].value, "100000.5");
    EXPECT_EQ((*rows)[0].currency, "USD");
    EXPECT_EQ((*rows)[3].tag, "RealizedPnL");
    EXPECT_EQ((*rows)[3].currency, "BASE");
    EXPECT_EQ(sub->state(), tws::StreamState::ended);

    // Field 2 is the request id. It is taken from the log rather than assumed, because the cancel
    // checked below has to repeat exactly this value.
    auto req = sim.received("reqAccountSummary").at(0)["fields"];
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[3], "All");
    EXPECT_EQ(req[4], "AccountType,NetLiquidation,$LEDGER:ALL");
    // The stream has already ended here, yet cancel still sends its message: the end of the rows
    // does not by itself stop the request on the gateway's side.
    sub->cancel();
    // cancel returns without waiting for the simulator to read the message, so the log may only be
    // inspected after this wait.
    ASSERT_TRUE(sim.wait_for("cancelAccountSummary", 5s));
    EXPECT_EQ(sim.received("cancelAccountSummary").at(0)["fields"], (nlohmann::json{"63", "1", req[2]}));
}

// Positions messages name no request, as the two-field cancel below shows, so the client itself
// has to keep overlapping fetches apart. Both must end up with exactly two rows: four would mean
// the answers were mixed, fewer that one fetch took rows from the other.
TEST(TwsClient, PositionsAndConcurrentFetchesEachGetTheWholeList) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto a = client->req_positions();
    auto b = client->req_positions();
    ASSERT_TRUE(a && b);
    // The loop runs over pointers so that both subscriptions stay where they are and can still be
    // cancelled afterwards.
    for (auto* sub : {&*a, &*b}) {
        auto rows = sub->collect(5s);
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[0].account, "DU111");
        EXPECT_EQ((*rows)[0].contract.con_id, 8314);
        EXPECT_EQ((*rows)[0].contract.symbol, "IBM");
        EXPECT_DOUBLE_EQ((*rows)[0].position, -100);
        EXPECT_DOUBLE_EQ((*rows)[0].avg_cost, 12.5);
        EXPECT_DOUBLE_EQ((*rows)[1].position, 0.5);
    }
    // Two logged requests show that the second fetch asked for a list of its own instead of
    // sharing the first one's answer.
    EXPECT_EQ(sim.received("reqPositions").size(), 2u);
    a->cancel();
    b->cancel();
    ASSERT_TRUE(sim.wait_for("cancelPositions", 5s));
    EXPECT_EQ(sim.received("cancelPositions").at(0)["fields"], (nlohmann::json{"64", "1"}));
}

// Only the transport is exercised here; the expected orders are checked by a helper from the
// shared scenario header, so a change to the scenario's orders has to be matched there.
TEST(TwsClient, OpenOrdersInRealGatewayFormDecode) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_all_open_orders();
    ASSERT_TRUE(sub);
    auto items = sub->collect(5s);
    ASSERT_TRUE(items) << items.error().message;
    zktest::expect_client_scenario_open_orders(*items);
}

TEST(TwsClient, OrderUpdateStreamCarriesEveryKindAndSkipsUnknownMessages) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->order_updates();
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->try_next());  // nothing yet, and it does not wait
    std::vector<tws::OrderUpdate> got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // An empty result from next may just mean that 100 ms passed, so the loop carries on until it
    // has four items or the 5 s deadline is reached. Notices are dropped only while nothing has
    // been kept: notice, status, execution, commission, notice gives four items, with the last
    // notice kept as got[3].
    while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        auto item = sub->next(100ms);
        // The farm notices TWS sends right after connecting may come first.
        if (item && !(got.empty() && std::holds_alternative<tws::Notice>(*item))) got.push_back(std::move(*item));
    }
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(std::holds_alternative<tws::OrderStatus>(got[0]));
    EXPECT_EQ(std::get<tws::OrderStatus>(got[0]).status, "Filled");
    ASSERT_TRUE(std::holds_alternative<tws::Execution>(got[1]));
    EXPECT_EQ(std::get<tws::Execution>(got[1]).order_id, 13);
    ASSERT_TRUE(std::holds_alternative<tws::CommissionReport>(got[2]));
    // A missing commission becomes 0 and fails the comparison with 1.25, where reading an empty
    // optional directly would be undefined or throw.
    EXPECT_DOUBLE_EQ(std::get<tws::CommissionReport>(got[2]).commission.value_or(0), 1.25);
    ASSERT_TRUE(std::holds_alternative<tws::Notice>(got[3]));
    EXPECT_EQ(std::get<tws::Notice>(got[3]).code, 2104);
    EXPECT_TRUE(std::get<tws::Notice>(got[3]).is_warning());
    // Neither the warning notice nor a message the client does not know may bring the connection
    // down.
    EXPECT_TRUE(client->is_connected());
}

TEST(TwsClient, PnlUpdatesWithUnsetFiguresAndEndWhenClientGoes) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_pnl("DU111");
    ASSERT_TRUE(sub);
    auto first = sub->next(5s);
    auto second = sub->next(5s);
    ASSERT_TRUE(first && second);
    // The figures are optional, and comparing an optional with a number is true only when it holds
    // a value. This line therefore checks both that the figure is set and that it is 15.25, while
    // an unset figure is checked as empty rather than as zero.
    EXPECT_EQ(first->daily_pnl, 15.25);
    EXPECT_FALSE(first->unrealized_pnl);
    EXPECT_EQ(first->realized_pnl, 3.5);
    EXPECT_EQ(second->daily_pnl, -2);
    EXPECT_EQ(second->unrealized_pnl, 7.75);
    EXPECT_FALSE(second->realized_pnl);
    auto req = sim.received("reqPnL").at(0)["fields"];
    EXPECT_EQ(req.size(), 4u);
    EXPECT_EQ(req[2], "DU111");
    // The unused last field is still sent, as an empty string, which keeps the count at four.
    EXPECT_EQ(req[3], "");

    // A waiting reader is released when the last client reference goes.
    std::thread waiter([&] {
        // Without a time bound next blocks until an item comes or the stream stops, so this loop
        // can finish only through the stream's end.
        while (sub->next()) {
        }
    });
    // The reset has to come before the join; the other way round the join would wait for a reader
    // that nothing releases. The subscription outlives the client, and its state and error can
    // still be read afterwards.
    client.reset();
    waiter.join();
    EXPECT_EQ(sub->state(), tws::StreamState::failed);
    EXPECT_EQ(sub->error()->kind, tws::Error::Kind::closed);
}

// Covers an order from placing to cancelling: the fields on the wire, the updates that come back
// through a separate stream, and the two ways a cancel can finish.
TEST(TwsClient, PlaceOrderSendsFullLayoutAndUpdatesFollow) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    // The update stream is opened before the order is placed, so the first states cannot go by
    // while nobody is listening.
    auto updates = client->order_updates();
    ASSERT_TRUE(updates);
    tws::Order order;
    order.action = "SELL";
    order.total_quantity = 7;
    order.order_type = "LMT";
    order.lmt_price = 99.25;
    order.tif = "IOC";
    order.account = "DU111";
    int id = client->next_order_id();
    ASSERT_TRUE(client->place_order(id, tws::Contract::stock("IBM"), order));
    ASSERT_TRUE(sim.wait_for("placeOrder", 5s));
    auto f = sim.received("placeOrder").at(0)["fields"];
    // The layout is positional, so the count is checked before single fields are read. One field
    // too many or too few would shift the meaning of those behind it.
    ASSERT_EQ(f.size(), 114u);
    EXPECT_EQ(f[1], std::to_string(id));
    EXPECT_EQ(f[3], "IBM");
    EXPECT_EQ(f[4], "STK");
    EXPECT_EQ(f[9], "SMART");
    EXPECT_EQ(f[11], "USD");
    EXPECT_EQ(f[16], "SELL");
    // Numbers travel as their shortest text: a quantity of 7 is sent as 7, without a decimal part,
    // and 99.25 stays as it is.
    EXPECT_EQ(f[17], "7");
    EXPECT_EQ(f[18], "LMT");
    EXPECT_EQ(f[19], "99.25");
    // A price that was not set in the order is sent as an empty field, not as 0, and still holds
    // its place.
    EXPECT_EQ(f[20], "");
    EXPECT_EQ(f[21], "IOC");
    EXPECT_EQ(f[23], "DU111");

    // The sim answers with openOrder + orderStatus per state; no error 320 (bad count).
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        auto item = updates->next(100ms);
        if (!item) continue;
        // get_if gives null for the other kinds of update, so the id is compared only on a match.
        // Updates for other ids are passed over. An error for this order is recorded too, so a
        // rejection shows up in the failed comparison, for example as error:320, instead of as a
        // bare timeout.
        if (auto* o = std::get_if<tws::OpenOrder>(&*item); o && o->order_id == id) seen.push_back("open:" + o->state.status);
        if (auto* s = std::get_if<tws::OrderStatus>(&*item); s && s->order_id == id) seen.push_back("status:" + s->status);
        if (auto* n = std::get_if<tws::Notice>(&*item); n && n->id == id) seen.push_back("error:" + std::to_string(n->code));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"open:PreSubmitted", "status:PreSubmitted", "open:Submitted",
                                              "status:Submitted"}));

    // Cancel: the answer holds the Cancelled status and ends.
    auto cancel = client->cancel_order(id);
    ASSERT_TRUE(cancel);
    auto first = cancel->next(5s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<tws::OrderStatus>(*first));
    EXPECT_EQ(std::get<tws::OrderStatus>(*first).status, "Cancelled");
    // An empty result alone does not tell an ended stream from a wait that ran out, which is why
    // the state is checked right after it.
    EXPECT_FALSE(cancel->next(5s));
    EXPECT_EQ(cancel->state(), tws::StreamState::ended);
    EXPECT_EQ(sim.received("cancelOrder").at(0)["fields"], (nlohmann::json{"4", "1", std::to_string(id), ""}));

    // A cancel of an order TWS does not know ends with its error.
    auto unknown = client->cancel_order(777);
    ASSERT_TRUE(unknown);
    // Whatever arrives before the failure is read and dropped; the loop stops when next comes back
    // empty, and the state and error then tell why.
    while (unknown->next(5s)) {
    }
    EXPECT_EQ(unknown->state(), tws::StreamState::failed);
    EXPECT_EQ(unknown->error()->code, 10147);
}

TEST(TwsClient, SymbolSearchAndContractDetails) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto search = client->req_matching_symbols("ib");
    ASSERT_TRUE(search);
    auto found = search->collect(5s);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].contract.con_id, 8314);
    EXPECT_EQ((*found)[0].contract.symbol, "IBM");
    EXPECT_EQ((*found)[0].contract.primary_exchange, "NYSE");
    // A search match names the primary exchange only. The exchange itself stays empty, so code
    // that routes by it must fill it in first.
    EXPECT_EQ((*found)[0].contract.exchange, "");
    EXPECT_EQ((*found)[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    EXPECT_EQ((*found)[0].description, "INTL BUSINESS MACHINES CORP");

    // A search that matches nothing is a success with an empty list, unlike the unknown contract
    // further down, which ends in an error.
    auto none = client->req_matching_symbols("zzzz");
    ASSERT_TRUE(none);
    auto empty = none->collect(5s);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto details = client->req_contract_details(tws::Contract::stock("IBM"));
    ASSERT_TRUE(details);
    auto list = details->collect(5s);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    const auto& d = (*list)[0];
    EXPECT_EQ(d.contract.con_id, 8314);
    EXPECT_EQ(d.contract.symbol, "IBM");
    EXPECT_EQ(d.contract.sec_type, "STK");
    EXPECT_EQ(d.contract.currency, "USD");
    EXPECT_EQ(d.contract.multiplier, "");
    EXPECT_EQ(d.long_name, "INTL BUSINESS MACHINES CORP");
    EXPECT_DOUBLE_EQ(d.min_tick, 0.01);
    // The hours text is split into one entry per session or day, and a closed day keeps its entry
    // instead of being dropped.
    EXPECT_EQ(d.trading_hours_entries(), (std::vector<std::string>{"20250101:0400-20250101:2000", "20250102:CLOSED"}));
    auto req = sim.received("reqContractDetails").at(0)["fields"];
    EXPECT_EQ(req.size(), 19u);
    EXPECT_EQ(req[4], "IBM");
    // The contract was built from a symbol alone, so the SMART exchange seen here was filled in by
    // Contract::stock.
    EXPECT_EQ(req[10], "SMART");

    auto missing = client->req_contract_details(tws::Contract::stock("NOPE"));
    ASSERT_TRUE(missing);
    auto err = missing->collect(5s);
    ASSERT_FALSE(err);
    // The kind marks an error reported by TWS itself, as opposed to a timeout or a lost
    // connection, and the code is the one TWS sent.
    EXPECT_EQ(err.error().kind, tws::Error::Kind::tws);
    EXPECT_EQ(err.error().code, 200);
}

// The first client must stay alive while the second tries the same id, as the id is taken only as
// long as its connection is open.
TEST(TwsClient, DuplicateClientIdIsRefusedWithResetText) {
    zktest::TwsSim sim(kScenario);
    auto first = connect_ok(sim, 5);
    ASSERT_TRUE(first);
    auto second = tws::Client::connect(sim.address(), 5, 5s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, 326);
    // The error joins two facts: the code 326 sent by the gateway and the reset that followed it.
    // Losing either one would hide why connecting failed.
    EXPECT_NE(second.error().message.find("connection reset"), std::string::npos) << second.error().message;
    // The first connection is unharmed; a new id is accepted.
    EXPECT_TRUE(first->managed_accounts());
    EXPECT_TRUE(tws::Client::connect(sim.address(), 6, 5s));
}

TEST(TwsClient, ConnectFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        const char* scenario;
        tws::Error::Kind kind;
        const char* text;
    };
    // Each row pairs a simulator behaviour with the error kind and a fragment of its text. The
    // accepted versions are 176 to 178, so 175 falls just below and 190 above; 213 is also too new
    // but gets a text of its own about the binary protocol. The two timeout rows stop at different
    // stages: one before the handshake is answered, the other after startApi, when nextValidId
    // never comes.
    const Case cases[] = {
        {"refused by scenario", R"({"refuse": {"code": 502, "message": "Couldn't connect to TWS."}})",
         tws::Error::Kind::connect, "connection reset"},
        {"closed on handshake", R"({"close_on_handshake": true})", tws::Error::Kind::closed, "fill whole buffer"},
        {"silent", R"({"silent": true})", tws::Error::Kind::timeout, "timed out"},
        {"no nextValidId", R"({"silent_on": ["startApi"]})", tws::Error::Kind::timeout, "nextValidId"},
        {"newer version", R"({"reply_version": 190})", tws::Error::Kind::version, "190"},
        {"binary protocol", R"({"reply_version": 213})", tws::Error::Kind::version, "binary"},
        {"older version", R"({"reply_version": 175})", tws::Error::Kind::version, "176..178"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::TwsSim sim(c.scenario);
        // The bound is kept short because the rows in which the simulator stays silent use up all
        // of it, while the others fail as soon as the answer or the close arrives.
        auto r = tws::Client::connect(sim.address(), 1, 700ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
    }

    // Nothing listening.
    auto r = tws::Client::connect("127.0.0.1:" + std::to_string(zktest::closed_port()), 1, 2s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Connection refused"), std::string::npos) << r.error().message;

    // An address without a port is refused as a bad argument, which keeps a caller's mistake apart
    // from a gateway that cannot be reached.
    auto bad = tws::Client::connect("no-port-here", 1, 1s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, tws::Error::Kind::invalid_argument);
}

TEST(TwsClient, CloseMidMessageFailsWaitersAndLaterRequests) {
    zktest::TwsSim sim(R"({"close_mid_message_on": "reqPositions", "silent_on": ["reqAccountSummary"]})");
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    auto unanswered = client->req_account_summary("All", "NetLiquidation");
    // This request must come last: it makes the simulator cut the connection, and the two streams
    // above have to be open by then to show what happens to them.
    auto sub = client->req_positions();
    ASSERT_TRUE(sub && updates && unanswered);
    // This is the only wait. The states checked below are taken as they stand once the positions
    // stream has failed, so the client must not leave the other streams open behind it.
    auto rows = sub->collect(5s);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, tws::Error::Kind::closed);
    EXPECT_NE(rows.error().message.find("fill whole buffer"), std::string::npos) << rows.error().message;
    EXPECT_EQ(updates->state(), tws::StreamState::failed);
    // A request still waiting for its answer is released at once, not at its time bound.
    EXPECT_EQ(unanswered->state(), tws::StreamState::failed);
    EXPECT_EQ(unanswered->error()->kind, tws::Error::Kind::closed);
    EXPECT_FALSE(client->is_connected());
    // With the connection gone, a new request is refused by the call itself and does not return a
    // stream that would fail later.
    auto later = client->req_all_open_orders();
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find("No connection"), std::string::npos) << later.error().message;
    tws::Order mkt;
    mkt.action = "BUY";
    mkt.total_quantity = 1;
    mkt.order_type = "MKT";
    EXPECT_FALSE(client->place_order(1, tws::Contract::stock("IBM"), mkt));
}

TEST(TwsClient, SilentAnswerTimesOutWithoutHarm) {
    zktest::TwsSim sim(R"({"silent_on": ["reqContractDetails"], "contract_details": [{"symbol": "IBM"}]})");
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_contract_details(tws::Contract::stock("IBM"));
    ASSERT_TRUE(sub);
    // The 300 ms limit belongs to this collect call, not to the request. Running out of it gives
    // the caller a timeout but leaves the stream open, unlike the answer bound given to connect,
    // which fails the stream itself.
    auto r = sub->collect(300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tws::Error::Kind::timeout);
    EXPECT_EQ(sub->state(), tws::StreamState::open);
    EXPECT_TRUE(client->managed_accounts());
}

TEST(TwsClient, LargeOpenOrderBookArrivesWhole) {
    zktest::TwsSim sim(R"({"generate_open_orders": {"count": 5000, "start_id": 1000, "account": "DU111"}})");
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_all_open_orders();
    ASSERT_TRUE(sub);
    auto items = sub->collect(60s);
    ASSERT_TRUE(items) << items.error().message;
    int open = 0, last_id = 0;
    for (const auto& it : *items) {
        if (const auto* o = std::get_if<tws::OpenOrder>(&it)) {
            // The count so far gives the next expected id: the first order is 1000 and the last
            // 5999. A lost, repeated or reordered order breaks the match from that point on.
            EXPECT_EQ(o->order_id, 1000 + open);
            last_id = o->order_id;
            ++open;
        }
    }
    EXPECT_EQ(open, 5000);
    EXPECT_EQ(last_id, 5999);
    // 5000 orders with one status each make 10000 items, so nothing may be dropped while the
    // reader falls behind.
    EXPECT_EQ(items->size(), 10000u);  // each with its status
}

TEST(TwsClient, CancelSendsCancelAndReleasesWaiters) {
    zktest::TwsSim sim(kScenario);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    auto sub = client->req_pnl("DU111");
    ASSERT_TRUE(sub);
    // Taking one update first shows that the subscription is running before it is cancelled.
    ASSERT_TRUE(sub->next(5s));
    std::thread waiter([&] {
        while (sub->next()) {
        }
    });
    // Gives the thread time to block inside next. If the cancel came first, the loop would end
    // without a blocked reader ever being released.
    std::this_thread::sleep_for(50ms);
    sub->cancel();
    waiter.join();
    // A stream stopped by its own reader counts as ended, whereas losing the client makes it
    // failed.
    EXPECT_EQ(sub->state(), tws::StreamState::ended);
    ASSERT_TRUE(sim.wait_for("cancelPnL", 5s));
    EXPECT_TRUE(client->is_connected());
}

// A gateway whose positions answers take time: one row per interval, and
// cancelPositions cuts an answer short (it never gets its positionEnd).
const char* kSlowPositions = R"({
  "positions_interval_ms": 15,
  "positions": [
    {"account": "DU111", "con_id": 1, "symbol": "AAA", "position": "1", "avg_cost": 1},
    {"account": "DU111", "con_id": 2, "symbol": "BBB", "position": "2", "avg_cost": 2},
    {"account": "DU111", "con_id": 3, "symbol": "CCC", "position": "3", "avg_cost": 3}
  ]
})";

// Order and repeats are kept, so comparing the result with the full list also catches leftovers: a
// stray row from an earlier answer would show as AAA, AAA, BBB, CCC.
std::vector<std::string> symbols_of(const std::vector<tws::Position>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.contract.symbol);
    return out;
}

TEST(TwsClient, AbandonedPositionsFetchLeavesNoRowsToTheNext) {
    zktest::TwsSim sim(kSlowPositions);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    const std::vector<std::string> whole{"AAA", "BBB", "CCC"};
    // Abandoned before its first row came, and after it.
    for (bool after_first_row : {false, true}) {
        SCOPED_TRACE(after_first_row ? "abandoned after its first row" : "abandoned at once");
        auto abandoned = client->req_positions();
        ASSERT_TRUE(abandoned);
        if (after_first_row) {
            ASSERT_TRUE(abandoned->next(5s));
        }
        // Rows come 15 ms apart, so this cancel falls before the three-row answer is complete. The
        // next request goes out straight after it, when late rows of the old answer could still be
        // on their way.
        abandoned->cancel();
        auto next = client->req_positions();
        ASSERT_TRUE(next);
        auto rows = next->collect(5s);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(symbols_of(*rows), whole);
        // Ends this fetch too, so that the second pass over the same connection starts with no
        // positions subscription in use.
        next->cancel();
    }
}

TEST(TwsClient, AbandonedOpenOrdersFetchLeavesItsAnswerToNoOne) {
    // reqAllOpenOrders has no cancel: an abandoned fetch's answer still comes, whole.
    // The next fetch asks only after that answer's end, so it sees the order placed
    // in between and is not ended by the abandoned answer's openOrderEnd.
    zktest::TwsSim sim(R"({"open_orders": [
      {"order_id": 13, "symbol": "IBM", "action": "BUY", "quantity": "100", "lmt_price": 101.5, "account": "DU111"}]})");
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    const tws::Order order{.action = "BUY", .total_quantity = 1, .order_type = "LMT", .lmt_price = 10, .account = "DU111"};
    // Repeated on one connection because the outcome depends on how the abandoned answer and the
    // new request happen to cross.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto abandoned = client->req_all_open_orders();
        ASSERT_TRUE(abandoned);
        abandoned->cancel();
        int placed = client->next_order_id();
        ASSERT_TRUE(client->place_order(placed, tws::Contract::stock("AAPL"), order));
        auto next = client->req_all_open_orders();
        ASSERT_TRUE(next);
        auto items = next->collect(5s);
        ASSERT_TRUE(items) << items.error().message;
        // Only membership counts here: orders placed in earlier rounds may be in the answer as
        // well, so neither its size nor its order is fixed.
        std::set<int> ids;
        for (const auto& it : *items) {
            if (const auto* o = std::get_if<tws::OpenOrder>(&it)) ids.insert(o->order_id);
        }
        EXPECT_TRUE(ids.contains(13));
        EXPECT_TRUE(ids.contains(placed)) << "the answer came from before the order was placed";
    }
}

TEST(TwsClient, PositionsFetchNeverWaitsOnAnotherFetchsCancel) {
    zktest::TwsSim sim(kSlowPositions);
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    // One fetch is abandoned while another starts on a second thread: whichever
    // goes out first, the new one gets exactly its own complete answer.
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto abandoned = client->req_positions();
        ASSERT_TRUE(abandoned);
        tws::Result<tws::Subscription<tws::Position>> next = tws::fail(tws::Error::Kind::closed, "not started");
        // The thread writes next while the main thread stays away from it until the join, so no
        // lock is needed. The cancel below runs at the same time on purpose: either message may
        // reach the wire first.
        std::thread starter([&] { next = client->req_positions(); });
        abandoned->cancel();
        starter.join();
        ASSERT_TRUE(next) << next.error().message;
        auto rows = next->collect(3s);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(symbols_of(*rows), (std::vector<std::string>{"AAA", "BBB", "CCC"}));
        next->cancel();
    }
}

TEST(TwsClient, AccountsThatCameWithNextValidIdAreHandledAtOnce) {
    // nextValidId and the accounts list in one read, and TWS says nothing more:
    // the list is there although the explicit request goes unanswered.
    zktest::TwsSim sim(R"({"connect_one_write": true, "managed_accounts": ["DU111", "U222"],
                           "silent_on": ["reqManagedAccts"]})");
    auto client = connect_ok(sim);
    ASSERT_TRUE(client);
    // The explicit request is never answered in this scenario, so a result within the second can
    // only come from the list received while connecting.
    auto accounts = client->managed_accounts(1s);
    ASSERT_TRUE(accounts) << accounts.error().message;
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "U222"}));
}

TEST(TwsClient, UnansweredRequestsFailAtTheAnswerBound) {
    // Silent: TWS never answers. Notice: TWS answers with a connection-wide error (id -1) only.
    const char* notice = R"({"code": 1100, "message": "Connectivity between IB and Trader Workstation has been lost."})";
    struct Case {
        const char* request;  // as named in the simulator's log
        bool notice_instead;
        const char* what;     // as named in the error
    };
    const Case cases[] = {
        {"reqAccountSummary", false, "account summary"},
        {"reqPositions", false, "positions"},
        {"reqAllOpenOrders", false, "open orders"},
        {"reqContractDetails", true, "contract details"},
        {"reqMatchingSymbols", true, "symbol search"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string scenario = c.notice_instead
                                   ? fmt::format(R"({{"notice_instead_on": {{"{}": {}}}}})", c.request, notice)
                                   : fmt::format(R"({{"silent_on": ["{}"]}})", c.request);
        zktest::TwsSim sim(scenario);
        // The last argument bounds how long an answer may take and is separate from the 5 s
        // allowed for connecting.
        auto connected = tws::Client::connect(sim.address(), 1, 5s, 300ms);
        ASSERT_TRUE(connected) << connected.error().message;
        auto& client = *connected;
        auto started = std::chrono::steady_clock::now();
        auto waited = [&]() -> std::optional<tws::Error> {
            const std::string name = c.request;
            // Waits for the stream to stop, drops whatever next returned and hands back the
            // stream's error; a request refused outright gives its own error instead. If 5 s pass
            // and the stream is still open, the result is empty and the check below reports it. It
            // is generic because the requests return subscriptions of different types.
            auto stopped = [](auto& sub) { return sub ? (sub->next(5s), sub->error()) : std::optional<tws::Error>(sub.error()); };
            if (name == "reqAccountSummary") {
                auto sub = client->req_account_summary("All", "NetLiquidation");
                return stopped(sub);
            }
            if (name == "reqPositions") {
                auto sub = client->req_positions();
                return stopped(sub);
            }
            if (name == "reqAllOpenOrders") {
                auto sub = client->req_all_open_orders();
                return stopped(sub);
            }
            if (name == "reqContractDetails") {
                auto sub = client->req_contract_details(tws::Contract::stock("IBM"));
                return stopped(sub);
            }
            auto sub = client->req_matching_symbols("IB");
            return stopped(sub);
        }();
        ASSERT_TRUE(waited) << "still waiting";
        // The rows with a notice expect a timeout as well: an error with id -1 concerns the
        // connection and must not be taken as the answer to a waiting request.
        EXPECT_EQ(waited->kind, tws::Error::Kind::timeout);
        EXPECT_EQ(waited->message, fmt::format("TWS did not answer the {} request within 300 ms", c.what));
        // The limit lies below the 5 s given to next, so passing it shows that the 300 ms answer
        // bound stopped the wait, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_TRUE(client->is_connected());
    }
}

TEST(TwsClient, PositionsFetchBehindAnUnansweredOneAsksAfresh) {
    zktest::TwsSim sim(R"({"silent_on": ["reqPositions"]})");
    auto connected = tws::Client::connect(sim.address(), 1, 5s, 300ms);
    ASSERT_TRUE(connected) << connected.error().message;
    auto first = (*connected)->req_positions();
    // This fetch has to wait behind the first one, whose answer never comes; it must neither hang
    // with it nor be taken as asked already.
    auto second = (*connected)->req_positions();
    ASSERT_TRUE(first && second);
    for (auto* sub : {&*first, &*second}) {
        EXPECT_FALSE(sub->next(5s));
        ASSERT_EQ(sub->state(), tws::StreamState::failed);
        EXPECT_EQ(sub->error()->message, "TWS did not answer the positions request within 300 ms");
    }
    // The silent answer is stopped before the waiting fetch asks for its own.
    std::vector<std::string> sent;
    // received without a name gives the whole log in order, which is needed here because the order
    // between two kinds of message is what is being checked.
    for (const auto& m : sim.received()) {
        if (m["name"] == "reqPositions" || m["name"] == "cancelPositions") sent.push_back(m["name"]);
    }
    // At least three, not exactly three: the cancel for the second fetch may or may not have been
    // logged yet. The check also has to stop the test on failure, as the next line steps three
    // places into the list.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
              (std::vector<std::string>{"reqPositions", "cancelPositions", "reqPositions"}));
}

// An answer that never gets its end marker: a trickle ends at the total bound
// although every part came within the part bound; a flood ends at the item
// bound, long before the total.
TEST(TwsClient, AnAnswerWithoutItsEndIsBoundedInTimeAndInItems) {
    struct Case {
        const char* request;
        int interval_ms;
        // The bounds are, in order, the longest gap between parts, the total time for the answer,
        // and the number of items.
        tws::AnswerBounds bounds;
        tws::Error::Kind kind;
        const char* message;
    };
    // Each row leaves just one bound within reach. In the trickle, items 100 ms apart stay well
    // under the 1000 ms gap, and about a dozen of them fit into 1200 ms, far from 100000. In the
    // flood there is no pause, so 2000 items are passed long before the 60 s total.
    const Case cases[] = {
        {"reqExecutions", 100, {1000ms, 1200ms, 100000}, tws::Error::Kind::timeout,
         "TWS did not end its answer to the executions request within 1200 ms (it kept the answer going without its "
         "end)"},
        {"reqCompletedOrders", 100, {1000ms, 1200ms, 100000}, tws::Error::Kind::timeout,
         "TWS did not end its answer to the completed orders request within 1200 ms (it kept the answer going without "
         "its end)"},
        {"reqExecutions", 0, {1000ms, 60s, 2000}, tws::Error::Kind::protocol,
         "TWS sent more than 2000 items in its answer to the executions request without ending it: the answer was "
         "given up"},
        {"reqCompletedOrders", 0, {1000ms, 60s, 2000}, tws::Error::Kind::protocol,
         "TWS sent more than 2000 items in its answer to the completed orders request without ending it: the answer "
         "was given up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} every {} ms", c.request, c.interval_ms));
        zktest::TwsSim sim(fmt::format(R"({{"endless_answer": {{"request": "{}", "interval_ms": {}}}}})", c.request,
                                       c.interval_ms));
        auto connected = tws::Client::connect(sim.address(), 1, 5s, c.bounds);
        ASSERT_TRUE(connected) << connected.error().message;
        const auto started = std::chrono::steady_clock::now();
        std::optional<tws::Error> error;
        std::size_t taken = 0;
        // The lambda is generic because the two requests return different subscription types. It
        // owns the subscription, which is gone when it returns, so the error is stored outside. A
        // failed ASSERT in here leaves only the lambda; error then stays empty and the check after
        // the call stops the test.
        auto drain = [&](auto sub) {
            ASSERT_TRUE(sub) << sub.error().message;
            while (sub->next(5s)) ++taken;
            error = sub->error();
        };
        if (std::string_view(c.request) == "reqExecutions") {
            drain((*connected)->req_executions(tws::ExecutionFilter{}));
        } else {
            drain((*connected)->req_completed_orders(false));
        }
        ASSERT_TRUE(error) << "the answer ended without an error";
        EXPECT_EQ(error->kind, c.kind);
        EXPECT_EQ(error->message, c.message);
        // A reader is never given more items than the bound allows, even though the simulator goes
        // on sending.
        EXPECT_LE(taken, 2000u);
        // Below the 5 s wait in drain and far below the 60 s total, so an answer stopped by the
        // wrong bound would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_TRUE((*connected)->is_connected());
    }
}

TEST(TwsClient, ClosingWhileCancelsGoOutNeverWritesToADeadDescriptor) {
    zktest::TwsSim sim(kScenario);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round uses a new client id: the simulator may not have noticed the previous close
        // yet, and would refuse an id that still looks taken.
        auto client = connect_ok(sim, 3000 + round);
        ASSERT_TRUE(client);
        std::vector<tws::Subscription<tws::AccountSummaryItem>> subs;
        for (int i = 0; i < 40; ++i) {
            auto sub = client->req_account_summary("All", "NetLiquidation");
            ASSERT_TRUE(sub);
            subs.push_back(std::move(*sub));
        }
        // Each cancel writes cancelAccountSummary while the last client reference goes.
        std::thread canceller([&] {
            // The subscriptions outlive the client, so some of these cancels run during or after
            // its closing. Those must do nothing rather than write to a descriptor number that the
            // system may already have given to a new connection.
            for (auto& s : subs) s.cancel();
        });
        client.reset();
        // The thread works on subs, so it has to finish before the round ends and the vector is
        // destroyed.
        canceller.join();
    }
    // Every connection got only its own cancels: nothing went to a descriptor
    // reused by a later connection. The simulator may still be reading what a
    // client wrote before it went: the log is read once it has closed them all.
    ASSERT_TRUE(sim.wait_for("closed", 10s, 10));
    std::map<int, int> requests, cancels;
    for (const auto& m : sim.received()) {
        if (m["name"] == "reqAccountSummary") ++requests[m["conn"].get<int>()];
        if (m["name"] == "cancelAccountSummary") ++cancels[m["conn"].get<int>()];
    }
    // Fewer cancels than requests is fine, since those that came after the close were never sent.
    // A connection with 40 requests may show up to 40 cancels; a 41st would have come from another
    // client. A connection that made no requests counts as 0, so a single cancel on it fails.
    for (const auto& [conn, n] : cancels) EXPECT_LE(n, requests[conn]) << "connection " << conn;
}

}  // namespace
