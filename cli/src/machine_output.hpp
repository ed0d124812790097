#pragma once
// The machine-readable forms of the read commands: one JSON document (or CSV
// table) per run, built from the records' own writers so every command spells a
// record the same way.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelkora/records.hpp>
#include <zelkora/state.hpp>

namespace zelkora::cli {

namespace machine {

// Pretty layout, two spaces a level, the same as the order-history array. The
// container sits at `level`; each element or value is JSON text already laid
// out for the level below it.
std::string array_of(const std::vector<std::string>& elements, int level = 0);
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members, int level = 0);

std::string status_json(const AppState& state);
std::string positions_json(const AppState& state);
std::string orders_json(const AppState& state);
std::string accounts_json(const AppState& state);
std::string locate_list_json(const AppState& state);
std::string locate_destinations_json(const AppState& state);

// One line per record after the header, RFC 4180 quoting as order-history's CSV.
std::string positions_csv(const AppState& state);
std::string orders_csv(const AppState& state);

}  // namespace machine
}  // namespace zelkora::cli
