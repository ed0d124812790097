// The Interactive Brokers history reads: TWS's time forms, the join of executions
// with their commission reports, the order history of open and completed orders,
// and both reads end to end over a scripted gateway.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/history.hpp"
#include "scripted_tws.hpp"

namespace {

using namespace std::chrono_literals;
using zelkora::epoch_ms_to_iso;
using zelkora::ibkr::tws_time_to_epoch_ms;

// Folds the parser's empty result into the word "none", so accepted and refused times can share
// one table of strings. An accepted time goes through epoch milliseconds to UTC text.
std::string iso_of(std::string_view tws_time) {
    auto ms = tws_time_to_epoch_ms(tws_time);
    return ms ? epoch_ms_to_iso(*ms) : "none";
}

// A text that does not parse becomes -1 here, one millisecond before the epoch, and does not stop
// the test. Pass it only literals in a form that the table below accepts.
std::int64_t ms_of(std::string_view tws_time) { return tws_time_to_epoch_ms(tws_time).value_or(-1); }

// The zone rules are checked by their UTC result. New York is five hours behind UTC in December,
// so 09:30:05 gives 14:30:05, and four behind in July, which gives 13:30:05. On 1 November 2026
// 01:30 occurs twice: the daylight saving reading gives 05:30 UTC and the standard one would give
// 06:30.
TEST(IbkrHistory, TwsTimesReadInTheirZone) {
    struct Case {
        const char* tws;
        const char* utc;
    };
    // The rows that expect "none" each break the form in one way: empty, dashes in the date, month
    // 13, hour 24, no seconds, or the UTC form with a zone after it. A zone name that is unknown
    // is no such failure and still yields a time.
    const Case cases[] = {
        {"20261217 09:30:05 US/Eastern", "2026-12-17T14:30:05Z"},
        {"20261217 09:30:05 America/New_York", "2026-12-17T14:30:05Z"},
        {"20260701 09:30:05 America/New_York", "2026-07-01T13:30:05Z"},  // daylight saving
        {"20261217 15:30:05 Europe/Zurich", "2026-12-17T14:30:05Z"},
        {"20261217-14:30:05", "2026-12-17T14:30:05Z"},                   // the UTC form
        {"20261217  09:30:05", "2026-12-17T14:30:05Z"},                  // no zone: TWS's US Eastern
        {"20261101 01:30:00 US/Eastern", "2026-11-01T05:30:00Z"},        // the repeated hour: the earlier one
        {"20261217 09:30:05 Mars/Olympus", "2026-12-17T14:30:05Z"},      // an unknown zone is read as US Eastern
        {"", "none"},
        {"2026-12-17 09:30:05", "none"},
        {"20261317 09:30:05 US/Eastern", "none"},
        {"20261217 24:00:00 US/Eastern", "none"},
        {"20261217 09:30", "none"},
        {"20261217-14:30:05 US/Eastern", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tws);
        EXPECT_EQ(iso_of(c.tws), c.utc);
    }
    // TWS's text ends at whole seconds. The extra 999 ms show that the rest is cut off: rounding
    // would give 14:30:06.
    EXPECT_EQ(zelkora::ibkr::epoch_ms_to_tws_utc(ms_of("20261217 09:30:05 US/Eastern") + 999), "20261217-14:30:05");
}

// Builds an IBM execution whose order id 13, permanent id, reference and exchange are fixed,
// because the join test reads them back. The account defaults to the one the joiners are built
// for, so a row is foreign only where a test passes another.
tws::Execution execution(std::string exec_id, std::string side, double shares, double price, std::string time,
                         std::string account = "DU111") {
    tws::Execution e;
    e.req_id = 5;
    e.order_id = 13;
    e.contract = tws::Contract::stock("IBM");
    e.exec_id = std::move(exec_id);
    e.side = std::move(side);
    e.shares = shares;
    e.price = price;
    e.time = std::move(time);
    e.account = std::move(account);
    e.exchange = "ISLAND";
    e.perm_id = 1376327570;
    e.order_ref = "ref-7";
    return e;
}

// The commission and the realized profit are optional because an unset figure must stay apart from
// 0. The currency is USD even when the commission is unset.
tws::CommissionReport report(std::string exec_id, std::optional<double> commission, std::optional<double> pnl) {
    return tws::CommissionReport{std::move(exec_id), commission, "USD", pnl};
}

// Seven executions and three reports go in and three fills come out. The last part of an execution
// id counts its corrections: a.01.01 and a.01.02 are one fill, and the higher number wins whatever
// the order of arrival.
TEST(IbkrHistory, FillsJoinReportsAndCorrectionsReplaceWhatTheyCorrect) {
    const auto from = ms_of("20261217 00:00:00 US/Eastern");
    const auto to = ms_of("20261217 23:59:59 US/Eastern");
    // The joiner gets the account and both ends of the range up front, so it does the filtering
    // itself and the test hands it rows unfiltered.
    zelkora::ibkr::FillJoiner joiner("DU111", from, to);
    // Reports may come before or after their execution.
    joiner.on_commission(report("b.01.01", 0.2, 30.0));
    joiner.on_execution(execution("a.01.01", "BOT", 60, 101.5, "20261217 09:30:05 US/Eastern"));
    // The time is in the UTC form, while a's is in US Eastern. It is 55 seconds after a's 14:30:05
    // UTC, so b sorts second only if both are compared as instants and not as text.
    joiner.on_execution(execution("b.01.01", "SLD", 40, 102.25, "20261217-14:31:00"));
    // This report belongs to the first form of a. Once a.01.02 replaces that form, 0.3 must not
    // show up in the result.
    joiner.on_commission(report("a.01.01", 0.3, std::nullopt));
    // A correction of a: its own report follows; an older form coming late changes nothing.
    joiner.on_execution(execution("a.01.02", "BOT", 60, 101.45, "20261217 09:30:05 US/Eastern"));
    joiner.on_commission(report("a.01.02", 0.31, std::nullopt));
    // If the last arrival simply won, this repeat would bring back the price 101.5 and the
    // commission 0.3.
    joiner.on_execution(execution("a.01.01", "BOT", 60, 101.5, "20261217 09:30:05 US/Eastern"));
    // Never reported: no commission. Another account, and yesterday: left out.
    joiner.on_execution(execution("c.01.01", "BOT", 5, 99.0, "20261217 15:59:59 US/Eastern"));
    joiner.on_execution(execution("d.01.01", "BOT", 5, 99.0, "20261217 10:00:00 US/Eastern", "DU222"));
    // One second before the start of the range, which is midnight US Eastern and not midnight UTC.
    joiner.on_execution(execution("e.01.01", "BOT", 5, 99.0, "20261216 23:59:59 US/Eastern"));
    auto fills = joiner.take();

    // An assertion that ends the test here, since the lines below index the vector.
    ASSERT_EQ(fills.size(), 3u);
    const auto& a = fills[0];
    EXPECT_EQ(epoch_ms_to_iso(a.time), "2026-12-17T14:30:05Z");
    // The fill carries the id, price and commission of the correction together, so no part of the
    // first form is left in it.
    EXPECT_EQ(a.execId, "a.01.02");
    EXPECT_EQ(a.side, "BUY");
    EXPECT_DOUBLE_EQ(a.quantity, 60);
    EXPECT_DOUBLE_EQ(a.price, 101.45);
    // Reports are matched by the full execution id, with its correction number: 0.31 came under
    // a.01.02 and 0.3 under a.01.01.
    EXPECT_EQ(a.commission, 0.31);
    EXPECT_EQ(a.commissionCurrency, "USD");
    // The report came, but with no realized profit. The fill leaves it absent and does not show 0.
    EXPECT_FALSE(a.realizedPnl);
    EXPECT_EQ(a.account, "DU111");
    EXPECT_EQ(a.symbol, "IBM");
    EXPECT_EQ(a.permId, 1376327570);
    EXPECT_EQ(a.orderId, 13);
    EXPECT_EQ(a.orderRef, "ref-7");
    EXPECT_EQ(a.exchange, "ISLAND");

    const auto& b = fills[1];
    EXPECT_EQ(b.execId, "b.01.01");
    EXPECT_EQ(b.side, "SELL");
    EXPECT_EQ(b.commission, 0.2);
    EXPECT_EQ(b.realizedPnl, 30.0);

    const auto& c = fills[2];
    EXPECT_EQ(c.execId, "c.01.01");
    // Without a report both the commission and its currency are absent, so a reader can tell an
    // unknown commission from one of 0 USD.
    EXPECT_FALSE(c.commission);
    EXPECT_FALSE(c.commissionCurrency);
}

// TWS's BOT and SLD become BUY and SELL, and its ways of saying "none", an order id of 0 and empty
// texts, become absent fields.
TEST(IbkrHistory, FillSidesAndOrderIdsAsTwsGivesThem) {
    EXPECT_EQ(zelkora::ibkr::fill_side_from_ibkr("BOT"), "BUY");
    EXPECT_EQ(zelkora::ibkr::fill_side_from_ibkr("SLD"), "SELL");
    // The range runs from the epoch to 2030, so time filters nothing here and the test is about
    // the fields alone.
    zelkora::ibkr::FillJoiner joiner("DU111", 0, ms_of("20300101-00:00:00"));
    auto typed_in_tws = execution("x.01.01", "SLD", 10, 5.0, "20261217-14:00:00");
    typed_in_tws.order_id = 0;  // orders typed into TWS's window have none
    typed_in_tws.order_ref.clear();
    typed_in_tws.exchange.clear();
    joiner.on_execution(typed_in_tws);
    auto fills = joiner.take();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_FALSE(fills[0].orderId);
    EXPECT_FALSE(fills[0].orderRef);
    EXPECT_FALSE(fills[0].exchange);
    // With no order id and no reference, the permanent id is what still ties this fill to its
    // order.
    EXPECT_EQ(fills[0].permId, 1376327570);
}

// A working limit order as the open orders request gives it. It sets no time, which decides its
// place in the sorted history.
tws::OpenOrder open_order(int order_id, std::int64_t perm, std::string symbol, std::string account = "DU111") {
    tws::OpenOrder o;
    o.order_id = order_id;
    o.contract = tws::Contract::stock(std::move(symbol));
    o.order.action = "BUY";
    o.order.total_quantity = 100;
    o.order.order_type = "LMT";
    o.order.lmt_price = 101.5;
    o.order.tif = "DAY";
    o.order.account = std::move(account);
    o.order.perm_id = perm;
    o.state.status = "Submitted";
    return o;
}

// The action, type and time in force differ from those of open_order (SELL, MKT, GTC against BUY,
// LMT, DAY). When both forms of one order are merged, the result shows which of them each field
// came from.
tws::CompletedOrder completed_order(std::int64_t perm, std::string symbol, std::string status, std::string time,
                                    std::string account = "DU111") {
    tws::CompletedOrder c;
    c.contract = tws::Contract::stock(std::move(symbol));
    c.order.action = "SELL";
    c.order.total_quantity = 5;
    c.order.order_type = "MKT";
    c.order.lmt_price = 0.0;
    c.order.tif = "GTC";
    c.order.account = std::move(account);
    c.order.perm_id = perm;
    c.status = std::move(status);
    // Reads c.status and not the parameter, which the line above has moved from. "Filled" gives 5
    // of 5, and another status gives 0.
    c.filled_quantity = c.status == "Filled" ? 5 : 0;
    c.completed_time = std::move(time);
    return c;
}

// Six orders, 701 to 706, go in and three come out. 703 and 706 belong to another account, and 705
// ended before the range began.
TEST(IbkrHistory, OrderHistoryKeysByPermIdAndKeepsTheOrderId) {
    const auto from = ms_of("20261217 00:00:00 US/Eastern");
    const auto now = ms_of("20261217 12:00:00 US/Eastern");
    // The arguments after the account are the start and end of the range and the present moment.
    // Here the range ends at the present, which lets open orders in.
    zelkora::ibkr::OrderHistoryCollector today("DU111", from, now, now);
    today.on_open_order(open_order(13, 701, "IBM"));
    // This order arrives twice, and only the permanent id 702 links the two forms. This one brings
    // the order id 14, which the completed form lacks.
    today.on_open_order(open_order(14, 702, "AAPL"));  // filled: both open and completed
    today.on_open_order(open_order(15, 703, "MSFT", "DU222"));
    today.on_completed(completed_order(702, "AAPL", "Filled", "20261217 10:01:02 America/New_York"));
    today.on_completed(completed_order(704, "TSLA", "Cancelled", "20261217 09:45:00 America/New_York"));
    today.on_completed(completed_order(705, "NVDA", "Filled", "20261216 15:00:00 America/New_York"));  // yesterday
    today.on_completed(completed_order(706, "AMD", "Filled", "20261217 10:00:00 America/New_York", "DU222"));
    auto orders = today.take();

    // Three and not four: the two forms of 702 have become one order.
    ASSERT_EQ(orders.size(), 3u);
    // The open order has no time and comes first; the completed ones by time.
    EXPECT_EQ(orders[0].instrument, "IBM");
    EXPECT_EQ(orders[0].orderId, "13");
    EXPECT_EQ(orders[0].orderChainId, "701");
    EXPECT_EQ(orders[0].status, "WORKING");
    EXPECT_FALSE(orders[0].transactionTime);

    EXPECT_EQ(orders[1].instrument, "TSLA");
    EXPECT_FALSE(orders[1].orderId);  // completed only: TWS gave no order id
    EXPECT_EQ(orders[1].orderChainId, "704");
    EXPECT_EQ(orders[1].status, "CANCELLED");
    // 09:45 in New York is 14:45 UTC in December. AAPL ended at 10:01:02 and so sorts after TSLA,
    // although it was added first.
    EXPECT_EQ(orders[1].transactionTime, "2026-12-17T14:45:00Z");
    EXPECT_EQ(orders[1].type, "MARKET");
    // The completed order held a limit price of 0.0. A market order has no limit, so the field is
    // absent and not 0.
    EXPECT_FALSE(orders[1].limitPrice);

    EXPECT_EQ(orders[2].instrument, "AAPL");
    EXPECT_EQ(orders[2].orderId, "14");
    EXPECT_EQ(orders[2].orderChainId, "702");
    EXPECT_EQ(orders[2].status, "FILLED");
    // Side and time in force come from the completed form, as the open one said BUY and DAY. The
    // order id above is what the merge keeps from the open form.
    EXPECT_EQ(orders[2].side, "SELL");
    EXPECT_EQ(orders[2].filledQuantity, 5);
    EXPECT_EQ(orders[2].tif, "GTC");

    // A range that ended before today holds no open order: they are live now.
    zelkora::ibkr::OrderHistoryCollector past("DU111", from - 86400000, from - 1, now);
    past.on_open_order(open_order(13, 701, "IBM"));
    past.on_completed(completed_order(705, "NVDA", "Filled", "20261216 15:00:00 America/New_York"));
    auto old = past.take();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].instrument, "NVDA");
}

// One completed order message as the gateway sends it. Fields are known by their position, so an
// empty one must keep its bars: dropping one would shift the account, the permanent id and the
// time behind it. The symbol stands in two places.
std::string completed_wire(std::string_view symbol, std::string_view account, std::string_view perm,
                           std::string_view time) {
    return "101|8314|" + std::string(symbol) + "|STK||0|?||SMART|USD|" + std::string(symbol) +
           "|NMS|BUY|100|LMT|101.5|0.0|DAY||" + std::string(account) + "||0||" + std::string(perm) +
           "|0|0|0||||||||||0||-1||||||2147483647|0|0|2147483647|3|0||0|None||0|0|0||0|0||||0|0|0|2147483647|"
           "2147483647||||IB|0|0||0|Filled|0|0|0||||1|0||100|0|0|Not an insider or substantial shareholder|0|0|"
           "2147483647|" + std::string(time) + "|Filled Size: 100|2147483647|2147483647|||";
}

// One execution message for the given request. The side is SLD for 60 shares at 101.5, so fills
// read from it must come out as SELL.
std::string execution_wire(int req_id, std::string_view exec_id, std::string_view account, std::string_view time) {
    return "11|" + std::to_string(req_id) + "|13|8314|IBM|STK||0.0|||ISLAND|USD|IBM|NMS|" + std::string(exec_id) + "|" +
           std::string(time) + "|" + std::string(account) + "|ISLAND|SLD|60|101.5|1376327570|2001|0|60|101.5|ref-7||||2|0";
}

// The day's executions, asked for by order-history for the completed orders' prices: none.
void no_executions(zktest::TwsScript& script, int req = zktest::kFirstTwsRequestId) {
    // The time field of this request is empty, unlike in the fills tests, which send the start of
    // their range there. The answer is the end marker alone, with the same request id.
    script.client("7|3|" + std::to_string(req) + "|0|DU111|||||").answer({"55|1|" + std::to_string(req)});
}

TEST(IbkrHistory, OrderHistoryOverTheGatewayEndsAtTheEndMarkers) {
    zktest::TwsScript script;
    // The open orders request is answered by its end marker at once, so this account has no open
    // orders.
    script.client("16|1").answer({"53|1"});
    // The answer holds one row of the account, one of another account and then 102, the marker
    // that ends completed orders.
    script.client("99|0").answer({completed_wire("IBM", "DU111", "701", "20261217 10:01:02 America/New_York"),
                                  completed_wire("AAPL", "DU222", "702", "20261217 10:02:02 America/New_York"), "102"});
    no_executions(script);
    // connect fills this pointer, which lets the test ask afterwards what the client sent.
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    const auto from = ms_of("20261217 00:00:00 US/Eastern");
    const auto now = ms_of("20261217 12:00:00 US/Eastern");
    // A bound far beyond the test's: the call ends at the markers, not at any window.
    auto orders = zelkora::ibkr::ibkr_order_history(client, "DU111", from, now, 1h, now);
    ASSERT_TRUE(orders) << orders.error().message();
    ASSERT_EQ(orders->size(), 1u);
    EXPECT_EQ((*orders)[0].orderChainId, "701");
    EXPECT_EQ((*orders)[0].transactionTime, "2026-12-17T15:01:02Z");
    // The client sent the scripted requests and nothing else.
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

TEST(IbkrHistory, OrderHistoryFailsWhenTwsLeavesTheAnswerUnfinished) {
    zktest::TwsScript script;
    script.client("16|1").answer({"53|1"});
    // The row arrives but the closing 102 does not, so the read cannot know whether more orders
    // were to come.
    script.client("99|0").answer({completed_wire("IBM", "DU111", "701", "20261217 10:01:02 America/New_York")});
    no_executions(script);
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    // The bound of 50 ms is what ends this read, and it keeps the test short. The range is wide
    // enough to take the row that did arrive.
    auto orders = zelkora::ibkr::ibkr_order_history(client, "DU111", 0, ms_of("20300101-00:00:00"), 50ms);
    // The order already received is not handed out as a partial history: the whole read fails and
    // says which request went unanswered.
    ASSERT_FALSE(orders);
    EXPECT_NE(orders.error().message().find("TWS did not answer the completed orders request"), std::string::npos)
        << orders.error().message();
}

TEST(IbkrHistory, FillsOverTheGatewayAskFromTheRangeStartAndWaitOnlyForMissingReports) {
    const auto from = ms_of("20261217 00:00:00 US/Eastern");
    const auto to = ms_of("20261217 23:59:59 US/Eastern");
    const int req = zktest::kFirstTwsRequestId;
    zktest::TwsScript script;
    // The range starts at midnight US Eastern, which is 05:00:00 UTC. The request carries that
    // instant in TWS's UTC form.
    script.client("7|3|" + std::to_string(req) + "|0|DU111|20261217-05:00:00||||")
        .answer({execution_wire(req, "a.01.01", "DU111", "20261217 09:30:05 US/Eastern"),
                 execution_wire(req, "b.01.01", "DU111", "20261217-14:40:00"), "55|1|" + std::to_string(req),
                 "59|1|a.01.01|0.3|USD|1.7976931348623157E308|1.7976931348623157E308|"});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    zelkora::ibkr::FillBounds bounds;
    // Sets how long the read waits for reports still missing once the executions have ended. A
    // report that never comes costs this wait and does not fail the read.
    bounds.commission_grace = 30ms;  // b's report never comes
    auto fills = zelkora::ibkr::ibkr_fills(client, "DU111", from, to, bounds);
    ASSERT_TRUE(fills) << fills.error().message();
    ASSERT_EQ(fills->size(), 2u);
    EXPECT_EQ((*fills)[0].execId, "a.01.01");
    EXPECT_EQ((*fills)[0].commission, 0.3);
    EXPECT_EQ((*fills)[0].side, "SELL");
    EXPECT_EQ((*fills)[1].execId, "b.01.01");
    // The fill of b is still returned, with its commission absent.
    EXPECT_FALSE((*fills)[1].commission);
    EXPECT_EQ(gateway->sent(), script.expected_requests());
}

// A row that cannot be read is never dropped in silence: the answer fails and
// names it. Rows of other accounts are not looked at.
TEST(IbkrHistory, UnreadableRowsFailTheAnswerAndAreNamed) {
    // The range is the morning of 18 December, from midnight to noon US Eastern, so the readable
    // row at 09:30 falls inside it.
    const auto now = ms_of("20261218 12:00:00 US/Eastern");
    const auto from = ms_of("20261218 00:00:00 US/Eastern");
    struct Case {
        const char* name;
        std::string time;
        std::optional<double> price;
        std::string named;  // what the failure says; empty: the fill is shown
    };
    const Case cases[] = {
        {"readable", "20261218 09:30:00 US/Eastern", 101.5, ""},
        {"day and hour run together", "2026121800:30:00", 101.5,
         "execution x.01.01 (IBM): time \"2026121800:30:00\" is not a TWS time"},
        {"hour 25", "20261218 25:00:00 US/Eastern", 101.5,
         "execution x.01.01 (IBM): time \"20261218 25:00:00 US/Eastern\" is not a TWS time"},
        {"no time", "", 101.5, "execution x.01.01 (IBM): time \"\" is not a TWS time"},
        {"unset price", "20261218 09:30:00 US/Eastern", std::nullopt,
         "execution x.01.01 (IBM): no price (unset, or not a finite number)"},
    };
    // Each row has a joiner of its own, so a failure noted for one case cannot show up in the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelkora::ibkr::FillJoiner joiner("DU111", from, now);
        // The helper takes a plain double and cannot express an unset price. The 0 is a
        // placeholder that the next line replaces.
        auto e = execution("x.01.01", "BOT", 10, 0, c.time);
        e.price = c.price;
        joiner.on_execution(e);
        // The same row under another account. The exact message below names one execution, so this
        // copy must add nothing to it.
        auto elsewhere = e;
        elsewhere.account = "DU222";
        joiner.on_execution(elsewhere);
        // Unreadable rows are gathered while rows come in and asked for afterwards. No failure
        // means that each row of this account could be read.
        auto failure = joiner.unreadable().failure();
        if (c.named.empty()) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(joiner.take().size(), 1u);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), "TWS sent what cannot be read: " + c.named);
        }
    }

    zelkora::ibkr::OrderHistoryCollector orders("DU111", from, now, now);
    // Hour 25 spoils the time, but the permanent id is there, so the message can name the order by
    // 701.
    orders.on_completed(completed_order(701, "IBM", "Filled", "20261218 25:00:00 America/New_York"));
    // A permanent id of 0 means none, and the history has no key for such an order. The message
    // describes it by symbol, side, quantity and time instead.
    orders.on_completed(completed_order(0, "AAPL", "Filled", "20261218 10:00:00 America/New_York"));
    orders.on_completed(completed_order(0, "MSFT", "Filled", "20261218 10:00:00 America/New_York", "DU222"));
    auto failure = orders.unreadable().failure();
    ASSERT_TRUE(failure);
    // Both faults stand in one message, in the order the rows came, parted by a semicolon. The
    // MSFT row has the same gap but belongs to another account and is not mentioned.
    EXPECT_EQ(failure->message(),
              "TWS sent what cannot be read: completed order 701 (IBM): time \"20261218 25:00:00 America/New_York\" "
              "is not a TWS time; completed order (AAPL SELL 5 at \"20261218 10:00:00 America/New_York\"): no "
              "permanent id");
}

// The range's end as the reads use it: one taken from this machine's clock when
// the command started reaches as far as TWS's clock goes; any other end stands.
TEST(IbkrHistory, ARangeUpToNowHasNoEndOfThisMachinesClock) {
    const std::int64_t now = ms_of("20261218 12:00:00 US/Eastern");
    // The largest 64-bit value serves as "no end": no time can lie after it.
    const std::int64_t open = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(zelkora::ibkr::open_end(now, now), open);
    // The end was taken 1.5 seconds before now, and it still counts as a range up to now.
    EXPECT_EQ(zelkora::ibkr::open_end(now - 1500, now), open);  // the command took a moment to get here
    // The 999 ms make this the last millisecond of the day. It lies about twelve hours after now,
    // so it is a chosen end and is kept as it is.
    const std::int64_t end_of_day = ms_of("20261218 23:59:59 US/Eastern") + 999;
    EXPECT_EQ(zelkora::ibkr::open_end(end_of_day, now), end_of_day);
    const std::int64_t yesterday = ms_of("20261217 23:59:59 US/Eastern");
    // An end in the past is kept too, so a range over yesterday does not grow into today.
    EXPECT_EQ(zelkora::ibkr::open_end(yesterday, now), yesterday);

    // A fill TWS stamped two minutes after this machine's now is in a range up to now.
    const int req = zktest::kFirstTwsRequestId;
    zktest::TwsScript script;
    script.client("7|3|" + std::to_string(req) + "|0|DU111|20261218-05:00:00||||")
        .answer({execution_wire(req, "a.01.01", "DU111", "20261218-17:02:00"), "55|1|" + std::to_string(req),
                 "59|1|a.01.01|0.3|USD|1.7976931348623157E308|1.7976931348623157E308|"});
    std::shared_ptr<zktest::ReplayedGateway> gateway;
    auto client = script.connect(gateway);
    ASSERT_TRUE(client);
    zelkora::ibkr::FillBounds bounds;
    // Handing in the same moment as the range's end is what marks the range as one up to now.
    // Taken literally, that end would leave the fill out.
    bounds.now_ms = now;
    auto fills = zelkora::ibkr::ibkr_fills(client, "DU111", ms_of("20261218 00:00:00 US/Eastern"), now, bounds);
    ASSERT_TRUE(fills) << fills.error().message();
    ASSERT_EQ(fills->size(), 1u);
    EXPECT_EQ((*fills)[0].execId, "a.01.01");
}

// Completed orders carry no price: the day's executions of each give its average.
TEST(IbkrHistory, ACompletedOrderTakesItsAveragePriceFromItsExecutions) {
    const auto now = ms_of("20261217 12:00:00 US/Eastern");
    zelkora::ibkr::OrderHistoryCollector collector("DU111", ms_of("20261217 00:00:00 US/Eastern"), now, now);
    // Its permanent id is that of the two fills below, which is how they find their order.
    collector.on_completed(completed_order(1376327570, "IBM", "Filled", "20261217 10:01:02 America/New_York"));
    collector.on_completed(completed_order(704, "TSLA", "Cancelled", "20261217 09:45:00 America/New_York"));
    zelkora::Fill a, b;
    a.permId = b.permId = 1376327570;
    a.quantity = 60;
    a.price = 170.18;
    b.quantity = 40;
    b.price = 170.25;
    // Both fills carry the same permanent id, so their quantities and prices add up to one
    // average.
    collector.on_fills({a, b});
    auto orders = collector.take();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].instrument, "TSLA");
    // No fill has the permanent id 704, so the average is absent and not 0.
    EXPECT_FALSE(orders[0].averagePrice);
    EXPECT_EQ(orders[1].instrument, "IBM");
    // Weighted by quantity: (60 x 170.18 + 40 x 170.25) / 100 = 170.208. A plain mean of the two
    // prices would give 170.215.
    EXPECT_EQ(orders[1].averagePrice, 170.208);
}

}  // namespace
