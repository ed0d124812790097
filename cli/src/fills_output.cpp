// Fills as a table for a person and as CSV for a spreadsheet.

#include "fills_output.hpp"

#include <fmt/core.h>

#include <optional>
#include <string_view>

#include "history.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli::fills {

namespace {

// Numbers as the JSON form writes them, so a CSV value reads back the same.
std::string csv_value(const std::optional<double>& v) { return v ? format_shortest(*v) : std::string(); }
std::string csv_value(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// A server text for a column of `width` bytes.
std::string column(std::string_view text, std::size_t width) { return terminal_safe(cut_bytes(text, width)); }
std::string optional_column(const std::optional<std::string>& text, std::size_t width) {
    return text ? column(*text, width) : std::string("--");
}

// A table line ends at its last character: the padding of the last column
// (and of empty ones before it) is no part of it.
std::string line_of(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
}

}  // namespace

std::string format_csv(const std::vector<Fill>& fills) {
    using history::csv_field;
    using history::csv_text;
    std::string out =
        "time,account,symbol,side,quantity,price,commission,commissionCurrency,realizedPnl,execId,permId,orderId,"
        "orderRef,exchange\n";
    for (const Fill& f : fills) {
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(epoch_ms_to_iso_millis(f.time)),
                           csv_field(f.account), csv_field(f.symbol), csv_field(f.side), format_shortest(f.quantity),
                           format_shortest(f.price), csv_value(f.commission), csv_text(f.commissionCurrency),
                           csv_value(f.realizedPnl), csv_field(f.execId), csv_value(f.permId), csv_value(f.orderId),
                           csv_text(f.orderRef), csv_text(f.exchange));
    }
    return out;
}

std::string format_table(const std::vector<Fill>& fills) {
    constexpr std::string_view row = "{:<19} {:<10} {:<8} {:<4} {:>8} {:>10} {:>10} {:<4} {:>13} {:<24} {:>10} {:<8}";
    std::string out = line_of(fmt::format(fmt::runtime(row), "Time (ET)", "Account", "Symbol", "Side", "Qty", "Price",
                                          "Commission", "Ccy", "Realized P&L", "Exec ID", "Order ID", "Exchange"));
    out += std::string(139, '-') + "\n";
    for (const Fill& f : fills) {
        const std::string time = history::eastern_datetime_text(f.time);
        using history::fixed_or;
        out += line_of(fmt::format(fmt::runtime(row), time.empty() ? "--" : column(time, 19), column(f.account, 10),
                                   column(f.symbol, 8), column(f.side, 4), format_shortest(f.quantity),
                                   fixed_or(f.price, 2, "--"), fixed_or(f.commission, 4, "--"),
                                   optional_column(f.commissionCurrency, 4), fixed_or(f.realizedPnl, 2, "--"),
                                   column(f.execId, 24), f.orderId ? std::to_string(*f.orderId) : std::string("--"),
                                   optional_column(f.exchange, 8)));
    }
    return out;
}

}  // namespace zelkora::cli::fills
