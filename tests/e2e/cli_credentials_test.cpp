// Plain-text credentials in the configuration file, run through the real binary:
// with a Secret Service they move into it and out of the file; without one the
// file stays as it is. The secrets never appear in the program's output.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "keyring.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

// Interactive Brokers needs no credentials, and its gateway here refuses at once:
// the run does the import during start-up and then ends quickly.
constexpr const char* kConfigWithSecrets =
    "# written by hand\n"
    "[broker]\n"
    "broker_type = \"ibkr\"\n"
    "base_url = \"https://demo.example\"\n"
    "gateway_address = \"127.0.0.1:1\"\n"
    "username = \"alice.trader\"\n"
    "password = \"Tr0ub4dor&3 \u00e9\"\n";

zktest::RunResult run_status(const std::filesystem::path& config, const zktest::EnvList& env) {
    return zktest::run({zktest::bin("zelkora-cli"), "-c", config.string(), "status"},
                       {.env = env, .unset = {"DISPLAY", "WAYLAND_DISPLAY"}, .timeout = 60s});
}

void expect_no_secrets(const zktest::RunResult& r) {
    for (const auto* out : {&r.out, &r.err}) {
        EXPECT_EQ(out->find("alice.trader"), std::string::npos) << *out;
        EXPECT_EQ(out->find("Tr0ub4dor"), std::string::npos) << *out;
    }
}

}  // namespace

TEST(CliCredentials, OneRunMovesThemIntoTheStoreAndOutOfTheFile) {
    zktest::KeyringSession keyring;
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kConfigWithSecrets);

    auto r = run_status(config, keyring.env());
    EXPECT_TRUE(r.err.starts_with("Connecting to https://demo.example (Ibkr)...\n")) << r.err;
    expect_no_secrets(r);

    EXPECT_EQ(keyring.lookup("username"), "alice.trader");
    EXPECT_EQ(keyring.lookup("password"), "Tr0ub4dor&3 \u00e9");

    const std::string text = zktest::read_file(config);
    EXPECT_EQ(text.find("alice.trader"), std::string::npos) << text;
    EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << text;
    EXPECT_EQ(text.find("username"), std::string::npos) << text;
    EXPECT_EQ(text.find("# written by hand"), std::string::npos) << text;
    for (const char* part : {"broker_type = 'ibkr'", "gateway_address = '127.0.0.1:1'", "[account]",
                             "allow_live = false", "[tui]", "refresh_ms = 100", "[[hotkeys]]", "key = 'Shift+X'"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

    // A second run finds nothing to import and leaves the rewritten file alone.
    auto again = run_status(config, keyring.env());
    EXPECT_TRUE(again.err.starts_with("Connecting to https://demo.example (Ibkr)...\n")) << again.err;
    EXPECT_EQ(zktest::read_file(config), text);
    EXPECT_EQ(keyring.lookup("password"), "Tr0ub4dor&3 \u00e9");
}

TEST(CliCredentials, WithoutASecretServiceTheFileIsLeftUntouched) {
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kConfigWithSecrets);

    auto r = run_status(config, zktest::no_secret_service_env(dir.path()));
    // One line says why the credentials could not be moved, then the run goes on.
    const auto warning_end = r.err.find('\n');
    ASSERT_NE(warning_end, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(0, warning_end).find("Cannot connect to the D-Bus session bus"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.substr(warning_end + 1).starts_with("Connecting to https://demo.example (Ibkr)...\n")) << r.err;
    expect_no_secrets(r);
    EXPECT_EQ(zktest::read_file(config), kConfigWithSecrets);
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

// A keyring that is locked, with no desktop to show the unlock prompt: the import
// cannot happen, and the run says so once instead of leaving the user to a later
// "No credentials saved".
TEST(CliCredentials, AFailedFlexTokenImportNamesTheTokenAndKeepsTheFile) {
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.lock());
    zktest::watch_secret("918273645546372819");
    zktest::TempDir dir;
    const std::string text = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://demo.example\"\n"
                             "gateway_address = \"127.0.0.1:1\"\n[ibkr.flex]\nquery_id = \"900001\"\n"
                             "token = \"918273645546372819\"\n";
    const auto config = dir.write("config.toml", text);

    auto r = run_status(config, keyring.env());
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(line.starts_with("Could not move the Flex token in " + config.string() +
                                 " into the credential store, so it stays in the file: Failed to save the Flex "
                                 "token to keyring: "))
        << r.err;
    EXPECT_EQ(zktest::read_file(config), text);
    EXPECT_EQ(keyring.lookup("flex_token"), std::nullopt);
}

TEST(CliCredentials, AFailedImportIsReportedAndTheFileKept) {
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.lock());
    zktest::watch_secret("alice.trader");
    zktest::watch_secret("Tr0ub4dor&3 \u00e9");
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kConfigWithSecrets);

    auto r = run_status(config, keyring.env());
    expect_no_secrets(r);
    const auto first_line_end = r.err.find('\n');
    ASSERT_NE(first_line_end, std::string::npos) << r.err;
    const std::string line = r.err.substr(0, first_line_end);
    for (const std::string& part : std::vector<std::string>{config.string(), "stay in the file",
                                                             "Failed to save username to keyring",
                                                             "unlock the keyring"})
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_TRUE(r.err.substr(first_line_end + 1).starts_with("Connecting to https://demo.example (Ibkr)...\n"))
        << r.err;
    EXPECT_EQ(zktest::read_file(config), kConfigWithSecrets);
    EXPECT_EQ(keyring.lookup("username"), std::nullopt);
}
