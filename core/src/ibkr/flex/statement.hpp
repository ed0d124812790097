#pragma once
// Reading what IB's Flex Web Service sends: the short status answers of
// SendRequest / GetStatement and the statement itself. Pure functions of the
// text; the XML library stays inside statement.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/flex.hpp>
#include <zelkora/records.hpp>

namespace zelkora::ibkr::flex {

using zelkora::FlexOrder;
using zelkora::FlexStatement;

// A FlexStatementResponse: "Success" with a reference code and the address to
// fetch it from, or "Fail"/"Warn" with IB's error code and text.
struct FlexAnswer {
    std::string status;
    std::optional<std::string> reference_code;
    std::optional<std::string> url;
    std::optional<int> error_code;
    std::string error_message;
    bool success() const { return status == "Success"; }
};

// The codes the fetch treats apart from the rest.
inline constexpr int kFlexTokenExpired = 1012;
inline constexpr int kFlexIpRestricted = 1013;
inline constexpr int kFlexQueryInvalid = 1014;
inline constexpr int kFlexTokenInvalid = 1015;
inline constexpr int kFlexThrottled = 1018;
inline constexpr int kFlexInProgress = 1019;

// Whether the text is a status answer (root FlexStatementResponse) rather than a statement.
bool is_flex_response(std::string_view xml);

Result<FlexAnswer> parse_flex_response(std::string_view xml);

// Trade rows at execution level become fills, Order rows (or Trade rows at order
// level) orders. A row marked as a cancellation ("BUY (Ca.)", "SELL (Ca.)") takes
// the execution it names (origTradeID, else its ibExecID) out of the fills and is
// no fill or order itself. A value with an entity reference XML does not define
// refuses its row, as any unreadable row does. Times are the account's New York local time, converted to UTC;
// quantities become positive with the side in BUY/SELL, commissions a positive cost.
// The text is read in place (taken, not copied); one made of far more markup than
// rows hold (millions of empty elements) is refused before it is read, so the
// memory a statement takes stays in proportion to its rows.
Result<FlexStatement> parse_flex_statement(std::string xml);

// "20240311;093000", "2024-03-11;09:30:00", "20240311 093000", "20240311" (midnight):
// New York local time to epoch milliseconds UTC. Nothing for another shape. A time
// that New York clocks skip (the spring-forward hour) is read as the clock shows
// it after the jump ("02:30" as 03:30 EDT); of a repeated hour, the first.
std::optional<std::int64_t> new_york_time_ms(std::string_view text);

using zelkora::merge_fills;

}  // namespace zelkora::ibkr::flex
