// Instrument search and instrument info: two read-only lookups.

#include <fmt/core.h>

#include <vector>

#include "dxtrade/session/answers.hpp"
#include "dxtrade/session/connect.hpp"
#include "dxtrade/session/rest.hpp"
#include "json_record.hpp"
#include "record_tables.hpp"
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade {

namespace {

// Both lookups go through here with headers built from the handle at call time and no body. The
// callers parse a body only after its status has passed the check.
Result<HttpResponse> get(const DxTradeHandle& handle, std::string url) {
    return rest::send_checked(*handle.http, HttpRequest{"GET", std::move(url), handle.auth_headers(), std::nullopt});
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view text) const {
    // The search text is free text in a query string, so it is percent-encoded: a raw '&' in it
    // would start a new parameter. instrumentTypes is repeated, once for each type asked for.
    auto response = get(*this, fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK"
                                           "&instrumentTypes=ETF&groupBy=NONE",
                                           base_url, rest::encode_query_value(text)));
    if (!response) return fail(response.error());
    return rest::read_search_answer(response->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) const {
    auto response = get(*this, fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                           base_url, rest::encode_query_value(symbol)));
    if (!response) return fail(response.error());
    auto instrument = zelkora::json::read_text<Instrument>(response->body);
    // An answer with a good status can still hold a body that does not read as an Instrument; that
    // becomes an error too.
    if (!instrument) return fail(rest::json_read_error(instrument.error()));
    return std::move(*instrument);
}

}  // namespace zelkora::dxtrade
