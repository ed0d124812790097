#pragma once
// What our TWS client must make of the open-order book of tests/data/tws/client.json
// (three orders in the gateway's own forms: a limit order, a market order with a
// price condition whose status came first, and a plain-form stop order with no
// status), checked alike over the socket and over the recorded conversation.

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "tws/client.hpp"

namespace zktest {

inline void expect_client_scenario_open_orders(const std::vector<tws::OrderUpdate>& items) {
    std::vector<tws::OpenOrder> orders;
    std::vector<tws::OrderStatus> statuses;
    std::vector<int> kinds;  // 0 open order, 1 status
    for (const auto& it : items) {
        if (auto* o = std::get_if<tws::OpenOrder>(&it)) orders.push_back(*o), kinds.push_back(0);
        if (auto* s = std::get_if<tws::OrderStatus>(&it)) statuses.push_back(*s), kinds.push_back(1);
    }
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 0, 0}));
    ASSERT_EQ(orders.size(), 3u);
    const auto& ibm = orders[0];
    EXPECT_EQ(ibm.order_id, 13);
    EXPECT_EQ(ibm.contract.symbol, "IBM");
    EXPECT_EQ(ibm.contract.right, "?");
    EXPECT_EQ(ibm.order.action, "BUY");
    EXPECT_DOUBLE_EQ(ibm.order.total_quantity, 100);
    EXPECT_EQ(ibm.order.order_type, "LMT");
    ASSERT_TRUE(ibm.order.lmt_price);
    EXPECT_DOUBLE_EQ(*ibm.order.lmt_price, 101.5);
    EXPECT_EQ(ibm.order.tif, "GTC");
    EXPECT_EQ(ibm.order.account, "DU111");
    EXPECT_EQ(ibm.state.status, "Submitted");
    EXPECT_FALSE(ibm.state.commission);  // max double: unset

    const auto& aapl = orders[1];  // with a price condition
    EXPECT_EQ(aapl.order.action, "SELL");
    EXPECT_EQ(aapl.order.order_type, "MKT");
    EXPECT_EQ(aapl.state.status, "PreSubmitted");
    const auto& msft = orders[2];  // plain form, no status item
    EXPECT_EQ(msft.order.order_type, "STP");
    EXPECT_FALSE(msft.order.lmt_price);
    ASSERT_TRUE(msft.order.aux_price);
    EXPECT_DOUBLE_EQ(*msft.order.aux_price, 300);

    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].order_id, 14);
    EXPECT_DOUBLE_EQ(statuses[1].filled, 2);
    EXPECT_DOUBLE_EQ(statuses[1].remaining, 3);
    EXPECT_DOUBLE_EQ(statuses[1].avg_fill_price, 190.5);
}

}  // namespace zktest
