#pragma once
// IB's Flex Web Service over the core's HTTP client: SendRequest names a
// reference code and where to fetch it, GetStatement answers the statement once
// IB has built it. The token travels in the query string, so every address that
// reaches a log, a debug line or an error text shows it as "***".

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zelkora/error.hpp>

#include "dxtrade/transport/http.hpp"
#include "ibkr/flex/statement.hpp"

namespace zelkora::ibkr::flex {

// IB's public service; SendRequest is this plus "/SendRequest".
inline constexpr std::string_view kDefaultFlexUrl =
    "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService";

using zelkora::FlexProgress;

struct FlexRequest {
    std::string base_url;
    std::string token;
    std::string query_id;
    // The range's first and last days; the query's own period when absent.
    std::optional<std::chrono::year_month_day> from;
    std::optional<std::chrono::year_month_day> to;
};

// Waits between attempts start at first_retry and double up to max_retry; the
// whole fetch ends at `total`.
struct FlexPacing {
    std::chrono::milliseconds total;  // the configured flex_total
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds max_retry{10000};
};


// Every request gets what is left of `pacing.total`, and the whole fetch ends
// there wherever it is. No text these return (errors, IB's texts, the
// statement's rows) holds the token: it is shown as "***".

// SendRequest alone, retrying throttling within the pacing's bound: the answer
// names a reference code, so the service accepts the token and knows the query.
Result<FlexAnswer> send_flex_request(const dxtrade::HttpClient& http, const FlexRequest& request,
                                     const FlexPacing& pacing, const FlexProgress& progress = {});

// SendRequest, then GetStatement until the statement is ready, then its rows.
Result<FlexStatement> fetch_flex_statement(const dxtrade::HttpClient& http, const FlexRequest& request,
                                           const FlexPacing& pacing, const FlexProgress& progress = {});

// A refusal of the service: what IB said and what to do about it.
struct FlexRefusal {
    std::string what;
    std::string fix;           // empty when there is nothing but IB's text to go by
    bool configuration = false;  // the fix is in the configuration or Client Portal
};
FlexRefusal flex_refusal(int code, std::string_view ib_text, std::string_view query_id);

// The one line for a refusal, "<what>: <fix>".
Error flex_error(int code, std::string_view ib_text, std::string_view query_id);

// One SendRequest within `total`, no retry: IB's answer, a refusal included, or
// why there is none. Its texts never hold the token.
Result<FlexAnswer> ask_flex_once(const dxtrade::HttpClient& http, const FlexRequest& request,
                                 std::chrono::milliseconds total);

// Where GetStatement goes: the address the SendRequest answer named (IB's own
// base when it names none). The token goes along, so an answer of an https
// service that names a plain http address is refused.
Result<std::string> statement_address(std::string_view base_url, const std::optional<std::string>& named);

// `text` with every occurrence of `token`, as it is and percent-encoded, replaced by "***".
std::string mask_token(std::string text, std::string_view token);

// Whether a query id is one IB could have issued: letters and digits only. (A token
// is not judged by its form: it goes into the address percent-encoded.)
bool plain_flex_value(std::string_view value);

}  // namespace zelkora::ibkr::flex
