/*
 * Decides whether an account id may be used: it must be one the state knows, and unless live
 * trading is allowed, its record must be marked as paper money.
 */
#include "account_choice.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelkora {

namespace {

// "DU111, U222": the ids the broker lists, the current account among them.
std::string listed_ids(const AppState& state) {
    std::vector<std::string> ids;
    for (const Account& account : state.accounts) ids.push_back(account.id);
    // The current account can be missing from the list; adding it only then avoids naming it
    // twice.
    if (state.current_account && std::ranges::find(ids, state.current_account->id) == ids.end())
        ids.push_back(state.current_account->id);
    if (ids.empty()) return "none";
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

}  // namespace

// The current account's own record wins over a list entry with the same id. The pointer refers
// into `state`, so it must not outlive it or a change to its accounts.
const Account* listed_account(const AppState& state, std::string_view id) {
    if (state.current_account && state.current_account->id == id) return &*state.current_account;
    for (const Account& account : state.accounts) {
        if (account.id == id) return &account;
    }
    return nullptr;
}

Status live_account_guard(const Account* account, bool allow_live) {
    if (allow_live) return {};
    if (!account) return fail(Error::live_account_guard("unknown", std::nullopt));
    // An absent flag is refused just like false.
    if (account->paperMoney != true) return fail(Error::live_account_guard(account->id, account->paperMoney));
    return {};
}

Status check_account_choice(const AppState& state, std::string_view id, bool allow_live) {
    const Account* account = listed_account(state, id);
    // Checked before the guard, so `allow_live` never admits an unlisted id.
    if (!account) {
        return fail(Error::config(
            fmt::format("account {} is not one of the accounts the broker lists for this login ({})", id, listed_ids(state))));
    }
    return live_account_guard(account, allow_live);
}

}  // namespace zelkora
