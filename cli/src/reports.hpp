#pragma once
// The account, position and order reports: pure functions of the state the
// first snapshot left behind, so the same state always prints the same text.

#include <optional>
#include <string>
#include <utility>

#include <zelkora/state.hpp>

namespace zelkora::cli {

// The quantity and price a pending order asks for, as the orders table and the
// orders CSV show them: the first leg's, or the order's own when it has no legs
// (Interactive Brokers sends none).
std::pair<std::optional<double>, std::optional<double>> order_quantity_and_price(const Order& order);

std::string report_status(const AppState& state);
std::string report_positions(const AppState& state);
std::string report_orders(const AppState& state);
std::string report_accounts(const AppState& state);

}  // namespace zelkora::cli
