// Our TWS client routing completed orders, executions with their commission
// reports, and market data, over a handwritten gateway conversation replayed
// through the client's byte-stream seam.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "scripted_tws.hpp"
#include "tws/client.hpp"

namespace {

using namespace std::chrono_literals;

// Generous bound for answers that are all in the script: reaching it is a failure.
constexpr std::chrono::seconds kBound{10};
// Requests made without an explicit id are numbered upwards from here, so scripted lines built
// from it must follow the order of the calls in the test.
constexpr int kFirstReq = zktest::kFirstTwsRequestId;
using Script = zktest::TwsScript;

// A completed-order message in which only symbol, account, perm id and status vary. Fields are
// known by position alone, so one '|' too many or too few shifts everything after it.
std::string completed(std::string_view symbol, std::string_view account, std::string_view perm, std::string_view status) {
    return "101|8314|" + std::string(symbol) + "|STK||0|?||SMART|USD|" + std::string(symbol) + "|NMS|BUY|100|LMT|101.5|0.0|DAY||" +
           std::string(account) + "||0||" + std::string(perm) +
           "|0|0|0||||||||||0||-1||||||2147483647|0|0|2147483647|3|0||0|None||0|0|0||0|0||||0|0|0|2147483647|"
           "2147483647||||IB|0|0||0|" + std::string(status) +
           "|0|0|0||||1|0||100|0|0|Not an insider or substantial shareholder|0|0|2147483647|20261217 10:01:02 "
           "America/New_York|Filled Size: 100|2147483647|2147483647|||";
}

// An execution report of 60 shares at 101.5. A req_id of -1 marks one that the gateway pushed by
// itself and that answers no request.
std::string execution(int req_id, std::string_view exec_id, std::string_view side) {
    return "11|" + std::to_string(req_id) + "|13|8314|IBM|STK||0.0|||ISLAND|USD|IBM|NMS|" + std::string(exec_id) +
           "|20261217 09:30:05 US/Eastern|DU111|ISLAND|" + std::string(side) + "|60|101.5|1376327570|2001|0|60|101.5|||||2|0";
}

// A commission report names its execution but no request, so the exec id is the only link between
// the two. Message number 59 means this only when it comes from the gateway; sent by the client,
// 59 sets the market data type.
std::string commission(std::string_view exec_id, std::string_view amount) {
    return "59|1|" + std::string(exec_id) + "|" + std::string(amount) + "|USD|1.7976931348623157E308|1.7976931348623157E308|";
}

// What a stream of execution updates held, as "E:<exec id>" and "C:<exec id>".
std::vector<std::string> labels(const std::vector<tws::ExecutionUpdate>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        // At most one of the two tests matches an item, so the labels keep the order of arrival.
        if (auto* e = std::get_if<tws::Execution>(&i)) out.push_back("E:" + e->exec_id);
        if (auto* c = std::get_if<tws::CommissionReport>(&i)) out.push_back("C:" + c->exec_id);
    }
    return out;
}

// Neither the orders (101) nor the end marker (102) carries a request id, so two overlapping
// fetches could not be told apart. The client therefore keeps them one after the other, and this
// test checks that each gets only its own orders.
TEST(TwsHistoryClient, CompletedOrderFetchesEachGetTheirOwnAnswer) {
    Script script;
    script.client("99|0").answer({completed("IBM", "DU111", "701", "Filled"), completed("AAPL", "DU222", "702", "Cancelled"), "102"});
    script.client("99|1").answer({completed("MSFT", "DU111", "703", "Filled"), "102"});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);

    auto all = client->req_completed_orders(false);
    auto api_only = client->req_completed_orders(true);  // waits until the first answer has ended
    ASSERT_TRUE(all && api_only);
    // The first answer has already ended by now and is read only here, so the stream must have
    // held its items until they were collected.
    auto first = all->collect(kBound);
    auto second = api_only->collect(kBound);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    std::vector<std::int64_t> perms;
    for (const auto& o : *first) perms.push_back(o.order.perm_id);
    EXPECT_EQ(perms, (std::vector<std::int64_t>{701, 702}));
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].contract.symbol, "MSFT");
    EXPECT_EQ((*first)[1].status, "Cancelled");
    // Compares all that the client sent with the script, so a wrong request fails the test even
    // when the answers look right.
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

// The end marker "55" arrives while f.01.01 still lacks its commission report, so the request has
// to stay open. The report for p.01.01 must not end it, since that execution was pushed and does
// not belong to the request; the report for f.01.01 does.
TEST(TwsHistoryClient, ExecutionsCarryTheirCommissionReportsEvenAfterTheEnd) {
    Script script;
    script.client("7|3|5|0|DU111|20261217-05:00:00||||")
        .answer({execution(5, "e.01.01", "BOT"), commission("e.01.01", "0.3"), execution(-1, "p.01.01", "SLD"),
                 execution(5, "f.01.01", "SLD"), "55|1|5", commission("p.01.01", "0.1"), commission("f.01.01", "0.2")});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    // Opened before the request that sets off the scripted messages, so that it is in place when
    // they arrive.
    auto updates = client->order_updates();
    ASSERT_TRUE(updates);

    tws::ExecutionFilter filter;
    filter.account = "DU111";
    filter.time = "20261217-05:00:00";
    // A grace far beyond the bound: the request must end when the last report comes, not when the grace runs out.
    auto fetch = client->req_executions(filter, std::chrono::hours(1), 5);
    ASSERT_TRUE(fetch);
    auto items = fetch->collect(kBound);
    ASSERT_TRUE(items) << items.error().message;
    // E:p.01.01 is absent because its request id is -1. Its commission report is present all the
    // same, because reports carry no request id and this one came while the request was open.
    EXPECT_EQ(labels(*items), (std::vector<std::string>{"E:e.01.01", "C:e.01.01", "E:f.01.01", "C:p.01.01", "C:f.01.01"}));
    EXPECT_EQ(fetch->state(), tws::StreamState::ended);

    // The order-update stream hears the pushed execution and every report, not the request's executions.
    std::vector<std::string> pushed;
    // Reads a fixed number of items, one pushed execution and three reports, instead of waiting
    // for the stream to end. A missing item makes next run into its bound and fails the assertion.
    while (pushed.size() < 4) {
        auto u = updates->next(kBound);
        ASSERT_TRUE(u);
        if (auto* e = std::get_if<tws::Execution>(&*u)) pushed.push_back("E:" + e->exec_id);
        if (auto* c = std::get_if<tws::CommissionReport>(&*u)) pushed.push_back("C:" + c->exec_id);
    }
    EXPECT_EQ(pushed, (std::vector<std::string>{"C:e.01.01", "E:p.01.01", "C:p.01.01", "C:f.01.01"}));
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

// Covers both odd orders of arrival. The report for early.01.01 comes before its execution and is
// kept in that place; the one for late.01.01 never comes, so only the grace can end the request.
TEST(TwsHistoryClient, ExecutionsEndAfterTheGraceWhenAReportNeverComes) {
    Script script;
    script.client("7|3|" + std::to_string(kFirstReq) + "|0|DU111|||||")
        .answer({commission("early.01.01", "0.5"), execution(kFirstReq, "early.01.01", "BOT"),
                 execution(kFirstReq, "late.01.01", "BOT"), "55|1|" + std::to_string(kFirstReq)});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    tws::ExecutionFilter filter;
    filter.account = "DU111";
    // With no id given, the request takes kFirstReq, which the script above expects.
    auto fetch = client->req_executions(filter, 20ms);
    ASSERT_TRUE(fetch);
    auto items = fetch->collect(kBound);
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(labels(*items), (std::vector<std::string>{"C:early.01.01", "E:early.01.01", "E:late.01.01"}));
    // Running out of grace is a normal end, not an error: the executions are delivered without the
    // missing report and the connection stays up.
    EXPECT_EQ(fetch->state(), tws::StreamState::ended);
    EXPECT_TRUE(client->is_connected());
}

// A gateway error (message 4) that names the request's id must end it at once. With a grace of one
// hour, a client that waited for reports would run into kBound instead.
TEST(TwsHistoryClient, ExecutionsRequestRefusedByTwsFails) {
    Script script;
    script.client("7|3|5|0|DU999|||||").answer({"4|2|5|321|Error validating request:-'bW' : cause - invalid account|"});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    tws::ExecutionFilter filter;
    filter.account = "DU999";
    auto fetch = client->req_executions(filter, 1h, 5);
    ASSERT_TRUE(fetch);
    auto items = fetch->collect(kBound);
    ASSERT_FALSE(items);
    // This kind marks a refusal by TWS itself, as opposed to an argument rejected locally or an
    // answer that cannot be decoded.
    EXPECT_EQ(items.error().kind, tws::Error::Kind::tws);
    EXPECT_EQ(items.error().code, 321);
}

TEST(TwsHistoryClient, MarketDataStreamsTicksNoticesAndStopsOnCancel) {
    // Ids for the running stream, the refused request and the snapshot. They are handed out in
    // call order, so IBM, MSFT and AAPL must be requested in that order below.
    const std::string a = std::to_string(kFirstReq), b = std::to_string(kFirstReq + 1), c = std::to_string(kFirstReq + 2);
    Script script;
    script.client("59|1|3");
    // These four messages become got[0] to got[3] below, so their order matters.
    script.client("1|11|" + a + "|0|IBM|STK|||||SMART||USD|||0||0|0|")
        .answer({"58|1|" + a + "|3", "4|2|" + a + "|10167|Requested market data is not subscribed. Displaying delayed market data.|",
                 "1|3|" + a + "|66|101.25|300|0", "2|1|" + a + "|69|500"});
    script.client("1|11|" + b + "|0|MSFT|STK|||||SMART||USD|||0||0|0|")
        .answer({"4|2|" + b + "|354|Requested market data is not subscribed.|"});
    // The 1 near the end of the request is the snapshot flag. The answer closes with "57", which
    // is what lets collect finish.
    script.client("1|11|" + c + "|0|AAPL|STK|||||SMART||USD|||0||1|0|")
        .answer({"1|3|" + c + "|4|190.5|10|0", "57|1|" + c});
    // The only cancel in the script, so one sent for b or c would show up as a difference in the
    // last check.
    script.client("2|2|" + a);
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->req_market_data_type(3));
    auto ibm = client->req_mkt_data(tws::Contract::stock("IBM"));
    ASSERT_TRUE(ibm);
    std::vector<tws::MarketDataUpdate> got;
    // Counts items instead of calling collect, because this stream stays open until it is
    // cancelled.
    while (got.size() < 4) {
        auto item = ibm->next(kBound);
        ASSERT_TRUE(item);
        got.push_back(*item);
    }
    ASSERT_TRUE(std::holds_alternative<tws::MarketDataType>(got[0]));
    EXPECT_EQ(std::get<tws::MarketDataType>(got[0]).type, 3);
    ASSERT_TRUE(std::holds_alternative<tws::Notice>(got[1]));
    EXPECT_EQ(std::get<tws::Notice>(got[1]).code, 10167);
    ASSERT_TRUE(std::holds_alternative<tws::TickPrice>(got[2]));
    EXPECT_EQ(std::get<tws::TickPrice>(got[2]).price, 101.25);
    ASSERT_TRUE(std::holds_alternative<tws::TickSize>(got[3]));
    EXPECT_EQ(std::get<tws::TickSize>(got[3]).size, 500);
    // Notice 10167 only announces delayed data, so the subscription has to survive it.
    EXPECT_EQ(ibm->state(), tws::StreamState::open);

    auto msft = client->req_mkt_data(tws::Contract::stock("MSFT"));
    ASSERT_TRUE(msft);
    auto refused = msft->collect(kBound);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 354);

    auto snapshot = client->req_mkt_data(tws::Contract::stock("AAPL"), "", true);
    ASSERT_TRUE(snapshot);
    auto snap = snapshot->collect(kBound);
    ASSERT_TRUE(snap) << snap.error().message;
    ASSERT_EQ(snap->size(), 1u);
    EXPECT_EQ(std::get<tws::TickPrice>((*snap)[0]).price, 190.5);

    // Only the running stream is cancelled at TWS; the refused and the finished ones are not.
    ibm->cancel();
    msft->cancel();
    snapshot->cancel();
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

// TWS sends information and refusals in the same message, and only the code tells them apart. The
// table fixes which codes leave a subscription running and which end it with an error.
TEST(TwsHistoryClient, MarketDataNoticesEitherInformOrEndTheRequest) {
    struct Case {
        int code;
        bool continues;
    };
    const Case cases[] = {{10167, true}, {10090, true}, {2104, true}, {10089, false}, {354, false}, {200, false}};
    Script script;
    // One scripted request for each case, with the id kFirstReq + i. The loop further down must go
    // through the cases in the same order: code 10089, at index 3, gets kFirstReq + 3.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = std::to_string(kFirstReq + static_cast<int>(i));
        // The tick follows the notice in every case. After a refusal it reaches a request that has
        // already failed, and it must disturb neither that error nor the next case.
        script.client("1|11|" + id + "|0|IBM|STK|||||SMART||USD|||0||0|0|")
            .answer({"4|2|" + id + "|" + std::to_string(cases[i].code) + "|text|", "1|3|" + id + "|1|100.5|3|0"});
        if (cases[i].continues) script.client("2|2|" + id);  // a refused request is not cancelled
    }
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto sub = client->req_mkt_data(tws::Contract::stock("IBM"));
        ASSERT_TRUE(sub);
        if (c.continues) {
            auto notice = sub->next(kBound);
            ASSERT_TRUE(notice && std::holds_alternative<tws::Notice>(*notice));
            EXPECT_EQ(std::get<tws::Notice>(*notice).code, c.code);
            auto tick = sub->next(kBound);
            ASSERT_TRUE(tick && std::holds_alternative<tws::TickPrice>(*tick));
            EXPECT_EQ(sub->state(), tws::StreamState::open);
        } else {
            auto items = sub->collect(kBound);
            ASSERT_FALSE(items);
            EXPECT_EQ(items.error().kind, tws::Error::Kind::tws);
            EXPECT_EQ(items.error().code, c.code);
        }
        // Called in every case, but only a subscription that is still running may send a cancel;
        // the comparison after the loop checks this.
        sub->cancel();
    }
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

}  // namespace
