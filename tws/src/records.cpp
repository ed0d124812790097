/*
 * Splits the semicolon-separated trading hours into entries and drops empty ones: "A;;B;" gives
 * "A" and "B", and an empty string gives none.
 */
#include "tws/records.hpp"

namespace tws {

std::vector<std::string> ContractDetails::trading_hours_entries() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= trading_hours.size()) {
        std::size_t end = trading_hours.find(';', start);
        if (end == std::string::npos) end = trading_hours.size();
        if (end > start) out.push_back(trading_hours.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tws
