#pragma once
// The scenario a test hands the simulator: the JSON file as read, and the accessors
// every answer reads it through. The format is described in README.md next to this file.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace twssim {

using json = nlohmann::json;

struct Scenario {
    json j;
    std::vector<json> open_orders;  // initial book, generated orders included
};

// Reads the scenario file; an empty path gives the defaults. Throws std::runtime_error
// (or a JSON parse error) when the file cannot be read.
Scenario load_scenario(const std::string& path);

// A member as protocol text: strings as they are, numbers written out, booleans as 1/0;
// absent or null gives `dflt`.
std::string text_of(const json& j, const char* key, const std::string& dflt = "");
// A price: absent/null gives `unset`.
std::string price_of(const json& j, const char* key, const std::string& unset);
bool flag_of(const json& j, const char* key, bool dflt);
long long int_of(const json& j, const char* key, long long dflt);

}  // namespace twssim
