/*
 * Turns a JSON scenario into the simulator's starting state and supplies the tolerant accessors
 * its members are read through. load_scenario parses the file, then fills the lists of a Scenario,
 * hand-written entries first and bulk-generated ones after them. Time placeholders in completed
 * orders and executions are expanded during that load, while the raw JSON keeps them as written.
 * execution_matches later tests one such execution against a client's filter, using the same
 * accessors and defaults. No function keeps state between calls.
 */
#include "scenario.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace twssim {

std::string text_of(const json& j, const char* key, const std::string& dflt) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null()) return dflt;
    const json& v = j[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    // The shortest text that reads back as the same double: 187.25 gives "187.25", where
    // std::to_string would give "187.250000".
    if (v.is_number()) return fmt::format("{}", v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    // Arrays and objects have no single-field form, so they count as absent.
    return dflt;
}

std::string price_of(const json& j, const char* key, const std::string& unset) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null()) return unset;
    return text_of(j, key, unset);
}

bool flag_of(const json& j, const char* key, bool dflt) {
    // Only a JSON true or false counts; 1 or "true" gives the default.
    if (!j.is_object() || !j.contains(key) || !j[key].is_boolean()) return dflt;
    return j[key].get<bool>();
}

long long int_of(const json& j, const char* key, long long dflt) {
    // A number written as a string, such as "7", gives the default; a fraction is cut, so 2.9
    // becomes 2.
    if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return dflt;
    return j[key].get<long long>();
}

namespace {

// `{now}`: the gateway's clock when the scenario is read, in TWS's UTC form.
std::string with_now(std::string text) {
    static constexpr std::string_view kToken = "{now}";
    auto at = text.find(kToken);
    if (at == std::string::npos) return text;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The re-entrant form, because connection threads expand times too, through with_today.
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S", &utc);
    while (at != std::string::npos) {
        text.replace(at, kToken.size(), stamp);
        // The search resumes at the stamp just written, which holds no brace and so cannot match
        // again.
        at = text.find(kToken, at);
    }
    return text;
}

}  // namespace

std::string with_today(const std::string& given) {
    static constexpr std::string_view kToken = "{today}";
    // `{now}` is expanded first, so a text without `{today}` still returns with its moment filled
    // in.
    const std::string text = with_now(given);
    auto at = text.find(kToken);
    if (at == std::string::npos) return text;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    std::string out = text;
    while (at != std::string::npos) {
        out.replace(at, kToken.size(), day);
        at = out.find(kToken, at);
    }
    return out;
}

namespace {

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first 14 digits of a TWS time ("20261218 09:31:05 US/Eastern", "20261218-09:31:05"):
// comparable as text. Time zones are not converted.
std::string time_digits(const std::string& t) {
    std::string out;
    for (char c : t) {
        if (std::isdigit(static_cast<unsigned char>(c))) out.push_back(c);
        // Stopping here keeps digits in a zone name such as "GMT+2" out of the result.
        if (out.size() == 14) break;
    }
    // A bare date is padded to midnight, "20261218" to "20261218000000"; an empty time becomes all
    // zeros and sorts before any real one.
    out.resize(14, '0');
    return out;
}

// Filters say BUY or SELL and executions BOT or SLD, so each pair counts as one side; other words
// must match exactly, apart from case.
bool same_side(const std::string& asked, const std::string& side) {
    const std::string a = upper(asked);
    const std::string s = upper(side);
    if (a == "BUY" || a == "BOT") return s == "BOT" || s == "BUY";
    if (a == "SELL" || a == "SLD") return s == "SLD" || s == "SELL";
    return a == s;
}

// Plain executions for load tests: two per order, the second a partial fill's rest.
void generate_executions(Scenario& s, const json& g) {
    // `g` may be a bare count or an object; with a bare count the accessors below find no members
    // and give their defaults.
    long long n = g.is_number() ? g.get<long long>() : int_of(g, "count", 0);
    std::string account = text_of(g, "account", "DU111");
    std::string prefix = text_of(g, "symbol", "GEN");
    long long start = int_of(g, "start_order_id", 200000);
    for (long long i = 0; i < n; ++i) {
        // Integer division pairs the fills: i = 0 and 1 belong to order 200000, i = 2 and 3 to
        // 200001.
        long long order = start + i / 2;
        // Prices climb a cent per execution from 10.00 to 19.99, then start over: i = 1234 gives
        // "12.34".
        const std::string price = fmt::format("{}.{:02}", 10 + (i % 1000) / 100, i % 100);
        // The full index in the id keeps it unique, as i = 4097 gives "0000f001.00001001.01.01"; a
        // repeated id would be taken for the same execution. Symbol and side follow i / 2, so both
        // fills of an order agree, and cum_qty goes from 50 to 100.
        s.executions.push_back(json{
            {"exec_id", fmt::format("0000f{:03x}.{:08x}.01.01", i % 4096, i)},
            {"order_id", order}, {"perm_id", 1500000000 + order}, {"account", account},
            {"con_id", 5000 + (i / 2) % 100}, {"symbol", prefix + std::to_string((i / 2) % 100)},
            {"side", (i / 2) % 2 ? "SLD" : "BOT"}, {"shares", "50"}, {"price", price},
            {"cum_qty", i % 2 ? "100" : "50"}, {"avg_price", price},
            {"time", with_today(fmt::format("{{today}} {:02}:{:02}:{:02} US/Eastern", 9 + (i / 3600) % 7,
                                            (i / 60) % 60, i % 60))},
            {"commission", {{"commission", 0.5}, {"currency", "USD"}, {"realized_pnl", nullptr}}}});
    }
}

}  // namespace

bool execution_matches(const json& e, const ExecutionFilter& f, int placing_client) {
    // An execution that names no client is judged by `placing_client`; filter id 0 skips the test.
    if (f.client_id != 0 && int_of(e, "client_id", placing_client) != f.client_id) return false;
    if (!f.account.empty() && upper(text_of(e, "account")) != upper(f.account)) return false;
    if (!f.symbol.empty() && upper(text_of(e, "symbol")) != upper(f.symbol)) return false;
    // Here and below, a member the execution leaves out is compared as its default, so a filter
    // for STK also finds executions without `sec_type`.
    if (!f.sec_type.empty() && upper(text_of(e, "sec_type", "STK")) != upper(f.sec_type)) return false;
    if (!f.exchange.empty() && upper(text_of(e, "exchange", "ISLAND")) != upper(f.exchange)) return false;
    if (!f.side.empty() && !same_side(f.side, text_of(e, "side", "BOT"))) return false;
    // Both sides have exactly 14 digits, so text order is time order. An execution at the very
    // time asked for passes.
    if (!f.time.empty() && time_digits(text_of(e, "time")) < time_digits(f.time)) return false;
    return true;
}

Scenario load_scenario(const std::string& path) {
    Scenario s;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read scenario " + path);
        s.j = json::parse(in);
    } else {
        // An object rather than the default null, because value() below throws on null.
        s.j = json::object();
    }
    if (s.j.contains("open_orders")) {
        for (const auto& o : s.j["open_orders"]) s.open_orders.push_back(o);
    }
    if (s.j.contains("generate_open_orders")) {
        const auto& g = s.j["generate_open_orders"];
        long long n = int_of(g, "count", 0);
        long long start = int_of(g, "start_id", 100000);
        std::string account = text_of(g, "account", "DU111");
        std::string prefix = text_of(g, "symbol", "GEN");
        for (long long i = 0; i < n; ++i) {
            // Quantity and `remaining` share one formula since nothing is filled yet: i = 1234
            // gives a BUY of 235 at 12.34.
            s.open_orders.push_back(json{{"order_id", start + i}, {"con_id", 1000 + i},
                                         {"symbol", prefix + std::to_string(i)}, {"action", i % 2 ? "SELL" : "BUY"},
                                         {"quantity", std::to_string(1 + i % 500)}, {"order_type", "LMT"},
                                         {"lmt_price", 10.0 + static_cast<double>(i % 1000) / 100.0},
                                         {"tif", "DAY"}, {"account", account}, {"status", "Submitted"},
                                         {"filled", "0"}, {"remaining", std::to_string(1 + i % 500)}});
        }
    }
    // Each entry is a copy, so it can be altered and moved without touching `s.j`.
    for (auto o : s.j.value("completed_orders", json::array())) {
        if (o.contains("completed_time")) o["completed_time"] = with_today(text_of(o, "completed_time"));
        s.completed_orders.push_back(std::move(o));
    }
    for (auto e : s.j.value("executions", json::array())) {
        if (e.contains("time")) e["time"] = with_today(text_of(e, "time"));
        if (e.contains("sent_time")) e["sent_time"] = with_today(text_of(e, "sent_time"));
        s.executions.push_back(std::move(e));
    }
    // Runs last, so generated executions follow the scripted ones in answers too.
    if (s.j.contains("generate_executions")) generate_executions(s, s.j["generate_executions"]);
    return s;
}

}  // namespace twssim
