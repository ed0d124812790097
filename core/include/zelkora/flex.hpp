#pragma once
// Interactive Brokers history older than today, from the Flex query named in
// [ibkr.flex] through IB's Flex Web Service; the token comes from the credential
// store (entry "flex_token"). TWS reports only today's executions and orders.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/config.hpp>
#include <zelkora/error.hpp>
#include <zelkora/records.hpp>
#include <zelkora/timeouts.hpp>

namespace zelkora {

// An order of a Flex statement with the permanent id TWS knows it by (the
// statement calls it the order id): the key to merge it with TWS's orders.
struct FlexOrder {
    std::int64_t perm_id = 0;
    Order order;
    bool operator==(const FlexOrder&) const = default;
};

struct FlexStatement {
    std::vector<Fill> fills;       // as listed, every account's; cancelled executions taken out
    std::vector<FlexOrder> orders;
    // Lines for standard error about rows read in a way of their own (a
    // cancellation that names nothing listed, ...).
    std::vector<std::string> notes;
    bool operator==(const FlexStatement&) const = default;
};

// Called at least once a second while a fetch waits: what it waits for, and
// when it gives up (for a countdown at a terminal).
using FlexProgress =
    std::function<void(std::string_view label, std::chrono::steady_clock::time_point deadline)>;

// The statement of the days from `first` to `last` (New York dates), within
// timeouts.flex_total in all, each request bound by the HTTP bounds of `timeouts`
// too. A refusal of IB is one line naming the fix; the token appears in no text
// or debug line.
Result<FlexStatement> fetch_flex_history(const IbkrFlexConfig& flex, std::chrono::year_month_day first,
                                         std::chrono::year_month_day last, const Timeouts& timeouts,
                                         const FlexProgress& progress = {});

// Fills of both lists, one per execId, `primary`'s kept where both have it.
std::vector<Fill> merge_fills(std::vector<Fill> primary, const std::vector<Fill>& extra);

// The line for standard error when a range reaches before today and no Flex query is set up.
inline constexpr std::string_view kFlexNeededNote =
    "Older history needs a Flex query: set up [ibkr.flex] as the README's \"Interactive Brokers history\" section "
    "explains.";

}  // namespace zelkora
