// Folding broker events into the application state.
#include <gtest/gtest.h>

#include <cstdlib>

#include <zelkora/state.hpp>

using namespace zelkora;

namespace {

// The debug switch is read once per process; keep this program's output quiet.
const bool kQuiet = [] {
    // Clears a value inherited from the shell before the first event makes the state read the
    // switch.
    unsetenv("ZELKORA_DEBUG");
    return true;
}();

Account make_account(std::string id) {
    Account a;
    a.id = std::move(id);
    return a;
}

// Only the code is required. Instrument and status stay absent unless given, which the rejection
// test relies on to vary them one at a time.
Order order(std::string code, std::optional<std::string> instrument = std::nullopt,
            std::optional<std::string> status = std::nullopt) {
    Order o;
    o.orderCode = std::move(code);
    o.instrument = std::move(instrument);
    o.status = std::move(status);
    return o;
}

Position position(std::string symbol) {
    Position p;
    p.symbol = std::move(symbol);
    return p;
}

// Metrics that differ in one number, so a test can tell by the equity whose metrics are on
// display.
AccountMetrics equity(double value) {
    AccountMetrics m;
    m.equity = value;
    return m;
}

}  // namespace

TEST(State, NewStateIsEmptyAndDisconnected) {
    AppState state;
    EXPECT_EQ(state.connection_status, "Disconnected");
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.current_account_id());
    // While no account is current, every id is accepted, since there is nothing to compare it
    // with.
    EXPECT_TRUE(state.is_current_account("anything"));
    EXPECT_FALSE(state.has_user_route());
}

TEST(State, ListsBufferedBeforeAccountsInstallForTheCurrentAccountOnly) {
    // The same buffered lists are tried twice, once with their owner B becoming current and once
    // with C, which has none.
    for (const bool current_is_b : {true, false}) {
        SCOPED_TRACE(current_is_b ? "current B" : "current C");
        AppState state;
        state.apply(events::OrdersSnapshot{"B", {order("O1")}});
        state.apply(events::PositionsSnapshot{"B", {position("AAPL")}});
        // D is never made current; its list is there to show that buffers of other accounts are
        // thrown away.
        state.apply(events::OrdersSnapshot{"D", {order("O9")}});
        // Before the accounts are known, a list with an account id must not be shown, because it
        // may belong to an account that is not the current one.
        EXPECT_TRUE(state.orders.empty());
        ASSERT_TRUE(state.pending_orders.contains("B"));
        ASSERT_TRUE(state.pending_positions.contains("B"));

        const auto current = make_account(current_is_b ? "B" : "C");
        state.apply(events::AccountsUpdate{{make_account("B"), make_account("C"), make_account("D")}, current});
        EXPECT_EQ(state.current_account_id(), current.id);
        EXPECT_EQ(state.accounts.size(), 3u);
        if (current_is_b) {
            ASSERT_EQ(state.orders.size(), 1u);
            EXPECT_EQ(state.orders[0].orderCode, "O1");
            ASSERT_EQ(state.positions.size(), 1u);
            EXPECT_EQ(state.positions[0].symbol, "AAPL");
        } else {
            EXPECT_TRUE(state.orders.empty());
            EXPECT_TRUE(state.positions.empty());
        }
        // Both buffers are emptied whoever became current. When C is current, B's order O1 is gone
        // and would have to be sent again.
        EXPECT_TRUE(state.pending_orders.empty());
        EXPECT_TRUE(state.pending_positions.empty());
    }
}

TEST(State, SnapshotRoutingByAccountId) {
    AppState state;
    // No current account and an empty id: installed at once.
    state.apply(events::OrdersSnapshot{"", {order("X")}});
    // With nothing to tell accounts apart, an empty id is not worth buffering: the order is
    // visible immediately.
    EXPECT_EQ(state.orders.size(), 1u);
    EXPECT_TRUE(state.pending_orders.empty());

    // From here on A is current, so the lists below are routed by comparing their id with A.
    state.apply(events::AccountsUpdate{{make_account("A"), make_account("B")}, make_account("A")});
    state.apply(events::OrdersSnapshot{"A", {order("1"), order("2")}});
    EXPECT_EQ(state.orders.size(), 2u);
    // A single-order list (one order update) replaces the whole list.
    state.apply(events::OrdersSnapshot{"A", {order("3")}});
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].orderCode, "3");
    // Another account's list is dropped, not buffered.
    state.apply(events::OrdersSnapshot{"B", {order("4")}});
    state.apply(events::PositionsSnapshot{"B", {position("Z")}});
    // The list still holds A's order 3, so B's order 4 neither replaced it nor was added to it.
    EXPECT_EQ(state.orders[0].orderCode, "3");
    EXPECT_TRUE(state.positions.empty());
    // Buffering applies only until an account is current; afterwards a foreign list is lost.
    EXPECT_TRUE(state.pending_orders.empty());
}

TEST(State, SameCurrentAccountTwiceKeepsLists) {
    AppState state;
    state.apply(events::AccountsUpdate{{make_account("A")}, make_account("A")});
    state.apply(events::MetricsUpdate{equity(5), "A"});
    state.apply(events::OrdersSnapshot{"A", {order("1")}});
    state.apply(events::PositionsSnapshot{"A", {position("P")}});
    // The account list grows from one to two, but the current id is still A. Its order, position
    // and metrics must survive such a refresh.
    state.apply(events::AccountsUpdate{{make_account("A"), make_account("B")}, make_account("A")});
    EXPECT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.positions.size(), 1u);
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 5);
    EXPECT_EQ(state.accounts.size(), 2u);

    // A different current account clears the lists and takes its cached metrics.
    state.apply(events::MetricsUpdate{equity(9), "B"});
    // B's metrics arrived while A was current, so they were only cached. The change to B now
    // brings up equity 9 in place of 5, while A's order and position are cleared.
    state.apply(events::AccountsUpdate{{make_account("A"), make_account("B")}, make_account("B")});
    EXPECT_TRUE(state.orders.empty());
    EXPECT_TRUE(state.positions.empty());
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 9);

    // Losing the current account clears metrics as well.
    state.apply(events::AccountsUpdate{{make_account("A")}, std::nullopt});
    // Without a current account there is no cache entry to take, so equity 9 must not linger.
    EXPECT_FALSE(state.current_account);
    EXPECT_FALSE(state.metrics);
}

TEST(State, MetricsCacheAndAccountSwitched) {
    AppState state;
    state.apply(events::AccountsUpdate{{make_account("A"), make_account("B"), make_account("C")}, make_account("A")});
    state.apply(events::MetricsUpdate{equity(1), "A"});
    // B is not current: its equity 2 goes into the cache, while the metrics on display stay at 1.
    state.apply(events::MetricsUpdate{equity(2), "B"});
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 1);
    EXPECT_EQ(state.metrics_cache.at("B").equity, 2);

    state.apply(events::OrdersSnapshot{"A", {order("1")}});
    // The switch names only an id; the account itself is looked up in the list from the
    // AccountsUpdate. A's order is cleared and B's cached equity 2 comes up.
    state.apply(events::AccountSwitched{"B"});
    EXPECT_EQ(state.current_account_id(), "B");
    EXPECT_TRUE(state.orders.empty());
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 2);

    // Switching to the current account keeps the lists but re-reads the cache.
    state.apply(events::OrdersSnapshot{"B", {order("2")}});
    // Sets the displayed metrics behind the cache's back. The switch below has to bring back 2,
    // which shows that the cache is read again even when the account stays the same.
    state.metrics = equity(77);
    state.apply(events::AccountSwitched{"B"});
    EXPECT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.metrics->equity, 2);

    // C never had metrics: absent after the switch.
    state.apply(events::AccountSwitched{"C"});
    // Absent is expected here, not B's equity 2 left over from before the switch.
    EXPECT_FALSE(state.metrics);

    // An unknown id changes nothing.
    state.apply(events::OrdersSnapshot{"C", {order("3")}});
    // Taken as a copy, since a reference would follow the state and make the later comparison pass
    // whatever happened.
    const auto before = state.orders;
    state.apply(events::AccountSwitched{"nope"});
    EXPECT_EQ(state.current_account_id(), "C");
    EXPECT_EQ(state.orders, before);

    // An empty account id counts as current but is not cached.
    state.apply(events::MetricsUpdate{equity(3), ""});
    // The display takes equity 3, but an entry under an empty key would belong to no account, so
    // none is made.
    EXPECT_EQ(state.metrics->equity, 3);
    EXPECT_FALSE(state.metrics_cache.contains(""));
}

TEST(State, OrderRejectedMatchesByCodeIdOrRejectedSymbol) {
    AppState state;
    Order by_id;
    // This order has an id but no code, so only the id can match it.
    by_id.orderId = "777";
    std::vector<Order> orders = {
        order("C1", "XYZ", "WORKING"),   // code match
        order("C2", "XYZ", "REJECTED"),  // symbol + REJECTED
        order("C3", "XYZ", "FILLED"),    // symbol but not rejected
        order("C4", "ABC", "REJECTED"),  // other symbol
        by_id,
    };
    state.apply(events::OrdersSnapshot{"", orders});

    // With an empty code the symbol decides, and only together with the REJECTED status. XYZ
    // therefore reaches C2 but neither C1, which is working, nor C3, which is filled; C4 is
    // rejected but has another symbol.
    state.apply(events::OrderRejected{"", "XYZ", "no shares"});
    EXPECT_FALSE(state.orders[0].rejectReason);
    EXPECT_EQ(state.orders[1].rejectReason, "no shares");
    EXPECT_FALSE(state.orders[2].rejectReason);
    EXPECT_FALSE(state.orders[3].rejectReason);

    // A code match does not ask for the status: C1 is still WORKING and gets the reason anyway.
    state.apply(events::OrderRejected{"C1", "", "too big"});
    EXPECT_EQ(state.orders[0].rejectReason, "too big");
    // The same field is compared with the order id as well, so 777 finds the last order.
    state.apply(events::OrderRejected{"777", "", "by id"});
    EXPECT_EQ(state.orders[4].rejectReason, "by id");
    EXPECT_FALSE(state.orders[2].rejectReason);
}

TEST(State, PriceUpdateMergesFieldByField) {
    AppState state;
    PriceQuote q{"AAPL", 1.0, 2.0, std::nullopt, 100, std::nullopt};
    state.apply(events::PriceUpdate{q});
    // Brings only a last price of 1.5 and the final field, 42. The absent fields mean "no news"
    // and must not wipe what is stored.
    state.apply(events::PriceUpdate{PriceQuote{"AAPL", std::nullopt, std::nullopt, 1.5, std::nullopt, 42}});
    const auto& stored = state.quotes.at("AAPL");
    // The first update supplies 1.0, 2.0 and 100, the second 1.5 and 42.
    EXPECT_EQ(stored, (PriceQuote{"AAPL", 1.0, 2.0, 1.5, 100, 42}));
    // The first quote for a symbol starts its own entry, and fields that never arrived stay absent
    // instead of becoming zero.
    state.apply(events::PriceUpdate{PriceQuote{"MSFT", std::nullopt, 3.0, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(state.quotes.at("MSFT"), (PriceQuote{"MSFT", std::nullopt, 3.0, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(State, ShortLocatesReplaceInPlaceAndDestinationsReplace) {
    AppState state;
    ShortLocateRequest a{"1", "AAPL", "D1", std::nullopt, "t", 100, ShortLocateStatus::Pending};
    ShortLocateRequest b{"2", "MSFT", "D1", std::nullopt, "t", 50, ShortLocateStatus::Pending};
    state.apply(events::ShortLocateUpdate{a});
    state.apply(events::ShortLocateUpdate{b});
    // A copy keeps id 1, so the update counts as news about the first request and not as a third
    // one.
    auto quoted = a;
    quoted.status = ShortLocateStatus::Quoted;
    quoted.quote = ShortLocateQuote{"2024-01-01T00:00:00Z", 100, 0.01, 1.0};
    state.apply(events::ShortLocateUpdate{quoted});
    // Two entries, not three: the quoted request took the place of the pending one at index 0, and
    // the other was left alone.
    ASSERT_EQ(state.short_locates.size(), 2u);
    EXPECT_EQ(state.short_locates[0], quoted);
    EXPECT_EQ(state.short_locates[1], b);

    state.apply(events::ShortLocateDestinations{{"A", "B"}});
    // Each destination list is complete in itself, so A and B disappear instead of being joined by
    // C.
    state.apply(events::ShortLocateDestinations{{"C"}});
    EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"C"}));
}

TEST(State, InstrumentsReplaceBySymbolAndFillPositionSymbols) {
    AppState state;
    Instrument i1;
    i1.id = "10";
    i1.symbol = "AAPL";
    // Same id and symbol as the first, differing only in the description, which shows below which
    // of the two was kept.
    Instrument i2 = i1;
    i2.description = "new";
    Instrument no_symbol;
    no_symbol.id = "11";
    state.apply(events::InstrumentsUpdate{{i1, no_symbol}});
    state.apply(events::InstrumentsUpdate{{i2, no_symbol}});
    // An instrument without a symbol is replaced as well; if it were appended on each push, there
    // would be three entries.
    ASSERT_EQ(state.instruments.size(), 2u);
    EXPECT_EQ(state.instruments[0].description, "new");

    Position keyed;
    keyed.positionKey = PositionKey{"10", "P1"};
    Position keyed_no_symbol;
    keyed_no_symbol.positionKey = PositionKey{"11", "P2"};
    Position unmatched;
    unmatched.positionKey = PositionKey{"99", "P3"};
    // Its key leads to AAPL, but a symbol the position already has must not be overwritten.
    Position own = position("OWN");
    own.positionKey = PositionKey{"10", "P4"};
    // Four outcomes in order: id 10 gives AAPL, id 11 is known but has no symbol to give, id 99 is
    // unknown, and the last keeps OWN.
    state.apply(events::PositionsSnapshot{"", {keyed, keyed_no_symbol, unmatched, own}});
    EXPECT_EQ(state.positions[0].symbol, "AAPL");
    EXPECT_FALSE(state.positions[1].symbol);
    EXPECT_FALSE(state.positions[2].symbol);
    EXPECT_EQ(state.positions[3].symbol, "OWN");

    // Buffered positions are filled in when installed.
    AppState later;
    later.apply(events::InstrumentsUpdate{{i1}});
    // A is named before any account is current, so this position is buffered, still without a
    // symbol.
    later.apply(events::PositionsSnapshot{"A", {keyed}});
    // The buffered list is installed by this update, a different path from the snapshot above, and
    // must fill in symbols too.
    later.apply(events::AccountsUpdate{{make_account("A")}, make_account("A")});
    ASSERT_EQ(later.positions.size(), 1u);
    EXPECT_EQ(later.positions[0].symbol, "AAPL");
}

// Leaves the id absent, so the cases below depend on the symbol alone. The description serves as a
// version number.
Instrument instrument(std::optional<std::string> symbol, std::string description) {
    Instrument i;
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    return i;
}

// Writes the list as one line, so order, repeats and versions are compared together. An absent
// symbol is shown as "-", and each entry ends in a space, the last one included.
std::string listing(const AppState& state) {
    std::string out;
    for (const auto& i : state.instruments) out += i.symbol.value_or("-") + "=" + i.description.value_or("") + " ";
    return out;
}

TEST(State, InstrumentsKeepPushOrderAndReplaceTheFirstOfASymbol) {
    AppState state;
    // Repeats inside one push and across pushes replace in place; absent symbols count as one.
    state.apply(events::InstrumentsUpdate{{instrument("B", "1"), instrument("A", "1"), instrument(std::nullopt, "1"),
                                           instrument("B", "2"), instrument("C", "1")}});
    // The first push leaves B=2 A=1 -=1 C=1, the second B having replaced the first where it
    // stood. This one updates "-" and A in place and appends D.
    state.apply(events::InstrumentsUpdate{{instrument(std::nullopt, "2"), instrument("D", "1"), instrument("A", "2")}});
    EXPECT_EQ(listing(state), "B=2 A=2 -=2 C=1 D=1 ");

    // The list may also be changed directly; later pushes still find what it holds.
    state.instruments.erase(state.instruments.begin());  // B gone, every position moved
    // After the erase, A sits at index 0 instead of 1. A position remembered from before would
    // overwrite the entry without a symbol. B is no longer in the list, so it is appended at the
    // end.
    state.apply(events::InstrumentsUpdate{{instrument("A", "3"), instrument("B", "3")}});
    EXPECT_EQ(listing(state), "A=3 -=2 C=1 D=1 B=3 ");
    state.instruments[0].symbol = "Z";  // same length, A's place now holds Z
    // The list length alone does not reveal the renaming. A must be found missing and appended,
    // and Z must be found at index 0, a place last known as A's.
    state.apply(events::InstrumentsUpdate{{instrument("A", "4"), instrument("Z", "4")}});
    EXPECT_EQ(listing(state), "Z=4 -=2 C=1 D=1 B=3 A=4 ");
    state.instruments.push_back(instrument("C", "dup"));  // a second C after the first
    // Only the C at index 2 changes to 4; the later duplicate keeps its "dup".
    state.apply(events::InstrumentsUpdate{{instrument("C", "4")}});
    EXPECT_EQ(listing(state), "Z=4 -=2 C=4 D=1 B=3 A=4 C=dup ");

    // A copied state looks up in its own list.
    AppState copy = state;
    // The change to D must land in the copy alone: the original still lists D=1 afterwards.
    copy.apply(events::InstrumentsUpdate{{instrument("D", "5")}});
    EXPECT_EQ(listing(copy), "Z=4 -=2 C=4 D=5 B=3 A=4 C=dup ");
    EXPECT_EQ(listing(state), "Z=4 -=2 C=4 D=1 B=3 A=4 C=dup ");
}

TEST(State, RoutesSettingsAndUserRoute) {
    AppState state;
    state.apply(events::AccountsUpdate{{make_account("1234")}, make_account("1234")});
    // Routes are nested, first by account id and then by asset type.
    state.apply(events::DefaultRoutes{{{"1234", {{"STOCK", "SMART"}}}}});
    EXPECT_EQ(state.default_routes.at("1234").at("STOCK"), "SMART");
    // The key is for the current account but for OPTION, and that does not count as a user route;
    // STOCK does.
    state.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_1234 OPTION", "X"}}});
    EXPECT_FALSE(state.has_user_route());
    state.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_1234 STOCK", "X"}}});
    EXPECT_TRUE(state.has_user_route());
    // Two spaces before STOCK make a different key. The result turns false again because the new
    // settings replace the earlier ones and the key is matched exactly.
    state.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_1234  STOCK", "X"}}});
    EXPECT_FALSE(state.has_user_route());
}

TEST(State, MarketDataAndHeartbeatChangeNothing) {
    AppState state;
    state.apply(events::AccountsUpdate{{make_account("A")}, make_account("A")});
    const auto before_orders = state.orders;
    // Depth carries a real price level, so an empty quote map afterwards shows that such data does
    // not leak into the quotes.
    state.apply(events::DepthUpdate{"AAPL", {DepthLevel{1.0, 5, {}}}, {}});
    state.apply(events::TimeAndSale{"AAPL", "Q", 1, 2.0, 3.0});
    state.apply(events::Heartbeat{});
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_EQ(state.current_account_id(), "A");
    EXPECT_EQ(state.orders, before_orders);
}

TEST(State, IsCurrentAccountRules) {
    AppState state;
    state.apply(events::AccountsUpdate{{make_account("A")}, make_account("A")});
    // An event without an account id is taken to concern the current account.
    EXPECT_TRUE(state.is_current_account(""));
    EXPECT_TRUE(state.is_current_account("A"));
    // Ids are compared exactly, with neither case folding nor trimming of the trailing space in
    // the next check.
    EXPECT_FALSE(state.is_current_account("a"));
    EXPECT_FALSE(state.is_current_account("A "));
}

// An unread list stands for the account like a list would: routed by account,
// buffered before the account list, and replaced by the next readable list.
TEST(State, UnreadableListsAreRoutedLikeLists) {
    using List = AppState::AccountList;
    AppState state;
    // The text says why the list could not be read and is kept as the value of the mark.
    state.mark_unreadable(List::Positions, "B", "duplicate field `quantity`");
    state.mark_unreadable(List::Orders, "C", "number overflow");
    // No account is current yet, so B's mark waits in a buffer and is not shown.
    EXPECT_FALSE(state.positions_unreadable);
    // B becomes current and takes over its own mark; C's is discarded along with the buffer.
    state.apply(events::AccountsUpdate{{make_account("B"), make_account("C")}, make_account("B")});
    EXPECT_EQ(state.positions_unreadable, "duplicate field `quantity`");
    EXPECT_FALSE(state.orders_unreadable) << "buffered for another account";
    EXPECT_TRUE(state.pending_orders_unreadable.empty());

    // A readable list for the same account proves the old mark outdated and clears it.
    state.apply(events::PositionsSnapshot{"B", {position("AAPL")}});
    EXPECT_FALSE(state.positions_unreadable);
    ASSERT_EQ(state.positions.size(), 1u);

    // Gives the account a real order first, so that the clearing checked below has something to
    // remove.
    state.apply(events::OrdersSnapshot{"B", {order("1")}});
    state.mark_unreadable(List::Orders, "C", "elsewhere");
    EXPECT_FALSE(state.orders_unreadable) << "another account's list";
    // An empty id stands for the current account. The mark also empties the order list, so order 1
    // is not shown as if it were still up to date.
    state.mark_unreadable(List::Orders, "", "no account named");
    EXPECT_EQ(state.orders_unreadable, "no account named");
    EXPECT_TRUE(state.orders.empty());

    // Another current account starts without the old account's marks.
    state.apply(events::AccountsUpdate{{make_account("B"), make_account("C")}, make_account("C")});
    EXPECT_FALSE(state.orders_unreadable);
}
