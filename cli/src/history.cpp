// order-history, fills and probe-history: the session sends the history request and
// gathers its answer; the front end shows the wait and what came.

#include "history.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <tuple>

#include "commands.hpp"
#include "fills_output.hpp"
#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>
#include "shown.hpp"
#include "stdout_writer.hpp"
#include "waiting.hpp"

namespace zelkora::cli {

namespace history {

namespace {

using namespace std::chrono;

unsigned to_number(std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

std::string order_time(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

}  // namespace

std::expected<CivilDate, std::string> parse_date(std::string_view text) {
    // Shape: YYYY-MM-DD exactly; digits are checked before the calendar.
    static constexpr std::string_view shape = "dddd-dd-dd";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i >= text.size()) return std::unexpected("premature end of input");
        const char c = text[i];
        const bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == '-';
        if (!ok) return std::unexpected("input contains invalid characters");
    }
    if (text.size() > shape.size()) return std::unexpected("trailing input");
    const std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    CivilDate date{static_cast<int>(to_number(year)), to_number(month), to_number(day)};
    if (!date::year_month_day{date::year{date.year}, date::month{date.month}, date::day{date.day}}.ok()) {
        return std::unexpected("input is out of range");
    }
    return date;
}


std::expected<TimeRange, std::string> compute_range(const cmd::HistoryArgs& command, std::int64_t now_ms) {
    TimeRange range;
    if (!command.from) {
        const auto midnight = eastern_midnight_today(now_ms);
        if (!midnight) return std::unexpected("failed to compute midnight ET");
        range.from = *midnight;
    } else {
        const auto day = parse_date(*command.from);
        if (!day) return std::unexpected(fmt::format("Invalid date '{}': {} (expected YYYY-MM-DD)", *command.from, day.error()));
        const auto start = eastern_start_of_day(*day);
        if (!start) return std::unexpected(fmt::format("Failed to convert date '{}' to ET", *command.from));
        range.from = *start;
    }
    if (!command.to) {
        range.to = now_ms;
    } else {
        const auto day = parse_date(*command.to);
        if (!day) return std::unexpected(fmt::format("Invalid date '{}': {}", *command.to, day.error()));
        range.to = eastern_end_of_day(*day).value_or(now_ms);
    }
    return range;
}

namespace {

// A text that is a plain decimal number ("-5", "12.50"): a spreadsheet reads it
// as that number and runs nothing.
bool is_decimal_number(std::string_view value) {
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) value.remove_prefix(1);
    std::size_t digits = 0;
    bool point = false;
    for (const char c : value) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits > 0;
}

// A spreadsheet takes a cell that begins with one of these for a formula
// (=HYPERLINK(...), +cmd|..., @SUM(...)); a leading ' makes it text.
bool reads_as_formula(std::string_view value) {
    return !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos &&
           !is_decimal_number(value);
}

}  // namespace

std::string csv_field(std::string_view value) {
    // Control characters are written escaped, as the tables write them, so the
    // file is safe to show on a terminal and a row never breaks.
    std::string text = (reads_as_formula(value) ? "'" : "") + terminal_safe(value);
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string csv_text(const std::optional<std::string>& value) { return csv_field(value.value_or(std::string{})); }

std::string csv_number(const std::optional<double>& value, int decimals) {
    if (!value) return {};
    return fmt::format("{:.{}f}", *value, decimals);
}

std::string fixed_or(const std::optional<double>& value, int decimals, std::string_view otherwise) {
    if (!value) return std::string(otherwise);
    return fmt::format("{:.{}f}", *value, decimals);
}

std::string format_csv(const std::vector<Order>& orders) {
    std::string out = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    for (const Order& o : orders) {
        const std::optional<std::string> tif = o.tif ? o.tif : o.timeInForce;
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(order_time(o)), csv_text(o.instrument),
                           csv_text(o.side), csv_text(o.type), csv_text(o.status), csv_number(o.quantity, 1),
                           csv_number(o.limitPrice, 4), csv_number(o.averagePrice, 4), csv_number(o.filledQuantity, 1),
                           csv_text(tif), csv_text(o.orderChainId));
    }
    return out;
}

std::string format_table(const std::vector<Order>& orders) {
    std::string out = fmt::format("{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n", "Time", "Symbol",
                                  "Side", "Type", "Qty", "Limit", "Fill", "Filled", "Status");
    out += std::string(96, '-') + "\n";
    for (const Order& o : orders) {
        const std::string time = o.transactionTime ? *o.transactionTime : o.issueTime ? *o.issueTime : "--";
        const auto text = [](const std::optional<std::string>& v) { return v ? terminal_safe(*v) : "?"; };
        out += fmt::format("{:<20} {:<8} {:>6} {:>8} {:>8.1f} {:>10} {:>10} {:>8} {:>10}\n",
                           terminal_safe(cut_bytes(time, 19)), text(o.instrument), text(o.side), text(o.type),
                           o.quantity.value_or(0.0), fixed_or(o.limitPrice, 2, "--"), fixed_or(o.averagePrice, 2, "--"),
                           fixed_or(o.filledQuantity, 1, "--"), text(o.status));
    }
    return out;
}

}  // namespace history

namespace {

std::int64_t now_epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string pretty_orders(const std::vector<Order>& orders) {
    try {
        return json::write_orders_pretty(orders);
    } catch (const std::exception&) {
        return {};
    }
}

std::string pretty_order(const Order& order) {
    try {
        return json::write_order(order, 2);
    } catch (const std::exception&) {
        return {};
    }
}

// "2024-03-11 00:00:00 EDT": the zoned form of the date library.
std::string eastern_zoned_text(std::int64_t epoch_ms) {
    try {
        const date::sys_seconds instant{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds{epoch_ms})};
        return date::format("%Y-%m-%d %H:%M:%S %Z", date::make_zoned(date::locate_zone("America/New_York"), instant));
    } catch (const std::exception&) {
        return {};
    }
}

// The machine's local time with its numeric offset, e.g. "2024-03-11 10:23:45.123 -04:00".
std::string local_time_text(std::int64_t epoch_ms) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return {};
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, epoch_ms % 1000,
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

}  // namespace

namespace {

std::string pretty_fills(const std::vector<Fill>& fills) {
    try {
        return json::write_fills_pretty(fills);
    } catch (const std::exception&) {
        return {};
    }
}

// The account switch and the range both history commands start with, and the
// line naming what is asked; none when the run ends here (its message printed).
std::optional<history::TimeRange> start_history(Session& session, const cmd::HistoryArgs& command,
                                                std::string_view what) {
    if (command.account) {
        if (auto switched = session.switch_account(*command.account); !switched) {
            fmt::print(stderr, "Failed to switch to account {}: {}\n", *command.account, shown(switched.error()));
            return std::nullopt;
        }
        fmt::print(stderr, "Switched to account {}\n", *command.account);
    }
    const auto range = history::compute_range(command, now_epoch_ms());
    if (!range) {
        fmt::print(stderr, "{}\n", range.error());
        return std::nullopt;
    }
    fmt::print(stderr, "Requesting {}: {} to {} (ET)\n", what, history::eastern_datetime_text(range->from),
               history::eastern_datetime_text(range->to));
    return *range;
}

// What came, in the form asked for; with nothing, a program reading the output
// still gets a document: an empty array, or the header alone.
template <typename Record>
void print_history(const std::vector<Record>& records, const cmd::HistoryArgs& command, std::string_view noun,
                   std::string (*json)(const std::vector<Record>&), std::string (*csv)(const std::vector<Record>&),
                   std::string (*table)(const std::vector<Record>&)) {
    if (records.empty()) {
        fmt::print(stderr, "No {} found for the specified date range.\n", noun);
    } else {
        // "1 fill found.", "3 fills found." (the nouns here are plain plurals).
        fmt::print(stderr, "{} {} found.\n", records.size(), records.size() == 1 ? noun.substr(0, noun.size() - 1) : noun);
    }
    if (command.output == kOutputJson) {
        out::print("{}\n", json(records));
    } else if (command.output == kOutputCsv) {
        out::print("{}", csv(records));
    } else if (!records.empty()) {
        out::print("{}", table(records));
    }
}

// The status of a history whose range could be read only in part: what could be
// read was printed, a line on standard error says what is missing. Distinct from
// 0 so that a script can tell "nothing in the range" from "the range not read".
constexpr int kPartialHistory = 3;

// After the answer: the line on what the broker could not read of the range; the
// run's status.
int finish_history(const Session& session, const history::TimeRange& range) {
    const auto note = session.history_gap_note(range.from);
    if (!note) return 0;
    fmt::print(stderr, "{}\n", terminal_safe(*note, LineFeeds::Keep));
    return kPartialHistory;
}

// Orders the broker gave without any time: whether they fall in the range is
// unknown, so they are shown (time "--") and named.
void note_orders_without_time(const std::vector<Order>& orders) {
    std::string named;
    std::size_t count = 0;
    for (const Order& o : orders) {
        if (o.transactionTime || o.issueTime) continue;
        ++count;
        named += fmt::format("{}{} {}", named.empty() ? "" : ", ", terminal_safe(o.orderId.value_or("?")),
                             terminal_safe(o.instrument.value_or("?")));
    }
    if (count == 0) return;
    fmt::print(stderr, "{} {} no time, so whether {} in the range is unknown (time --): {}\n", count,
               count == 1 ? "order has" : "orders have", count == 1 ? "it falls" : "they fall", named);
}

}  // namespace

int run_order_history(Session& session, const cmd::OrderHistory& command) {
    const auto range = start_history(session, command, "order history");
    if (!range) return 1;
    auto orders = [&] {
        Countdown countdown("Collecting order history:");
        return session.order_history(range->from, range->to, std::ref(countdown));
    }();
    if (!orders) {
        // A push stream that ended within the window says so itself; the
        // request went out.
        if (orders.error().kind() == Error::Kind::WebSocketError) {
            fmt::print(stderr, "{}\n", shown(orders.error()));
        } else {
            fmt::print(stderr, "Request failed: {}\n", shown(orders.error()));
        }
        return 1;
    }
    print_history<Order>(*orders, command, "orders", pretty_orders, history::format_csv, history::format_table);
    note_orders_without_time(*orders);
    return finish_history(session, *range);
}

int run_fills(Session& session, const cmd::Fills& command) {
    const auto range = start_history(session, command, "fills");
    if (!range) return 1;
    auto fills = [&] {
        Countdown countdown("Collecting fills:");
        return session.fills(range->from, range->to, std::ref(countdown));
    }();
    if (!fills) {
        fmt::print(stderr, "{}\n", shown(fills.error()));
        return 1;
    }
    print_history<Fill>(*fills, command, "fills", pretty_fills, fills::format_csv, fills::format_table);
    return finish_history(session, *range);
}

int run_probe_history(Session& session) {
    const auto& handshake_orders = session.snapshot().orders;
    fmt::print(stderr, "Orders from WS handshake: {}\n", handshake_orders.size());
    for (const Order& o : handshake_orders) {
        fmt::print(stderr, "  [handshake] {} {} chain={}\n", terminal_safe(o.instrument.value_or("?")),
                   terminal_safe(o.status.value_or("?")), terminal_safe(o.orderChainId.value_or("?")));
    }

    const std::int64_t now = now_epoch_ms();
    const auto midnight = history::eastern_midnight_today(now);
    if (!midnight) {
        std::fputs("failed to compute midnight ET\n", stderr);
        return 1;
    }

    HistoryProbeHooks hooks;
    hooks.before_request = [](const std::vector<Order>& orders) {
        fmt::print(stderr, "[pre-POST ws] got {} orders\n", orders.size());
    };
    hooks.sending = [&] {
        fmt::print(stderr, "POST /api/orders/historyToOrders from={} to={} ({} -> {})\n", *midnight, now,
                   eastern_zoned_text(*midnight), local_time_text(now));
    };
    hooks.sent = [] { std::fputs("POST sent, listening for WS response...\n", stderr); };
    hooks.orders = [](const std::string& account, const std::vector<Order>& orders) {
        out::print("=== ORDERS event: account={} count={} ===\n", terminal_safe(account), orders.size());
        for (const Order& order : orders) out::print("{}\n", pretty_order(order));
    };
    hooks.other = [](std::size_t kind) { fmt::print(stderr, "[ws] other event: event #{}\n", kind); };

    const auto probed = session.probe_history(*midnight, now, hooks, {});
    if (!probed) {
        fmt::print(stderr, "POST failed: {}\n", shown(probed.error()));
        return 1;
    }
    if (probed->disconnected) std::fputs("[ws] disconnected\n", stderr);

    if (probed->orders > 0) {
        out::print("Total orders received: {}\n", probed->orders);
    } else {
        out::print("No ORDERS events received within {}s after POST.\n", whole_seconds(session.timeouts().probe_window));
    }
    return 0;
}

}  // namespace zelkora::cli
