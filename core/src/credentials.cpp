/*
 * Keeps the broker login and the Flex token in the desktop keyring, each value as an entry of its
 * own that is found by the attributes entry_attributes builds. Saving goes through
 * CredentialEntry; the login is loaded with one batched lookup, and the inspect functions report
 * the state of entries without returning a secret. Failures of the secret service pass through
 * store_error, so callers get a StoreError, or an Error::config text made from one. Saving,
 * loading and inspecting have to use the same entry names, or a saved value is not found again.
 */
#include <zelkora/credentials.hpp>

#include <fmt/core.h>

#include <array>
#include <utility>

#include "secret_service.hpp"

namespace zelkora {
namespace {

// Part of the key of each stored entry: with another value here, entries saved earlier would no
// longer be found.
constexpr const char* kService = "zelkora";

// Storing and looking up both use these pairs, so a change here affects the two alike. The second
// value is the key of the entry, not the login name: the password is kept under service=zelkora,
// username=password.
secret_service::Attributes entry_attributes(std::string_view user) {
    return {{"service", kService}, {"username", std::string(user)}};
}

StoreError store_error(secret_service::Failure failure) {
    using Kind = secret_service::Failure::Kind;
    // Without a default case the compiler can warn when a Kind is added and not mapped. Other
    // leaves the switch and takes the return below it.
    switch (failure.kind) {
    case Kind::NotFound: return {StoreError::Kind::NoEntry, std::move(failure.text)};
    case Kind::Unreachable: return {StoreError::Kind::NoStorageAccess, std::move(failure.text)};
    case Kind::Other: break;
    }
    return {StoreError::Kind::Other, std::move(failure.text)};
}

}  // namespace

std::expected<void, StoreError> CredentialEntry::set_password(std::string_view secret) const {
    // The second argument is a text made from key and service, for example "password@zelkora";
    // get_password does not use it to find the entry.
    auto stored = secret_service::store(entry_attributes(user_), fmt::format("{}@{}", user_, kService), secret);
    if (!stored) return std::unexpected(store_error(std::move(stored.error())));
    return {};
}

std::expected<std::string, StoreError> CredentialEntry::get_password() const {
    auto secret = secret_service::lookup(entry_attributes(user_));
    if (!secret) return std::unexpected(store_error(std::move(secret.error())));
    return std::move(*secret);
}

// Checks the key only and does not contact the store, so success does not mean the entry exists.
// An absent one shows up later, as NoEntry from get_password.
std::expected<CredentialEntry, StoreError> get_entry(std::string_view user) {
    if (user.empty()) return std::unexpected(StoreError{StoreError::Kind::Other, "An entry needs a non-empty user key"});
    return CredentialEntry(std::string(user));
}

// The returned views point at string literals, so callers may keep them for as long as the program
// runs.
std::string_view credentials_hint(StoreError::Kind kind) {
    switch (kind) {
    case StoreError::Kind::NoEntry:
        return "No credentials saved. Open Settings and enter your broker username/password.";
    case StoreError::Kind::NoStorageAccess:
        return "No keyring backend available. Make sure gnome-keyring-daemon (or another Secret Service provider) "
               "is running and reachable on the D-Bus session bus.";
    case StoreError::Kind::Other: break;
    }
    return "Check that your OS keyring service is running.";
}

Result<Credentials> load_credentials(const std::function<void()>& store_reached) {
    // Both entries in one visit to the store; a failure is reported against the
    // entry it belongs to, the user name first, as if they were read one by one.
    const std::array<secret_service::Attributes, 2> queries = {entry_attributes("username"),
                                                               entry_attributes("password")};
    // The results are read by position below, 0 as the user name and 1 as the password, so the
    // order of the queries must not change.
    auto secrets = secret_service::lookup_all(queries, {}, store_reached);
    if (!secrets) {
        // Only the failure member is moved from; the query index beside it is still intact for the
        // test that follows.
        const StoreError e = store_error(std::move(secrets.error().failure));
        if (secrets.error().query == 0)
            return fail(Error::config(
                fmt::format("Failed to load credentials: {} \u2014 {}", e.text, credentials_hint(e.kind))));
        return fail(Error::config("Failed to load password from keyring: " + e.text));
    }
    return Credentials{std::move((*secrets)[0]), std::move((*secrets)[1])};
}

// An absent entry is a normal answer here, EntryState::Missing, whereas get_password reports it as
// an error. The error return is for a failed inspection as a whole, and then neither state is
// known.
std::expected<EntryStates, StoreError> inspect_credentials() {
    const std::array<secret_service::Attributes, 2> queries = {entry_attributes("username"),
                                                               entry_attributes("password")};
    auto states = secret_service::inspect(queries);
    if (!states) return std::unexpected(store_error(std::move(states.error())));
    auto entry_state = [](secret_service::ItemState state) {
        switch (state) {
        case secret_service::ItemState::Unlocked: return EntryState::Readable;
        case secret_service::ItemState::Locked: return EntryState::Locked;
        case secret_service::ItemState::Missing: break;
        }
        return EntryState::Missing;
    };
    return EntryStates{entry_state((*states)[0]), entry_state((*states)[1])};
}

// Builds the entry directly instead of through get_entry, because the key is a constant and not
// caller input.
Status save_flex_token(std::string_view token) {
    if (auto r = CredentialEntry(std::string(kFlexTokenEntry)).set_password(token); !r)
        return fail(Error::config("Failed to save the Flex token to keyring: " + r.error().text));
    return {};
}

Result<std::string> load_flex_token() {
    auto token = CredentialEntry(std::string(kFlexTokenEntry)).get_password();
    if (token) return std::move(*token);
    // A missing token gets its own text: the NoEntry hint talks about the broker username and
    // password, which would send the user to the wrong place.
    if (token.error().kind == StoreError::Kind::NoEntry)
        return fail(Error::config("No Flex token saved: put token = \"...\" (from Client Portal, Flex Web Service) "
                                  "in the config's [ibkr.flex] table; a run uses it from there and moves it into "
                                  "the keyring once IB accepted it"));
    return fail(Error::config(fmt::format("Failed to load the Flex token: {} \u2014 {}", token.error().text,
                                          credentials_hint(token.error().kind))));
}

std::expected<EntryState, StoreError> inspect_flex_token() {
    // The same key as in save_flex_token and load_flex_token, so the state reported is that of the
    // entry those two use.
    const std::array<secret_service::Attributes, 1> queries = {entry_attributes(kFlexTokenEntry)};
    auto states = secret_service::inspect(queries);
    if (!states) return std::unexpected(store_error(std::move(states.error())));
    switch ((*states)[0]) {
    case secret_service::ItemState::Unlocked: return EntryState::Readable;
    case secret_service::ItemState::Locked: return EntryState::Locked;
    case secret_service::ItemState::Missing: break;
    }
    return EntryState::Missing;
}

// Writes the user name first and stops at the first failure, so the password is not touched when
// the user name could not be saved. Each message names the half that failed.
Status save_credentials(std::string_view username, std::string_view password) {
    auto user_entry = get_entry("username");
    if (!user_entry) return fail(Error::config("Failed to save username to keyring: " + user_entry.error().text));
    if (auto r = user_entry->set_password(username); !r)
        return fail(Error::config("Failed to save username to keyring: " + r.error().text));
    auto pass_entry = get_entry("password");
    if (!pass_entry) return fail(Error::config("Failed to save password to keyring: " + pass_entry.error().text));
    if (auto r = pass_entry->set_password(password); !r)
        return fail(Error::config("Failed to save password to keyring: " + r.error().text));
    return {};
}

}  // namespace zelkora
