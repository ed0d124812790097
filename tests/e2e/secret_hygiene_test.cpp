// The broker user name and password must never leave the credential store: not
// on standard output or standard error (debug output included), not in the
// rewritten configuration file, not in any file the tool writes under HOME.
// Runs the real zelkora-cli through the credential import, a refused login, a
// successful status and an order-history run, and configuration files whose
// syntax errors sit right inside the secret values.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "flex_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "tws_sim.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Distinctive values: any piece of them in an output is a leak, not a coincidence.
const std::string kUser = "qzUser7Hd3wq";
const std::string kPassword = "Pw9xKq2LmZr!v";
// Cores that survive escaping (JSON, TOML, shell quoting) and truncation at either end.
const std::vector<std::string> kSecretCores = {"User7Hd3", "9xKq2LmZ"};

void expect_no_secret(const std::string& text, const std::string& where) {
    for (const auto& core : kSecretCores)
        EXPECT_EQ(text.find(core), std::string::npos) << "secret piece " << core << " in " << where << ":\n" << text;
}

void expect_clean_run(const zktest::RunResult& r, const std::string& what) {
    EXPECT_FALSE(r.timed_out) << what;
    expect_no_secret(r.out, what + " stdout");
    expect_no_secret(r.err, what + " stderr");
}

// Every regular file under `root`, except the Secret Service's own (encrypted)
// keyring files: that store is where the secrets are meant to be.
void expect_no_secret_in_files(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "keyrings") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        expect_no_secret(zktest::read_file(it->path()), it->path().string());
    }
}

std::string dx_scenario() {
    return fmt::format(R"({{
      "credentials": {{"username": "{}", "password": "{}"}},
      "current_account": "A1",
      "accounts": {{"A1": {{"push": [
        {{"type": "ACCOUNTS", "body": {{"currentAccount": {{"id": "A1", "paperMoney": true}},
                                     "availableAccounts": [{{"id": "A1", "paperMoney": true}}]}}}},
        {{"sim": "close"}}]}}}},
      "rest": [{{"method": "POST", "path": "/api/orders/historyToOrders",
                "answer": {{"status": 200, "body": {{}},
                           "push": [{{"type": "ORDERS", "body": []}}]}}}}]
    }})",
                       kUser, kPassword);
}

zktest::RunResult run_cli(const fs::path& config, const zktest::EnvList& env, std::vector<std::string> command,
                          const zktest::EnvList& extra = {}) {
    std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    zktest::RunOptions options;
    options.env = env;
    for (const auto& e : extra) options.env.push_back(e);
    options.env.emplace_back("ZELKORA_DEBUG", "1");
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout = 60s;
    return zktest::run(argv, options);
}

}  // namespace

// Import from the file, then a successful status and order-history run, all
// with debug output on; then a refused login with a wrong stored password.
TEST(SecretHygiene, DxtradeImportLoginAndReportsWithDebug) {
    zktest::DxtradeSim sim(dx_scenario());
    zktest::KeyringSession keyring;
    const fs::path config = keyring.home() / ".config" / "zelkora" / "config.toml";
    fs::create_directories(config.parent_path());
    {
        std::FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fmt::print(f, "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\nusername = \"{}\"\npassword = \"{}\"\n",
                   sim.base_url(), kUser, kPassword);
        std::fclose(f);
    }

    auto status = run_cli(config, keyring.env(), {"status"}, sim.client_env());
    EXPECT_EQ(status.status, 0) << status.err;
    expect_clean_run(status, "import + status");
    // The import really happened, and the login used the imported values.
    EXPECT_EQ(keyring.lookup("username"), kUser);
    EXPECT_EQ(keyring.lookup("password"), kPassword);
    EXPECT_TRUE(status.out.starts_with("=== Account Status ===\n")) << status.out;
    expect_no_secret(zktest::read_file(config), "rewritten config");

    auto history = run_cli(config, keyring.env(), {"order-history", "--from", "2026-01-02", "--to", "2026-01-03"},
                           sim.client_env());
    // The platform closed the push socket after its account list, so no answer
    // can come: the history fails as incomplete, and its lines hold no secret either.
    EXPECT_EQ(history.status, 1) << history.err;
    EXPECT_NE(history.err.find("the order history may be incomplete"), std::string::npos) << history.err;
    expect_clean_run(history, "order-history");

    ASSERT_TRUE(keyring.store("password", "Wr0ng-" + kPassword.substr(0, 2)));
    auto refused = run_cli(config, keyring.env(), {"status"}, sim.client_env());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Connection failed: login failed: Login failed: "), std::string::npos) << refused.err;
    expect_clean_run(refused, "refused login");

    expect_no_secret_in_files(keyring.home());
}

// The Flex token: used from the file by a run that reads older history, moved into
// the store once IB accepted it, then sent to the Flex Web Service by doctor; with
// debug output on, no run shows it, and the addresses that carry it are shown masked.
TEST(SecretHygiene, FlexTokenImportAndUseWithDebug) {
    const std::string token = "7301946285019283746";
    const std::string core = "01946285";
    zktest::FlexSim flex(R"({"token": ")" + token + R"(", "queries": {"900001": {}}})");
    zktest::TwsSim gateway(zktest::test_data("tws/history-day.json"));
    zktest::KeyringSession keyring;
    const fs::path config = keyring.home() / ".config" / "zelkora" / "config.toml";
    fs::create_directories(config.parent_path());
    {
        std::FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fmt::print(f,
                   "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_address = \"{}\"\n"
                   "[ibkr.flex]\nquery_id = \"900001\"\nurl = \"{}\"\ntoken = \"{}\"\n",
                   gateway.address(), flex.base_url(), token);
        std::fclose(f);
    }
    auto expect_clean = [&](const zktest::RunResult& r, const std::string& what) {
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.out.find(core), std::string::npos) << what << " stdout:\n" << r.out;
        EXPECT_EQ(r.err.find(core), std::string::npos) << what << " stderr:\n" << r.err;
    };

    // Days long past are read from Flex only: the run uses the file's token, then moves it.
    auto fills = run_cli(config, keyring.env(), {"fills", "--from", "2024-03-04", "--to", "2024-03-08"});
    EXPECT_EQ(fills.status, 0) << fills.err;
    expect_clean(fills, "fills + import");
    EXPECT_EQ(keyring.lookup("flex_token"), token);
    const std::string rewritten = zktest::read_file(config);
    EXPECT_EQ(rewritten.find(core), std::string::npos) << rewritten;
    EXPECT_TRUE(rewritten.ends_with("[ibkr.flex]\nquery_id = \"900001\"\nurl = \"" + flex.base_url() + "\"\n"))
        << rewritten;

    auto doctor = run_cli(config, keyring.env(), {"doctor"});
    expect_clean(doctor, "doctor");
    EXPECT_NE(doctor.out.find("ok    flex service"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.err.find("[flex] GET " + flex.base_url() + "/SendRequest?t=***&q=900001&v=3"), std::string::npos)
        << doctor.err;

    for (auto it = fs::recursive_directory_iterator(keyring.home()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "keyrings") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            EXPECT_EQ(zktest::read_file(it->path()).find(core), std::string::npos) << it->path();
        }
    }
}

// Syntax and type errors inside or next to the secret values: the parse error
// names the place, never the text.
TEST(SecretHygiene, ConfigErrorsDoNotEchoTheSecrets) {
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bare value", "password = " + kPassword + "\n"},
        {"bare user name", "username = " + kUser + "\n"},
        {"bad escape", "password = \"" + kPassword.substr(0, 6) + "\\q" + kPassword.substr(6) + "\"\n"},
        {"unterminated", "password = \"" + kPassword + "\n"},
        {"unterminated literal", "password = '" + kPassword + "\nusername = 'x'\n"},
        {"control character", "password = \"" + kPassword.substr(0, 6) + "\x01" + kPassword.substr(6) + "\"\n"},
        {"duplicate key", "password = \"" + kPassword + "\"\npassword = \"" + kPassword + "\"\n"},
        {"value as key", kPassword + " = 1\n"},
        {"wrong type", "password = [\"" + kPassword + "\"]\n"},
        {"trailing garbage", "password = \"" + kPassword + "\" " + kUser + "\n"},
        {"invalid UTF-8", "password = \"" + kPassword + "\xff\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::TempDir home;
        const auto config = home.write(
            "config.toml", "[broker]\nbroker_type = \"ibkr\"\ngateway_address = \"127.0.0.1:1\"\n" + c.body);
        auto r = run_cli(config, zktest::no_secret_service_env(home.path()), {"status"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("config"), std::string::npos) << r.err;
        expect_clean_run(r, c.name);
    }
}

// Every end-to-end test that runs zelkora-cli has its printed output checked
// for the credentials it stored; the check must bite when one shows up.
TEST(SecretHygiene, EveryCliRunIsCheckedForStoredCredentials) {
    zktest::TempDir dir;
    const std::string secret = "Watched-" + kPassword;
    zktest::watch_secret(secret);
    // The error names the missing file, so the "secret" reaches standard error.
    const auto missing = (dir.path() / secret).string();
    EXPECT_NONFATAL_FAILURE(zktest::run({zktest::bin("zelkora-cli"), "--config", missing, "status"}, {.timeout = 30s}),
                            "a stored credential appeared on standard error");
}

namespace {

// Credentials with characters that JSON and URLs escape; the cores survive every form.
const std::string kEchoUser = "qz.User7Hd3@wq.example";
const std::string kEchoPassword = "Pw9x\"Kq2\\LmZr v&1";
const std::vector<std::string> kEchoCores = {"User7Hd3", "LmZr"};

std::string percent_encoded(const std::string& text, bool upper) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
        }
    }
    return out;
}

}  // namespace

// A refused login whose answer quotes the user name and password back (as
// given, inside JSON, percent-encoded): the commands and the doctor show the
// answer with the credentials hidden.
TEST(SecretHygiene, CredentialsAServerEchoesAreHidden) {
    struct Case {
        const char* name;
        nlohmann::json answer;
    };
    const std::string json_password = nlohmann::json(kEchoPassword).dump();
    const std::vector<Case> cases = {
        {"JSON answer quoting both",
         {{"status", 200},
          {"body", {{"loginInfoTO", {{"successful", false},
                                     {"errorMessage", "wrong password " + kEchoPassword + " for " + kEchoUser}}}}}}},
        {"error page quoting them as sent",
         {{"status", 401}, {"body", "refused: " + kEchoUser + " / " + kEchoPassword}}},
        {"error page quoting the JSON body",
         {{"status", 400}, {"body", "bad request body {\"password\":" + json_password + "}"}}},
        // An error text keeps 200 characters: this one would end inside the password.
        {"error page with the password across its 200th character",
         {{"status", 500}, {"body", std::string(186, '.') + kEchoPassword}}},
        {"error page quoting them percent-encoded",
         {{"status", 403},
          {"body", "form user=" + percent_encoded(kEchoUser, true) + "&password=" + percent_encoded(kEchoPassword, true) +
                       " or password=" + percent_encoded(kEchoPassword, false)}}},
    };
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", kEchoUser));
    ASSERT_TRUE(keyring.store("password", kEchoPassword));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::DxtradeSim sim(
            nlohmann::json{{"rest", {{{"method", "POST"}, {"path", "/api/auth/login"}, {"answer", c.answer}}}}}.dump());
        zktest::TempDir dir;
        const auto config = dir.write("config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n", sim.base_url()));
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"status"}, {"doctor"}, {"doctor", "-o", "json"}}) {
            SCOPED_TRACE(command.back());
            auto r = run_cli(config, keyring.env(), command);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            // The answer is still there to read, with the secrets hidden.
            EXPECT_NE((r.out + r.err).find("***"), std::string::npos) << r.out << r.err;
            for (const auto& core : kEchoCores) {
                EXPECT_EQ(r.out.find(core), std::string::npos) << r.out;
                EXPECT_EQ(r.err.find(core), std::string::npos) << r.err;
            }
        }
    }
}

// The login over TLS answered with a redirect to a plain-http server elsewhere:
// nothing reaches that server, and the run says why it stopped.
TEST(SecretHygiene, LoginRedirectToAnotherOriginIsRefused) {
    zktest::DxtradeSim elsewhere(nlohmann::json::object().dump());
    zktest::DxtradeSim sim(
        nlohmann::json{{"rest", {{{"method", "POST"},
                                  {"path", "/api/auth/login"},
                                  {"answer", {{"status", 307},
                                              {"headers", nlohmann::json::array({nlohmann::json::array(
                                                              {"Location", elsewhere.base_url() + "/api/auth/login"})})}}}}}}}
            .dump(),
        {.tls = true});
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", kUser));
    ASSERT_TRUE(keyring.store("password", kPassword));
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n", sim.base_url()));
    auto r = run_cli(config, keyring.env(), {"status"}, sim.client_env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("redirect to another origin refused"), std::string::npos) << r.err;
    expect_clean_run(r, "redirected login");
    EXPECT_TRUE(elsewhere.http_requests().empty());
}
