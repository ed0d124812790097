// Requests whose results arrive later over the push channel (short locate,
// order history), the account switch and the broker's name.

#include <fmt/core.h>


#include "debug_switch.hpp"
#include "diagnostics.hpp"
#include "dxtrade/session/answers.hpp"
#include "dxtrade/session/connect.hpp"
#include "dxtrade/session/rest.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

std::string account_or_empty(const DxTradeHandle& handle) { return handle.current_account().value_or(std::string{}); }

HttpRequest empty_post(const DxTradeHandle& handle, std::string url) {
    return HttpRequest{"POST", std::move(url), handle.auth_headers(), std::string{}};
}

struct LocateCall {
    const char* action;     // "issue", "accept", "decline"
    bool print_response;    // only the issue answer is shown
};

// The three short-locate calls differ in URL and wording only.
Status locate_call(const DxTradeHandle& handle, const LocateCall& call, std::string url) {
    auto response = rest::send_checked(*handle.http, empty_post(handle, std::move(url)));
    if (!response) {
        const std::string& reason = response.error().message();
        diagnostics::debug("[sls] {} failed: {}\n", call.action, reason);
        return fail(Error::http(fmt::format("Short locate {} failed: {}", call.action, reason)));
    }
    const std::string& body = response->body;
    if (call.print_response) diagnostics::debug("[sls] issue response: {}\n", first_chars(body, 500));

    return rest::read_locate_answer(body, call.action);
}

}  // namespace

Status DxTradeHandle::request_short_locate(std::string_view symbol, std::int64_t quantity,
                                           std::string_view /*destination: not part of this server's call*/) const {
    const std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url,
                                        rest::encode_query_value(account_or_empty(*this)),
                                        rest::encode_query_value(symbol), quantity);
    diagnostics::debug("[sls] POST {}\n", url);
    return locate_call(*this, {"issue", true}, url);
}

Status DxTradeHandle::accept_short_locate(std::string_view locate_id) const {
    const std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url,
                                        rest::encode_query_value(account_or_empty(*this)),
                                        rest::encode_query_value(locate_id));
    diagnostics::debug("[sls] POST {} (accept)\n", url);
    return locate_call(*this, {"accept", false}, url);
}

Status DxTradeHandle::decline_short_locate(std::string_view locate_id) const {
    const std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url,
                                        rest::encode_query_value(account_or_empty(*this)),
                                        rest::encode_query_value(locate_id));
    diagnostics::debug("[sls] POST {} (decline)\n", url);
    return locate_call(*this, {"decline", false}, url);
}

Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url, from_ms, to_ms);
    diagnostics::debug("[orders] POST {}\n", url);
    // The orders come back as ORDERS pushes; the answer itself carries nothing.
    // A request the server refused or never answered brings no pushes: that is
    // a failure for the caller, not an empty history.
    auto response = rest::send_checked(*http, empty_post(*this, url));
    if (!response) {
        diagnostics::debug("[orders] historyToOrders failed: {}\n", response.error().message());
        return fail(response.error());
    }
    diagnostics::debug("[orders] historyToOrders request accepted\n");
    return {};
}

Status DxTradeHandle::switch_account(std::string_view account_id) const {
    {
        // Held for the whole request so the answer's cookies are in the jar
        // before any other request builds its headers.
        std::lock_guard lock(cookies_mutex);
        auto switched = auth::switch_account(*http, base_url, csrf_token, account_id, cookies);
        if (!switched) return fail(switched.error());
        // A refused switch leaves the server on the old account: acting for the
        // new one would send its id on requests the server applies elsewhere.
        if (*switched) return fail(from_http_failure(**switched));
    }
    std::lock_guard lock(account_id_mutex);
    this->account_id = std::string(account_id);
    return {};
}

std::string DxTradeHandle::broker_name() const { return "dxtrade"; }

}  // namespace zelkora::dxtrade
