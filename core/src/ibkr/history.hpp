#pragma once
// The Interactive Brokers connector's history reads: the order history (open and
// completed orders) and the fills (executions joined with their commission
// reports) of one account in a time range, read from TWS itself.
//
// TWS keeps completed orders and executions for the current trading day(s) only;
// what it no longer holds is not in these answers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/records.hpp>

#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace zelkora::ibkr {

// Open orders carry no time in TWS: they are live now, so they belong to a range
// that reaches the present. The range's end is taken when the command starts, so
// it may lag the present by the time the command took to get here.
inline constexpr std::int64_t kOpenOrdersReachMs = 5 * 60 * 1000;

// A time as TWS writes it: "20261217 09:30:05 US/Eastern" (local time in the named
// zone), "20261217-14:30:05" (UTC), or "20261217  09:30:05" without a zone (TWS's
// own local time, taken as America/New_York). Epoch milliseconds, or none.
std::optional<std::int64_t> tws_time_to_epoch_ms(std::string_view text);

// Where TWS's day begins for a run at `now_ms`: New York midnight of the day the
// user looks at (the earlier of the machine's date and New York's). None when the
// time zone database is missing.
std::optional<std::int64_t> tws_day_start(std::int64_t now_ms);

// "yyyymmdd-hh:mm:ss" in UTC: the execution filter's time form.
std::string epoch_ms_to_tws_utc(std::int64_t epoch_ms);

// The end of a range as the reads use it: a range that ends at the present (its
// end taken from this machine's clock when the command started, `now_ms` or a
// little before) has no end, since TWS stamps what it sends by its own clock,
// which may run ahead of this one. Any other end stands.
std::int64_t open_end(std::int64_t to_ms, std::int64_t now_ms);

// The rows of an answer that could not be read (a time that is no time, a price
// TWS left unset, a completed order without its permanent id). None is dropped
// in silence: the answer fails, naming them.
class UnreadableRows {
public:
    void add(std::string what);
    // The failure naming the first few; none when every row was read.
    std::optional<Error> failure() const;

private:
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

// The order records of `account` in [from_ms, to_ms], from the open orders (with
// their statuses) and the completed orders TWS sent. An order in both appears
// once, as completed, keeping the order id its open form gave.
class OrderHistoryCollector {
public:
    OrderHistoryCollector(std::string account, std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms);
    void on_open_order(const tws::OpenOrder& order);
    void on_status(const tws::OrderStatus& status);
    void on_completed(const tws::CompletedOrder& order);
    // The account's fills of the day: a completed order's average price comes from its own.
    void on_fills(const std::vector<Fill>& fills);
    // Sorted by time; open orders (no time) first.
    std::vector<Order> take();
    const UnreadableRows& unreadable() const { return unreadable_; }

private:
    struct Completed {
        std::int64_t time;
        tws::CompletedOrder order;
    };
    struct Filled {
        double quantity = 0;
        double value = 0;  // the sum of quantity × price
    };

    bool in_range(std::int64_t ms) const { return ms >= from_ms_ && ms <= to_ms_; }

    std::string account_;
    std::int64_t from_ms_;
    std::int64_t to_ms_;
    bool open_orders_count_;  // the range reaches the present
    std::map<OrderKey, OrderStatusItem> statuses_;
    std::map<OrderKey, tws::OpenOrder> open_;
    std::map<std::int64_t, Completed> completed_;  // by permId, within the range
    std::map<std::int64_t, Filled> filled_;        // by permId
    UnreadableRows unreadable_;
};

// The fills of `account` in [from_ms, to_ms]: executions joined with their
// commission reports by execId; a correction (same execId stem, higher suffix)
// replaces the fill it corrects.
class FillJoiner {
public:
    FillJoiner(std::string account, std::int64_t from_ms, std::int64_t to_ms);
    void on_execution(const tws::Execution& execution);
    void on_commission(const tws::CommissionReport& report);
    // Sorted by time, then execId.
    std::vector<Fill> take();
    // The account's executions that could not be read (not in take()).
    const UnreadableRows& unreadable() const { return unreadable_; }

private:
    struct Kept {
        Fill fill;
    };
    std::string account_;
    std::int64_t from_ms_;
    std::int64_t to_ms_;
    std::map<std::string, Kept, std::less<>> by_stem_;
    std::map<std::string, tws::CommissionReport, std::less<>> reports_;  // by execId
    UnreadableRows unreadable_;
};

// Fill's side from TWS's execution side: BOT → BUY, SLD → SELL.
std::string fill_side_from_ibkr(std::string_view side);

// Open orders (reqAllOpenOrders) and completed orders (reqCompletedOrders, every
// client's), filtered to the account and range, with the average prices of the
// completed ones from the day's executions. Each answer must arrive part by part
// within `answer_bound`; it ends at its end marker. A row that cannot be read
// fails the whole history.
Result<std::vector<Order>> ibkr_order_history(const std::shared_ptr<tws::Client>& client, std::string_view account,
                                              std::int64_t from_ms, std::int64_t to_ms,
                                              std::chrono::milliseconds answer_bound,
                                              std::optional<std::int64_t> now_ms = std::nullopt);

struct FillBounds {
    std::chrono::milliseconds answer{30000};  // longest wait for the next part of the answer
    std::chrono::milliseconds commission_grace = tws::kDefaultCommissionGrace;  // for late commission reports
    std::optional<std::int64_t> now_ms;  // this machine's present (tests set it); none: the clock's
};

// Executions (reqExecutions filtered on the account and the range's start) with
// their commission reports, filtered to the range (see open_end). An execution
// that cannot be read fails the whole answer.
Result<std::vector<Fill>> ibkr_fills(const std::shared_ptr<tws::Client>& client, std::string_view account,
                                     std::int64_t from_ms, std::int64_t to_ms, FillBounds bounds = {});

}  // namespace zelkora::ibkr
