#pragma once
// The TOML configuration file: schema, defaults, loading and rewrite.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/timeouts.hpp>

namespace zelkora {

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" / "ibkr": the text used in the file and by --broker.
const char* file_text(BrokerType type);
// "Dxtrade" / "Ibkr": the name printed in the connecting line.
const char* display_name(BrokerType type);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Only ever set while loading; a loaded Config never carries them.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

// IB's Flex Web Service, for history older than today. The token lives in the
// credential store (entry "flex_token"); `token` is only ever set while loading.
struct IbkrFlexConfig {
    std::string query_id;
    // The service's base address; "/SendRequest" is added to it.
    std::string url = "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService";
    std::optional<std::string> token;
    bool operator==(const IbkrFlexConfig&) const = default;
};

struct IbkrConfig {
    std::optional<IbkrFlexConfig> flex;
    bool operator==(const IbkrConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

// Whether loading moves plain-text credentials from the file into the credential store.
enum class CredentialImport { Import, LeaveInFile };

struct LoadReport;

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    IbkrConfig ibkr;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;
    // The [timeouts] table: defaults for every key the file does not name.
    Timeouts timeouts;
    // The [timeouts] keys the file named, in declared order: a rewrite keeps
    // exactly those, so the defaults of a later version still reach the others.
    std::vector<std::string> timeout_keys;

    // Reads and validates the file (default path when none is given); moves
    // plain-text credentials into the credential store (credentials.hpp) and
    // rewrites the file without them.
    static Result<Config> load(const std::optional<std::filesystem::path>& path = std::nullopt);
    // The same, telling the caller whether the file held credentials and why they
    // could not be moved; with LeaveInFile neither the store nor the file is touched.
    static Result<LoadReport> load_report(const std::optional<std::filesystem::path>& path,
                                          CredentialImport import = CredentialImport::Import);

    bool operator==(const Config&) const = default;
};

// A loaded configuration and what became of plain-text credentials in its file.
struct LoadReport {
    Config config;
    std::filesystem::path path;  // the file that was read
    // The file holds a non-empty user name and password in plain text.
    bool credentials_in_file = false;
    // The file holds a non-empty [ibkr.flex] token in plain text.
    bool flex_token_in_file = false;
    // The import was tried and failed: the credentials (and Flex token) are still in the file.
    std::optional<Error> import_failure;
};

// $HOME/.config/zelkora/config.toml
Result<std::filesystem::path> default_config_path();

// The file text of a configuration, keys in declared order; never holds credentials.
Result<std::string> to_toml(const Config& config);
// Replaces the file at `path` atomically with to_toml(config), keeping its permission
// bits; on failure the old file is left as it was.
Status write_config_file(const Config& config, const std::filesystem::path& path);

}  // namespace zelkora
