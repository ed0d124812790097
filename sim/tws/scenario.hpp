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
    std::vector<json> open_orders;       // initial book, generated orders included
    std::vector<json> completed_orders;  // today's filled, cancelled and inactive orders
    std::vector<json> executions;        // today's executions, generated ones included
};

// What reqExecutions asks for. An empty member (client id 0) matches everything.
struct ExecutionFilter {
    int client_id = 0;
    std::string account;
    std::string time;  // "yyyymmdd-hh:mm:ss" or "yyyymmdd hh:mm:ss": executions from then on
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string side;  // BUY or SELL (executions say BOT and SLD)
};

// `placing_client` is the client id an execution without its own `client_id` is reported with.
bool execution_matches(const json& e, const ExecutionFilter& filter, int placing_client);

// `{today}` in an execution's `time` or a completed order's `completed_time` becomes
// today's date as yyyymmdd (local time), so a scenario's trades are always today's;
// `{now}` becomes the present moment as yyyymmdd-hh:mm:ss (UTC).
std::string with_today(const std::string& text);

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
