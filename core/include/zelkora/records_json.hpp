#pragma once
// JSON reading and writing of the domain records. Only the light forward
// declaration of nlohmann is included here; the implementation owns the rest.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/records.hpp>

namespace zelkora::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects that parse() accepts. Server data is
// flat (a record holds a list of records at most); the cap keeps every walk over
// a parsed document, recursive or not, within a small bounded depth.
inline constexpr std::size_t kMaxNesting = 512;

// Parses JSON text. Objects that repeat a key are marked so that the record
// readers can reject a repeated *known* key (the library itself keeps the last).
// Text nested deeper than kMaxNesting is refused without building the document.
// Failure is Error::json with the parser's message.
Result<Value> parse(std::string_view text);

// Record readers: a JSON object with the record's keys, or a JSON array of its
// values in field order. The error text is the reader's message naming the key or type.
template <class T>
std::expected<T, std::string> read(const Value& value);

// A list of records; one bad element fails the whole list.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const Value& value);

// nan_as_none: any JSON number → double; everything else → absent. Never fails.
std::optional<double> nan_as_none(const Value& value);
// string_or_number: string as is, numbers as decimal text, other values as compact JSON.
std::optional<std::string> string_or_number(const Value& value);

// Compact JSON text of a value with numbers in the shortest round-trip form.
std::string dump_compact(const Value& value);

// The Order writer: the 24 written keys in record order, absent → null.
// `indent` < 0 writes compact text; otherwise pretty with that many spaces per level.
std::string write_order(const Order& order, int indent = -1, int level = 0);
// A pretty array of orders, two-space indentation (the order-history JSON output).
std::string write_orders_pretty(const std::vector<Order>& orders);

// Writers of the other records, with the Order writer's layout and number rules:
// every key in record order, absent → null, a non-finite number → null.
std::string write_account(const Account& account, int indent = -1, int level = 0);
std::string write_metrics(const AccountMetrics& metrics, int indent = -1, int level = 0);
std::string write_position(const Position& position, int indent = -1, int level = 0);
std::string write_instrument(const Instrument& instrument, int indent = -1, int level = 0);
// The quote is an object of its own, or null while none came; the status is its name.
std::string write_short_locate(const ShortLocateRequest& request, int indent = -1, int level = 0);
// A fill: the keys in record order, the time as UTC ISO-8601 with milliseconds
// when it has them ("2026-12-17T14:30:05Z", "2026-12-17T14:30:05.250Z").
std::string write_fill(const Fill& fill, int indent = -1, int level = 0);
// A pretty array of fills, two-space indentation (the fills JSON output).
std::string write_fills_pretty(const std::vector<Fill>& fills);
// A quote: symbol, bid, ask, last, time (epoch milliseconds as the broker sent it), volume.
std::string write_quote(const PriceQuote& quote, int indent = -1, int level = 0);
// A JSON string literal of the text, escaped as the writers escape record texts.
std::string write_string(std::string_view text);

}  // namespace zelkora::json
