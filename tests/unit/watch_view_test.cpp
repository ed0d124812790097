// The watch differ: which pushed data and re-read snapshots become events.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "watch/view.hpp"

namespace {

using namespace std::chrono_literals;
using zelkora::AccountMetrics;
using zelkora::AppState;
using zelkora::BrokerEvent;
using zelkora::Order;
using zelkora::Position;
using zelkora::WatchEvent;
using zelkora::WatchType;
using zelkora::watching::Clock;
using zelkora::watching::ViewRules;
using zelkora::watching::WatchView;
namespace events = zelkora::events;

// The average price stays absent unless given, while the filled quantity is always set, 0 by
// default. That difference matters: 0 is a stated fact and an absent value is not, so a test that
// needs "not told" must reset filledQuantity itself. The permanent id and the remaining quantity
// are left unset.
Order order(const std::string& id, const std::string& status, double filled = 0, std::optional<double> average = {}) {
    Order o;
    o.account = "A1";
    o.orderId = id;
    o.instrument = "AAPL";
    o.side = "BUY";
    o.quantity = 10;
    o.status = status;
    o.filledQuantity = filled;
    o.averagePrice = average;
    return o;
}

// Two of these differ only in instrument and status. With id "0" and no permanent id, the
// instrument is all that can tell them apart.
Order manual(const std::string& symbol, const std::string& status) {
    Order o = order("0", status);
    o.instrument = symbol;
    return o;
}

Position position(const std::string& code, double quantity) {
    Position p;
    p.accountId = "A1";
    // The key must be set, because describe() dereferences positionKey without checking it. Only
    // the code varies, so the position code is what identifies a position in these tests.
    p.positionKey = zelkora::PositionKey{"AAPL", code};
    p.quantity = quantity;
    return p;
}

AccountMetrics metrics(double equity, double open_pl) {
    AccountMetrics m;
    m.equity = equity;
    m.openPl = open_pl;
    return m;
}

// Takes its lists by value so they can be moved into the state. The current account is fixed to
// A1, which makes A1 the watched account; a test that wants no watched account builds an AppState
// directly.
AppState snapshot(std::vector<Order> orders, std::vector<Position> positions, std::optional<AccountMetrics> m) {
    AppState state;
    state.current_account = zelkora::Account{.id = "A1"};
    state.orders = std::move(orders);
    state.positions = std::move(positions);
    state.metrics = std::move(m);
    return state;
}

// One line per event, naming what a reader of the stream would look at.
zelkora::Fill execution(const std::string& exec_id, const std::string& account) {
    // Only the execution id and the account vary. describe() does not print a fill's account, so a
    // wrongly admitted execution shows up by its id, as an extra line in the output.
    zelkora::Fill fill;
    fill.execId = exec_id;
    fill.account = account;
    fill.symbol = "MSFT";
    fill.side = "BUY";
    fill.quantity = 10;
    fill.price = 5.5;
    return fill;
}

// The type name is printed first, apart from the record, because one record can come under two
// types: AccountMetrics is sent both as "metrics" and as "pnl". fmt prints whole doubles without a
// decimal point, so a price of 10.0 reads "10" in the expected lines.
std::string describe(const WatchEvent& event) {
    const std::string type = zelkora::to_string(event.type);
    if (const auto* o = std::get_if<Order>(&event.record))
        return fmt::format("{} {} {} {}", type, o->orderId.value_or("?"), o->status.value_or("?"),
                           o->filledQuantity.value_or(0));
    if (const auto* f = std::get_if<zelkora::Fill>(&event.record))
        return fmt::format("{} {} {} {}@{}", type, f->execId, f->side, f->quantity, f->price);
    // An absent quantity prints as -1, so it can't be mistaken for the 0 of a closed position.
    if (const auto* p = std::get_if<Position>(&event.record))
        return fmt::format("{} {} {}", type, p->positionKey->positionCode.value_or("?"), p->quantity.value_or(-1));
    // The account comes from the event, since the metrics() helper puts none in the record.
    if (const auto* m = std::get_if<AccountMetrics>(&event.record))
        return fmt::format("{} {} {} {}", type, event.account, m->equity.value_or(0), m->openPl.value_or(0));
    if (const auto* l = std::get_if<zelkora::ShortLocateRequest>(&event.record))
        return fmt::format("{} {} {}", type, l->id, zelkora::to_string(l->status));
    if (const auto* q = std::get_if<zelkora::PriceQuote>(&event.record))
        return fmt::format("{} {} {}{}", type, q->symbol, q->last.value_or(0), event.delayed ? " delayed" : "");
    // Any other record type is reduced to its bare type name; a test on such an event needs a
    // branch of its own above to compare more than that.
    return type;
}

// Keeps the order of the events, so comparing whole lists checks their order and number as well as
// their content.
std::vector<std::string> describe_all(const std::vector<WatchEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events) lines.push_back(describe(e));
    return lines;
}

// Time is passed in by hand as offsets from this point, so intervals and windows are tested
// exactly and without sleeping.
const Clock::time_point t0{};

TEST(WatchView, SeedShowsEveryOrderAndPositionAndTheMetricsOnce) {
    // Default rules derive fills from orders, yet seeding order 2 with 3 already filled must give
    // no fill line. Seeding reports orders, then positions, then metrics.
    WatchView view(ViewRules{});
    AppState state = snapshot({order("1", "WORKING"), order("2", "WORKING", 3, 10.0)}, {position("P1", 5)},
                              metrics(1000, 5));
    zelkora::ShortLocateRequest locate;
    locate.id = "L1";
    state.short_locates.push_back(locate);
    std::vector<WatchEvent> out;
    view.seed(state, t0, out);
    // A fill that happened before the run is history, not news; a known locate is not repeated later.
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 1 WORKING 0", "order 2 WORKING 3", "position P1 5",
                                                           "metrics A1 1000 5"}));
    out.clear();
    view.apply(events::ShortLocateUpdate{locate}, t0, out);
    EXPECT_TRUE(out.empty());
}

// One row of the table below. `shown` is the complete expected output after the seed's own events
// are dropped, so an empty list claims silence.
struct Sequence {
    const char* name;
    bool fills_from_orders;
    std::vector<BrokerEvent> pushed;
    std::vector<std::string> shown;
};

TEST(WatchView, PushedDataBecomesOnlyTheChanges) {
    // L7 is not in the seeded state, so its first push is news and only the identical second one
    // is silent.
    zelkora::ShortLocateRequest quoted;
    quoted.id = "L7";
    quoted.status = zelkora::ShortLocateStatus::Quoted;
    zelkora::PriceQuote quote{.symbol = "MSFT", .last = 410.5};
    // A derived fill is priced from the growth in traded value. From 4 at 10 to 8 at 12 that is
    // (8*12 - 4*10) / 4 = 14, and its id is the order id with the new total, "1/8.0". With rounded
    // averages, (150*405.41666 - 100*405.4) / 50 gives 405.44998, which must come out as 405.45.
    // Lists also differ in meaning: a position missing from a pushed list is closed, while an
    // order missing from one is left as it was.
    const std::vector<Sequence> table = {
        {"status change of a known order", true,
         {events::OrdersSnapshot{"A1", {order("1", "WORKING"), order("2", "CANCELED")}}},
         {"order 2 CANCELED 0"}},
        {"an unchanged order is not repeated", true,
         {events::OrdersSnapshot{"A1", {order("1", "WORKING")}}, events::OrdersSnapshot{"A1", {order("1", "WORKING")}}},
         {}},
        {"a new order", true, {events::OrdersSnapshot{"", {order("3", "WORKING")}}}, {"order 3 WORKING 0"}},
        {"another account's orders are not watched", true, {events::OrdersSnapshot{"A2", {order("9", "WORKING")}}}, {}},
        {"filled quantity growing is a fill at the price the averages give", true,
         {events::OrdersSnapshot{"A1", {order("1", "WORKING", 4, 10.0)}},
          events::OrdersSnapshot{"A1", {order("1", "FILLED", 8, 12.0)}}},
         {"order 1 WORKING 4", "fill 1/4.0 BUY 4@10", "order 1 FILLED 8", "fill 1/8.0 BUY 4@14"}},
        {"a fill's price from rounded averages keeps no trace of their rounding", true,
         {events::OrdersSnapshot{"A1", {order("1", "WORKING", 100, 405.4)}},
          events::OrdersSnapshot{"A1", {order("1", "WORKING", 150, 405.41666)}}},
         {"order 1 WORKING 100", "fill 1/100.0 BUY 100@405.4", "order 1 WORKING 150", "fill 1/150.0 BUY 50@405.45"}},
        {"without fills from orders the order alone is shown", false,
         {events::OrdersSnapshot{"A1", {order("1", "FILLED", 10, 10.0)}}},
         {"order 1 FILLED 10"}},
        {"one order per update leaves the other orders known", false,
         {events::OrdersSnapshot{"A1", {order("2", "FILLED", 3, 10.0)}},
          events::OrdersSnapshot{"A1", {order("1", "WORKING")}}},
         {"order 2 FILLED 3"}},
        {"orders typed into TWS share order id 0 and stay apart", false,
         {events::OrdersSnapshot{"A1", {manual("AAPL", "WORKING")}}, events::OrdersSnapshot{"A1", {manual("MSFT", "WORKING")}},
          events::OrdersSnapshot{"A1", {manual("AAPL", "CANCELED")}}, events::OrdersSnapshot{"A1", {manual("MSFT", "WORKING")}}},
         {"order 0 WORKING 0", "order 0 WORKING 0", "order 0 CANCELED 0"}},
        {"position changed, then closed", true,
         {events::PositionsSnapshot{"A1", {position("P1", 5), position("P2", 1)}},
          events::PositionsSnapshot{"A1", {position("P1", 5)}}},
         {"position P2 1", "position P2 0"}},
        {"a locate once per change", true,
         {events::ShortLocateUpdate{quoted}, events::ShortLocateUpdate{quoted}},
         {"locate L7 Quoted"}},
        {"a quote once per change", true,
         {events::PriceUpdate{quote}, events::PriceUpdate{quote}, events::Heartbeat{}},
         {"quote MSFT 410.5"}},
        {"a quote from delayed data says so", false, {events::PriceUpdate{quote, true}}, {"quote MSFT 410.5 delayed"}},
        {"quotes of symbols not asked for are not shown", true,
         {events::PriceUpdate{zelkora::PriceQuote{.symbol = "GME", .last = 20.5}}}, {}},
        {"a final order that comes again is not shown again", false,
         {events::OrdersSnapshot{"A1", {order("2", "FILLED", 10, 10.0)}},
          events::OrdersSnapshot{"A1", {order("2", "FILLED", 10, 10.0)}}},
         {"order 2 FILLED 10"}},
        {"executions are fills, each once, of the watched account only", false,
         {events::FillUpdate{execution("E1", "A1")}, events::FillUpdate{execution("E1", "A1")},
          events::FillUpdate{execution("E2", "A2")}},
         {"fill E1 BUY 10@5.5"}},
    };
    for (const Sequence& sequence : table) {
        SCOPED_TRACE(sequence.name);
        // Each row gets a fresh view, since what one row pushes would otherwise count as known in
        // the next. MSFT is the only symbol asked for, which is why the GME row stays silent.
        WatchView view(ViewRules{.fills_from_orders = sequence.fills_from_orders, .quotes = {"MSFT"}});
        std::vector<WatchEvent> out;
        // The common starting point for reading the rows: orders 1 and 2 working with nothing
        // filled, 5 held of P1, and no metrics.
        view.seed(snapshot({order("1", "WORKING"), order("2", "WORKING")}, {position("P1", 5)}, std::nullopt), t0,
                  out);
        // The view appends to `out` and does not clear it, so the seed's events have to be dropped
        // before the pushed ones are compared.
        out.clear();
        for (const BrokerEvent& event : sequence.pushed) view.apply(event, t0, out);
        EXPECT_EQ(describe_all(out), sequence.shown);
    }
}

TEST(WatchView, WithoutACurrentAccountEveryAccountCounts) {
    WatchView view(ViewRules{});
    std::vector<WatchEvent> out;
    AppState state;
    view.seed(state, t0, out);
    view.apply(events::OrdersSnapshot{"A2", {order("5", "WORKING")}}, t0, out);
    view.apply(events::MetricsUpdate{metrics(7, 1), "A3"}, t0, out);
    // `out` was not cleared after the seed, so this also checks that seeding an empty state
    // reports nothing. The A3 metrics appear at once, although the seed was at the same instant,
    // because nothing had been shown for that account before.
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 5 WORKING 0", "metrics A3 7 1"}));
}

TEST(WatchView, MetricsAreShownAtMostOncePerIntervalAndOnlyWhenChanged) {
    WatchView view(ViewRules{.metrics_interval = 1000ms});
    std::vector<WatchEvent> out;
    view.seed(snapshot({}, {}, metrics(1000, 5)), t0, out);
    out.clear();

    view.apply(events::MetricsUpdate{metrics(1001, 5), "A1"}, t0 + 100ms, out);
    // Replaces the update held since t0 + 100ms instead of queueing behind it; 1001 is never
    // shown.
    view.apply(events::MetricsUpdate{metrics(1002, 6), "A1"}, t0 + 200ms, out);
    view.tick(t0 + 900ms, out);
    EXPECT_TRUE(out.empty()) << "held back inside the interval";
    // The bound is inclusive: the seed showed metrics at t0, so exactly 1000ms later the held
    // figures are due.
    view.tick(t0 + 1000ms, out);
    EXPECT_EQ(describe_all(out), std::vector<std::string>{"metrics A1 1002 6"}) << "the latest figures, once";
    out.clear();
    view.tick(t0 + 5000ms, out);
    view.apply(events::MetricsUpdate{metrics(1002, 6), "A1"}, t0 + 5000ms, out);
    EXPECT_TRUE(out.empty()) << "nothing changed";

    // Only the P&L figures moved: a pnl event; back to the shown figures inside the interval: nothing.
    view.apply(events::MetricsUpdate{metrics(1002, 7), "A1"}, t0 + 6000ms, out);
    // The 1002/7 figures went out at t0 + 6000ms, so this one is held until t0 + 7000ms.
    view.apply(events::MetricsUpdate{metrics(1003, 7), "A1"}, t0 + 6100ms, out);
    // The held figures are compared with the last shown ones when they fall due, not when they
    // arrive. Going back to 1002/7 therefore cancels the pending 1003 and the tick below adds
    // nothing.
    view.apply(events::MetricsUpdate{metrics(1002, 7), "A1"}, t0 + 6200ms, out);
    view.tick(t0 + 8000ms, out);
    EXPECT_EQ(describe_all(out), std::vector<std::string>{"pnl A1 1002 7"});
    out.clear();

    // Each account has its own interval; another account is not the watched one.
    view.apply(events::MetricsUpdate{metrics(5, 5), "A2"}, t0 + 8000ms, out);
    // An empty account name counts as the watched account. The equity moved from 1002 to 1004, so
    // the event is "metrics" and not "pnl", and it goes out at once because the last one was 3
    // seconds earlier.
    view.apply(events::MetricsUpdate{metrics(1004, 7), ""}, t0 + 9000ms, out);
    EXPECT_EQ(describe_all(out), std::vector<std::string>{"metrics A1 1004 7"});
}

TEST(WatchView, ASnapshotReadAfterAReconnectShowsOnlyWhatChanged) {
    WatchView view(ViewRules{});
    std::vector<WatchEvent> out;
    view.seed(snapshot({order("1", "WORKING"), order("2", "WORKING", 2, 10.0)}, {position("P1", 5), position("P2", 1)},
                       metrics(1000, 5)),
              t0, out);
    out.clear();
    // While away: order 2 filled further, order 3 appeared, P2 closed, the metrics moved.
    const AppState after = snapshot({order("1", "WORKING"), order("2", "FILLED", 10, 12.5), order("3", "WORKING")},
                                    {position("P1", 5)}, metrics(1010, 5));
    // The fill missed while away is worked out against the totals known before the break: (10*12.5
    // - 2*10) / 8 = 13.125. Unlike a pushed order list, this snapshot is compared as a whole, and
    // its events come in the order orders with their fills, positions, metrics.
    view.resync(after, t0 + 60s, out);
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 2 FILLED 10", "fill 2/10.0 BUY 8@13.125",
                                                           "order 3 WORKING 0", "position P2 0", "metrics A1 1010 5"}));
    out.clear();
    // Passes only if the first resync stored what it reported; otherwise the same differences
    // would be found again.
    view.resync(after, t0 + 120s, out);
    EXPECT_TRUE(out.empty()) << "the same snapshot again changes nothing";
}

// What a closed position is shown as: nothing held and nothing it cost, as
// `positions` would have it (it lists none).
TEST(WatchView, AClosedPositionKeepsNoCost) {
    WatchView view(ViewRules{});
    std::vector<WatchEvent> out;
    Position held = position("P1", 5);
    held.symbol = "MSFT";
    held.cost = 14292.5;
    held.costBasis = 2858.5;
    view.seed(snapshot({}, {held}, std::nullopt), t0, out);
    out.clear();
    // An empty list for the account closes all that was held there. The event has to be built from
    // the remembered record, as the list no longer describes the position.
    view.apply(events::PositionsSnapshot{"A1", {}}, t0, out);
    ASSERT_EQ(out.size(), 1u);
    const auto& closed = std::get<Position>(out[0].record);
    EXPECT_EQ(closed.quantity, 0.0);
    EXPECT_EQ(closed.cost, 0.0);
    // Quantity and cost become 0, but the cost per unit becomes absent, as there is no unit left
    // to have one. Symbol and key stay, so a reader can tell which position ended.
    EXPECT_FALSE(closed.costBasis);
    EXPECT_EQ(closed.symbol, "MSFT");
    EXPECT_EQ(closed.positionKey, held.positionKey);
}

// Orders that worked when the connection went and that the reconnect's snapshot
// no longer lists: their end is told by the day's orders (Interactive Brokers),
// by the permanent id, and an order nobody knows ended unknown.
TEST(WatchView, OrdersGoneAtAReconnectAreResolvedFromTheDaysOrders) {
    // Works on a copy, so the order passed in keeps no permanent id.
    const auto with_perm = [](Order o, std::int64_t perm) {
        o.permId = perm;
        return o;
    };
    WatchView view(ViewRules{.fills_from_orders = false});
    std::vector<WatchEvent> out;
    view.seed(snapshot({with_perm(order("1", "WORKING"), 901), with_perm(order("2", "WORKING"), 902),
                        with_perm(order("3", "WORKING"), 903), with_perm(order("4", "WORKING"), 904)},
                       {}, std::nullopt),
              t0, out);
    out.clear();
    // Only order 4 is listed, so 1, 2 and 3 are gone. The view does not guess their end; it
    // reports nothing and raises orders_to_resolve(), and the caller then has to supply the day's
    // orders through resolve().
    view.resync(snapshot({with_perm(order("4", "WORKING"), 904)}, {}, std::nullopt), t0 + 10s, out);
    EXPECT_TRUE(out.empty()) << "nothing is known of the gone orders yet";
    ASSERT_TRUE(view.orders_to_resolve());

    // Completed orders carry no order id: the permanent id finds them.
    Order filled = with_perm(order("?", "FILLED", 10), 901);
    // Without this the "?" would stand as an order id. The expected "order 1" line shows that the
    // id comes from the order the view followed, not from the completed one.
    filled.orderId.reset();
    filled.transactionTime = "2026-12-18T15:00:00Z";
    Order cancelled = with_perm(order("?", "CANCELLED", 0), 902);
    cancelled.orderId.reset();
    Order elsewhere = with_perm(order("?", "FILLED", 10), 999);  // another order of the day
    // One call settles all gone orders: 901 and 902 take the end they are matched with, 903 is not
    // in the list and ends as ENDED_UNKNOWN. 999 matches no followed order and is dropped, and
    // order 4 was never gone.
    view.resolve({filled, cancelled, elsewhere}, out);
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 1 FILLED 10", "order 2 CANCELLED 0",
                                                           "order 3 ENDED_UNKNOWN 0"}));
    const auto& shown = std::get<Order>(out[0].record);
    EXPECT_EQ(shown.transactionTime, "2026-12-18T15:00:00Z");
    // Neither the seeded order nor the completed one carries a remaining quantity, so this 0 is
    // filled in by the view.
    EXPECT_EQ(shown.remainingQuantity, 0.0);
    EXPECT_EQ(std::get<Order>(out[2].record).finalStatus, true);
    EXPECT_FALSE(view.orders_to_resolve());

    // Ended orders are final: shown once, whatever comes again.
    out.clear();
    view.apply(events::OrdersSnapshot{"A1", {with_perm(order("1", "FILLED", 10), 901)}}, t0 + 11s, out);
    // Orders 1 to 3 are missing here again, but they have ended, so they must not be put up for
    // resolving a second time.
    view.resync(snapshot({with_perm(order("4", "WORKING"), 904)}, {}, std::nullopt), t0 + 20s, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(view.orders_to_resolve());
}

// DXtrade: the day's history, asked for after the reconnect, comes as pushed
// order lists. A gone order's end comes with the fill its grown quantity tells;
// a final order the run never followed is history; what the history does not
// name by the end of the window ended unknown.
TEST(WatchView, OrdersGoneAtAReconnectAreResolvedFromThePushedHistory) {
    WatchView view(ViewRules{});
    std::vector<WatchEvent> out;
    view.seed(snapshot({order("1", "WORKING", 2, 10.0), order("2", "WORKING"), order("3", "WORKING")}, {},
                       std::nullopt),
              t0, out);
    out.clear();
    view.resync(snapshot({order("3", "WORKING")}, {}, std::nullopt), t0 + 10s, out);
    EXPECT_TRUE(out.empty());
    // Opens the window up to t0 + 25s in which pushed order lists are read as history. Orders 1
    // and 2 are the ones waiting for their end.
    view.await_history(t0 + 25s);
    view.apply(events::OrdersSnapshot{"A1", {order("7", "FILLED", 10, 9.0), order("1", "FILLED", 10, 12.0),
                                             order("3", "WORKING")}},
               t0 + 11s, out);
    // One second before the window closes, order 2 is still undecided. Order 1 was named in the
    // history and its fill is (10*12 - 2*10) / 8 = 12.5; order 7 was never followed and gives no
    // line.
    view.tick(t0 + 24s, out);
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 1 FILLED 10", "fill 1/10.0 BUY 8@12.5"}));
    out.clear();
    // The window ends at exactly this instant, and it takes a tick to end the orders left over.
    view.tick(t0 + 25s, out);
    EXPECT_EQ(describe_all(out), std::vector<std::string>{"order 2 ENDED_UNKNOWN 0"});
    out.clear();
    // Out of the window, pushed lists are news again.
    view.apply(events::OrdersSnapshot{"A1", {order("8", "FILLED", 5, 9.0)}}, t0 + 26s, out);
    // Order 8 is as unknown as order 7 was, but now it is shown. Its fill counts from zero, so the
    // price is simply the average, 9.
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"order 8 FILLED 5", "fill 8/5.0 BUY 5@9"}));
}

// A reconnect's snapshot that lacks facts the stream gave (TWS's open orders
// without their fill progress, the account without its P&L until the P&L
// stream speaks) changes nothing.
TEST(WatchView, FactsNotThereYetAfterAReconnectAreNoChange) {
    WatchView view(ViewRules{.fills_from_orders = false});
    std::vector<WatchEvent> out;
    AccountMetrics with_pnl = metrics(1000, 5);
    with_pnl.dayNetPl = 15.25;
    with_pnl.dayClosedPl = 3.5;
    view.seed(snapshot({order("1", "WORKING", 4, 10.0)}, {}, with_pnl), t0, out);
    out.clear();
    Order reread = order("1", "WORKING");
    // Absent, not 0: a stated 0 would be a change from the 4 already known, while an absent value
    // leaves the 4 in place.
    reread.filledQuantity.reset();
    view.resync(snapshot({reread}, {}, metrics(1000, 5)), t0 + 10s, out);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(out.empty()) << describe_all(out).front();
    // An update without the realized P&L (unset) does not blank it either.
    AccountMetrics unset = with_pnl;
    unset.dayClosedPl.reset();
    unset.dayNetPl = 16.0;
    // The net P&L moves from 15.25 to 16.0, so an event is due; the missing closed P&L in it is
    // filled in from what the view holds.
    view.apply(events::MetricsUpdate{unset, "A1"}, t0 + 20s, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<AccountMetrics>(out[0].record).dayClosedPl, 3.5);
    // Nor while an update is held back by the rate limit.
    out.clear();
    AccountMetrics realized = unset;
    realized.dayClosedPl = 4.0;
    realized.dayNetPl = 17.0;
    view.apply(events::MetricsUpdate{realized, "A1"}, t0 + 20100ms, out);
    // The gap must be filled from the held-back update, not from the last one shown. Net P&L
    // returns to the shown 16.0, so filling in the shown 3.5 would make the figures equal and the
    // tick would report nothing, losing the 4.0.
    view.apply(events::MetricsUpdate{unset, "A1"}, t0 + 20200ms, out);
    view.tick(t0 + 21s, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<AccountMetrics>(out[0].record).dayClosedPl, 4.0);
}

// Ever-new ids cost nothing once their orders ended, quotes of symbols not
// asked for nothing at all, executions beyond the latest ones nothing: the
// view's holdings stay bounded however long the feed.
TEST(WatchView, WhatTheViewHoldsStaysBoundedUnderEverNewIds) {
    // The limits are far below the 20000 ids pushed, so a view that kept everything would exceed
    // them many times over.
    const ViewRules rules{.fills_from_orders = true, .quotes = {"MSFT"}, .finals_kept = 500, .executions_kept = 1000};
    WatchView view(rules);
    std::vector<WatchEvent> out;
    view.seed(snapshot({}, {}, std::nullopt), t0, out);
    constexpr int kIds = 20000;
    for (int i = 0; i < kIds; ++i) {
        const std::string id = std::to_string(1000000 + i);
        view.apply(events::OrdersSnapshot{"A1", {order(id, "WORKING")}}, t0, out);
        // The order has to end here, because the limit applies to finished orders; working ones
        // must stay known and would add up.
        view.apply(events::OrdersSnapshot{"A1", {order(id, "FILLED", 10, 5.0)}}, t0, out);
        view.apply(events::PriceUpdate{zelkora::PriceQuote{.symbol = "S" + id, .last = 1.0}}, t0, out);
        view.apply_fill(execution("x." + id, "A1"), out);
        // Keeps the test's own list small; it has no effect on what the view remembers.
        out.clear();
    }
    // No order is still working and no quote was asked for, so what is left is at most 500
    // finished orders and 1000 executions.
    EXPECT_LE(view.held(), rules.finals_kept + rules.executions_kept);
    // The latest are still known: an execution shown lately is not shown again.
    view.apply_fill(execution("x." + std::to_string(1000000 + kIds - 1), "A1"), out);
    EXPECT_TRUE(out.empty());
}

TEST(WatchView, AnExecutionIsShownOnce) {
    WatchView view(ViewRules{.fills_from_orders = false});
    zelkora::Fill fill{.account = "A1", .symbol = "AAPL", .side = "SELL", .quantity = 2, .price = 3, .execId = "e.1"};
    std::vector<WatchEvent> out;
    view.apply_fill(fill, out);
    view.apply_fill(fill, out);
    // Only the id changes. Two executions with the same side, quantity and price are both real, so
    // the id alone decides whether one is a repeat.
    fill.execId = "e.2";
    view.apply_fill(fill, out);
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"fill e.1 SELL 2@3", "fill e.2 SELL 2@3"}));
}

// The day's executions read at each connect: the first connect's are the past
// the run starts from; after a reconnect only those never shown are news.
TEST(WatchView, TheDaysExecutionsAtAConnectSeedAndAtAReconnectShowOnlyTheNewOnes) {
    WatchView view(ViewRules{.fills_from_orders = false});
    std::vector<WatchEvent> out;
    view.seed(snapshot({}, {}, std::nullopt), t0, out);
    out.clear();
    // With false the executions are remembered without being shown, which is what keeps e.1 silent
    // in the second call.
    view.known_fills({execution("e.1", "A1"), execution("o.1", "OTHER")}, false, out);
    EXPECT_EQ(describe_all(out), std::vector<std::string>{});
    view.apply_fill(execution("e.2", "A1"), out);
    // With true the unknown ones are reported. e.1 is known from the first call and e.2 from the
    // live feed, so e.3 alone is new; o.2 belongs to another account and is left out.
    view.known_fills({execution("e.1", "A1"), execution("e.2", "A1"), execution("e.3", "A1"), execution("o.2", "OTHER")},
                     true, out);
    EXPECT_EQ(describe_all(out), (std::vector<std::string>{"fill e.2 BUY 10@5.5", "fill e.3 BUY 10@5.5"}));
}

}  // namespace
