/*
 * Turns the state snapshot into JSON or CSV text and returns it; printing is left to the caller.
 * Each record is spelled by its json writer, and array_of and object_of join those finished pieces
 * with commas, line breaks and indentation. A piece must therefore be written for one level deeper
 * than the container that will hold it. The CSV tables instead format one line per record through
 * the history helpers, and orders take their quantity and price from the function the orders table
 * uses.
 */
#include "machine_output.hpp"

#include <fmt/format.h>

#include <zelkora/records_json.hpp>

#include "history.hpp"
#include "reports.hpp"

namespace zelkora::cli::machine {

namespace {

// Given to the record writers and used by the containers here, so that nested records line up with
// the brackets around them.
constexpr int kIndent = 2;

// Present text comes back quoted and escaped, absent text as the bare word null, so an empty
// string and a missing one stay distinct.
std::string text_or_null(const std::optional<std::string>& text) {
    return text ? json::write_string(*text) : "null";
}

// The symbol the positions table shows: the record's own, else its position code.
std::optional<std::string> position_symbol(const Position& position) {
    if (position.symbol) return position.symbol;
    // The code can itself be absent, in which case the result is empty just as it is without a
    // key.
    if (position.positionKey) return position.positionKey->positionCode;
    return std::nullopt;
}

// Expects a callable taking record, indent and level. The level is fixed at 1 because the array
// itself is the document, at level 0.
template <class T, class Write>
std::string records(const std::vector<T>& list, Write write) {
    std::vector<std::string> elements;
    elements.reserve(list.size());
    for (const T& record : list) elements.push_back(write(record, kIndent, 1));
    return array_of(elements);
}

}  // namespace

std::string array_of(const std::vector<std::string>& elements, int level) {
    if (elements.empty()) return "[]";
    // At level 1 the elements are indented by 2 * (1 + 1) = 4 spaces and the closing bracket by 2.
    const std::string inner = "\n" + std::string(static_cast<std::size_t>(kIndent * (level + 1)), ' ');
    std::string out = "[";
    // The comma is put before each element except the first, so none trails the last. Elements are
    // inserted as they are and must already be valid JSON.
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + inner + elements[i];
    return out + "\n" + std::string(static_cast<std::size_t>(kIndent * level), ' ') + "]";
}

// Keys are quoted and escaped here, but values are not: a caller passing plain text must run it
// through json::write_string first. Members keep the order given.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members, int level) {
    if (members.empty()) return "{}";
    const std::string inner = "\n" + std::string(static_cast<std::size_t>(kIndent * (level + 1)), ' ');
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += (i ? "," : "") + inner + json::write_string(members[i].first) + ": " + members[i].second;
    }
    return out + "\n" + std::string(static_cast<std::size_t>(kIndent * level), ' ') + "}";
}

std::string status_json(const AppState& state) {
    const auto& account = state.current_account;
    const auto& metrics = state.metrics;
    // Account and metrics are looked at separately, so either can be null while the other is
    // filled in.
    return object_of({
        {"account", account ? json::write_account(*account, kIndent, 1) : "null"},
        {"metrics", metrics ? json::write_metrics(*metrics, kIndent, 1) : "null"},
        // A list that could not be read has no count; null, not 0.
        {"positions", state.positions_unreadable ? "null" : std::to_string(state.positions.size())},
        {"orders", state.orders_unreadable ? "null" : std::to_string(state.orders.size())},
    });
}

std::string positions_json(const AppState& state) {
    return records(state.positions, [](const Position& p, int indent, int level) {
        return json::write_position(p, indent, level);
    });
}

std::string orders_json(const AppState& state) {
    return records(state.orders, [](const Order& o, int indent, int level) { return json::write_order(o, indent, level); });
}

std::string accounts_json(const AppState& state) {
    // The account list sits one level below the document.
    std::vector<std::string> accounts;
    for (const Account& account : state.accounts) accounts.push_back(json::write_account(account, kIndent, 2));
    // Level 1 here matches level 2 for the accounts above: the closing bracket then lines up with
    // the "accounts" key.
    const std::string list = array_of(accounts, 1);
    return object_of({{"current", text_or_null(state.current_account_id())}, {"accounts", list}});
}

std::string locate_list_json(const AppState& state) {
    return records(state.short_locates, [](const ShortLocateRequest& r, int indent, int level) {
        return json::write_short_locate(r, indent, level);
    });
}

std::string locate_destinations_json(const AppState& state) {
    std::vector<std::string> names;
    // Destinations are plain strings, so each is quoted here before array_of inserts it unchanged.
    for (const auto& destination : state.short_locate_destinations) names.push_back(json::write_string(destination));
    return array_of(names);
}

std::string positions_csv(const AppState& state) {
    // The header is written even when there are no positions. Its column order is repeated in the
    // format arguments below, so the two must change together.
    std::string out = "symbol,qty,cost,cost_basis,account_id\n";
    for (const Position& p : state.positions) {
        out += fmt::format("{},{},{},{},{}\n", history::csv_text(position_symbol(p)), history::csv_number(p.quantity, 1),
                           history::csv_number(p.cost, 4), history::csv_number(p.costBasis, 4), history::csv_text(p.accountId));
    }
    return out;
}

std::string orders_csv(const AppState& state) {
    std::string out = "symbol,side,type,qty,price,status,order_id\n";
    for (const Order& o : state.orders) {
        // Both values come from one call, so a row never mixes a leg's quantity with the order's
        // own price.
        const auto [quantity, price] = order_quantity_and_price(o);
        out += fmt::format("{},{},{},{},{},{},{}\n", history::csv_text(o.instrument), history::csv_text(o.side), history::csv_text(o.type),
                           history::csv_number(quantity, 1), history::csv_number(price, 4), history::csv_text(o.status), history::csv_text(o.orderId));
    }
    return out;
}

}  // namespace zelkora::cli::machine
