#pragma once
// The account, position and order reports: pure functions of the state the
// first snapshot left behind, so the same state always prints the same text.

#include <string>

#include <zelkora/state.hpp>

namespace zelkora::cli {

std::string report_status(const AppState& state);
std::string report_positions(const AppState& state);
std::string report_orders(const AppState& state);
std::string report_accounts(const AppState& state);

}  // namespace zelkora::cli
