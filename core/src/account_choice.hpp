#pragma once
// Which account a run may act for. Every way of choosing one (the configured
// `id`, a command's `-a`, `watch -a`, the platform's current account) is judged
// here, from what the broker listed at connect, before anything is sent for it:
// the account must be one the broker lists for the login, and without
// `allow_live` it must be marked as a paper account.

#include <string_view>

#include <zelkora/error.hpp>
#include <zelkora/records.hpp>
#include <zelkora/state.hpp>

namespace zelkora {

// The broker's description of account `id`: the current account's own record
// when it is that one (on DXtrade the fuller one), else its entry in the list;
// none when the broker lists no such account.
const Account* listed_account(const AppState& state, std::string_view id);

// The live-account guard. Without `allow_live` only an account marked as a paper
// account passes; no account at all (none chosen, none current) is refused as
// "unknown": a run that cannot tell which account it acts for cannot tell that
// it is not a live one.
Status live_account_guard(const Account* account, bool allow_live);

// Both rules for account `id`: listed by the broker (else an error naming `id`
// and the accounts the broker does list), then the live-account guard.
Status check_account_choice(const AppState& state, std::string_view id, bool allow_live);

}  // namespace zelkora
