/*
 * Runs two doctor checks on a Flex setup and writes each result to the shared check list. The
 * order matters: the token's state in the credential store is looked at first, and the service is
 * asked only when that check passes. The service check then loads the token itself and sends one
 * request, and sorts the outcome into no answer, acceptance or refusal.
 */
#include "ibkr/flex/probe.hpp"

#include <fmt/core.h>

#include <zelkora/credentials.hpp>

#include "ibkr/flex/fetch.hpp"

namespace zelkora::ibkr::flex {
namespace {

// The same names label the results and tell skip() which check was left out and why, so both uses
// must stay in step.
constexpr std::string_view kTokenCheck = "flex token";
constexpr std::string_view kServiceCheck = "flex service";

// Picks the advice for a missing entry: a token already in the configuration file needs a run that
// moves it, otherwise one must be added first.
std::string token_fix(const LoadReport& loaded) {
    if (loaded.flex_token_in_file)
        return fmt::format("the file {} holds it in plain text: a run that reads history before today uses it and "
                           "then moves it into the store",
                           loaded.path.string());
    return fmt::format("add token = \"...\" (from Client Portal, Flex Web Service) to [ibkr.flex] in {} and run any "
                       "command once",
                       loaded.path.string());
}

// True only for a readable entry, which is the caller's condition for going on to the service.
bool check_token(const LoadReport& loaded, doctor::CheckList& checks) {
    auto state = inspect_flex_token();
    if (!state) {
        checks.failed(kTokenCheck, state.error().text, std::string(credentials_hint(state.error().kind)));
        return false;
    }
    switch (*state) {
    case EntryState::Readable: checks.ok(kTokenCheck, "in the credential store (flex_token)"); return true;
    case EntryState::Locked:
        checks.failed(kTokenCheck, "flex_token is in a locked keyring collection",
                      "unlock the keyring (log in to the desktop session, or unlock it with its manager)");
        return false;
    // Leaves the switch for the failure below it, which is reached in no other case.
    case EntryState::Missing: break;
    }
    checks.failed(kTokenCheck, "no flex_token entry in the credential store", token_fix(loaded));
    return false;
}

void check_service(const IbkrFlexConfig& flex, const Timeouts& timeouts, doctor::CheckList& checks) {
    // The earlier check yields only a state, so loading can still fail here and is reported under
    // this check.
    auto token = load_flex_token();
    if (!token) {
        checks.failed(kServiceCheck, token.error().message(), "see the flex token check");
        return;
    }
    // The configured bounds, as a fetch has them: a service that trickles its answer ends the check.
    dxtrade::HttpClient http(timeouts);
    // No dates are given, so the query's own period applies.
    const FlexRequest request{flex.url, std::move(*token), flex.query_id, std::nullopt, std::nullopt};
    auto answer = ask_flex_once(http, request, timeouts.flex_total);
    if (!answer) {
        const bool setup = answer.error().kind() == Error::Kind::ConfigError;
        checks.failed(kServiceCheck, answer.error().to_string(),
                      setup ? "correct [ibkr.flex] in the configuration"
                            : "check [ibkr.flex] url and that this machine reaches it (ndcdyn.interactivebrokers.com "
                              "for IB's service)");
        return;
    }
    if (answer->success()) {
        checks.ok(kServiceCheck, fmt::format("{} accepts the token for query {}", flex.url, flex.query_id));
        return;
    }
    // error_code may be dereferenced only because success() was ruled out above:
    // parse_flex_response refuses an unsuccessful answer without a code.
    const FlexRefusal refusal = flex_refusal(*answer->error_code, answer->error_message, flex.query_id);
    checks.failed(kServiceCheck, refusal.what,
                  refusal.fix.empty() ? "try again in a minute; if it persists, see IB's text above" : refusal.fix);
}

}  // namespace

void probe(const LoadReport& loaded, doctor::CheckList& checks) {
    if (!loaded.config.ibkr.flex) return;
    if (!check_token(loaded, checks)) {
        checks.skip({kServiceCheck}, kTokenCheck);
        return;
    }
    check_service(*loaded.config.ibkr.flex, loaded.config.timeouts, checks);
}

}  // namespace zelkora::ibkr::flex
