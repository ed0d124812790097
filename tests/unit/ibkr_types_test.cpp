// Conversions of TWS items into the broker-neutral records, and the small rules
// of the Interactive Brokers connector that need no TWS at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "account_choice.hpp"
#include "ibkr/types.hpp"

namespace zelkora::ibkr {
namespace {

// An account counts as a paper one by the first two letters of its id alone. The currency is USD
// whatever the id.
TEST(IbkrAccount, PaperFlagFollowsTheCaseSensitiveDuPrefix) {
    struct Case {
        const char* id;
        bool paper;
    };
    // "DU" alone is enough, "du1" fails by its case, and "XDU1" fails because the letters must
    // stand at the start.
    for (const Case& c : {Case{"DU1234567", true}, Case{"U1234567", false}, Case{"du1", false},
                          Case{"DU", true}, Case{"XDU1", false}}) {
        SCOPED_TRACE(c.id);
        Account a = account_from_ibkr(c.id);
        EXPECT_EQ(a.id, c.id);
        EXPECT_EQ(a.accountCode, std::optional<std::string>(c.id));
        EXPECT_EQ(a.currency, std::optional<std::string>("USD"));
        // The flag must be present for live accounts as well, because the live account guard
        // treats an absent flag as unknown.
        EXPECT_EQ(a.paperMoney, std::optional<bool>(c.paper));  // present even when false
        EXPECT_FALSE(a.cashType);
        EXPECT_FALSE(a.tradeAssetTypes);
    }
}

// Known words map to five neutral ones. Other words are only put in upper case, so a new TWS
// status shows as it is and does not fail.
TEST(IbkrOrderStatus, NormalizesKnownWordsAndUppercasesTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The match is case-sensitive: "Submitted" is WORKING, but "submitted" is unknown and becomes
    // SUBMITTED. PendingCancel has no neutral word either, and an empty status stays empty.
    for (const Case& c : {Case{"ApiPending", "PENDING"}, Case{"PendingSubmit", "PENDING"},
                          Case{"PreSubmitted", "PENDING"}, Case{"Submitted", "WORKING"}, Case{"Filled", "FILLED"},
                          Case{"Cancelled", "CANCELLED"}, Case{"ApiCancelled", "CANCELLED"},
                          Case{"Inactive", "REJECTED"}, Case{"submitted", "SUBMITTED"},
                          Case{"PendingCancel", "PENDINGCANCEL"}, Case{"", ""}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_order_status(c.in), c.out);
    }
}

TEST(IbkrOrderFields, TypeAndTimeInForceMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An unknown type passes through with its case kept, so "mkt" stays "mkt". This differs from
    // statuses, where unknown words are put in upper case.
    for (const Case& c : {Case{"MKT", "MARKET"}, Case{"LMT", "LIMIT"}, Case{"STP", "STOP"},
                          Case{"STP LMT", "STOP_LIMIT"}, Case{"TRAIL", "TRAIL"}, Case{"mkt", "mkt"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(order_type_from_ibkr(c.in), c.out);
    }
    // GTC, IOC and GTD survive. Other codes, FOK and the empty text among them, read as DAY, so
    // the neutral record does not tell them from a real day order.
    for (const Case& c : {Case{"GTC", "GTC"}, Case{"IOC", "IOC"}, Case{"GTD", "GTD"}, Case{"DAY", "DAY"},
                          Case{"OPG", "DAY"}, Case{"FOK", "DAY"}, Case{"DTC", "DAY"}, Case{"AUC", "DAY"},
                          Case{"", "DAY"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tif_from_ibkr(c.in), c.out);
    }
}

// The shared order of this file. Its action, type, time in force and status are words that must be
// mapped (SSHORT, LMT, FOK, PreSubmitted), so a test sees at once if one was merely copied. It
// sets no permanent id, which makes the order id its identity.
OpenOrderItem limit_order(std::int32_t id = 42) {
    OpenOrderItem o;
    o.order_id = id;
    o.symbol = "AAPL";
    o.action = "SSHORT";
    o.total_quantity = 100;
    o.order_type = "LMT";
    o.limit_price = 187.5;
    o.tif = "FOK";
    o.account = "DU111";
    o.state_status = "PreSubmitted";
    return o;
}

TEST(IbkrOrder, FromOpenOrderAlone) {
    // The null pointer means that no status message is known for the order. The status then comes
    // from the order's own state.
    Order o = order_from_ibkr(limit_order(), nullptr);
    EXPECT_EQ(o.account, std::optional<std::string>("DU111"));
    EXPECT_EQ(o.orderId, std::optional<std::string>("42"));
    // Without a permanent id the chain id falls back to the order id, so both read 42 here.
    EXPECT_EQ(o.orderChainId, std::optional<std::string>("42"));
    EXPECT_EQ(o.type, std::optional<std::string>("LIMIT"));
    EXPECT_EQ(o.instrument, std::optional<std::string>("AAPL"));
    EXPECT_EQ(o.status, std::optional<std::string>("PENDING"));
    EXPECT_EQ(o.side, std::optional<std::string>("SELL"));
    EXPECT_EQ(o.tif, std::optional<std::string>("DAY"));
    // The time in force is given under two names, which must agree.
    EXPECT_EQ(o.timeInForce, std::optional<std::string>("DAY"));
    EXPECT_EQ(o.quantity, std::optional<double>(100));
    EXPECT_EQ(o.limitPrice, std::optional<double>(187.5));
    EXPECT_FALSE(o.averagePrice);
    // How much is filled comes with status messages. Without one the quantities are absent, which
    // says "not known" and not "nothing filled".
    EXPECT_FALSE(o.filledQuantity);
    EXPECT_FALSE(o.remainingQuantity);
    EXPECT_FALSE(o.orderCode);
    EXPECT_FALSE(o.legs);
    EXPECT_FALSE(o.issueTime);
}

// The two other kinds of sale, SSHORT and SLONG, both become SELL, so the neutral side is BUY or
// SELL for each of the four actions.
TEST(IbkrOrder, SideFromEveryAction) {
    struct Case {
        const char* action;
        const char* side;
    };
    for (const Case& c : {Case{"BUY", "BUY"}, Case{"SELL", "SELL"}, Case{"SSHORT", "SELL"}, Case{"SLONG", "SELL"}}) {
        SCOPED_TRACE(c.action);
        OpenOrderItem item = limit_order();
        item.action = c.action;
        EXPECT_EQ(order_from_ibkr(item, nullptr).side, std::optional<std::string>(c.side));
    }
}

TEST(IbkrOrder, StatusItemOverridesStateAndBringsFills) {
    // The fields are the order id, the status, the filled and remaining quantities and the average
    // price. "Submitted" must win over the PreSubmitted in the order's own state.
    OrderStatusItem partial{42, "Submitted", 40, 60, 187.25};
    Order o = order_from_ibkr(limit_order(), &partial);
    EXPECT_EQ(o.status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(o.filledQuantity, std::optional<double>(40));
    EXPECT_EQ(o.remainingQuantity, std::optional<double>(60));
    EXPECT_EQ(o.averagePrice, std::optional<double>(187.25));

    // No fill yet: the average price stays absent but both quantities are present.
    OrderStatusItem fresh{42, "Submitted", 0, 100, 0};
    Order unfilled = order_from_ibkr(limit_order(), &fresh);
    EXPECT_FALSE(unfilled.averagePrice);
    EXPECT_EQ(unfilled.filledQuantity, std::optional<double>(0));
    EXPECT_EQ(unfilled.remainingQuantity, std::optional<double>(100));

    // A market order with no price sent at all. The next test covers the 0 that gateways send in
    // its place.
    OpenOrderItem market = limit_order();
    market.order_type = "MKT";
    market.limit_price.reset();
    EXPECT_FALSE(order_from_ibkr(market, nullptr).limitPrice);
}

TEST(IbkrOrder, LimitPriceOnlyForTypesThatHaveOne) {
    // Real gateways write 0 (or 0.0) into the limit price of every order without a limit.
    struct Case {
        const char* type;
        std::optional<double> sent;
        std::optional<double> limit;
    };
    // Types fall into three groups. Those with a limit keep what was sent, even 0. Those without
    // one drop it, even a 12.0 on MKT, and VWAP is treated like them. For relative and pegged
    // types, and MIDPRICE, a price is kept if it is not 0: REL with 50.0 gives 50.0, and REL with
    // 0.0 gives none.
    const Case cases[] = {
        {"LMT", 101.5, 101.5},        {"STP LMT", 99.0, 99.0},     {"LIT", 98.0, 98.0},
        {"LOC", 97.0, 97.0},          {"LOO", 96.0, 96.0},         {"TRAIL LIMIT", 95.0, 95.0},
        {"TRAIL LIT", 94.0, 94.0},    {"REL + LMT", 93.0, 93.0},   {"LMT + MKT", 92.0, 92.0},
        {"LMT", 0.0, 0.0},            {"LMT", std::nullopt, std::nullopt},
        {"MKT", 0.0, std::nullopt},   {"STP", 0.0, std::nullopt},  {"MOC", 0.0, std::nullopt},
        {"MOO", 0.0, std::nullopt},   {"MIT", 0.0, std::nullopt},  {"MTL", 0.0, std::nullopt},
        {"TRAIL", 0.0, std::nullopt}, {"REL + MKT", 0.0, std::nullopt},
        {"MKT", 12.0, std::nullopt},  {"VWAP", 5.0, std::nullopt},
        // Relative and pegged orders: the price is a cap, and 0 means none.
        {"REL", 0.0, std::nullopt},   {"REL", 50.0, 50.0},         {"PEG MID", 0.0, std::nullopt},
        {"PEG MID", 51.0, 51.0},      {"MIDPRICE", 52.0, 52.0},
    };
    for (const Case& c : cases) {
        // The type alone would not tell the rows apart, as LMT, MKT, REL and PEG MID occur more
        // than once. The trace adds the price sent.
        SCOPED_TRACE(std::string(c.type) + " " + (c.sent ? std::to_string(*c.sent) : "unset"));
        OpenOrderItem item = limit_order();
        item.order_type = c.type;
        item.limit_price = c.sent;
        EXPECT_EQ(order_from_ibkr(item, nullptr).limitPrice, c.limit);
    }
}

// TWS sends an order's status right after its open form, as often as before it:
// the latest status of the answer counts, whenever it came.
TEST(IbkrOpenOrders, TheLatestStatusOfTheAnswerCountsWheneverItCame) {
    OpenOrdersCollector collector("DU111");
    // No order 1 is known yet, so the collector has to keep this status until the answer is
    // complete.
    collector.on_status({1, "Submitted", 10, 90, 5});
    collector.on_open_order(limit_order(1));  // status before its order
    collector.on_open_order(limit_order(2));  // status after it
    collector.on_open_order(limit_order(3));  // no status at all
    // The figures are taken as TWS sends them: 63 and 27 add up to 90, not to the order's quantity
    // of 100, and nothing is recomputed.
    collector.on_status({2, "Submitted", 63, 27, 116.506508});
    collector.on_status({1, "Cancelled", 10, 0, 5});  // a later status of order 1 replaces the first
    // Orders and statuses are joined when the answer is taken, so a status that came after its
    // order still counts.
    std::vector<Order> orders = collector.take();
    ASSERT_EQ(orders.size(), 3u);
    // The orders come out in the sequence in which their open forms arrived, whatever the sequence
    // of the statuses.
    EXPECT_EQ(orders[0].orderId, std::optional<std::string>("1"));
    EXPECT_EQ(orders[0].status, std::optional<std::string>("CANCELLED"));
    EXPECT_EQ(orders[0].filledQuantity, std::optional<double>(10));
    // The later status replaces the earlier one as a whole: 0 remaining, not the 90 of the first.
    EXPECT_EQ(orders[0].remainingQuantity, std::optional<double>(0));
    EXPECT_EQ(orders[1].orderId, std::optional<std::string>("2"));
    EXPECT_EQ(orders[1].status, std::optional<std::string>("WORKING"));
    EXPECT_EQ(orders[1].filledQuantity, std::optional<double>(63));
    EXPECT_EQ(orders[1].remainingQuantity, std::optional<double>(27));
    EXPECT_EQ(orders[1].averagePrice, std::optional<double>(116.506508));
    // With no status message, order 3 falls back to the PreSubmitted of its own state, which reads
    // as PENDING.
    EXPECT_EQ(orders[2].status, std::optional<std::string>("PENDING"));
    EXPECT_FALSE(orders[2].filledQuantity);
    EXPECT_FALSE(orders[2].remainingQuantity);
}

// One identity per order in every answer: the permanent id, which open,
// completed and Flex orders and the executions share; the order id without one.
TEST(IbkrOrder, TheChainIdIsThePermanentId) {
    // The order id stays 13 in its own field, since cancelling goes by that one. Only the chain id
    // takes the permanent id.
    OpenOrderItem placed = limit_order(13);
    placed.perm_id = 1376327576;
    Order o = order_from_ibkr(placed, nullptr);
    EXPECT_EQ(o.orderChainId, std::optional<std::string>("1376327576"));
    EXPECT_EQ(o.orderId, std::optional<std::string>("13"));
    // The same order without a permanent id: the chain id falls back to 13.
    EXPECT_EQ(order_from_ibkr(limit_order(13), nullptr).orderChainId, std::optional<std::string>("13"));
}

// The open orders read when connecting are handed to the tracker of the live stream. Without that,
// a status of an order from before the stream would have no order to attach to.
TEST(IbkrOrderTracker, OrdersOfTheConnectSnapshotAreKnownToTheStream) {
    OpenOrdersCollector collector("DU111");
    collector.on_status({7, "Submitted", 10, 90, 187.0});
    collector.on_open_order(limit_order(7));
    // Order 9 belongs to another account, so the collector would not return it. It still has to
    // reach the tracker, in case that account is chosen later.
    OpenOrderItem elsewhere = limit_order(9);
    elsewhere.account = "DU222";
    collector.on_open_order(elsewhere);

    // The counter-example: a tracker that never saw order 7 can send nothing for its status.
    OrderTracker unseeded;
    EXPECT_FALSE(unseeded.on_status({7, "Filled", 100, 0, 187.3}, "DU111"));

    OrderTracker tracker;
    // The tracker now knows the orders of both accounts. The account filter is applied later, when
    // a status or an order is to be sent.
    collector.seed(tracker);
    // A status alone, of an order only the snapshot showed, yields the whole order.
    std::optional<Order> filled = tracker.on_status({7, "Filled", 100, 0, 187.3}, "DU111");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(filled->filledQuantity, std::optional<double>(100));
    // A status message has no symbol, so AAPL can only come from the seeded open order.
    EXPECT_EQ(filled->instrument, std::optional<std::string>("AAPL"));
    // Another account's order is known too, and still not sent.
    EXPECT_FALSE(tracker.on_status({9, "Cancelled", 0, 100, 0}, "DU111"));
    // The same Cancelled status yields the order once its account is asked for. So the call above,
    // which sent nothing, did not let the order go, although Cancelled ends it.
    ASSERT_TRUE(tracker.on_status({9, "Cancelled", 0, 100, 0}, "DU222"));
}

// TWS may send a status before the order it belongs to. The tracker holds it back, because a
// status alone lacks symbol, side and price and would make a record with holes.
TEST(IbkrOrderTracker, StatusBeforeOpenOrderIsHeldUntilTheOrderIsKnown) {
    OrderTracker tracker;
    // Nothing is sent, but the status is remembered: its remaining quantity of 100 appears with
    // the order below.
    EXPECT_FALSE(tracker.on_status({7, "PreSubmitted", 0, 100, 0}, "DU111"));
    std::optional<Order> first = tracker.on_open_order(limit_order(7), "DU111");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, std::optional<std::string>("PENDING"));
    // The open order has no remaining quantity of its own, so this 100 comes from the held status.
    EXPECT_EQ(first->remainingQuantity, std::optional<double>(100));

    // A later status re-sends the cached open order with the new figures.
    std::optional<Order> filled = tracker.on_status({7, "Filled", 100, 0, 187.4}, "DU111");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->status, std::optional<std::string>("FILLED"));
    EXPECT_EQ(filled->filledQuantity, std::optional<double>(100));
    EXPECT_EQ(filled->averagePrice, std::optional<double>(187.4));
    // The limit price and the symbol are not part of the status. They come from the cached open
    // order, which makes the update a whole record.
    EXPECT_EQ(filled->limitPrice, std::optional<double>(187.5));
    EXPECT_EQ(filled->instrument, std::optional<std::string>("AAPL"));

    // An open order without any status carries its order state's status.
    std::optional<Order> other = tracker.on_open_order(limit_order(8), "DU111");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, std::optional<std::string>("PENDING"));
    // Order 8 has had no status, and the figures of order 7 must not leak into it.
    EXPECT_FALSE(other->filledQuantity);
}

// A day of ever-new orders, each filled with TWS's repeats of its last status
// and open order: nothing of them stays once they ended.
TEST(IbkrOrderTracker, OrdersThatEndedAreLetGo) {
    // One tracker serves the whole loop, so whatever an ended order left behind would pile up over
    // 5000 rounds.
    OrderTracker tracker;
    for (int id = 1; id <= 5000; ++id) {
        OpenOrderItem order = limit_order(id);
        ASSERT_TRUE(tracker.on_open_order(order, "DU111"));
        // The first Filled is sent, with the order it ends. After that the tracker has no more
        // need of the order.
        ASSERT_TRUE(tracker.on_status({id, "Filled", 100, 0, 187.4}, "DU111"));
        EXPECT_FALSE(tracker.on_status({id, "Filled", 100, 0, 187.4}, "DU111")) << "a repeat of an ended order";
        // TWS's repeat of the open order now has the final status in its own state as well.
        order.state_status = "Filled";
        std::optional<Order> again = tracker.on_open_order(order, "DU111");
        ASSERT_TRUE(again);
        // An open order carries no filled quantity, so the 100 shows that the repeated status was
        // joined to it, even though the order had ended before.
        EXPECT_EQ(again->filledQuantity, std::optional<double>(100));
    }
    // Counts orders and held statuses together. One entry left behind per order would make it
    // 5000.
    EXPECT_EQ(tracker.held(), 0u);
    // Statuses of orders never seen are held within their bound.
    for (int id = 10000; id < 13000; ++id) tracker.on_status({id, "Submitted", 0, 100, 0}, "DU111");
    // The 3000 ids above start at 10000 and so match no earlier order. A status whose order never
    // comes would stay for good, which is why their number has a limit.
    EXPECT_LE(tracker.held(), OrderTracker::kMaxEarlyStatuses);
}

// Several such orders share order id 0, so the permanent id is what tells them apart. The state is
// Submitted, which reads as WORKING, so it can be told from a held PreSubmitted, which reads as
// PENDING.
OpenOrderItem tws_window_order(std::int64_t perm_id, const char* symbol, const char* account = "DU111") {
    OpenOrderItem o = limit_order(0);  // orders typed into TWS come back as order 0
    o.perm_id = perm_id;
    o.symbol = symbol;
    o.account = account;
    o.state_status = "Submitted";
    return o;
}

// The key decides which messages belong to one order, both in the collector and in the tracker. A
// permanent id of 0 means that there is none.
TEST(IbkrOrderKey, PermanentIdTellsOrdersApartAndOrderIdStandsInWithoutOne) {
    struct Case {
        std::int32_t order_a;
        std::int64_t perm_a;
        std::int32_t order_b;
        std::int64_t perm_b;
        bool same;
    };
    // The permanent id decides when there is one: 0 and 7 with 9001 are the same order, and 5 with
    // 9001 and with 9002 are not. In the last row order id 5 meets permanent id 5. They must
    // differ, so the key also has to say which kind of id it holds.
    for (const Case& c : {Case{0, 9001, 0, 9002, false}, Case{5, 9001, 5, 9002, false},
                          Case{0, 9001, 7, 9001, true}, Case{5, 0, 5, 0, true}, Case{5, 0, 6, 0, false},
                          Case{5, 0, 0, 5, false}}) {
        SCOPED_TRACE(testing::Message() << c.order_a << "/" << c.perm_a << " vs " << c.order_b << "/" << c.perm_b);
        EXPECT_EQ(order_key(c.order_a, c.perm_a) == order_key(c.order_b, c.perm_b), c.same);
    }
}

TEST(IbkrOpenOrders, OrdersSharingAnOrderIdKeepTheirOwnStatus) {
    OpenOrdersCollector collector("DU111");
    // The last field of the status is the permanent id. It ties this status to AAPL, as the order
    // id 0 would fit both orders below.
    collector.on_status({0, "PreSubmitted", 2, 8, 150.5, 9001});
    collector.on_open_order(tws_window_order(9001, "AAPL"));
    collector.on_open_order(tws_window_order(9002, "MSFT"));  // no status of its own yet
    std::vector<Order> orders = collector.take();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].status, std::optional<std::string>("PENDING"));
    EXPECT_EQ(orders[0].filledQuantity, std::optional<double>(2));
    EXPECT_EQ(orders[1].instrument, std::optional<std::string>("MSFT"));
    EXPECT_EQ(orders[1].status, std::optional<std::string>("WORKING"));
    // Had the orders been keyed by order id 0, MSFT would show AAPL's 2 filled shares and its
    // PENDING.
    EXPECT_FALSE(orders[1].filledQuantity);
}

// The same rule in the live stream, where a mix-up would end the wrong order.
TEST(IbkrOrderTracker, OrdersSharingAnOrderIdKeepTheirOwnStatus) {
    OrderTracker tracker;
    ASSERT_TRUE(tracker.on_open_order(tws_window_order(9001, "AAPL"), "DU111"));
    ASSERT_TRUE(tracker.on_open_order(tws_window_order(9002, "MSFT"), "DU111"));
    // The order id is 0 and the permanent id 9001, so the fill must go to AAPL and not to the
    // order added last.
    std::optional<Order> filled = tracker.on_status({0, "Filled", 100, 0, 187.4, 9001}, "DU111");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->instrument, std::optional<std::string>("AAPL"));
    EXPECT_EQ(filled->filledQuantity, std::optional<double>(100));
    // The other order 0 is still as it was.
    std::optional<Order> msft = tracker.on_open_order(tws_window_order(9002, "MSFT"), "DU111");
    ASSERT_TRUE(msft);
    EXPECT_EQ(msft->status, std::optional<std::string>("WORKING"));
    EXPECT_FALSE(msft->filledQuantity);
}

// The account filter works at two moments. The collector is built for one account, while the
// tracker is told the account with each call, since it can change while the stream runs.
TEST(IbkrOpenOrders, OnlyTheChosenAccountsOrders) {
    OpenOrdersCollector collector("DU111");
    collector.on_open_order(tws_window_order(1, "OURS"));
    collector.on_open_order(tws_window_order(2, "LIVE", "U222"));
    // An order with an empty account is left out too: only an exact match counts.
    collector.on_open_order(tws_window_order(3, "NONE", ""));
    std::vector<Order> orders = collector.take();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].instrument, std::optional<std::string>("OURS"));

    // The stream caches every order but sends only those of the account current at the time.
    OrderTracker tracker;
    // Nothing is sent for DU111, but the order is kept. The line after the switch depends on it.
    EXPECT_FALSE(tracker.on_open_order(tws_window_order(2, "LIVE", "U222"), "DU111"));
    EXPECT_FALSE(tracker.on_status({0, "Filled", 100, 0, 1, 2}, "DU111"));
    // The same status as before, now asked for with the order's own account. The order cached
    // under the former account comes out in full, so a switch needs no new snapshot.
    std::optional<Order> after_switch = tracker.on_status({0, "Filled", 100, 0, 1, 2}, "U222");
    ASSERT_TRUE(after_switch);
    EXPECT_EQ(after_switch->instrument, std::optional<std::string>("LIVE"));
}

// Account summary rows are text, one tag each. The collector picks those of its account that are
// numbers and have a field in the metrics, and passes over the rest without failing.
TEST(IbkrSummary, KeepsNumericRowsOfTheRequestedAccountLastValueWins) {
    SummaryCollector c("DU1");
    c.add({"DU1", "AccountType", "INDIVIDUAL"});
    c.add({"DU1", "NetLiquidation", "100000.5"});
    // This value comes after the one for DU1 and would overwrite it if the account were not
    // checked.
    c.add({"DU2", "NetLiquidation", "999"});
    c.add({"DU1", "BuyingPower", "400000"});
    // The leading plus sign is accepted, and the value reads as 99000.
    c.add({"DU1", "EquityWithLoanValue", "+99000"});
    c.add({"DU1", "UnrealizedPnL", "12.5"});  // ledger rows, once per currency
    // The later row replaces the earlier one. The result is 13.5 and not the sum of 26.
    c.add({"DU1", "UnrealizedPnL", "13.5"});
    c.add({"DU1", "RealizedPnL", "-3"});
    c.add({"DU1", "SettledCash", "5000"});     // requested, but mapped to nothing
    c.add({"DU1", "AvailableFunds", "abc"});   // not a number: skipped
    c.add({"DU1", "TotalCashValue", ""});
    std::optional<AccountMetrics> m = c.metrics();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->netLiquidation, std::optional<double>(100000.5));
    EXPECT_EQ(m->stockBuyingPower, std::optional<double>(400000));
    EXPECT_EQ(m->equity, std::optional<double>(99000));
    EXPECT_EQ(m->openPl, std::optional<double>(13.5));
    EXPECT_EQ(m->dayClosedPl, std::optional<double>(-3));
    // Text, or no text at all as in TotalCashValue, leaves the field absent. A 0 here would claim
    // that no funds are left.
    EXPECT_FALSE(m->availableFunds);
    EXPECT_FALSE(m->cashWithoutLoan);
    EXPECT_FALSE(m->settledFunds);
    EXPECT_FALSE(m->dayNetPl);
    EXPECT_FALSE(m->dayOpenPl);
    EXPECT_FALSE(m->initialMargin);
}

// No metrics at all is a different answer from metrics without values: the caller can see that the
// summary brought nothing.
TEST(IbkrSummary, NoUsableRowMeansNoMetrics) {
    SummaryCollector text_only("DU1");
    // A row of the right account that is not a number, then a number of the wrong account. Neither
    // makes a record, nor do the two together.
    text_only.add({"DU1", "AccountType", "INDIVIDUAL"});
    text_only.add({"DU2", "NetLiquidation", "5"});
    EXPECT_FALSE(text_only.metrics());
    EXPECT_FALSE(SummaryCollector("DU1").metrics());
}

TEST(IbkrSummary, TagListIsTheThirtyRequestedTagsInOrder) {
    std::string_view tags = kSummaryTags;
    EXPECT_TRUE(tags.starts_with("AccountType,NetLiquidation,TotalCashValue,"));
    EXPECT_TRUE(tags.ends_with(",DayTradesRemaining,Leverage,$LEDGER:ALL"));
    EXPECT_EQ(tags.find(' '), std::string_view::npos);
    // 29 commas part 30 tags.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), ','), 29);
}

// A row is kept if it belongs to the account and its quantity is not 0.
TEST(IbkrPositions, FiltersAndConvertsRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        PositionRow row;
        bool kept;
    };
    // The last row has a quantity that is not a number. It compares unequal to 0 and so is kept,
    // not mistaken for a closed position.
    const Case cases[] = {
        {{"DU123", 8314, "IBM", -100, 12.5}, true},
        {{"DU123", 1, "ZERO", 0, 10}, false},
        {{"DU999", 2, "OTHER", 5, 10}, false},
        {{"DU123", 3, "ODD", nan, 10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.symbol);
        EXPECT_EQ(position_from_ibkr(c.row, "DU123").has_value(), c.kept);
    }
    Position p = *position_from_ibkr(cases[0].row, "DU123");
    // The uid joins the account and the contract id, so the same contract in two accounts gives
    // two positions.
    EXPECT_EQ(p.uid, std::optional<std::string>("DU123-8314"));
    EXPECT_EQ(p.accountId, std::optional<std::string>("DU123"));
    ASSERT_TRUE(p.positionKey);
    EXPECT_EQ(p.positionKey->instrumentId, std::optional<std::string>("8314"));
    EXPECT_EQ(p.positionKey->positionCode, std::optional<std::string>("IBM"));
    EXPECT_EQ(p.quantity, std::optional<double>(-100));
    // The cost is positive for a short position as well: 100 x 12.5 = 1250, while the quantity
    // above keeps its sign of -100. The cost basis below is the price per share.
    EXPECT_EQ(p.cost, std::optional<double>(1250));
    EXPECT_EQ(p.costBasis, std::optional<double>(12.5));
    EXPECT_EQ(p.symbol, std::optional<std::string>("IBM"));
    EXPECT_FALSE(p.openCost);
    EXPECT_FALSE(p.time);
    EXPECT_FALSE(p.takeProfit);
}

// When a profit message is at hand, its figures replace those of the summary altogether. A figure
// it leaves unset is cleared and does not fall back to the summary's.
TEST(IbkrPnl, OverlayReplacesTheProfitFigures) {
    AccountMetrics summary;
    summary.netLiquidation = 1000;
    summary.openPl = 55;         // discarded
    summary.dayClosedPl = 44;    // discarded
    summary.settledFunds = 3;    // never from IBKR, cleared anyway

    // The three values are the day's, the unrealized and the realized profit. Only the first is
    // set, so the summary's 55 and 44 must both vanish, while the net liquidation passes through.
    AccountMetrics bare = overlay_pnl(summary, PnlItem{-12.5, std::nullopt, std::nullopt});
    EXPECT_FALSE(bare.openPl);
    EXPECT_FALSE(bare.dayClosedPl) << "an unset realized P&L is no 0";
    EXPECT_EQ(bare.dayNetPl, std::optional<double>(-12.5));
    EXPECT_EQ(bare.netLiquidation, std::optional<double>(1000));
    EXPECT_FALSE(bare.settledFunds);
    EXPECT_FALSE(bare.dayOpenPl);

    // Works without a summary too: the record then holds the three profit figures, 7 for the day,
    // 3 open and 4 closed.
    AccountMetrics full = overlay_pnl(std::nullopt, PnlItem{7, 3, 4});
    EXPECT_EQ(full.openPl, std::optional<double>(3));
    EXPECT_EQ(full.dayClosedPl, std::optional<double>(4));
    EXPECT_EQ(full.dayNetPl, std::optional<double>(7));
    EXPECT_FALSE(full.netLiquidation);
}

// A configured account is used only if TWS lists it. Otherwise the first of the list is taken,
// with no error from this function.
TEST(IbkrConnect, AccountChoiceFallsBackToTheFirstManagedAccount) {
    const std::vector<std::string> managed = {"DU111", "U222", "DU333"};
    struct Case {
        std::optional<std::string> configured;
        const char* chosen;
    };
    // The comparison is exact: "du333" is not DU333 and falls back to DU111, as do an unlisted id
    // and an empty text.
    for (const Case& c : {Case{std::nullopt, "DU111"}, Case{"DU333", "DU333"}, Case{"U222", "U222"},
                          Case{"du333", "DU111"}, Case{"DU999", "DU111"}, Case{"", "DU111"}}) {
        SCOPED_TRACE(c.configured.value_or("<none>"));
        EXPECT_EQ(choose_account(managed, c.configured), c.chosen);
    }
}

// Only a flag that is present and true passes the guard. A false flag, an absent flag and a
// missing account are each refused, unless live trading is allowed.
TEST(IbkrConnect, LiveAccountGuard) {
    // No account at all is refused as "unknown", as on DXtrade: a run that cannot
    // tell which account it acts for cannot tell that it is not a live one.
    Status none = live_account_guard(nullptr, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              "live account guard: account unknown is not a paper account (paperMoney=None). "
              "Set allow_live = true to trade on live accounts.");
    // With live trading allowed, even a missing account passes: the permission is what counts
    // then.
    EXPECT_TRUE(live_account_guard(nullptr, true));

    const Account paper = account_from_ibkr("DU111");
    EXPECT_TRUE(live_account_guard(&paper, false));

    const Account live = account_from_ibkr("U1234567");
    EXPECT_TRUE(live_account_guard(&live, true));
    Status refused = live_account_guard(&live, false);
    ASSERT_FALSE(refused);
    // The refusal has a kind of its own, so callers can tell it from a configuration error without
    // reading the text.
    EXPECT_EQ(refused.error().kind(), Error::Kind::LiveAccountGuard);
    // The text shows the flag as Some(false), against None for an absent one, so a reader sees
    // whether the account is live or just unknown.
    EXPECT_EQ(refused.error().to_string(),
              "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");

    // An account built from its id alone has no paper flag. It is refused like a live one.
    const Account unknown{"X1"};
    ASSERT_FALSE(live_account_guard(&unknown, false));
    EXPECT_NE(live_account_guard(&unknown, false).error().to_string().find("paperMoney=None"), std::string::npos);
}

// Every way of choosing an account meets the same two rules: listed, then paper
// unless live accounts are allowed.
TEST(AccountChoice, ListedThenPaperUnlessLiveIsAllowed) {
    // The state has three listed accounts: a paper one, a live one, and DU333, whose list entry
    // has no flag.
    AppState state;
    state.accounts = {account_from_ibkr("DU111"), account_from_ibkr("U222")};
    // DXtrade's list may leave the flag out where its current account's record has it.
    state.current_account = Account{"DU333"};
    // Only the current account's record says that DU333 is a paper account. The check has to look
    // there as well, or the list entry's absent flag would get it refused.
    state.current_account->paperMoney = true;
    state.accounts.push_back(Account{"DU333"});
    struct Case {
        const char* id;
        bool allow_live;
        std::optional<Error::Kind> refused;
        const char* text;  // of the refusal, when it names the accounts
    };
    // XX999 is a configuration error with and without live permission, so that permission does not
    // open unlisted accounts. The ids must match exactly: "du111" and the empty text are unlisted
    // too.
    const Case cases[] = {
        {"DU111", false, std::nullopt, ""},
        {"DU333", false, std::nullopt, ""},
        {"U222", false, Error::Kind::LiveAccountGuard, ""},
        {"U222", true, std::nullopt, ""},
        {"XX999", false, Error::Kind::ConfigError,
         "config error: account XX999 is not one of the accounts the broker lists for this login (DU111, U222, DU333)"},
        {"XX999", true, Error::Kind::ConfigError, ""},
        {"du111", true, Error::Kind::ConfigError, ""},
        {"", true, Error::Kind::ConfigError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.allow_live ? " allow_live" : ""));
        Status chosen = check_account_choice(state, c.id, c.allow_live);
        // Must be an assertion: the lines below read the error, which exists only when the choice
        // was refused.
        ASSERT_EQ(chosen.has_value(), !c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(chosen.error().kind(), *c.refused);
        // An empty text in a row means that only the kind of the refusal is checked.
        if (*c.text) {
            EXPECT_EQ(chosen.error().to_string(), c.text);
        }
    }

    // With no accounts listed at all, the message says "none" between the brackets and does not
    // leave them empty.
    const AppState empty;
    Status unlisted = check_account_choice(empty, "DU1", true);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().to_string(),
              "config error: account DU1 is not one of the accounts the broker lists for this login (none)");
}

// The offset lets several connections of one program use different client ids. The base is 2001
// unless one is configured.
TEST(IbkrConnect, ClientIdIsBasePlusOffset) {
    EXPECT_EQ(effective_client_id(std::nullopt, 0), 2001);
    EXPECT_EQ(effective_client_id(std::nullopt, 1), 2002);
    EXPECT_EQ(effective_client_id(7, 0), 7);
    // A negative base is added to like any other: -5 + 3 = -2.
    EXPECT_EQ(effective_client_id(-5, 3), -2);
    EXPECT_EQ(effective_client_id(std::numeric_limits<std::int32_t>::max(), 0),
              std::numeric_limits<std::int32_t>::max());
    // One more than the largest 32-bit id gives no id at all. Wrapping round would yield a
    // negative id that nobody configured.
    EXPECT_FALSE(effective_client_id(std::numeric_limits<std::int32_t>::max(), 1));
}

// The hint is chosen by words found in the error text. An error that fits neither hint is reported
// without one.
TEST(IbkrConnect, FailureMessageHints) {
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
        "Check that TWS is running and API connections are enabled.";
    const std::string refused = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct Case {
        const char* error;
        std::string hint;
    };
    // A connection that could not be made gets the short hint. One that was closed on the client
    // during the exchange gets the long one, about a duplicate client id or a failed handshake.
    const Case cases[] = {
        {"failed to fill whole buffer", rejected},
        {"Connection refused (os error 111)", refused},
        {"No connection could be made", refused},
        {"connection reset by peer", rejected},
        {"Connection reset by peer", ""},  // the tests are case-sensitive
        {"timed out", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(connection_failure_message("127.0.0.1:4002", 2001, c.error),
                  std::string("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): ") + c.error +
                      c.hint);
    }
}

TEST(IbkrPlaceOrder, OrderSpecFromArguments) {
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> limit;
        const char* tif;
        TwsOrderSpec spec;
    };
    // A MARKET order drops the limit passed with it, so 10.0 does not reach TWS. Only exact GTC
    // and IOC are kept as time in force: GTD becomes DAY, unlike in tif_from_ibkr, which keeps it,
    // and so does "gtc" in lower case.
    const Case cases[] = {
        {"BUY", "MARKET", 10.0, "DAY", {"BUY", "MKT", std::nullopt, "DAY"}},
        {"sell", "MARKET", std::nullopt, "GTC", {"SELL", "MKT", std::nullopt, "GTC"}},
        {"buy", "LIMIT", 12.5, "IOC", {"SELL", "LMT", 12.5, "IOC"}},
        {"SELL", "LIMIT", 1.0, "GTD", {"SELL", "LMT", 1.0, "DAY"}},
        {"BUY", "LIMIT", 1.0, "gtc", {"BUY", "LMT", 1.0, "DAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
        Result<TwsOrderSpec> spec = order_spec(c.side, c.type, c.limit, c.tif);
        // The result has to be checked first, since the next line reads the value inside it.
        ASSERT_TRUE(spec);
        EXPECT_EQ(*spec, c.spec);
    }
    struct Bad {
        const char* type;
        std::optional<double> limit;
        const char* message;
    };
    // A LIMIT order without a price is refused and not turned into a market order. The type is
    // matched exactly, so "market" is as unsupported as STOP_LIMIT, even with a price given.
    for (const Bad& b : {Bad{"LIMIT", std::nullopt, "config error: Limit price required for LIMIT orders"},
                         Bad{"STOP_MARKET", 1.0, "config error: Unsupported order type: STOP_MARKET"},
                         Bad{"STOP_LIMIT", 1.0, "config error: Unsupported order type: STOP_LIMIT"},
                         Bad{"market", 1.0, "config error: Unsupported order type: market"}}) {
        SCOPED_TRACE(b.type);
        Result<TwsOrderSpec> spec = order_spec("BUY", b.type, b.limit, "DAY");
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().to_string(), b.message);
    }
}

// The id arrives as text and must fit TWS's 32-bit order id. A text that is not wholly a number
// gives no id, so a typing slip cannot cancel some other order.
TEST(IbkrCancelOrder, OrderIdParsing) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> id;
    };
    // Both ends of the range are accepted and the next number beyond each is not. One plus sign is
    // allowed but not "+-1", spaces on either side are refused, and "007" is read as decimal 7.
    for (const Case& c : {Case{"42", 42}, Case{"+42", 42}, Case{"-7", -7}, Case{"007", 7},
                          Case{"2147483647", 2147483647}, Case{"-2147483648", std::numeric_limits<std::int32_t>::min()},
                          Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt},
                          Case{"99999999999999999999999", std::nullopt}, Case{"42 ", std::nullopt},
                          Case{" 42", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                          Case{"+-1", std::nullopt}, Case{"4x", std::nullopt}, Case{"0x10", std::nullopt}}) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(parse_order_id(c.text), c.id);
    }
}

TEST(IbkrContracts, SecurityTypeLabels) {
    struct Case {
        const char* code;
        const char* label;
    };
    // An unknown code is quoted inside Other(...), so the label still shows what TWS sent. This
    // holds for the empty code too.
    for (const Case& c : {Case{"STK", "Stock"}, Case{"OPT", "Option"}, Case{"FUT", "Future"}, Case{"IND", "Index"},
                          Case{"FOP", "FuturesOption"}, Case{"CASH", "ForexPair"}, Case{"BAG", "Spread"},
                          Case{"WAR", "Warrant"}, Case{"BOND", "Bond"}, Case{"CMDTY", "Commodity"},
                          Case{"NEWS", "News"}, Case{"FUND", "MutualFund"}, Case{"CRYPTO", "Crypto"},
                          Case{"CFD", "CFD"}, Case{"IOPT", "Other(\"IOPT\")"}, Case{"", "Other(\"\")"}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(sec_type_label(c.code), c.label);
    }
}

TEST(IbkrContracts, SymbolSuggestLeavesEmptyTextsAbsent) {
    // The fields are the contract id, the symbol, the security type, the exchange and the
    // description. The id becomes text in the result.
    SymbolSuggest full = symbol_suggest_from_ibkr({265598, "AAPL", "STK", "NASDAQ", "APPLE INC"});
    EXPECT_EQ(full.id, std::optional<std::string>("265598"));
    EXPECT_EQ(full.name, std::optional<std::string>("AAPL"));
    EXPECT_EQ(full.description, std::optional<std::string>("APPLE INC"));
    EXPECT_EQ(full.type, std::optional<std::string>("Stock"));
    EXPECT_EQ(full.exchange, std::optional<std::string>("NASDAQ"));
    EXPECT_FALSE(full.tickSize);

    // Empty texts must become absent fields, so that a caller does not show a blank exchange as if
    // it were one.
    SymbolSuggest bare = symbol_suggest_from_ibkr({1, "X", "WAR", "", ""});
    EXPECT_FALSE(bare.description);
    EXPECT_FALSE(bare.exchange);
    EXPECT_EQ(bare.type, std::optional<std::string>("Warrant"));
}

TEST(IbkrContracts, InstrumentFromFirstDetails) {
    ContractDetailsItem d;
    d.con_id = 265598;
    d.symbol = "AAPL";
    d.sec_type = "STK";
    d.currency = "USD";
    // TWS sends the multiplier as text, which has to be parsed into the number 100 checked below.
    d.multiplier = "100";
    d.description = "";
    d.long_name = "APPLE INC";
    d.min_tick = 0.01;
    d.trading_hours = {"20240101:CLOSED", "20240102:0400-20240102:2000"};
    Instrument i = instrument_from_ibkr(d);
    EXPECT_EQ(i.id, std::optional<std::string>("265598"));
    EXPECT_EQ(i.symbol, std::optional<std::string>("AAPL"));
    // The description is empty here, so the long name takes its place.
    EXPECT_EQ(i.description, std::optional<std::string>("APPLE INC"));
    EXPECT_EQ(i.type, std::optional<std::string>("Stock"));
    EXPECT_EQ(i.currency, std::optional<std::string>("USD"));
    EXPECT_EQ(i.priceIncrement, std::optional<double>(0.01));
    EXPECT_EQ(i.multiplier, std::optional<double>(100));
    // The days are joined by a semicolon and a space into one text, with closed days kept in it.
    EXPECT_EQ(i.tradingHours, std::optional<std::string>("20240101:CLOSED; 20240102:0400-20240102:2000"));
    EXPECT_FALSE(i.subtype);
    EXPECT_FALSE(i.open);
    EXPECT_FALSE(i.additionalFields);
    EXPECT_FALSE(i.lotSize);

    // The same item is changed step by step from here on, so fields not set again, such as the id
    // and the symbol, keep their values.
    d.description = "Apple";
    d.long_name = "";
    d.multiplier = "";
    // A smallest price step of 0 is no step at all. The increment must be absent, as a caller
    // might divide by it.
    d.min_tick = 0;
    d.trading_hours.clear();
    Instrument bare = instrument_from_ibkr(d);
    EXPECT_EQ(bare.description, std::optional<std::string>("Apple"));
    EXPECT_FALSE(bare.multiplier);
    EXPECT_FALSE(bare.priceIncrement);
    EXPECT_FALSE(bare.tradingHours);

    d.description = "";
    // The multiplier is no number as a whole, so it is dropped without failing the instrument.
    d.multiplier = "x1";
    // With both texts empty the description is present but empty. This differs from
    // symbol_suggest_from_ibkr, which leaves an empty description absent.
    EXPECT_EQ(instrument_from_ibkr(d).description, std::optional<std::string>(""));  // long name, even empty
    EXPECT_FALSE(instrument_from_ibkr(d).multiplier);
}

// The whole text must be one number. A single leading plus and an exponent are allowed, while
// spaces, thousands commas and words give no value, so "1,000" is not read as 1.
TEST(IbkrNumbers, ParseNumber) {
    EXPECT_EQ(parse_number("1.5"), 1.5);
    EXPECT_EQ(parse_number("+2"), 2.0);
    EXPECT_EQ(parse_number("-0.25"), -0.25);
    EXPECT_EQ(parse_number("1e3"), 1000.0);
    EXPECT_FALSE(parse_number(""));
    EXPECT_FALSE(parse_number("+"));
    EXPECT_FALSE(parse_number(" 1"));
    EXPECT_FALSE(parse_number("1 "));
    EXPECT_FALSE(parse_number("1,000"));
    EXPECT_FALSE(parse_number("INDIVIDUAL"));
}

}  // namespace
}  // namespace zelkora::ibkr
