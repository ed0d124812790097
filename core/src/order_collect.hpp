#pragma once
// The orders a history answer delivers, each once, oldest first. Shared by the
// connectors; each picks the rule that says when an order that comes again is
// a repeat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelkora/records.hpp>

namespace zelkora {

// The time an order is listed by: transactionTime, else issueTime, else "".
std::string order_time(const Order& order);

// Stable, by order_time (byte order).
void sort_orders(std::vector<Order>& orders);

// order_time as epoch milliseconds: an ISO-8601 stamp ("2024-03-11T14:00:00Z",
// with a fraction or a "+02:00" offset; without a zone it is UTC). None when the
// order has no time or its text is no such stamp.
std::optional<std::int64_t> order_time_ms(const Order& order);

// Whether the order belongs to the range [from_ms, to_ms] by its time. An order
// without a readable time cannot be placed and is kept (the front end says so).
bool in_history_range(const Order& order, std::int64_t from_ms, std::int64_t to_ms);

// When an order that arrives again is a repeat. A DXtrade order id names one
// order of its account, and the server pushes whole lists over and over. TWS
// gives every order typed into its own window the id 0 and streams each change
// of an order as an update of its own, so there only an identical record repeats.
enum class RepeatRule { SameAccountAndOrderId, SameRecord };

// The orders that the history pushes deliver. The server may push an order
// again (a new state of it, or the same list once more): the later copy
// replaces the earlier one where that stood, so repeats cost no memory. An
// order is known by its account (the order's own, else the push's) and its
// order id (or, under SameRecord, by all that is written of it); one without
// an id by all that is written of it.
class OrderCollector {
public:
    explicit OrderCollector(RepeatRule rule = RepeatRule::SameAccountAndOrderId) : rule_(rule) {}
    void add(const std::string& push_account, Order order);
    std::vector<Order> take() { return std::move(orders_); }

private:
    RepeatRule rule_;
    std::vector<Order> orders_;
    std::unordered_map<std::string, std::size_t> index_;  // key → place in orders_
};

}  // namespace zelkora
