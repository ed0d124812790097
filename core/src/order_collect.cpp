#include "order_collect.hpp"

#include <fmt/core.h>

#include <algorithm>

#include <zelkora/records_json.hpp>

namespace zelkora {

std::string order_time(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

void sort_orders(std::vector<Order>& orders) {
    std::stable_sort(orders.begin(), orders.end(),
                     [](const Order& a, const Order& b) { return order_time(a) < order_time(b); });
}

void OrderCollector::add(const std::string& push_account, Order order) {
    // The account's length leads, so no account and id can run together into another pair.
    std::string key;
    if (order.orderId && rule_ == RepeatRule::SameAccountAndOrderId) {
        const std::string& account = order.account ? *order.account : push_account;
        key = fmt::format("id {} {}{}", account.size(), account, *order.orderId);
    } else {
        key = "order " + json::write_order(order);
    }
    const auto [known, added] = index_.try_emplace(std::move(key), orders_.size());
    if (added) {
        orders_.push_back(std::move(order));
    } else {
        orders_[known->second] = std::move(order);
    }
}

}  // namespace zelkora
