#pragma once
// The two credential-store entries: service "zelkora", user key "username" or
// "password", each holding one text secret in the desktop's Secret Service.
// The configuration loader saves into them; the DXtrade connect reads them.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <zelkora/error.hpp>

namespace zelkora {

// A credential-store failure, told apart by kind so callers can pick a hint.
struct StoreError {
    enum class Kind { NoEntry, NoStorageAccess, Other };
    Kind kind;
    std::string text;  // the store's own description
};

// One entry of the store: service "zelkora" and a user key.
class CredentialEntry {
public:
    explicit CredentialEntry(std::string user) : user_(std::move(user)) {}
    const std::string& user() const { return user_; }
    std::expected<void, StoreError> set_password(std::string_view secret) const;
    std::expected<std::string, StoreError> get_password() const;

private:
    std::string user_;
};

// Builds the handle for an entry; does not contact the store.
std::expected<CredentialEntry, StoreError> get_entry(std::string_view user);

struct Credentials {
    std::string username;
    std::string password;
};

// Reads both secrets, with the user-facing messages and hints for each failure.
// `store_reached`, when given, is called once the store's bus answers, before
// the secrets are asked for: a caller can start its next step's slow
// preparation there and overlap the store's round trips, without paying for it
// in a run that finds no store.
Result<Credentials> load_credentials(const std::function<void()>& store_reached = {});

// Saves both secrets, the user name first; a failure names the entry that failed
// and leaves the password unsaved if the user name could not be saved.
Status save_credentials(std::string_view username, std::string_view password);

// Where a stored entry stands, found without reading its secret.
enum class EntryState {
    Missing,
    Readable,
    Locked,  // in a locked collection: reading it would need an unlock prompt
};
struct EntryStates {
    EntryState username;
    EntryState password;
};

// Looks both entries up without unlocking anything or showing a prompt.
std::expected<EntryStates, StoreError> inspect_credentials();

// The Flex Web Service token: entry "flex_token", saved by the configuration
// loader from [ibkr.flex] token, read when history reaches back before today.
inline constexpr std::string_view kFlexTokenEntry = "flex_token";
Status save_flex_token(std::string_view token);
// The failure names the fix: put the token in the config's [ibkr.flex] token.
Result<std::string> load_flex_token();
// Where the entry stands, without reading its secret or showing a prompt.
std::expected<EntryState, StoreError> inspect_flex_token();

// The hint appended to "Failed to load credentials: ..." for each kind of store failure.
std::string_view credentials_hint(StoreError::Kind kind);

}  // namespace zelkora
