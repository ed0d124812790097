// status, positions, orders and accounts on the real zelkora-cli against
// dxtrade-sim, over plain HTTP and over TLS with a throw-away CA.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"

namespace {

// The account snapshot the machine-output tests read too. The push socket is
// dropped right after the snapshot so the handshake and the drain after the
// switch end at once; the user already has a stock route.
const std::string kScenario = zktest::test_data("dxtrade/accounts.json");

struct Expected {
    const char* command;
    std::string out;
};

const std::vector<Expected> kReports = {
    {"status",
     "=== Account Status ===\n"
     "Account:  A1 (PAPER-1)\n"
     "Type:     Paper\n"
     "Currency: USD\n"
     "\n"
     "--- Metrics ---\n"
     "Equity:             100000.50\n"
     "Cash Balance:        -1234.57\n"
     "Available Funds:     50000.00\n"
     "Open P&L:               12.50\n"
     "Initial Margin:          0.00\n"
     "\n"
     "Positions: 2\n"
     "Orders:    2\n"},
    {"positions",
     "Symbol          Qty         Cost   Cost Basis\n"
     "----------------------------------------------\n"
     "AAPL           10.0      1500.50       150.05\n"
     "VERYLONGSYMBOL     -5.0      -100.00        20.00\n"},
    {"orders",
     "Symbol       Side     Type      Qty      Price     Status\n"
     "---------------------------------------------------------\n"
     "AAPL          BUY    LIMIT     10.0     150.25    WORKING\n"
     "MSFT         SELL   MARKET      5.0       3.00    PENDING\n"},  // no legs: the order's own figures
    {"accounts",
     "=== Accounts ===\n"
     "  A1 (PAPER-1) - Paper STOCK, OPTION *\n"
     "  A2 (LIVE-2) - Live \n"},
};

void run_reports(const zktest::DxtradeSim& sim) {
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    auto config = dir.write("config.toml", fmt::format("[broker]\nbase_url = \"{}/\"\n{}", sim.base_url(), zktest::kShortTimeouts));

    for (const auto& expected : kReports) {
        SCOPED_TRACE(expected.command);
        zktest::RunOptions options;
        options.env = keyring.env();
        for (auto& e : sim.client_env()) options.env.push_back(e);
        options.unset.push_back("ZELKORA_DEBUG");
        options.timeout = std::chrono::seconds(60);
        auto r = zktest::run({zktest::bin("zelkora-cli"), "--config", config.string(), expected.command}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected.out) << r.err;
        EXPECT_NE(r.err.find(fmt::format("Connecting to {}/ (Dxtrade)...\n", sim.base_url())), std::string::npos)
            << r.err;
    }
    // Each run only read the snapshot: nothing but the connect requests reached the server.
    for (const auto& request : sim.http_requests()) {
        const std::string path = request.at("path");
        EXPECT_TRUE(path == "/" || path == "/api/auth/login" || path == "/api/accounts/switch" ||
                    path == "/client/connector")
            << path;
    }
}

}  // namespace

TEST(DxtradeReports, OverPlainHttp) {
    zktest::DxtradeSim sim(kScenario);
    run_reports(sim);
}

TEST(DxtradeReports, OverTlsWithTestCa) {
    zktest::DxtradeSim sim(kScenario, {.tls = true});
    ASSERT_TRUE(sim.base_url().starts_with("https://"));
    run_reports(sim);

    // Without the test CA the server's certificate is not trusted: nothing is sent.
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    auto config = dir.write("config.toml", fmt::format("[broker]\nbase_url = \"{}\"\n{}", sim.base_url(), zktest::kShortTimeouts));
    const auto before = sim.http_requests().size();
    zktest::RunOptions options;
    options.env = keyring.env();
    options.unset = {"SSL_CERT_FILE", "ZELKORA_DEBUG"};
    auto r = zktest::run({zktest::bin("zelkora-cli"), "--config", config.string(), "status"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Connection failed: HTTP error: "), std::string::npos) << r.err;
    EXPECT_EQ(sim.http_requests().size(), before);
}
