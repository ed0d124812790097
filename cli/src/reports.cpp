/*
 * Renders the account, position and order state as plain text for the terminal and returns it as a
 * string. Broker text is escaped first and then padded by left or right, which count characters
 * rather than bytes; the other order would let escapes upset the columns. Numbers pass through
 * fixed before they are padded. Missing text mostly shows as "?", while missing numbers become 0
 * in the tables but drop their line in the status report.
 */
#include "reports.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <zelkora/terminal_text.hpp>

namespace zelkora::cli {

namespace {

// Width in characters (code points), the unit column widths are counted in.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: "é" is two bytes
        // but counts as 1. A character that the terminal draws two cells wide also counts as 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string left(std::string_view text, std::size_t width) {
    std::string out(text);
    // Text is never cut: anything wider than the column is returned whole and pushes the rest of
    // the row along. The comparison also keeps the unsigned width - n from wrapping round. "ABC"
    // in a width of 10 gets 7 spaces.
    if (const auto n = char_count(text); n < width) out.append(width - n, ' ');
    return out;
}

// The counterpart of left, with the spaces in front: "12.5" in a width of 8 gets 4 spaces before
// it.
std::string right(std::string_view text, std::size_t width) {
    std::string out;
    if (const auto n = char_count(text); n < width) out.append(width - n, ' ');
    out += text;
    return out;
}

// Fixed-point text with `decimals` places; non-finite values keep their names.
std::string fixed(double value, int decimals) {
    // Handled before formatting because fmt would write "nan" in lower case. The sign is kept for
    // infinities only.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The inner braces take the precision from the second argument: 3.14159 with 2 decimals gives
    // "3.14".
    return fmt::format("{:.{}f}", value, decimals);
}

// Every text below comes from the broker: escaped before it is padded, so the
// columns line up on what the terminal shows.
std::string text_or_unknown(const std::optional<std::string>& value) {
    // Only absent text becomes "?"; an empty string stays empty.
    return value ? terminal_safe(*value) : "?";
}

const char* account_kind(const Account& account) {
    // An account that does not say whether it is paper money is shown as Live.
    return account.paperMoney.value_or(false) ? "Paper" : "Live";
}

}  // namespace

std::string report_status(const AppState& state) {
    std::string out = "=== Account Status ===\n";
    // The account and metrics sections are left out independently when the state lacks them; the
    // two counts at the end are always printed.
    if (const auto& account = state.current_account) {
        out += fmt::format("Account:  {} ({})\n", terminal_safe(account->id), text_or_unknown(account->accountCode));
        out += fmt::format("Type:     {}\n", account_kind(*account));
        if (account->currency) out += fmt::format("Currency: {}\n", terminal_safe(*account->currency));
    }
    if (const auto& metrics = state.metrics) {
        out += "\n--- Metrics ---\n";
        // Holds pointers into the state's metrics, so no values are copied and the table must not
        // outlive the state.
        const std::pair<const char*, const std::optional<double>*> lines[] = {
            {"Equity:          ", &metrics->equity},
            {"Cash Balance:    ", &metrics->cashWithoutLoan},
            {"Available Funds: ", &metrics->availableFunds},
            {"Open P&L:        ", &metrics->openPl},
            {"Initial Margin:  ", &metrics->initialMargin},
        };
        for (const auto& [label, value] : lines) {
            // The first star follows the pointer, the second reads the optional. A metric that was
            // not sent loses its line rather than showing 0.00; 1234.5 becomes "1234.50" with 5
            // spaces before it.
            if (*value) out += fmt::format("{}{}\n", label, right(fixed(**value, 2), 12));
        }
    }
    out += "\n";
    // A list that could not be read has no count: 0 would pass it off as empty.
    const auto count = [](const auto& list, const std::optional<std::string>& unreadable) {
        // Only the presence of the second argument matters here; its text is not shown.
        return unreadable ? std::string("unreadable") : std::to_string(list.size());
    };
    out += fmt::format("Positions: {}\n", count(state.positions, state.positions_unreadable));
    out += fmt::format("Orders:    {}\n", count(state.orders, state.orders_unreadable));
    return out;
}

std::string report_positions(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    std::string out = fmt::format("{} {} {} {}\n", left("Symbol", 10), right("Qty", 8), right("Cost", 12),
                                  right("Cost Basis", 12));
    out += std::string(46, '-') + "\n";
    for (const auto& position : state.positions) {
        // The symbol falls back to the position code and then to "?". It is kept raw until the row
        // is built, where it is escaped once.
        std::string symbol = "?";
        if (position.symbol) {
            symbol = *position.symbol;
        } else if (position.positionKey && position.positionKey->positionCode) {
            symbol = *position.positionKey->positionCode;
        }
        // Absent numbers are shown as zero, so a position without a quantity reads 0.0 here.
        out += fmt::format("{} {} {} {}\n", left(terminal_safe(symbol), 10), right(fixed(position.quantity.value_or(0), 1), 8),
                           right(fixed(position.cost.value_or(0), 2), 12),
                           right(fixed(position.costBasis.value_or(0), 2), 12));
    }
    return out;
}

std::pair<std::optional<double>, std::optional<double>> order_quantity_and_price(const Order& order) {
    // A list of legs that is present but empty counts as no legs. Both values come from the same
    // source: a first leg without a price gives no price, even if the order has a limit price.
    if (order.legs && !order.legs->empty()) return {order.legs->front().quantity, order.legs->front().price};
    return {order.quantity, order.limitPrice};
}

std::string report_orders(const AppState& state) {
    if (state.orders.empty()) return "No pending orders.\n";
    std::string out = fmt::format("{} {} {} {} {} {}\n", left("Symbol", 10), right("Side", 6), right("Type", 8),
                                  right("Qty", 8), right("Price", 10), right("Status", 10));
    // The rule spans the whole row: the six widths add up to 52, plus 5 single spaces between
    // them.
    out += std::string(57, '-') + "\n";
    for (const auto& order : state.orders) {
        const auto [quantity, price] = order_quantity_and_price(order);
        // text_or_unknown has already escaped these texts, so they go straight to the padding.
        out += fmt::format("{} {} {} {} {} {}\n", left(text_or_unknown(order.instrument), 10),
                           right(text_or_unknown(order.side), 6), right(text_or_unknown(order.type), 8),
                           right(fixed(quantity.value_or(0), 1), 8), right(fixed(price.value_or(0), 2), 10),
                           right(text_or_unknown(order.status), 10));
    }
    return out;
}

std::string report_accounts(const AppState& state) {
    std::string out = "=== Accounts ===\n";
    const auto current_id = state.current_account_id();
    for (const auto& account : state.accounts) {
        std::string asset_types;
        if (account.tradeAssetTypes) {
            for (std::size_t i = 0; i < account.tradeAssetTypes->size(); ++i) {
                // The separator goes before every entry but the first. Without a list the text
                // stays empty and the line ends after the account kind.
                if (i) asset_types += ", ";
                asset_types += terminal_safe((*account.tradeAssetTypes)[i]);
            }
        }
        // With no current account the comparison is skipped and no line gets the star.
        const bool is_current = current_id && *current_id == account.id;
        out += fmt::format("  {} ({}) - {} {}{}\n", terminal_safe(account.id), text_or_unknown(account.accountCode),
                           account_kind(account), asset_types, is_current ? " *" : "");
    }
    return out;
}

}  // namespace zelkora::cli
