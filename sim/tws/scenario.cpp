#include "scenario.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

namespace twssim {

std::string text_of(const json& j, const char* key, const std::string& dflt) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null()) return dflt;
    const json& v = j[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return fmt::format("{}", v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return dflt;
}

std::string price_of(const json& j, const char* key, const std::string& unset) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null()) return unset;
    return text_of(j, key, unset);
}

bool flag_of(const json& j, const char* key, bool dflt) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_boolean()) return dflt;
    return j[key].get<bool>();
}

long long int_of(const json& j, const char* key, long long dflt) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return dflt;
    return j[key].get<long long>();
}

Scenario load_scenario(const std::string& path) {
    Scenario s;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read scenario " + path);
        s.j = json::parse(in);
    } else {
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
            s.open_orders.push_back(json{{"order_id", start + i}, {"con_id", 1000 + i},
                                         {"symbol", prefix + std::to_string(i)}, {"action", i % 2 ? "SELL" : "BUY"},
                                         {"quantity", std::to_string(1 + i % 500)}, {"order_type", "LMT"},
                                         {"lmt_price", 10.0 + static_cast<double>(i % 1000) / 100.0},
                                         {"tif", "DAY"}, {"account", account}, {"status", "Submitted"},
                                         {"filled", "0"}, {"remaining", std::to_string(1 + i % 500)}});
        }
    }
    return s;
}

}  // namespace twssim
