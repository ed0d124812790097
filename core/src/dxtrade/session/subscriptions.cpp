// Market-data subscriptions: fire-and-forget PUTs whose outcome is only shown
// in debug mode; the data itself arrives over the push channel.

#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "debug_switch.hpp"
#include "diagnostics.hpp"
#include "dxtrade/session/connect.hpp"
#include "dxtrade/session/rest.hpp"
#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

using nlohmann::json;

// path starts with a slash because put() appends it straight to the handle's base_url.
struct Subscription {
    const char* tag;      // "instruments", "quotes", "depth", "tas"
    const char* path;
    const char* wording;  // what the response and failure lines call the request
};

constexpr Subscription kInstruments{"instruments", "/api/instruments/subscribeInstrumentSymbols", "subscribe"};
constexpr Subscription kQuotes{"quotes", "/api/marketdata", "marketdata subscribe"};
constexpr Subscription kDepth{"depth", "/api/marketdepth", "marketdepth subscribe"};
constexpr Subscription kTimeAndSale{"tas", "/api/timeandsale", "timeandsale subscribe"};

// Waits for the exchange to finish but returns nothing, so the callers below report success
// whatever the server answers.
void put(const DxTradeHandle& handle, const Subscription& what, const json& body) {
    // Read once, so a call logs both its request and its outcome, or neither.
    const bool debug = debug_enabled();
    const std::string url = handle.base_url + what.path;
    const std::string text = zelkora::json::dump_compact(body);
    // Logged before the send, so the request shows even when the send fails; the auth headers are
    // left out of the line.
    if (debug) diagnostics::debug(fmt::format("[{}] PUT {} body={}\n", what.tag, url, text));
    auto response = rest::send_checked(*handle.http, HttpRequest{"PUT", url, handle.auth_headers(), text});
    if (!debug) return;
    if (response) {
        diagnostics::debug(
            fmt::format("[{}] {} response: {}\n", what.tag, what.wording, first_chars(response->body, 500)));
    } else {
        diagnostics::debug(fmt::format("[{}] {} failed: {}\n", what.tag, what.wording, response.error().message()));
    }
}

// Starting from json::array() makes an empty vector serialize as [] and not as null. Order and
// duplicates are kept.
json symbol_list(const std::vector<std::string>& symbols) {
    json list = json::array();
    for (const auto& s : symbols) list.push_back(s);
    return list;
}

// Every symbol is asked for twice: the order book and the composite regional view.
json depth_entries(const std::vector<std::string>& symbols) {
    // Symbols A and B give four entries: A ORDER, A COMPOSITE_REGIONAL, B ORDER, B
    // COMPOSITE_REGIONAL.
    json list = json::array();
    for (const auto& s : symbols) {
        // Both inner pairs start with a string, so nlohmann::json builds an object here, not
        // nested arrays.
        list.push_back({{"modelFilter", "ORDER"}, {"symbol", s}});
        list.push_back({{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
    }
    return list;
}

}  // namespace

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) const {
    put(*this, kInstruments, json{{"instruments", symbol_list(symbols)}});
    // Sent even when the instruments request failed. This method only adds: the remove list is
    // always empty.
    put(*this, kQuotes, json{{"symbolsToAdd", symbol_list(symbols)}, {"symbolsToRemove", json::array()}});
    return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) const {
    // Removals name both views as well, matching the two entries each symbol was added with.
    put(*this, kDepth, json{{"symbolsToAdd", depth_entries(add)}, {"symbolsToRemove", depth_entries(remove)}});
    return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) const {
    // Plain symbol strings, without the modelFilter objects depth uses; two empty lists still send
    // a request.
    put(*this, kTimeAndSale, json{{"symbolsToAdd", symbol_list(add)}, {"symbolsToRemove", symbol_list(remove)}});
    return {};
}

}  // namespace zelkora::dxtrade
