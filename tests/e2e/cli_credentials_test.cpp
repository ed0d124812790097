// Plain-text credentials in the configuration file, run through the real binary:
// the run logs in with them; once the platform accepted them they move into the
// Secret Service and their lines out of the file; without one the file stays as
// it is. The secrets never appear in the program's output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"

namespace {

using namespace std::chrono_literals;

// A paper account that answers status at once.
constexpr const char* kScenario = R"({"current_account": "A1", "accounts": {"A1": {"push": [
    {"type": "ACCOUNTS", "body": {"currentAccount": {"id": "A1", "paperMoney": true},
                                  "availableAccounts": [{"id": "A1", "paperMoney": true}]}},
    {"sim": "close"}]}}})";

// A hand-written file: comments, blank lines, a table after the secrets.
std::string config_with_secrets(const zktest::DxtradeSim& sim, const std::string& user, const std::string& password) {
    return fmt::format("# written by hand\n\n[broker]\n# my platform\nbase_url = \"{}\"   # paper\nusername = \"{}\"\n"
                       "password = \"{}\"\n\n[account]\nallow_live = false # for now\n{}",
                       sim.base_url(), user, password, zktest::kShortTimeouts);
}

// The same file after the secrets' lines went.
std::string config_without_secrets(const zktest::DxtradeSim& sim) {
    return fmt::format("# written by hand\n\n[broker]\n# my platform\nbase_url = \"{}\"   # paper\n\n[account]\n"
                       "allow_live = false # for now\n{}",
                       sim.base_url(), zktest::kShortTimeouts);
}

zktest::RunResult run_status(const std::filesystem::path& config, const zktest::EnvList& env) {
    return zktest::run({zktest::bin("zelkora-cli"), "-c", config.string(), "status"},
                       {.env = env, .unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZELKORA_DEBUG"}, .timeout = 60s});
}

void expect_no_secrets(const zktest::RunResult& r) {
    for (const auto* out : {&r.out, &r.err}) {
        EXPECT_EQ(out->find(zktest::kSimUser), std::string::npos) << *out;
        EXPECT_EQ(out->find(zktest::kSimPassword), std::string::npos) << *out;
        EXPECT_EQ(out->find("Wr0ng-pass"), std::string::npos) << *out;
    }
}

mode_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

// The file's user name and password are this run's login; once the platform
// accepted them they move into the store, and exactly their two lines leave the
// file: comments, blank lines and the file's permissions stay.
TEST(CliCredentials, AnAcceptedLoginMovesIntoTheStoreAndOnlyItsLinesLeaveTheFile) {
    zktest::DxtradeSim sim(kScenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("password", "an-old-one"));
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", config_with_secrets(sim, zktest::kSimUser, zktest::kSimPassword));
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

    auto r = run_status(config, keyring.env());
    EXPECT_EQ(r.status, 0) << r.err;
    expect_no_secrets(r);
    EXPECT_NE(r.err.find("Moved broker.username and broker.password from " + config.string() +
                         " into the credential store; the file was rewritten without their lines.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(keyring.lookup("username"), zktest::kSimUser);
    EXPECT_EQ(keyring.lookup("password"), zktest::kSimPassword);
    EXPECT_EQ(zktest::read_file(config), config_without_secrets(sim));
    EXPECT_EQ(file_mode(config), 0600u);

    // A second run logs in from the store and leaves the file alone.
    auto again = run_status(config, keyring.env());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("Moved "), std::string::npos) << again.err;
    EXPECT_EQ(zktest::read_file(config), config_without_secrets(sim));
}

// A mistyped password in the file is refused by the platform: the working pair
// in the store stays as it was, and so does the file.
TEST(CliCredentials, ARefusedLoginFromTheFileChangesNothing) {
    zktest::DxtradeSim sim(kScenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    const std::string text = config_with_secrets(sim, zktest::kSimUser, "Wr0ng-pass");
    const auto config = dir.write("config.toml", text);

    auto r = run_status(config, keyring.env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Connection failed: login failed"), std::string::npos) << r.err;
    expect_no_secrets(r);
    EXPECT_EQ(keyring.lookup("password"), zktest::kSimPassword);
    EXPECT_EQ(zktest::read_file(config), text);
}

// Without a Secret Service the run logs in with the file's pair, says in one line
// that it stays there, and leaves the file as it was.
TEST(CliCredentials, WithoutASecretServiceTheRunUsesTheFileAndSaysSo) {
    zktest::DxtradeSim sim(kScenario);
    zktest::TempDir dir;
    const std::string text = config_with_secrets(sim, zktest::kSimUser, zktest::kSimPassword);
    const auto config = dir.write("config.toml", text);

    auto r = run_status(config, zktest::no_secret_service_env(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("=== Account Status ===\n")) << r.out;
    const std::string start = "Could not move broker.username and broker.password from " + config.string() +
                              " into the credential store (Failed to save username to keyring: ";
    const auto at = r.err.find(start);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find("Cannot connect to the D-Bus session bus"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("); this run used them from the file, where they stay.")) << line;
    expect_no_secrets(r);
    EXPECT_EQ(zktest::read_file(config), text);
}

// A keyring that is locked, with no desktop to show the unlock prompt: the same.
TEST(CliCredentials, ALockedKeyringKeepsTheFileAndSaysWhy) {
    zktest::DxtradeSim sim(kScenario);
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.lock());
    zktest::TempDir dir;
    const std::string text = config_with_secrets(sim, zktest::kSimUser, zktest::kSimPassword);
    const auto config = dir.write("config.toml", text);

    auto r = run_status(config, keyring.env());
    EXPECT_EQ(r.status, 0) << r.err;
    expect_no_secrets(r);
    for (const std::string& part : std::vector<std::string>{config.string(), "where they stay",
                                                             "Failed to save username to keyring",
                                                             "unlock the keyring"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(zktest::read_file(config), text);
    EXPECT_EQ(keyring.lookup("username"), std::nullopt);
}

TEST(CliCredentials, DxtradeWithAnEmptyStoreAsksForCredentials) {
    zktest::KeyringSession keyring;
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", "[broker]\nbase_url = \"https://127.0.0.1:1\"\n");
    auto r = run_status(config, keyring.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Connecting to https://127.0.0.1:1 (Dxtrade)...\n"
              "Connection failed: config error: Failed to load credentials: No matching entry found in secure "
              "storage \u2014 No credentials saved. Open Settings and enter your broker username/password.\n");
}

// An Interactive Brokers run never logs in to DXtrade nor reads Flex history for
// `status`: secrets of the file it does not use stay where they are, untouched.
TEST(CliCredentials, SecretsARunDoesNotUseStayInTheFile) {
    zktest::KeyringSession keyring;
    zktest::TempDir dir;
    const std::string text = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_address = \"127.0.0.1:1\"\n"
                             "username = \"alice.trader\"\npassword = \"Tr0ub4dor&3\"\n[ibkr.flex]\nquery_id = \"900001\"\n"
                             "token = \"918273645546372819\"\n";
    const auto config = dir.write("config.toml", text);
    auto r = run_status(config, keyring.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Connecting to unused (Ibkr)...\n")) << r.err;
    EXPECT_EQ(r.err.find("918273645546372819"), std::string::npos) << r.err;
    EXPECT_EQ(zktest::read_file(config), text);
    EXPECT_EQ(keyring.lookup("username"), std::nullopt);
    EXPECT_EQ(keyring.lookup("flex_token"), std::nullopt);
}

// The login sends the password to base_url: an address without https:// or http://
// (which an HTTP client would take for plain http), or with credentials in it, is
// refused before anything is sent, with the words `doctor` uses for it.
TEST(CliCredentials, NoPasswordIsSentBeforeTheBaseUrlIsChecked) {
    zktest::DxtradeSim sim(R"({"current_account": "A1", "accounts": {"A1": {}}})");
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    struct Case {
        std::string url;
        std::string reason;
    };
    const Case cases[] = {
        {fmt::format("127.0.0.1:{}", sim.port()), "the URL does not start with https:// or http://"},
        {fmt::format("http://someone:pw@127.0.0.1:{}", sim.port()), "user information in the URL is not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto config = dir.write("config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n", c.url));
        auto r = run_status(config, keyring.env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("Error loading config: config error: dxtrade at '{}': {}; set broker.base_url to "
                                     "the platform's address, e.g. https://trade.example.com\n",
                                     c.url, c.reason));
        auto doctor = zktest::run({zktest::bin("zelkora-cli"), "-c", config.string(), "doctor"},
                                  {.env = keyring.env(), .timeout = 60s});
        EXPECT_NE(doctor.out.find(fmt::format("dxtrade at '{}': {}", c.url, c.reason)), std::string::npos)
            << doctor.out;
    }
    EXPECT_TRUE(sim.http_requests().empty());
}
