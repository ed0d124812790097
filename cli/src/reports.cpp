#include "reports.hpp"

namespace zelkora::cli {

std::string report_status(const AppState&) { return {}; }
std::string report_positions(const AppState&) { return {}; }
std::string report_orders(const AppState&) { return {}; }
std::string report_accounts(const AppState&) { return {}; }

}  // namespace zelkora::cli
