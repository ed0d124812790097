#include "ibkr/flex/fetch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include <zelkora/credentials.hpp>
#include <zelkora/records.hpp>

#include "diagnostics.hpp"
#include "percent_encoding.hpp"
#include "secret_text.hpp"

namespace zelkora::ibkr::flex {
namespace {

using Clock = std::chrono::steady_clock;

// The fetch's total bound, when it runs out, and IB's last "not yet" answer
// within it (none before the first).
struct FlexBound {
    std::chrono::milliseconds total;
    Clock::time_point deadline;
    const FlexAnswer* last = nullptr;
};

// IB answers programmatic requests only for the user agents it lists.
constexpr const char* kFlexUserAgent = "Java";

std::string yyyymmdd(const std::chrono::year_month_day& day) {
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string trim_slash(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::string send_request_url(const FlexRequest& request) {
    std::string url = fmt::format("{}/SendRequest?t={}&q={}&v=3", trim_slash(request.base_url),
                                  encode_query_value(request.token), encode_query_value(request.query_id));
    if (request.from) url += "&fd=" + yyyymmdd(*request.from);
    if (request.to) url += "&td=" + yyyymmdd(*request.to);
    return url;
}

std::string get_statement_url(const std::string& address, const FlexRequest& request, const std::string& reference) {
    const char joiner = address.find('?') == std::string::npos ? '?' : '&';
    return fmt::format("{}{}t={}&q={}&v=3", address, joiner, encode_query_value(request.token),
                       encode_query_value(reference));
}

bool http_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string seconds_text(std::chrono::milliseconds bound) {
    return format_shortest(std::chrono::duration_cast<std::chrono::duration<double>>(bound).count());
}

// The statement IB kept saying it was building when the bound ran out.
Error not_ready(std::chrono::milliseconds total, const FlexAnswer& last) {
    return Error::http(fmt::format("the Flex statement was not ready within {} s (IB's last answer: {} {}); try again "
                                   "later",
                                   seconds_text(total), last.error_code.value_or(0), last.error_message));
}

// The fetch's total bound, wherever it ran out.
Error out_of_time(const FlexBound& bound, std::string_view doing) {
    if (bound.last) return not_ready(bound.total, *bound.last);
    return Error::http(fmt::format("the Flex Web Service did not finish within {} s ([timeouts] flex_total_ms) while "
                                   "{}; try again later",
                                   seconds_text(bound.total), doing));
}

// One GET within what is left of the fetch's bound; the status answers of IB
// come with 200, so anything else is a failure.
Result<std::string> get(const dxtrade::HttpClient& http, const std::string& url, std::string_view token,
                        const FlexBound& bound, std::string_view doing) {
    diagnostics::debug("[flex] GET {}\n", mask_token(url, token));
    if (Clock::now() >= bound.deadline) return fail(out_of_time(bound, doing));
    dxtrade::HttpRequest req{"GET", url, {{"User-Agent", kFlexUserAgent}, {"Accept", "application/xml, text/xml"}}, {}};
    req.deadline = bound.deadline;
    auto response = http.send(req);
    // The client's own timeout names no bound of ours: at the deadline, the bound is
    // why. libcurl keeps time by its own clock, read at its own moments, so it may
    // end the transfer a little before ours reaches the deadline.
    constexpr auto kClientTimerSlack = std::chrono::milliseconds(100);
    if (!response && Clock::now() + kClientTimerSlack >= bound.deadline) return fail(out_of_time(bound, doing));
    if (!response) return fail(Error::http(mask_token(response.error().message(), token)));
    if (Status ok = dxtrade::check_status(*response); !ok)
        return fail(Error::http(mask_token(ok.error().message(), token)));
    diagnostics::debug("[flex] answer {} ({} bytes)\n", response->status, response->body.size());
    return std::move(response->body);
}

bool retryable(const FlexAnswer& answer) {
    return answer.error_code == kFlexInProgress || answer.error_code == kFlexThrottled;
}

// Sleeps until `until`, telling the caller at least once a second.
void wait_until(Clock::time_point until, std::string_view label, Clock::time_point deadline,
                const FlexProgress& progress) {
    for (;;) {
        const auto now = Clock::now();
        if (progress) progress(label, deadline);
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(500)));
    }
}

class Retry {
public:
    Retry(const FlexPacing& pacing, const FlexProgress& progress)
        : pacing_(pacing), progress_(progress), deadline_(Clock::now() + pacing.total), next_(pacing.first_retry) {}

    Clock::time_point deadline() const { return deadline_; }
    FlexBound bound() const { return {pacing_.total, deadline_, last_ ? &*last_ : nullptr}; }

    // Waits before the next attempt; fails when that attempt would start past the bound.
    Status wait(const FlexAnswer& answer) {
        last_ = answer;
        const auto at = Clock::now() + next_;
        if (at >= deadline_) return fail(not_ready(pacing_.total, answer));
        const std::string label = answer.error_code == kFlexThrottled ? "Flex: IB asks to slow down, retrying"
                                                                      : "Flex: IB is generating the statement";
        wait_until(at, label, deadline_, progress_);
        next_ = std::min(next_ * 2, pacing_.max_retry);
        return {};
    }

private:
    FlexPacing pacing_;
    const FlexProgress& progress_;
    Clock::time_point deadline_;
    std::chrono::milliseconds next_;
    std::optional<FlexAnswer> last_;
};

Result<FlexAnswer> ask_at(const dxtrade::HttpClient& http, const std::string& url, std::string_view token,
                          const FlexBound& bound) {
    auto body = get(http, url, token, bound, "asking for the statement");
    if (!body) return fail(body.error());
    return parse_flex_response(*body);
}

Status check_request(const FlexRequest& request) {
    // IB issues digits; any other text goes percent-encoded, for the service to judge.
    if (request.token.empty())
        return fail(Error::config("the Flex token is empty: put the token from Client Portal in the config's "
                                  "[ibkr.flex] token"));
    if (!plain_flex_value(request.query_id))
        return fail(Error::config(fmt::format("[ibkr.flex] query_id \"{}\" is not a Flex query id (letters and "
                                              "digits only): copy the Query ID from Client Portal",
                                              request.query_id)));
    if (!http_address(request.base_url))
        return fail(Error::config(fmt::format("[ibkr.flex] url \"{}\" is not an http:// or https:// address",
                                              request.base_url)));
    return {};
}

Result<FlexAnswer> send_with(const dxtrade::HttpClient& http, const FlexRequest& request, Retry& retry,
                             const FlexProgress& progress) {
    if (Status ok = check_request(request); !ok) return fail(ok.error());
    const std::string url = send_request_url(request);
    for (;;) {
        if (progress) progress("Flex: asking IB for the statement", retry.deadline());
        auto answer = ask_at(http, url, request.token, retry.bound());
        if (!answer) return fail(answer.error());
        if (answer->success()) return *answer;
        if (!retryable(*answer)) return fail(flex_error(*answer->error_code, answer->error_message, request.query_id));
        if (Status waited = retry.wait(*answer); !waited) return fail(waited.error());
    }
}

// SendRequest, then GetStatement until the statement is ready, then its rows;
// texts as they came (the caller hides the token in them).
Result<FlexStatement> fetch_statement(const dxtrade::HttpClient& http, const FlexRequest& request,
                                      const FlexPacing& pacing, const FlexProgress& progress) {
    Retry retry(pacing, progress);
    auto sent = send_with(http, request, retry, progress);
    if (!sent) return fail(sent.error());
    auto address = statement_address(request.base_url, sent->url);
    if (!address) return fail(address.error());
    const std::string url = get_statement_url(*address, request, *sent->reference_code);
    for (;;) {
        if (progress) progress("Flex: fetching the statement", retry.deadline());
        auto body = get(http, url, request.token, retry.bound(), "fetching the statement");
        if (!body) return fail(body.error());
        if (!is_flex_response(*body)) return parse_flex_statement(std::move(*body));
        auto answer = parse_flex_response(*body);
        if (!answer) return fail(answer.error());
        if (answer->success() || !retryable(*answer))
            return fail(flex_error(answer->error_code.value_or(0), answer->error_message, request.query_id));
        if (Status waited = retry.wait(*answer); !waited) return fail(waited.error());
    }
}

// The texts of IB's answer with the token hidden; the address to fetch from stays
// as IB named it (it is only ever shown through mask_token).
FlexAnswer without_token(FlexAnswer answer, std::string_view token) {
    answer.status = mask_token(std::move(answer.status), token);
    answer.error_message = mask_token(std::move(answer.error_message), token);
    if (answer.reference_code) answer.reference_code = mask_token(std::move(*answer.reference_code), token);
    return answer;
}

void hide_in(std::optional<std::string>& text, std::string_view token) {
    if (text) text = mask_token(std::move(*text), token);
}

// A statement's texts reach reports: a server that echoes the token in a row
// does not get it printed.
void hide_token_in(FlexStatement& statement, std::string_view token) {
    for (Fill& f : statement.fills) {
        for (std::string* text : {&f.account, &f.symbol, &f.side, &f.execId}) *text = mask_token(std::move(*text), token);
        hide_in(f.commissionCurrency, token);
        hide_in(f.orderRef, token);
        hide_in(f.exchange, token);
    }
    for (std::string& note : statement.notes) note = mask_token(std::move(note), token);
    for (FlexOrder& o : statement.orders) {
        Order& order = o.order;
        for (auto* text : {&order.account, &order.orderId, &order.instrument, &order.side, &order.type, &order.status,
                           &order.orderChainId, &order.transactionTime})
            hide_in(*text, token);
    }
}

}  // namespace

Result<std::string> statement_address(std::string_view base_url, const std::optional<std::string>& named) {
    const std::string address = named ? *named : trim_slash(base_url) + "/GetStatement";
    if (!http_address(address))
        return fail(Error::http(fmt::format("the Flex answer names \"{}\" to fetch the statement from, not an http:// "
                                            "or https:// address",
                                            address)));
    if (base_url.starts_with("https://") && !address.starts_with("https://"))
        return fail(Error::http(fmt::format("the Flex answer names \"{}\" to fetch the statement from, plain http "
                                            "where [ibkr.flex] url is https; the token is not sent there",
                                            address)));
    return address;
}

std::string mask_token(std::string text, std::string_view token) {
    // An address carries the token in our own percent-encoding, which may differ
    // from the forms a server's echo is looked for in.
    const std::string encoded = encode_query_value(token);
    return hide_secrets(std::move(text), {token, encoded});
}

bool plain_flex_value(std::string_view value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

FlexRefusal flex_refusal(int code, std::string_view ib_text, std::string_view query_id) {
    switch (code) {
    case kFlexTokenExpired:
    case kFlexTokenInvalid:
        return {fmt::format("IB refused the Flex token ({} {})", code, ib_text),
                "make a new token in Client Portal (Performance & Reports > Flex Queries > Flex Web Service) and put "
                "it in the config's [ibkr.flex] token; it moves into the keyring",
                true};
    case kFlexIpRestricted:
        return {fmt::format("IB refused the Flex token from this address ({} {})", code, ib_text),
                "the token is restricted to another IP address; make a new token in Client Portal without that "
                "restriction or for this machine's address",
                true};
    case kFlexQueryInvalid:
        return {fmt::format("IB does not know Flex query {} ({} {})", query_id, code, ib_text),
                "check [ibkr.flex] query_id against the Query ID in Client Portal (Performance & Reports > Flex "
                "Queries)",
                true};
    default: break;
    }
    return {fmt::format("the Flex Web Service refused the request: {} {}", code, ib_text), "", false};
}

Error flex_error(int code, std::string_view ib_text, std::string_view query_id) {
    FlexRefusal refusal = flex_refusal(code, ib_text, query_id);
    if (refusal.fix.empty()) return Error::http(std::move(refusal.what));
    return Error::config(refusal.what + ": " + refusal.fix);
}

Result<FlexAnswer> ask_flex_once(const dxtrade::HttpClient& http, const FlexRequest& request,
                                 std::chrono::milliseconds total) {
    if (Status ok = check_request(request); !ok) return fail(ok.error());
    auto answer = ask_at(http, send_request_url(request), request.token, FlexBound{total, Clock::now() + total});
    if (!answer) return fail(hide_secrets(answer.error(), {request.token}));
    return without_token(std::move(*answer), request.token);
}

Result<FlexAnswer> send_flex_request(const dxtrade::HttpClient& http, const FlexRequest& request,
                                     const FlexPacing& pacing, const FlexProgress& progress) {
    Retry retry(pacing, progress);
    auto answer = send_with(http, request, retry, progress);
    if (!answer) return fail(hide_secrets(answer.error(), {request.token}));
    return without_token(std::move(*answer), request.token);
}

Result<FlexStatement> fetch_flex_statement(const dxtrade::HttpClient& http, const FlexRequest& request,
                                           const FlexPacing& pacing, const FlexProgress& progress) {
    auto statement = fetch_statement(http, request, pacing, progress);
    if (!statement) return fail(hide_secrets(statement.error(), {request.token}));
    hide_token_in(*statement, request.token);
    return statement;
}
}  // namespace zelkora::ibkr::flex

namespace zelkora {

Result<FlexStatement> fetch_flex_history(const IbkrFlexConfig& flex, std::chrono::year_month_day first,
                                         std::chrono::year_month_day last, const Timeouts& timeouts,
                                         const FlexProgress& progress) {
    // A token the file holds is this run's; it moves into the store once IB accepted it.
    const FileSecrets* from_file = flex.file_token.get();
    const std::string* file_token = from_file ? from_file->value(kFlexTokenEntry) : nullptr;
    auto token = file_token ? Result<std::string>(*file_token) : load_flex_token();
    if (!token) return fail(token.error());
    dxtrade::HttpClient http(timeouts);
    ibkr::flex::FlexRequest request{flex.url, std::move(*token), flex.query_id, first, last};
    ibkr::flex::FlexPacing pacing{.total = timeouts.flex_total};
    auto statement = ibkr::flex::fetch_flex_statement(http, request, pacing, progress);
    for (char& c : request.token) c = 0;
    if (!statement) return fail(statement.error());
    if (from_file) move_accepted_secrets(*from_file);
    // An execution listed twice is folded by the reader of one account's rows
    // (a query may list it in more than one section; other accounts may share its id).
    return statement;
}

}  // namespace zelkora
