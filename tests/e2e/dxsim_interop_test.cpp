// Checks dxtrade-sim against independent clients: the Atmosphere JavaScript client 2.3.2
// (tests/interop/atmosphere) for the push socket, and the curl command for the HTTP side.
// Every DXtrade end-to-end test trusts this simulator, so its wire behaviour is pinned here.

#include "dxtrade_sim.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using zktest::DxtradeSim;

// Cookie pair the tests send by hand and hand to the checker. It must match the session name and
// value in the scenarios, and the simulator accepts it only after a successful login.
constexpr const char* kSession = "JSESSIONID=sess-42";

// Headers are a list of pairs rather than a map, so repeated names such as two Set-Cookie lines
// survive in the order received.
struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names are compared without regard to case. An absent header gives an empty vector, which the
    // refused-login check relies on.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
        return out;
    }
};

// One request with the curl command; `extra` are further curl arguments (headers, data).
HttpAnswer curl(const DxtradeSim& sim, const std::string& method, const std::string& path,
                const std::vector<std::string>& extra = {}) {
    // -i puts the status line and headers in front of the body on stdout, which the parsing below
    // depends on. -sS hides the progress meter but keeps errors on stderr for the failure message.
    // --noproxy "*" stops proxy settings in the environment from catching the request. Without -f,
    // a 4xx or 5xx answer still exits with 0.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20", "-X", method};
    if (sim.base_url().starts_with("https")) argv.insert(argv.end(), {"--cacert", sim.cert().ca_file.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The path is appended as it stands, so callers must percent-encode it themselves.
    argv.push_back(sim.base_url() + path);
    zktest::RunResult r = zktest::run(argv);
    // ASSERT_EQ cannot be used in a function that returns a value, so parsing goes on after a
    // failure. Empty output then yields status 0, no headers and an empty body.
    EXPECT_EQ(r.status, 0) << r.err;
    HttpAnswer a;
    // The first blank line ends the headers; later ones belong to the body. With no blank line,
    // the whole output is taken as headers and the body stays empty.
    auto split = r.out.find("\r\n\r\n");
    std::string head = r.out.substr(0, split);
    a.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    std::size_t start = 0;
    bool first = true;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first) {
            // In "HTTP/1.1 200 OK" the first blank is at index 8, so the three characters from
            // index 9 give 200.
            a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            first = false;
        } else if (auto colon = line.find(": "); colon != std::string::npos) {
            // Splitting at the first ": " leaves any later colon in the value. A line without that
            // separator is dropped.
            a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        // The last header has no line end, because head was cut before the blank line. Without
        // this break, npos + 2 would wrap round to 1 and the loop would start again near the
        // beginning.
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return a;
}

// A refused login is answered with 200 as well, so the outcome has to be read from
// loginInfoTO.successful in the body. The explicit Content-Type replaces the form type curl would
// otherwise send with --data-binary.
HttpAnswer login(const DxtradeSim& sim, const std::string& user = "demo", const std::string& password = "pw") {
    json body = {{"password", password}, {"username", user}};
    return curl(sim, "POST", "/api/auth/login",
                {"-H", "Content-Type: application/json; charset=UTF-8", "--data-binary", body.dump()});
}

std::filesystem::path checker_dir() { return zktest::source_dir() / "tests/interop/atmosphere"; }

// The extra arguments go last, so a caller's --timeout follows the default one on the command
// line. A missing node_modules records a failure, but the argument list is still returned.
std::vector<std::string> checker_argv(const DxtradeSim& sim, int count, const std::vector<std::string>& extra = {}) {
    EXPECT_TRUE(std::filesystem::exists(checker_dir() / "node_modules/atmosphere.js"))
        << "run `npm ci` in tests/interop/atmosphere first (scripts/test does)";
    std::vector<std::string> argv = {"node", (checker_dir() / "check.js").string(), "--url", sim.base_url(),
                                     "--cookie", kSession, "--count", std::to_string(count), "--timeout", "15000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

zktest::RunOptions checker_options(const DxtradeSim& sim) {
    zktest::RunOptions opts;
    opts.cwd = checker_dir();
    opts.timeout = std::chrono::seconds(40);
    // Node reads this variable at process start and adds the CA to its built-in roots, so it has
    // to be in the child's environment.
    if (sim.base_url().starts_with("https")) opts.env.emplace_back("NODE_EXTRA_CA_CERTS", sim.cert().ca_file.string());
    return opts;
}

struct CheckerRun {
    int status = -1;
    std::string uuid;
    std::vector<std::string> messages;
    std::string error;
};

// Blocks until the checker exits, then sorts its stdout, one JSON object per line, by event. A
// test that must act while the socket is open uses Background instead. Output that is not JSON
// makes the parse throw.
CheckerRun run_checker(const DxtradeSim& sim, int count, const std::vector<std::string>& extra = {}) {
    zktest::RunResult r = zktest::run(checker_argv(sim, count, extra), checker_options(sim));
    CheckerRun out;
    out.status = r.status;
    std::size_t start = 0;
    // Only text ended by a newline is parsed: "a\nb" yields just "a". A last line cut short is
    // therefore ignored instead of making the parser throw.
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        json line = json::parse(r.out.substr(start, nl - start));
        if (line["event"] == "open") out.uuid = line.value("uuid", "");
        // The body is a JSON string holding the message text, and it is kept unparsed. Comparisons
        // thus see key order and number spelling, such as 1.50 against 1.5.
        if (line["event"] == "message") out.messages.push_back(line["body"]);
        if (line["event"] == "error") out.error = line["error"];
    }
    // A checker that fails without reporting an error event is explained by its stderr.
    if (out.status != 0 && out.error.empty()) out.error = r.err;
    return out;
}

// The session cookie is issued by the login; the scenario names it sess-42.
std::string scenario_with_push(const std::string& push_list, const std::string& extra = "") {
    // Both parameters are pasted in as raw JSON. push_list must be a complete array; extra lands
    // after the accounts object, so when not empty it must begin with a comma.
    return R"({"credentials":{"username":"demo","password":"pw"},"csrf":"tok-1",
               "session":{"name":"JSESSIONID","value":"sess-42"},
               "connector":{"tracking_id":"0b4c2d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e"},
               "current_account":"A1",
               "accounts":{"A1":{"push":)" + push_list + R"(}, "A2":{"push":[]}})" + extra + "}";
}

// The parameter selects the transport: true runs the simulator over TLS, false over plain HTTP.
class DxsimFraming : public ::testing::TestWithParam<bool> {};

TEST_P(DxsimFraming, AtmosphereClientDeliversExactlyTheScenarioMessages) {
    // Each case of the framing the client must cope with, in one stream.
    const std::vector<std::string> expected = {
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true}}})",
        R"({"type":"MESSAGE","body":[{"t":"café € 😀 a|b","n":1.50}]})",
        R"({"type":"POSITIONS","accountId":"A1","body":[]})",
        R"({"type":"ORDERS","accountId":"A1","body":[]})",
        R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":187.25,"ask":187.3}]})",
        R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOCA","LOCB"]}})",
        R"({"type":"INSTRUMENTS","body":[{"symbol":"😀😀"}]})",
        R"({"type":"USER_SETTINGS","body":{"settings":{}}})",
    };
    // Ten entries give eight messages: heartbeat, ping and sleep must deliver nothing, while batch
    // delivers two. Entries written as strings hold the exact message text, which keeps spellings
    // such as 1.50. The settings are empty at the end because this run sends none.
    std::string push = R"([
        {"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true}}},
        "{\"type\":\"MESSAGE\",\"body\":[{\"t\":\"café € 😀 a|b\",\"n\":1.50}]}",
        {"sim":"heartbeat"},
        {"sim":"batch","messages":[{"type":"POSITIONS","accountId":"A1","body":[]},{"type":"ORDERS","accountId":"A1","body":[]}]},
        {"sim":"ping","payload":"p1"},
        {"sim":"split","message":{"type":"QUOTE","body":[{"symbol":"AAPL","bid":187.25,"ask":187.3}]},"at":[0,12,30]},
        {"sim":"sleep","ms":50},
        {"sim":"fragment","message":{"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOCA","LOCB"]}},"at":[1,3,20]},
        {"sim":"split","message":"{\"type\":\"INSTRUMENTS\",\"body\":[{\"symbol\":\"😀😀\"}]}","at":[45]},
        {"sim":"user_settings"}
    ])";
    DxtradeSim sim(scenario_with_push(push), {.tls = GetParam()});
    ASSERT_EQ(login(sim).status, 200);

    // The count comes from the expected list, so an added message needs no second change here.
    CheckerRun run = run_checker(sim, static_cast<int>(expected.size()));
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.uuid, "0b4c2d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e");
    EXPECT_EQ(run.messages, expected);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DxsimFraming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST(DxsimInterop, CheckerNoticesWrongFraming) {
    // A byte-counted prefix (12 bytes, but 10 UTF-16 units) must throw the client off:
    // proof that the framing test above can fail.
    DxtradeSim sim(scenario_with_push(R"([
        {"sim":"raw","text":"12|{\"t\":\"😀\"}"},
        {"type":"ORDERS","body":[]}
    ])"));
    ASSERT_EQ(login(sim).status, 200);
    // The message {"t":"😀"} has 8 ASCII characters plus one emoji, which is 4 bytes but 2 UTF-16
    // units: 12 against 10. A client counting units is told to expect two more than the message
    // has. The shorter timeout is passed because this run is expected to go wrong.
    CheckerRun run = run_checker(sim, 2, {"--timeout", "3000"});
    // Failing to finish and delivering different text both count as noticing, so exact needs a
    // clean exit and both messages unchanged.
    bool exact = run.status == 0 && run.messages == std::vector<std::string>{R"({"t":"😀"})", R"({"type":"ORDERS","body":[]})"};
    EXPECT_FALSE(exact) << "the Atmosphere client accepted a byte-counted length prefix";
}

TEST(DxsimInterop, PushesFollowRestAnswersSettingsAndTheCurrentAccount) {
    // The {{query.…}} placeholders are filled from the request's own query: quantity=300 turns the
    // id into L-300. The push follows the answer after a delay of 100 ms.
    std::string extra = R"(,"rest":[{"method":"POST","path":"/api/shortlocate/issue","answer":{
        "body":{"status":"OK"},"push_delay_ms":100,
        "push":[{"type":"SHORT_LOCATE_UPDATE","body":{"id":"L-{{query.quantity}}","symbol":"{{query.symbol}}","status":"QUOTED","rate":0.05,"availableQuantity":100}}]}}])";
    // The replacement below finds A2's entry by its exact text of 16 characters. If the helper's
    // spacing changes, find returns npos and replace throws std::out_of_range.
    std::string scenario = scenario_with_push(R"([{"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"}}}])", extra);
    // A2 pushes its own snapshot once it is current.
    scenario.replace(scenario.find(R"("A2":{"push":[]})"), 16,
                     R"("A2":{"push":[{"type":"ACCOUNTS","body":{"currentAccount":{"id":"A2"}}}]})");
    DxtradeSim sim(scenario);
    ASSERT_EQ(login(sim).status, 200);

    // Runs in the background because the REST call below must happen while this socket is open.
    // The count of 3 covers the snapshot, the settings echo and the locate update; the open event
    // is not a message.
    zktest::Background client(
        checker_argv(sim, 3, {"--send", R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})"}),
        checker_options(sim));
    std::vector<json> lines;
    // Returns false when no line arrives in time. Callers wrap it in ASSERT_TRUE so that the test
    // stops before indexing past the end of lines, where index 0 is the open event.
    auto next = [&] {
        auto line = client.read_line(std::chrono::seconds(15));
        if (line) lines.push_back(json::parse(*line));
        return line.has_value();
    };
    ASSERT_TRUE(next());  // open
    ASSERT_TRUE(next());  // the ACCOUNTS snapshot
    ASSERT_TRUE(next());  // the settings echo
    EXPECT_EQ(lines[1]["body"], R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"}}})");
    EXPECT_EQ(lines[2]["body"], R"({"type":"USER_SETTINGS","body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}}})");

    auto issue = curl(sim, "POST", "/api/shortlocate/issue?accountId=A1&symbol=GME&quantity=300",
                      {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-1"});
    EXPECT_EQ(issue.status, 200);
    EXPECT_EQ(issue.body, R"({"status":"OK"})");
    ASSERT_TRUE(next());
    EXPECT_EQ(lines[3]["body"],
              R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L-300","symbol":"GME","status":"QUOTED","rate":0.05,"availableQuantity":100}})");

    // The client's frames are in the log: the settings message exactly as sent.
    auto frames = sim.ws_frames();
    // No wait is needed before reading the log: the settings echo already received shows that the
    // simulator had this frame.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0]["opcode"], "text");
    EXPECT_EQ(frames[0]["body"], R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");

    // After a switch a new socket gets the new current account's snapshot.
    auto sw = curl(sim, "POST", "/api/accounts/switch?accountId=A2",
                   {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-1"});
    EXPECT_EQ(sw.status, 200);
    // The old cookie still works here because this scenario defines no cookies for the switch. The
    // login test below scripts one and has to change to sess-43.
    CheckerRun second = run_checker(sim, 1);
    EXPECT_EQ(second.status, 0) << second.error;
    EXPECT_EQ(second.messages, std::vector<std::string>{R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A2"}}})"});
}

TEST(DxsimInterop, HttpLoginCookiesAndSessionChecks) {
    std::string scenario = R"({"credentials":{"username":"demo","password":"pw"},"csrf":"tok-1",
        "session":{"name":"JSESSIONID","value":"sess-42"},
        "cookies":{"page":["DXTFID=p1; Path=/"],
                   "login":["JSESSIONID=sess-42; Path=/; Secure; HttpOnly","LOCALE=en; Max-Age=600"],
                   "switch":["JSESSIONID=sess-43; Path=/; HttpOnly"]},
        "current_account":"A1","accounts":{"A1":{"push":[]},"A2":{"push":[]}},
        "rest":[{"method":"GET","path":"/api/instruments/info","query":{"symbol":"AAPL"},
                 "answers":[{"status":500,"body":"upstream <b>down</b>"},{"body":{"symbol":"AAPL","lotSize":1}}]},
                {"method":"GET","path":"/api/suggest/multiasset","query":{"text":"GZ"},
                 "answer":{"gzip":true,"body":{"root":{"suggests":[{"name":"GZ"}]}}}}]})";
    DxtradeSim sim(scenario);

    auto page = curl(sim, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(<meta name="csrf" content="tok-1">)"), std::string::npos) << page.body;
    EXPECT_EQ(page.all("Set-Cookie"), std::vector<std::string>{"DXTFID=p1; Path=/"});

    // The refused login and the early request must come before the good login, since that is what
    // makes sess-42 known to the simulator.
    auto wrong = login(sim, "demo", "nope");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(json::parse(wrong.body)["loginInfoTO"]["successful"], false);
    EXPECT_TRUE(wrong.all("Set-Cookie").empty());

    // Before a successful login the session value is unknown.
    auto early = curl(sim, "GET", "/api/suggest/multiasset?text=A", {"-H", std::string("Cookie: ") + kSession,
                                                                      "-H", "X-CSRF-Token: tok-1"});
    EXPECT_EQ(early.status, 403);

    auto ok = login(sim);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["loginInfoTO"]["successful"], true);
    // The outer parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(ok.all("Set-Cookie"),
              (std::vector<std::string>{"JSESSIONID=sess-42; Path=/; Secure; HttpOnly", "LOCALE=en; Max-Age=600"}));

    // The headers are curl arguments, so each value is preceded by its own "-H".
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    // A missing cookie gives 401; a wrong session or a missing or wrong token gives 403. The "no
    // csrf" row also puts another cookie in front of the session.
    const std::vector<Case> cases = {
        {"no cookie", {"-H", "X-CSRF-Token: tok-1"}, 401},
        {"wrong session", {"-H", "Cookie: JSESSIONID=nope", "-H", "X-CSRF-Token: tok-1"}, 403},
        {"no csrf", {"-H", std::string("Cookie: a=b; ") + kSession}, 403},
        {"wrong csrf", {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-2"}, 403},
        {"all good", {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-1"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curl(sim, "GET", "/api/suggest/multiasset?text=A", c.headers).status, c.status);
    }

    const std::vector<std::string> auth = {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-1"};
    // Scripted answers come in turn, the last one repeating; non-JSON bodies go out verbatim.
    auto first = curl(sim, "GET", "/api/instruments/info?symbol=AAPL&timezoneOffset=-300", auth);
    // The extra timezoneOffset does not prevent a match: the scripted query names just the symbol.
    // The requests below leave it out and still continue the same sequence of answers.
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.body, "upstream <b>down</b>");
    for (int i = 0; i < 2; ++i) {
        auto again = curl(sim, "GET", "/api/instruments/info?symbol=AAPL", auth);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, R"({"symbol":"AAPL","lotSize":1})");
    }
    // With another symbol the scripted entry does not match, and this path has no default answer.
    // The suggest path does have one, as text=A got 200 above without a script.
    EXPECT_EQ(curl(sim, "GET", "/api/instruments/info?symbol=MSFT", auth).status, 404);
    auto gz_args = auth;
    // curl asks for compression and unpacks the body itself, while -i still prints the headers as
    // received. That is why Content-Encoding says gzip although the body compares as plain text.
    gz_args.push_back("--compressed");
    auto gz = curl(sim, "GET", "/api/suggest/multiasset?text=GZ", gz_args);
    EXPECT_EQ(gz.all("Content-Encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(gz.body, R"({"root":{"suggests":[{"name":"GZ"}]}})");
    EXPECT_EQ(curl(sim, "GET", "/api/nothing-here", auth).status, 404);

    // The switch changes the current account and rotates the session cookie.
    auto unknown = curl(sim, "POST", "/api/accounts/switch?accountId=ZZ", auth);
    // The session and token are valid here, so the refusal is due to the account id.
    EXPECT_EQ(unknown.status, 403);
    auto sw = curl(sim, "POST", "/api/accounts/switch?accountId=A2", auth);
    EXPECT_EQ(sw.status, 200);
    EXPECT_EQ(sw.all("Set-Cookie"), std::vector<std::string>{"JSESSIONID=sess-43; Path=/; HttpOnly"});
    EXPECT_EQ(json::parse(sim.state_json())["current_account"], "A2");
    EXPECT_EQ(curl(sim, "GET", "/api/suggest/multiasset?text=A",
                   {"-H", "Cookie: JSESSIONID=sess-43", "-H", "X-CSRF-Token: tok-1"}).status, 200);
}

TEST(DxsimInterop, UpgradeNeedsTheSessionCookie) {
    DxtradeSim sim(scenario_with_push("[]"));
    ASSERT_EQ(login(sim).status, 200);
    // A plain curl request can stand in for a WebSocket client because a refused handshake is an
    // ordinary HTTP answer.
    const std::vector<std::string> upgrade = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                              "-H", "Sec-WebSocket-Version: 13",
                                              "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    auto no_cookie = curl(sim, "GET", "/client/connector?X-Atmosphere-tracking-id=0", upgrade);
    EXPECT_EQ(no_cookie.status, 401);
    auto with_wrong = upgrade;
    with_wrong.insert(with_wrong.end(), {"-H", "Cookie: JSESSIONID=forged"});
    EXPECT_EQ(curl(sim, "GET", "/client/connector?X-Atmosphere-tracking-id=0", with_wrong).status, 403);
}

TEST(DxsimInterop, RequestLogKeepsHeadersInOrderAndTheBody) {
    DxtradeSim sim(scenario_with_push("[]"));
    ASSERT_EQ(login(sim).status, 200);
    curl(sim, "PUT", "/api/marketdata?x=a%20b&y=c+d",
         {"-H", std::string("Cookie: ") + kSession, "-H", "X-CSRF-Token: tok-1", "-H", "x-lower: 1",
          "-H", "Zeta: 2", "-H", "Alpha: 3", "--data-binary", R"({"symbolsToAdd":["A"],"symbolsToRemove":[]})"});
    auto requests = sim.http_requests();
    // The login is logged too, as entry 0, so the PUT is entry 1.
    ASSERT_EQ(requests.size(), 2u);
    const json& r = requests[1];
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["path"], "/api/marketdata");
    EXPECT_EQ(r["query"], "x=a%20b&y=c+d");
    // The query is logged raw, while params are decoded: both %20 and + become a blank. Pairs in
    // an array keep the order of the parameters.
    EXPECT_EQ(r["params"], json::parse(R"([["x","a b"],["y","c d"]])"));
    EXPECT_EQ(r["body"], R"({"symbolsToAdd":["A"],"symbolsToRemove":[]})");
    std::vector<std::string> names;
    for (const auto& h : r["headers"]) names.push_back(h[0]);
    const std::vector<std::string> tail = {"Cookie", "X-CSRF-Token", "x-lower", "Zeta", "Alpha"};
    // Looks for the five names as one unbroken run, since curl adds headers of its own around
    // them. A changed order, a changed case or a header in between makes the search fail.
    auto at = std::search(names.begin(), names.end(), tail.begin(), tail.end());
    EXPECT_NE(at, names.end()) << r["headers"].dump();
}

}  // namespace
