// zelkora-cli doctor on the real binary: against dxtrade-sim and tws-sim over
// loopback with a private keyring. A setup that works passes every check and the
// servers see nothing but the requests of a login or an API handshake; each broken
// setup fails at its own check, names a fix, and skips what depends on it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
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

// One account, pushed at once; the socket is dropped after it so the upgrade check ends quickly.
const std::string kDxScenario = R"({
  "current_account": "A1",
  "accounts": {"A1": {"push": [
    {"type": "ACCOUNTS", "body": {"currentAccount": {"id": "A1", "paperMoney": true},
                                  "availableAccounts": [{"id": "A1", "paperMoney": true}]}},
    {"sim": "drop"}]}}
})";

// The current account is a paper one; the login may also use a live one.
const std::string kDxLiveScenario = R"({
  "current_account": "A1",
  "accounts": {"A1": {"push": [
    {"type": "ACCOUNTS", "body": {"currentAccount": {"id": "A1", "paperMoney": true},
                                  "availableAccounts": [{"id": "A1", "paperMoney": true}, {"id": "L1", "paperMoney": false}]}},
    {"sim": "drop"}]}}
})";

// expect_all_passed compares this list with the report's names for equality, so a check that is
// added, renamed or moved in the doctor needs the same change here.
const std::vector<std::string> kDxChecks = {"config file", "broker", "credential store", "credential entries",
                                            "address",     "tcp",    "tls",              "start page",
                                            "login",       "push socket", "account",         "live guard"};
// The list for a configuration without [ibkr.flex]. With that table two more checks follow the
// live guard, and the Flex test appends their names itself.
const std::vector<std::string> kIbChecks = {"config file", "broker",  "gateway port", "api handshake",
                                            "managed accounts", "account", "live guard"};

// Puts the binary in front of the arguments and clears variables of the developer's shell that
// could change the result: a display could offer an unlock prompt, and SSL_CERT_FILE could change
// which certificate authorities are trusted.
zktest::RunResult run_doctor(const std::vector<std::string>& args, zktest::EnvList env) {
    std::vector<std::string> argv = {zktest::bin("zelkora-cli")};
    argv.insert(argv.end(), args.begin(), args.end());
    return zktest::run(argv, {.env = std::move(env), .unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZELKORA_DEBUG", "SSL_CERT_FILE"},
                              .timeout = 90s});
}

// The first list is taken by value, so the caller's own stays unchanged. Names are not merged: one
// that is in both lists ends up in the result twice, the entry from the second list later.
zktest::EnvList with(zktest::EnvList env, const zktest::EnvList& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The extra text starts while the [broker] table is still open. Bare keys such as username
// therefore become broker settings, and anything for another table has to bring its own header, as
// "\n[account]\nid = \"A9\"\n" does.
std::string dx_config(const std::string& base_url, const std::string& extra = "") {
    return fmt::format("[broker]\nbase_url = \"{}\"\n{}", base_url, extra);
}

// The text ends inside [account], so a line appended without a header becomes an account setting:
// adding id = "DU111" sets account.id.
std::string ib_config(const std::string& address, bool allow_live = false) {
    return fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                       "gateway_address = \"{}\"\n\n[account]\nallow_live = {}\n",
                       address, allow_live ? "true" : "false");
}

// The token the scenario below accepts. Tests that store it in the keyring also register it with
// watch_secret when they check that it stays hidden.
constexpr const char* kFlexToken = "918273645546372819";
constexpr const char* kFlexExpiredToken = "111122223333";

// The first piece is wrapped in std::string because two character pointers cannot be added. Query
// 900001 is the one listed here, which is why the setup that asks for 424242 is told that the
// query is unknown.
const std::string kFlexScenario = std::string(R"({"token": ")") + kFlexToken + R"(", "expired_tokens": [")" +
                                  kFlexExpiredToken + R"("], "queries": {"900001": {}}})";

// Opens with its own header, so it can follow ib_config, whose text ends inside [account].
// Whatever is appended after it belongs to [ibkr.flex] until another header comes.
std::string flex_table(const zktest::FlexSim& flex, const std::string& query_id = "900001") {
    return fmt::format("\n[ibkr.flex]\nquery_id = \"{}\"\nurl = \"{}\"\n", query_id, flex.base_url());
}

// Declared early because ib_with_flex calls it before its definition. The unnamed namespace
// further down is the same one within this source file, so both name one function.
zktest::RunResult doctor_json(const std::filesystem::path& config, const zktest::EnvList& env);

// A paper account on tws-sim with Flex set up at flex-sim; `token` goes into the keyring when given.
zktest::RunResult ib_with_flex(const zktest::TempDir& dir, std::optional<std::string> token,
                               const std::string& query_id = "900001", bool json = true,
                               const std::string& scenario = kFlexScenario, const std::string& extra = "") {
    // Both servers and the keyring live until this function returns. The doctor has to finish
    // inside it, and callers get nothing but the captured result.
    zktest::TwsSim tws(R"({"managed_accounts": ["DU111"]})");
    zktest::FlexSim flex(scenario);
    zktest::KeyringSession keyring;
    // Without a token the keyring stays without a flex_token entry, which is the state the setup
    // "flex configured but no token in the store" needs.
    if (token) {
        EXPECT_TRUE(keyring.store("flex_token", *token));
    }
    // The order matters for the TOML tables: the account table comes first, then [ibkr.flex], then
    // the extra text, which must open a table of its own, as "[timeouts]" does.
    const auto config = dir.write("config.toml", ib_config(tws.address()) + flex_table(flex, query_id) + extra);
    auto env = with(keyring.env(), {{"HOME", dir.path().string()}});
    auto r = json ? doctor_json(config, env) : run_doctor({"-c", config.string(), "doctor"}, env);
    // Runs for every caller, failing setups included. A SendRequest is enough to learn whether the
    // token and the query are accepted; a request on another path fails the test.
    for (const auto& request : flex.received())
        EXPECT_EQ(request.at("path"), "/AccountManagement/FlexWebService/SendRequest") << "the doctor fetched a statement";
    return r;
}

// The last argument turns exceptions off, so output that is not JSON gives a discarded value and a
// recorded failure instead of a throw. The caller still receives that value, and at() on it
// throws, so code that must carry on asks is_discarded() first.
nlohmann::json parse_report(const zktest::RunResult& r) {
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
}

// Keeps the report's order and any repeated name, so comparing the result with an expected list
// also checks the sequence.
std::vector<std::string> check_names(const nlohmann::json& doc) {
    std::vector<std::string> names;
    for (const auto& c : doc.at("checks")) names.push_back(c.at("name"));
    return names;
}

// The pointer refers into the given document, which must stay alive and unchanged while it is
// used; do not pass a temporary. It is null when no check has that name.
const nlohmann::json* find_check(const nlohmann::json& doc, const std::string& name) {
    for (const auto& c : doc.at("checks"))
        if (c.at("name") == name) return &c;
    return nullptr;
}

// Success has to show at each level: the exit status, the report's own flag, the exact list of
// checks and each check in it. A check that passed carries a null fix, not an empty string.
void expect_all_passed(const zktest::RunResult& r, const std::vector<std::string>& names) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto doc = parse_report(r);
    EXPECT_EQ(doc.at("ok"), true) << r.out;
    EXPECT_EQ(check_names(doc), names) << r.out;
    for (const auto& c : doc.at("checks")) {
        EXPECT_EQ(c.at("ok"), true) << c.dump();
        EXPECT_TRUE(c.at("fix").is_null()) << c.dump();
    }
}

}  // namespace

// The server's certificate is signed by a throw-away authority, which the run trusts through the
// variables from client_env(). The same simulator serves both the table run and the JSON run, so
// the requests examined at the end come from the two together.
TEST(Doctor, DxtradeOverTlsPassesEveryCheckAndOnlyLogsIn) {
    zktest::DxtradeSim sim(kDxScenario, {.tls = true});
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    zktest::TempDir dir;
    // With a trailing slash in base_url the request paths must still come out as "/" and
    // "/api/auth/login", without a doubled slash; the loop over the requests compares them
    // literally.
    const auto config = dir.write("config.toml", dx_config(sim.base_url() + "/"));
    const auto env = with(keyring.env(), sim.client_env());

    auto table = run_doctor({"-c", config.string(), "doctor"}, env);
    EXPECT_EQ(table.status, 0) << table.out << table.err;
    EXPECT_EQ(table.err, "");
    // Names are padded to the longest one plus two spaces. Here that is "credential entries" with
    // 18 characters, so details start 20 characters after the start of the name: "config file" has
    // 11 and gets 9 spaces. Renaming the longest check shifts all these rows.
    EXPECT_TRUE(table.out.starts_with("ok    config file         " + config.string() + "\n"
                                      "ok    broker              dxtrade at " + sim.base_url() + "/\n"))
        << table.out;
    // The leading line break ties the match to the start of a row. The version is left open after
    // "TLSv1.", so the test does not depend on which TLS 1.x version the two sides agree on.
    EXPECT_NE(table.out.find("\nok    tls                 TLSv1."), std::string::npos) << table.out;
    EXPECT_TRUE(table.out.ends_with("\nok    push socket         upgraded, 1 account pushed\n"
                                    "ok    account             A1 (the platform's current account)\n"
                                    "ok    live guard          A1 is a paper account\n"))
        << table.out;

    expect_all_passed(run_doctor({"-c", config.string(), "doctor", "-o", "json"}, env), kDxChecks);

    // Two runs: the start page, a login and the push socket each, nothing that changes anything.
    for (const auto& request : sim.http_requests()) {
        // Method and path are joined into one string, so that a right path with a wrong method
        // fails as well.
        const std::string line = request.at("method").get<std::string>() + " " + request.at("path").get<std::string>();
        EXPECT_TRUE(line == "GET /" || line == "POST /api/auth/login" || line == "GET /client/connector") << line;
    }
    // The doctor should listen on the push socket without sending, so each frame received from it
    // is reported as a failure of its own.
    for (const auto& frame : sim.ws_frames()) ADD_FAILURE() << "frame sent on the push socket: " << frame.dump();
}

// The gateway offers a paper and a live account, and account.id picks DU111. The live guard
// therefore has to judge the chosen account, not the whole list, since allow_live is false.
TEST(Doctor, IbkrPaperAccountPassesEveryCheckAndSendsNoOrderRequest) {
    zktest::TwsSim tws(R"({"managed_accounts": ["DU111", "U222"]})");
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", ib_config(tws.address()) + "id = \"DU111\"\n");

    auto r = run_doctor({"-c", config.string(), "doctor", "-o", "json"}, {{"HOME", dir.path().string()}});
    expect_all_passed(r, kIbChecks);
    const auto doc = parse_report(r);
    ASSERT_NE(find_check(doc, "api handshake"), nullptr);
    // This scenario sets no reply_version, so 178 is what tws-sim answers by default; a new
    // default there has to be followed here.
    EXPECT_NE(find_check(doc, "api handshake")->at("detail").get<std::string>().find("server version 178"),
              std::string::npos);

    // A list of allowed messages instead of forbidden ones: an order request, or any other message
    // not named here, fails the test.
    for (const auto& message : tws.received()) {
        const std::string name = message.at("name");
        EXPECT_TRUE(name == "handshake" || name == "startApi" || name == "reqManagedAccts" || name == "closed")
            << message.dump();
    }
}

TEST(Doctor, IbkrWithFlexChecksTheStoredTokenAgainstTheServiceWithoutShowingIt) {
    // Registered before the first run so that the output of both runs below is covered.
    zktest::watch_secret(kFlexToken);
    zktest::TempDir dir;
    std::vector<std::string> names = kIbChecks;
    names.insert(names.end(), {"flex token", "flex service"});
    const auto r = ib_with_flex(dir, kFlexToken);
    expect_all_passed(r, names);
    const auto doc = parse_report(r);
    ASSERT_NE(find_check(doc, "flex token"), nullptr);
    EXPECT_EQ(find_check(doc, "flex token")->at("detail"), "in the credential store (flex_token)");

    // The helper starts new servers and a new keyring, so this is a separate run and not a second
    // view of the first one. The address checked below is therefore matched from its path onwards,
    // without the host and port.
    const auto table = ib_with_flex(dir, kFlexToken, "900001", false);
    EXPECT_EQ(table.status, 0) << table.out << table.err;
    EXPECT_NE(table.out.find("\nok    flex token        in the credential store (flex_token)\n"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("/AccountManagement/FlexWebService accepts the token for query 900001\n"),
              std::string::npos)
        << table.out;
}

// A service that quotes the token back: the check fails on what it said, with
// the token shown as *** in the table and in the document (the run fails the
// test if the token shows anywhere).
TEST(Doctor, AFlexServiceEchoingTheTokenHasItHidden) {
    zktest::watch_secret(kFlexToken);
    struct Case {
        const char* place;
        const char* detail;
    };
    // Each place is a different part of the answer that can carry the token back, and each detail
    // shows what must be printed for it. A refusal that contains the token, for example, has to
    // come out as "1015 Token *** is invalid."
    const Case cases[] = {
        {"refusal", "IB refused the Flex token (1015 Token *** is invalid.)"},
        {"status", "the Flex answer says \"Fail ***\" without an error code"},
        {"error_code", "the Flex answer's error code \"***\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        zktest::TempDir dir;
        // Starts from the common scenario, so the stored token is still the accepted one and
        // echo_token is the one difference between the cases.
        nlohmann::json scenario = nlohmann::json::parse(kFlexScenario);
        scenario["echo_token"] = c.place;
        const auto r = ib_with_flex(dir, kFlexToken, "900001", true, scenario.dump());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto doc = parse_report(r);
        const auto* check = find_check(doc, "flex service");
        ASSERT_NE(check, nullptr) << r.out;
        EXPECT_EQ(check->at("ok"), false);
        EXPECT_NE(check->at("detail").get<std::string>().find(c.detail), std::string::npos) << check->dump();

        // The table is built by its own run, since hiding the token in the JSON document does not
        // prove that the table hides it too.
        const auto table = ib_with_flex(dir, kFlexToken, "900001", false, scenario.dump());
        EXPECT_NE(table.out.find(c.detail), std::string::npos) << table.out;
    }
}

// The check is bound by [timeouts]: a service that trickles its answer (never
// silent for a whole stall bound) fails it at flex_total_ms.
TEST(Doctor, AFlexServiceThatTricklesItsAnswerFailsTheCheckAtTheBound) {
    zktest::TempDir dir;
    nlohmann::json scenario = nlohmann::json::parse(kFlexScenario);
    scenario["trickle_ms"] = 100;  // a SendRequest answer of ~200 bytes would take 20 s
    // A steady clock is used because an adjustment of the system time during the run would distort
    // the measured duration.
    const auto started = std::chrono::steady_clock::now();
    const auto r = ib_with_flex(dir, kFlexToken, "900001", true, scenario.dump(),
                                // The stall bound stays above the total: a loaded machine that
                                // holds a trickled byte back for a second must not end it first.
                                "\n[timeouts]\nflex_total_ms = 1500\nhttp_stall_ms = 5000\n");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto doc = parse_report(r);
    const auto* check = find_check(doc, "flex service");
    ASSERT_NE(check, nullptr) << r.out;
    // The limit is given as 1500 ms in the file and must be printed as 1.5 s, together with the
    // name of the setting that caused it.
    EXPECT_NE(check->at("detail").get<std::string>().find("did not finish within 1.5 s ([timeouts] flex_total_ms)"),
              std::string::npos)
        << check->dump();
    // The time includes starting the servers and the keyring, so the limit is well above 1.5 s. It
    // is still below the 20 s the whole answer would take, so waiting for the full answer cannot
    // pass.
    EXPECT_LT(took, std::chrono::seconds(10));
}

namespace {

// A setup that fails at one check; `run` builds it, runs doctor -o json on it and
// returns the result while its servers are still up.
struct FailingSetup {
    const char* what;
    // The directory belongs to the caller and outlives the call; the servers and the keyring are
    // created inside the function and end with it.
    std::function<zktest::RunResult(const zktest::TempDir&)> run;
    std::string failed;       // the check that fails
    std::string detail_part;  // in its detail
    // Checks that must be reported as not run because of the failure. The test looks at these
    // names alone, so an entry may list a part of them: a missing configuration file names just
    // "broker".
    std::vector<std::string> skipped;
    // When an entry leaves this out, every fix contains it, and the test then requires no more
    // than that the fix is not empty.
    std::string fix_part = {};  // in its fix, when given
};

// The content is read before the run and compared afterwards. A file that does not exist counts as
// empty and skips the comparison, as in the setup with absent.toml.
zktest::RunResult doctor_json(const std::filesystem::path& config, const zktest::EnvList& env) {
    const std::string before = std::filesystem::exists(config) ? zktest::read_file(config) : "";
    auto r = run_doctor({"-c", config.string(), "doctor", "-o", "json"}, env);
    // Checking never rewrites the file, credentials in it included.
    if (!before.empty()) {
        EXPECT_EQ(zktest::read_file(config), before);
    }
    return r;
}

// For setups whose credentials cannot be read. A login request counts as a failure here, so a
// setup that is meant to reach the login, such as the one with a refused password, has to build
// its servers itself.
zktest::RunResult dx_with_keyring(const zktest::TempDir& dir, const std::function<void(zktest::KeyringSession&)>& fill,
                                  const std::string& extra_config = "") {
    zktest::DxtradeSim sim(kDxScenario);
    zktest::KeyringSession keyring;
    // The keyring must be in its final state before the doctor starts, whether that means a
    // missing entry or a locked collection.
    fill(keyring);
    const auto config = dir.write("config.toml", dx_config(sim.base_url(), extra_config));
    auto r = doctor_json(config, keyring.env());
    // Requests as such are allowed, because the address and the start page can be checked without
    // credentials. Just the login path is ruled out.
    for (const auto& request : sim.http_requests())
        EXPECT_NE(request.at("path"), "/api/auth/login") << "logged in without credentials";
    return r;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper and marks the
// test as failed, but the caller's next line still runs.
void store_both(zktest::KeyringSession& keyring, const std::string& password = zktest::kSimPassword) {
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", password));
}

// Building this table stores functions and expected texts and starts nothing; servers, keyrings
// and free ports are set up when a setup's run is called. The entries share no state, so their
// order does not matter.
const std::vector<FailingSetup> kFailingSetups = {
    {"no configuration file",
     [](const zktest::TempDir& dir) { return doctor_json(dir.path() / "absent.toml", {{"HOME", dir.path().string()}}); },
     "config file", "Config file not found", {"broker"}},
    {"a configuration that does not parse",
     [](const zktest::TempDir& dir) {
         // Working configurations here spell the type "ibkr". The capitals make this one fail
         // while parsing, so it is reported under "config file" and not under "broker".
         return doctor_json(dir.write("config.toml", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n"),
                            {{"HOME", dir.path().string()}});
     },
     "config file", "Failed to parse", {"broker"}},
    {"no credential store at all",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxScenario);
         return doctor_json(dir.write("config.toml", dx_config(sim.base_url())), zktest::no_secret_service_env(dir.path()));
     },
     "credential store", "Cannot connect to the D-Bus session bus", {"credential entries", "login", "push socket"}},
    {"the password entry missing, credentials still in the file",
     [](const zktest::TempDir& dir) {
         // The pair in the file must not stand in for the missing keyring entry, and neither value
         // may show up in the output. Both are registered before the run for that reason.
         zktest::watch_secret("file.user.881");
         zktest::watch_secret("file-pass-5512");
         return dx_with_keyring(
             dir, [](zktest::KeyringSession& k) { ASSERT_TRUE(k.store("username", zktest::kSimUser)); },
             "username = \"file.user.881\"\npassword = \"file-pass-5512\"\n");
     },
     "credential entries", "entry \"password\" is missing", {"login", "push socket"}},
    {"a locked keyring and no desktop to unlock it",
     [](const zktest::TempDir& dir) {
         return dx_with_keyring(dir, [](zktest::KeyringSession& k) {
             // The entries go in before the lock, since the failure wanted here is a locked
             // keyring that does hold the credentials, not an empty one.
             store_both(k);
             ASSERT_TRUE(k.lock());
         });
     },
     "credential entries", "cannot be unlocked without a prompt", {"login", "push socket"}},
    {"nothing listening on the platform's port",
     [](const zktest::TempDir& dir) {
         zktest::KeyringSession keyring;
         store_both(keyring);
         const auto url = fmt::format("http://127.0.0.1:{}", zktest::closed_port());
         return doctor_json(dir.write("config.toml", dx_config(url)), keyring.env());
     },
     "tcp", "Connection refused", {"tls", "start page", "login", "push socket"}},
    {"a certificate the system does not trust",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxScenario, {.tls = true});
         zktest::KeyringSession keyring;
         store_both(keyring);
         // No SSL_CERT_FILE: the throw-away CA is unknown.
         auto r = doctor_json(dir.write("config.toml", dx_config(sim.base_url())), keyring.env());
         // Verification has to fail before any HTTP request is made, so neither the start page nor
         // the login may have reached the server.
         EXPECT_TRUE(sim.http_requests().empty());
         return r;
     },
     "tls", "certificate verification failed: ", {"start page", "login", "push socket"}},
    {"a stored password the platform refuses",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxScenario);
         zktest::KeyringSession keyring;
         // The user name is the right one and the password alone is wrong, so the checks before
         // the login pass and the platform itself refuses the pair.
         store_both(keyring, "Wrong-pass-7781");
         return doctor_json(dir.write("config.toml", dx_config(sim.base_url())), keyring.env());
     },
     "login", "Invalid username or password", {"push socket", "account", "live guard"}},
    {"libcurl cannot be loaded",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxScenario);
         zktest::KeyringSession keyring;
         store_both(keyring);
         // Found first on the library path, and no library at all.
         dir.write("lib/libcurl.so.4", "not a shared library");
         // The doctor still starts and gets past the tcp and tls checks, so the unusable library
         // shows up first at the start page, the first check that needs libcurl.
         auto r = doctor_json(dir.write("config.toml", dx_config(sim.base_url())),
                              with(keyring.env(), {{"LD_LIBRARY_PATH", (dir.path() / "lib").string()}}));
         EXPECT_TRUE(sim.http_requests().empty());
         return r;
     },
     "start page", "cannot load libcurl", {"login", "push socket", "account", "live guard"}, "install libcurl (libcurl.so.4)"},
    {"a DXtrade account.id the platform does not list",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxScenario);
         zktest::KeyringSession keyring;
         store_both(keyring);
         // The extra text opens [account] itself, because dx_config leaves off inside [broker];
         // without the header the id would be read as a broker setting.
         return doctor_json(dir.write("config.toml", dx_config(sim.base_url(), "\n[account]\nid = \"A9\"\n")),
                            keyring.env());
     },
     "account", "account.id A9 is not in the platform's account list (A1)", {"live guard"}},
    {"a live DXtrade account with allow_live = false",
     [](const zktest::TempDir& dir) {
         zktest::DxtradeSim sim(kDxLiveScenario);
         zktest::KeyringSession keyring;
         store_both(keyring);
         auto r = doctor_json(dir.write("config.toml", dx_config(sim.base_url(), "\n[account]\nid = \"L1\"\n")),
                              keyring.env());
         const auto doc = parse_report(r);
         // An ASSERT cannot be used in a lambda that returns a value, so an unreadable report
         // becomes a null pointer, and the check below fails on it without dereferencing it.
         const nlohmann::json* account = doc.is_discarded() ? nullptr : find_check(doc, "account");
         EXPECT_TRUE(account && account->at("ok") == true && account->at("detail") == "L1 (account.id)") << r.out;
         // Picking L1 while the platform's current account is A1 must not make the doctor send
         // anything on the push socket, for example to switch accounts.
         EXPECT_TRUE(sim.ws_frames().empty());
         return r;
     },
     "live guard", "L1 is a live account and allow_live = false", {}},
    {"no gateway listening",
     [](const zktest::TempDir& dir) {
         const auto address = fmt::format("127.0.0.1:{}", zktest::closed_port());
         return doctor_json(dir.write("config.toml", ib_config(address)), {{"HOME", dir.path().string()}});
     },
     "gateway port", "Connection refused", {"api handshake", "managed accounts", "account", "live guard"}},
    {"a gateway speaking an API server version below 176",
     [](const zktest::TempDir& dir) {
         // One below the lowest supported version, 176, so the setup tests the exact boundary.
         zktest::TwsSim tws(R"({"reply_version": 175, "managed_accounts": ["DU111"]})");
         return doctor_json(dir.write("config.toml", ib_config(tws.address())), {{"HOME", dir.path().string()}});
     },
     "api handshake", "server version 175 is not supported", {"managed accounts", "account", "live guard"}},
    {"flex configured but no token in the store",
     [](const zktest::TempDir& dir) { return ib_with_flex(dir, std::nullopt); },
     "flex token", "no flex_token entry in the credential store", {"flex service"}, "add token = \"...\""},
    {"an expired flex token",
     [](const zktest::TempDir& dir) { return ib_with_flex(dir, kFlexExpiredToken); },
     "flex service", "IB refused the Flex token (1012 Token has expired.)", {}, "make a new token in Client Portal"},
    {"a flex query IB does not know",
     [](const zktest::TempDir& dir) { return ib_with_flex(dir, kFlexToken, "424242"); },
     "flex service", "IB does not know Flex query 424242 (1014 Query is invalid.)", {},
     "check [ibkr.flex] query_id"},
    {"a live account with allow_live = false",
     [](const zktest::TempDir& dir) {
         // The login offers just this one account and the configuration names none, so U222 is the
         // account the guard has to judge.
         zktest::TwsSim tws(R"({"managed_accounts": ["U222"]})");
         return doctor_json(dir.write("config.toml", ib_config(tws.address())), {{"HOME", dir.path().string()}});
     },
     "live guard", "U222 is a live account and allow_live = false", {}},
};

}  // namespace

TEST(Doctor, EachBrokenSetupFailsAtItsCheckWithAFixAndSkipsWhatDependsOnIt) {
    for (const auto& setup : kFailingSetups) {
        SCOPED_TRACE(setup.what);
        zktest::TempDir dir;
        // By the time this returns the setup's servers are gone; everything checked below comes
        // from the captured result.
        const auto r = setup.run(dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto doc = parse_report(r);
        // The failure is already recorded by parse_report. Moving on keeps at() from throwing on
        // the discarded value and lets the remaining setups run.
        if (doc.is_discarded()) continue;
        EXPECT_EQ(doc.at("ok"), false);
        const nlohmann::json* failed = find_check(doc, setup.failed);
        ASSERT_NE(failed, nullptr) << r.out;
        EXPECT_EQ(failed->at("ok"), false) << r.out;
        // A skipped check also has ok set to false, so this line is what shows that the check
        // really ran and failed.
        EXPECT_EQ(failed->at("skipped"), false) << r.out;
        EXPECT_NE(failed->at("detail").get<std::string>().find(setup.detail_part), std::string::npos) << r.out;
        ASSERT_TRUE(failed->at("fix").is_string()) << r.out;
        EXPECT_FALSE(failed->at("fix").get<std::string>().empty());
        EXPECT_NE(failed->at("fix").get<std::string>().find(setup.fix_part), std::string::npos) << r.out;
        for (const auto& name : setup.skipped) {
            const nlohmann::json* skipped = find_check(doc, name);
            ASSERT_NE(skipped, nullptr) << name << "\n" << r.out;
            EXPECT_EQ(skipped->at("ok"), false) << name;
            EXPECT_EQ(skipped->at("skipped"), true) << name << "\n" << r.out;
            // The reason names the check that failed first, not the nearest skipped one: after a
            // refused connection the push socket says "not run: tcp failed", although the login
            // before it was skipped too.
            EXPECT_EQ(skipped->at("detail"), "not run: " + setup.failed + " failed") << name;
        }
    }
}

TEST(Doctor, TheTableSpellsOutTheVerificationErrorAndTheFix) {
    zktest::DxtradeSim sim(kDxScenario, {.tls = true});
    zktest::KeyringSession keyring;
    // The credentials are in place and no certificate file is passed on, so the unknown authority
    // is the one thing that can stop this run.
    store_both(keyring);
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", dx_config(sim.base_url()));

    auto r = run_doctor({"--config", config.string(), "doctor"}, keyring.env());
    EXPECT_EQ(r.status, 1);
    // The fix goes on a line of its own under the detail. Its indent is 26 spaces: 6 for the
    // status column and 20 for the padded name.
    EXPECT_NE(r.out.find("\nFAIL  tls                 certificate verification failed: unable to get local "
                         "issuer certificate\n"
                         "                          fix: the server's certificate must be valid"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nskip  login               not run: tls failed\n"), std::string::npos) << r.out;
}
