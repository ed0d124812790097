#pragma once
// The TOML configuration file: schema, defaults, loading and rewrite.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/timeouts.hpp>

namespace zelkora {

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" / "ibkr": the text used in the file and by --broker.
const char* file_text(BrokerType type);
// "Dxtrade" / "Ibkr": the name printed in the connecting line.
const char* display_name(BrokerType type);

// Secrets the file holds in plain text (the DXtrade user name and password, or
// the Flex token). A run uses them in place of the credential store's entries,
// and moves them into the store only once the broker accepted them
// (move_accepted_secrets): a mistyped password in the file never replaces a
// working one in the store, and the file keeps it until it worked.
struct FileSecrets {
    struct Secret {
        std::string key;    // its key in the file's table, e.g. "password"
        std::string entry;  // the credential store's entry (credentials.hpp), e.g. "password"
        std::string value;
    };
    std::filesystem::path file;  // the file they were read from
    std::string table;           // their table: "broker" or "ibkr.flex"
    std::vector<Secret> secrets;
    // Set by the first move_accepted_secrets: a run moves them once.
    mutable std::atomic<bool> moved{false};

    // The value for a store entry, or nullptr.
    const std::string* value(std::string_view entry) const;
    ~FileSecrets();  // wipes the values
};

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Only ever set while loading; a loaded Config never carries them.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // The user name and password the file holds, for this run's login (see FileSecrets).
    std::shared_ptr<const FileSecrets> file_login;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

// IB's Flex Web Service, for history older than today. The token lives in the
// credential store (entry "flex_token"); `token` is only ever set while loading.
// A token the file holds is used from there until IB accepted it (`file_token`).
struct IbkrFlexConfig {
    std::string query_id;
    // The service's base address; "/SendRequest" is added to it.
    std::string url = "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService";
    std::optional<std::string> token;
    std::shared_ptr<const FileSecrets> file_token;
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

// Whether a run takes plain-text credentials of the file for its own use (and
// moves them into the credential store once the broker accepted them), or
// leaves them alone (the doctor, which only reports them).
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

    // Reads and validates the file (default path when none is given). Plain-text
    // credentials of the file are taken out of `broker` and `ibkr.flex` and kept
    // as `file_login` / `file_token` for the run; nothing is stored or rewritten
    // here (see move_accepted_secrets).
    static Result<Config> load(const std::optional<std::filesystem::path>& path = std::nullopt);
    // The same, telling the caller whether the file held credentials; with
    // LeaveInFile the run takes none of them.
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
};

// Called once the broker accepted secrets the file holds (the DXtrade login
// succeeded, IB answered a Flex request): saves them into the credential store,
// then removes exactly the lines that held them from the file (every other byte
// stays; a new file renamed over the old one, its permission bits kept). Says on
// the logger which keys moved, or why they stay in the file. Once per run; a
// failure changes nothing and fails nothing.
void move_accepted_secrets(const FileSecrets& secrets);

// The file text without the lines that hold `keys` of `table` ("broker",
// "ibkr.flex"), when nothing else of the file goes with them (a key of an inline
// table shares its line); the reason otherwise.
std::expected<std::string, std::string> without_secret_lines(std::string_view text, std::string_view table,
                                                             const std::vector<std::string>& keys);

// Replaces the file at `path` atomically with `text`, keeping its permission bits;
// on failure the old file is left as it was.
Status write_file_atomically(const std::string& text, const std::filesystem::path& path);

// Where an address of the file points.
struct Endpoint {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    bool tls = false;
};

// "https://host[:port]/..." or "http://..." as the DXtrade base URL is written: a
// scheme of the two, a host, no user information. Failure: why not, in words.
std::expected<Endpoint, std::string> endpoint_of_url(std::string_view url);
// "host:port" as the gateway address is written.
std::expected<Endpoint, std::string> endpoint_of_address(std::string_view address);

// An address of a loaded configuration that its connector cannot use: what is
// wrong and how to mend it, said the same by a run and by `doctor`.
struct ConfigProblem {
    std::string finding;  // e.g. "dxtrade at '127.0.0.1:18080': the URL does not start with https:// or http://"
    std::string fix;
};
// The DXtrade base URL, checked before any request is made with it (the login
// sends the password there). Interactive Brokers never uses `base_url` (the
// file format requires one all the same), so it is not looked at for that kind.
std::optional<ConfigProblem> base_url_problem(const Config& config);
// The same as a run's ConfigError: "{finding}; {fix}".
Status check_base_url(const Config& config);

// $HOME/.config/zelkora/config.toml
Result<std::filesystem::path> default_config_path();

// The file text of a configuration, keys in declared order; never holds credentials.
Result<std::string> to_toml(const Config& config);
// Replaces the file at `path` atomically with to_toml(config), keeping its permission
// bits; on failure the old file is left as it was.
Status write_config_file(const Config& config, const std::filesystem::path& path);

}  // namespace zelkora
