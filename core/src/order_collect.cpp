/*
 * Gathers orders without repeats and places them in time. OrderCollector::add builds a text key
 * for an order and either appends the order or overwrites the copy already stored under that key.
 * order_time chooses the one stamp that both sorting and range checks go by: sort_orders compares
 * it as text, while in_history_range has it parsed to milliseconds by iso_stamp_ms.
 */
#include "order_collect.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <zelkora/records_json.hpp>

namespace zelkora {

std::string order_time(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

void sort_orders(std::vector<Order>& orders) {
    // Orders with equal stamps keep their order of arrival, and those without a time come first,
    // since "" sorts before any text.
    std::stable_sort(orders.begin(), orders.end(),
                     [](const Order& a, const Order& b) { return order_time(a) < order_time(b); });
}

namespace {

// The digits of `text` from `at` for `count` characters; none when one is no digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads the stamp by fixed positions, then an optional fraction, then an optional zone. Anything
// left over or out of place gives none rather than a partial result.
std::optional<std::int64_t> iso_stamp_ms(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS": the fixed part.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
    // Second 60, a leap second, is accepted and runs into the next minute: 23:59:60 equals
    // 00:00:00 of the following day.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // Refuses dates the calendar lacks, such as February 30, before they are turned into days.
    if (!date.ok()) return std::nullopt;
    std::int64_t ms = duration_cast<milliseconds>(sys_days{date}.time_since_epoch()).count() +
                      ((*hour * 60 + *minute) * 60 + *second) * 1000LL;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        // Milliseconds from the first three digits of the fraction; the rest is finer than the range.
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at + 1) return std::nullopt;
        int millis = 0;
        // Missing digits count as zero: ".5" gives 500, ".1234" gives 123.
        for (std::size_t i = at + 1; i < at + 4; ++i) millis = millis * 10 + (i < end ? text[i] - '0' : 0);
        ms += millis;
        at = end;
    }
    if (at == text.size()) return ms;
    if (text.substr(at) == "Z") return ms;
    // The length test comes before text[at + 3] is read, so a short tail cannot be read past its
    // end.
    if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && text[at + 3] == ':') {
        const auto off_h = digits_at(text, at + 1, 2), off_m = digits_at(text, at + 4, 2);
        if (!off_h || !off_m) return std::nullopt;
        const std::int64_t offset = (*off_h * 60 + *off_m) * 60000LL;
        // An offset ahead of UTC is taken off: 14:00+02:00 is 12:00 UTC.
        return text[at] == '+' ? ms - offset : ms + offset;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> order_time_ms(const Order& order) {
    const std::string time = order_time(order);
    if (time.empty()) return std::nullopt;
    return iso_stamp_ms(time);
}

bool in_history_range(const Order& order, std::int64_t from_ms, std::int64_t to_ms) {
    const auto ms = order_time_ms(order);
    return !ms || (*ms >= from_ms && *ms <= to_ms);
}

void OrderCollector::add(const std::string& push_account, Order order) {
    // The account's length leads, so no account and id can run together into another pair.
    std::string key;
    if (order.orderId && rule_ == RepeatRule::SameAccountAndOrderId) {
        const std::string& account = order.account ? *order.account : push_account;
        // Account "AB1" with id 7 gives "id 3 AB17", account "AB" with id 17 gives "id 2 AB17".
        key = fmt::format("id {} {}{}", account.size(), account, *order.orderId);
    } else {
        key = "order " + json::write_order(order);
    }
    // The index holds the place the order is about to take, so it must be read before push_back.
    // The key has to be complete by now too, as the order is moved from below.
    const auto [known, added] = index_.try_emplace(std::move(key), orders_.size());
    if (added) {
        orders_.push_back(std::move(order));
    } else {
        orders_[known->second] = std::move(order);
    }
}

}  // namespace zelkora
