// The DXtrade handle's REST operations in process, against dxtrade-sim: what
// goes on the wire (from the simulator's request log) and how every kind of
// answer comes back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/session/connect.hpp"
#include <zelkora/terminal_text.hpp>
#include "dxtrade_sim.hpp"
#include "stderr_log.hpp"

using nlohmann::json;
using namespace zelkora;
using namespace zelkora::dxtrade;

namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // Runs inside the initializer of a namespace-scope constant, so it takes effect before main
    // hands over to the first test; the returned true only gives that constant a value.
    cli::install_stderr_log();
    return true;
}();

// Debug lines are part of what the subscriptions and short-locate calls promise;
// the switch is read once per process, so it is set before anything runs.
const bool kDebugOn = (setenv("ZELKORA_DEBUG", "1", 1), true);

// What a test can vary about the handle. The defaults give account A1 and no route; {.account =
// std::nullopt} gives a handle without an account, which then shows on the wire as an empty
// accountId or a missing one, depending on the request.
struct HandleOptions {
    std::optional<std::string> account = "A1";
    std::optional<std::string> route;
};

// A simulator with scripted REST answers and a handle logged in to it.
struct RestFixture {
    // Starts the simulator with the given REST rules on top of a fixed platform: one user, the
    // CSRF token tok-1, accounts A1 and A2, and a cookie set by a switch. It then logs in with a
    // real web_login and builds the handle from that login's token and cookies, so requests carry
    // a session the simulator itself issued. A request that no rule covers gets the simulator's
    // built-in answer.
    explicit RestFixture(const json& rules, HandleOptions options = {})
        : sim(json{{"credentials", {{"username", "user"}, {"password", "pass"}}},
                   {"csrf", "tok-1"},
                   {"accounts", {{"A1", {{"push", json::array()}}}, {"A2", {{"push", json::array()}}}}},
                   {"cookies", {{"switch", {"ACCT=A2; Path=/"}}}},
                   {"rest", rules}}
                  .dump()) {
        // Login and handle share this client, so a connection kept open by the login can serve the
        // handle's first request too.
        auto http = std::make_shared<HttpClient>(zelkora::Timeouts{});
        auto login = auth::web_login(*http, sim.base_url(), "user", "pass");
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. After a failed login the handle is still built, with an empty token and an
        // empty cookie jar, so the failure is recorded here and the test goes on.
        EXPECT_TRUE(login.has_value()) << (login ? "" : login.error().to_string());
        handle = std::make_shared<DxTradeHandle>(sim.base_url(), login ? login->csrf_token : "", "trk-1",
                                                 options.route, http, login ? login->cookies : CookieJar{},
                                                 options.account, false);
    }

    // The last logged request to `path`.
    json last(const std::string& path) const {
        // The log is in order of arrival, so walking it backwards makes the newest match win when
        // a path was requested several times.
        const auto log = sim.http_requests();
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if ((*it)["path"] == path) return *it;
        }
        // Records the failure without ending the test, since this function returns a value; the
        // caller gets an empty object in place of a request.
        ADD_FAILURE() << "no request to " << path;
        return json::object();
    }
    // The requests to exactly this path, oldest first, so front() is the first one sent. The path
    // is compared without its query; an order's pre-check has its own path and is not counted with
    // the order.
    std::vector<json> all(const std::string& path) const {
        std::vector<json> out;
        for (const auto& r : sim.http_requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    // Declared before the handle because members are built in this order and destroyed in reverse:
    // the base URL exists when the handle needs it, and the fixture lets go of the handle before
    // the server stops.
    zktest::DxtradeSim sim;
    std::shared_ptr<DxTradeHandle> handle;
};

// The request carried exactly the handle's 16 headers, in order, between the
// client's own Host/User-Agent and the body's Content-Length.
void expect_handle_headers(const json& request, const DxTradeHandle& handle) {
    // The comparison is of ordered lists, so a missing, doubled or moved header fails. The
    // expected side is what the handle would send now, cookies included; check a request before a
    // later switch merges a new cookie, or the two lists differ.
    HeaderList sent;
    for (const auto& h : request["headers"]) {
        const std::string name = h[0];
        // Just these three are left out. Another header that the client added on its own would
        // stay in the list and fail the comparison.
        if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
        sent.emplace_back(name, h[1]);
    }
    EXPECT_EQ(sent, handle.auth_headers()) << request.dump();
}

// Names are compared with their case, and the first match is returned. nullopt keeps an absent
// header apart from one sent with an empty value.
std::optional<std::string> header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

// Success becomes the empty string, so a table of cases can hold both outcomes in one expected
// text.
std::string error_text(const Status& s) { return s ? "" : s.error().to_string(); }

// Each rule is selected by the text parameter, so the search word picks the answer and one
// simulator serves every shape: a full list, missing parts, an HTTP error and bodies that cannot
// be read.
TEST(DxtradeRestSearch, AnswersOfEveryShape) {
    const json rules = json::array({
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "FULL"}}},
         {"answer", {{"body", {{"root", {{"suggests", json::array({
             {{"id", 12345}, {"name", "AAPL"}, {"description", "Apple Inc"}, {"type", "STOCK"},
              {"exchange", "NASDAQ"}, {"tickSize", 0.01}, {"extra", {1, 2}}},
             {{"id", "777"}, {"name", "AAPB"}, {"tickSize", nullptr}},
             {{"id", nullptr}},
             {{"id", 1.5}}})}}}}}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "NOROOT"}}},
         {"answer", {{"body", json::object()}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "NOSUGGESTS"}}},
         {"answer", {{"body", {{"root", json::object()}}}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "OOPS"}}},
         {"answer", {{"status", 500}, {"body", "oops"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "HTML"}}},
         {"answer", {{"body", "<html>not json</html>"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "BADTYPE"}}},
         {"answer", {{"body", R"({"root":{"suggests":[{"name":5}]}})"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "TWICE"}}},
         {"answer", {{"body", R"({"root":{"suggests":[{"name":"A","name":"B"}]}})"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "TRAILING"}}},
         {"answer", {{"body", R"({"root":{}} x)"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "NOTARRAY"}}},
         {"answer", {{"body", R"({"root":{"suggests":{}}})"}}}},
        {{"method", "GET"}, {"path", "/api/suggest/multiasset"}, {"query", {{"text", "ARRAYROOT"}}},
         {"answer", {{"body", "[]"}}}},
    });
    RestFixture f(rules);

    auto full = f.handle->search_symbol("FULL");
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    ASSERT_EQ(full->size(), 4u);
    // The numeric id 12345 comes back as text, and the unknown field "extra" is ignored.
    EXPECT_EQ((*full)[0], (SymbolSuggest{"12345", "AAPL", "Apple Inc", "STOCK", "NASDAQ", 0.01}));
    // A null tickSize and fields that are not there at all both end as nullopt.
    EXPECT_EQ((*full)[1], (SymbolSuggest{"777", "AAPB", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // A null id counts as no id, so the entry equals a default one; it still keeps its place in
    // the list, which is why four entries are expected.
    EXPECT_EQ((*full)[2], SymbolSuggest{});
    // A fractional id is kept as its text and neither rounded nor refused.
    EXPECT_EQ((*full)[3].id, "1.5");
    const json request = f.last("/api/suggest/multiasset");
    EXPECT_EQ(request["method"], "GET");
    // The same instrumentTypes key goes out twice, once per type; the string pins the order as
    // well as the values.
    EXPECT_EQ(request["query"], "text=FULL&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    expect_handle_headers(request, *f.handle);

    // An answer without root, or with a root that has no suggests, means no matches. It must not
    // be confused with the unreadable answers further down, which are errors.
    for (const char* empty : {"NOROOT", "NOSUGGESTS"}) {
        SCOPED_TRACE(empty);
        auto result = f.handle->search_symbol(empty);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(result->empty());
    }

    auto oops = f.handle->search_symbol("OOPS");
    ASSERT_FALSE(oops.has_value());
    EXPECT_EQ(oops.error().to_string(),
              fmt::format("HTTP error: HTTP 500 from {}/api/suggest/multiasset?text=OOPS&instrumentTypes=STOCK"
                          "&instrumentTypes=ETF&groupBy=NONE: oops",
                          f.sim.base_url()));

    // These answers have a good HTTP status but a body that is refused: not JSON, a name that is a
    // number, a repeated key, text after the value, and an object or array where the other
    // belongs. The kind is therefore IoError, while the 500 above is an HTTP error. A numeric id
    // is accepted, a numeric name is not.
    for (const char* bad : {"HTML", "BADTYPE", "TWICE", "TRAILING", "NOTARRAY", "ARRAYROOT"}) {
        SCOPED_TRACE(bad);
        auto result = f.handle->search_symbol(bad);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::IoError);
        EXPECT_TRUE(result.error().message().starts_with("Failed to read JSON: ")) << result.error().message();
    }
}

// No rules are given, so the simulator's own empty result answers. What matters is the request:
// characters with a meaning in a URL must arrive as part of the text.
TEST(DxtradeRestSearch, QueryTextIsOneEncodedValue) {
    RestFixture f(json::array());
    const std::string texts[] = {"a b&c", "BRK.B", "x+y=z?", "é#1"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto result = f.handle->search_symbol(text);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_TRUE(result->empty());
        const json request = f.last("/api/suggest/multiasset");
        ASSERT_GE(request["params"].size(), 1u);
        // params holds the decoded pairs, so this compares the text after a full round trip
        // through encoding and decoding.
        EXPECT_EQ(request["params"][0], json::array({"text", text}));
        // The four are text, instrumentTypes twice and groupBy. An unescaped "a b&c" would split
        // at the ampersand and arrive as five.
        EXPECT_EQ(request["params"].size(), 4u);
    }
    // The raw form of the last text, "é#1": é is the two UTF-8 bytes C3 A9 and # is 23, giving
    // %C3%A9%231. A bare # would start the fragment and cut off the rest of the query.
    EXPECT_EQ(f.last("/api/suggest/multiasset")["query"],
              "text=%C3%A9%231&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
}

TEST(DxtradeRestInfo, InstrumentAnswers) {
    const json rules = json::array({
        {{"method", "GET"}, {"path", "/api/instruments/info"}, {"query", {{"symbol", "BRK.B"}}},
         {"answer", {{"body", {{"id", 42}, {"symbol", "BRK.B"}, {"quantityIncrement", 1.0}, {"priceIncrement", 0.01},
                               {"open", true}, {"additionalFields", {{"EASY_TO_BORROW", "true"}}}, {"other", 1}}}}}},
        {{"method", "GET"}, {"path", "/api/instruments/info"}, {"query", {{"symbol", "HTML"}}},
         {"answer", {{"body", "<html>"}}}},
        {{"method", "GET"}, {"path", "/api/instruments/info"}, {"query", {{"symbol", "NUMFIELD"}}},
         {"answer", {{"body", R"({"symbol":"X","additionalFields":{"EASY_TO_BORROW":1}})"}}}},
    });
    RestFixture f(rules);

    auto info = f.handle->get_instrument_info("BRK.B");
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    // As in the search, a numeric id is given back as text.
    EXPECT_EQ(info->id, "42");
    EXPECT_EQ(info->symbol, "BRK.B");
    EXPECT_EQ(info->quantityIncrement, 1.0);
    EXPECT_EQ(info->priceIncrement, 0.01);
    EXPECT_EQ(info->open, true);
    // The additional fields are a map of text to text. That is why NUMFIELD below, whose value is
    // the number 1, makes the whole answer unreadable and does not just lose the field.
    EXPECT_EQ(info->additionalFields, (TextMap{{"EASY_TO_BORROW", "true"}}));
    const json request = f.last("/api/instruments/info");
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["query"], "symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
    expect_handle_headers(request, *f.handle);

    // Unknown symbol: the simulator's built-in 404.
    auto missing = f.handle->get_instrument_info("NOPE X");
    ASSERT_FALSE(missing.has_value());
    // The error quotes the URL as sent, with the space as %20, followed by the server's body, so
    // the reason INSTRUMENT_NOT_FOUND reaches the user.
    EXPECT_EQ(missing.error().to_string(),
              fmt::format("HTTP error: HTTP 404 from {}/api/instruments/info?symbol=NOPE%20X&timezoneOffset=-300"
                          "&withExDividends=true: {{\"errorCode\":\"INSTRUMENT_NOT_FOUND\"}}",
                          f.sim.base_url()));

    for (const char* bad : {"HTML", "NUMFIELD"}) {
        SCOPED_TRACE(bad);
        auto result = f.handle->get_instrument_info(bad);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::IoError);
        EXPECT_TRUE(result.error().message().starts_with("Failed to read JSON: ")) << result.error().message();
    }
}

enum class Locate { Issue, Accept, Decline };

// Gives the three short-locate calls one shape so that a table can drive them. The argument is a
// symbol for Issue and a locate id for the other two; quantity and destination are fixed, since
// the cases vary only the answer.
Status call(const DxTradeHandle& h, Locate op, const std::string& arg) {
    switch (op) {
    case Locate::Issue: return h.request_short_locate(arg, 100, "DEST-IGNORED");
    case Locate::Accept: return h.accept_short_locate(arg);
    case Locate::Decline: return h.decline_short_locate(arg);
    }
    // Each enumerator returns above; this is only reached for a value outside the enum.
    return {};
}

TEST(DxtradeRestShortLocate, UrlsAnswersAndTexts) {
    // One call and its scripted answer. The argument must be unique among cases with the same
    // operation, because the rule is found by it.
    struct Case {
        Locate op;
        std::string arg;        // symbol or locate id; also selects the scripted answer
        json answer;
        std::string expected;   // error display text, "" for success
    };
    const std::string issue_url = "/api/shortlocate/issue";
    // A 2xx answer can still be a rejection: the status FAILED or ERROR, in capitals, turns it
    // into an error. Lower-case "failed", the number 1, a plain text body and a 204 without a body
    // all pass as success. The server's message is quoted when it is text; a missing one or the
    // number 7 becomes "unknown error".
    const std::vector<Case> cases = {
        {Locate::Issue, "OK1", {{"body", {{"status", "OK"}}}}, ""},
        {Locate::Issue, "REJ1", {{"body", {{"status", "FAILED"}}}}, "HTTP error: Short locate issue rejected: unknown error"},
        {Locate::Issue, "REJ2", {{"body", {{"status", "ERROR"}, {"message", "no shares"}}}},
         "HTTP error: Short locate issue rejected: no shares"},
        {Locate::Issue, "REJ3", {{"body", {{"status", "FAILED"}, {"message", 7}}}},
         "HTTP error: Short locate issue rejected: unknown error"},
        {Locate::Issue, "LOWER", {{"body", {{"status", "failed"}}}}, ""},
        {Locate::Issue, "NUMSTATUS", {{"body", {{"status", 1}}}}, ""},
        {Locate::Issue, "PLAIN", {{"body", "OK"}}, ""},
        {Locate::Accept, "ACC-OK", {{"body", json::object()}}, ""},
        {Locate::Accept, "ACC-REJ", {{"body", {{"status", "ERROR"}, {"message", "expired"}}}},
         "HTTP error: Short locate accept rejected: expired"},
        {Locate::Decline, "DEC-OK", {{"status", 204}}, ""},
        {Locate::Decline, "DEC-REJ", {{"body", {{"status", "FAILED"}}}}, "HTTP error: Short locate decline rejected: unknown error"},
    };
    json rules = json::array();
    for (const Case& c : cases) {
        const char* path = c.op == Locate::Issue ? "/api/shortlocate/issue"
                           : c.op == Locate::Accept ? "/api/shortlocate/accept"
                                                    : "/api/shortlocate/decline";
        // Accept and decline name the same kind of id differently. The rule matches on the
        // parameter, so a call that used the wrong name would miss its scripted rejection and fail
        // the text comparison.
        const char* param = c.op == Locate::Issue ? "symbol" : c.op == Locate::Accept ? "shortLocateOrderId" : "locateId";
        rules.push_back({{"method", "POST"}, {"path", path}, {"query", {{param, c.arg}}}, {"answer", c.answer}});
    }
    RestFixture f(rules);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(error_text(call(*f.handle, c.op, c.arg)), c.expected);
    }

    // The cases ran in table order, so the first issue request is the one for OK1.
    const json issue = f.all(issue_url).front();
    EXPECT_EQ(issue["method"], "POST");
    // The whole query is compared, which shows that the destination handed to request_short_locate
    // does not go on the wire.
    EXPECT_EQ(issue["query"], "accountId=A1&symbol=OK1&quantity=100");
    EXPECT_EQ(issue["body"], "");
    // A POST without a body must still announce a length of 0.
    EXPECT_EQ(header(issue, "Content-Length"), "0");
    expect_handle_headers(issue, *f.handle);
    EXPECT_EQ(f.all("/api/shortlocate/accept").front()["query"], "accountId=A1&shortLocateOrderId=ACC-OK");
    EXPECT_EQ(f.all("/api/shortlocate/decline").front()["query"], "accountId=A1&locateId=DEC-OK");
    expect_handle_headers(f.last("/api/shortlocate/decline"), *f.handle);
}

TEST(DxtradeRestShortLocate, FailuresCarryTheClientText) {
    const json rules = json::array({
        {{"method", "POST"}, {"path", "/api/shortlocate/accept"}, {"answer", {{"status", 500}, {"body", "boom"}}}},
        {{"method", "POST"}, {"path", "/api/shortlocate/decline"}, {"answer", {{"drop", true}}}},
        {{"method", "POST"}, {"path", "/api/shortlocate/issue"}, {"answer", {{"status", 403}, {"body", "no"}}}},
    });
    // No account, so the URLs below carry an empty accountId= and do not leave the parameter out.
    RestFixture f(rules, {.account = std::nullopt});

    // Capturing starts after the fixture has logged in, so the text holds only what the three
    // calls write.
    testing::internal::CaptureStderr();
    const Status accept = f.handle->accept_short_locate("L 1");
    const Status decline = f.handle->decline_short_locate("L1");
    // A lower-case symbol and a negative quantity go out unchanged, as the query at the end
    // confirms; the client neither corrects nor refuses them.
    const Status issue = f.handle->request_short_locate("gme", -5, "X");
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string accept_url = f.sim.base_url() + "/api/shortlocate/accept?accountId=&shortLocateOrderId=L%201";
    EXPECT_EQ(error_text(accept), fmt::format("HTTP error: Short locate accept failed: HTTP 500 from {}: boom", accept_url));
    // The server drops the connection here, and the transport's wording is not fixed. The test
    // asks only for the known prefix and for some reason after it.
    ASSERT_FALSE(decline.has_value());
    EXPECT_TRUE(decline.error().message().starts_with("Short locate decline failed: ")) << decline.error().message();
    EXPECT_GT(decline.error().message().size(), std::string("Short locate decline failed: ").size());
    const std::string issue_url = f.sim.base_url() + "/api/shortlocate/issue?accountId=&symbol=gme&quantity=-5";
    EXPECT_EQ(error_text(issue), fmt::format("HTTP error: Short locate issue failed: HTTP 403 from {}: no", issue_url));

    // Debug lines: the POST line before, the failure line after.
    EXPECT_NE(err.find(fmt::format("[sls] POST {} (accept)\n", accept_url)), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("[sls] accept failed: HTTP 500 from {}: boom\n", accept_url)), std::string::npos);
    EXPECT_NE(err.find("[sls] decline failed: "), std::string::npos);
    // The issue line ends right after its URL, while the accept line above adds the operation in
    // parentheses; the newline in the pattern keeps the two apart.
    EXPECT_NE(err.find(fmt::format("[sls] POST {}\n", issue_url)), std::string::npos);
    EXPECT_EQ(f.last("/api/shortlocate/issue")["query"], "accountId=&symbol=gme&quantity=-5");
}

TEST(DxtradeRestShortLocate, IssueResponseIsShownCutTo500Characters) {
    const std::string message(600, 'm');
    const json rules = json::array({{{"method", "POST"}, {"path", "/api/shortlocate/issue"},
                                     {"answer", {{"body", {{"status", "OK"}, {"message", message}}}}}}});
    RestFixture f(rules);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.handle->request_short_locate("AAPL", 1, "D").has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    // The dump sorts its keys, so the text starts with {"message":" (12 characters) and the cut at
    // 500 leaves 488 of the 600 letters. The newline expected directly after them shows that
    // nothing is appended at the cut.
    const std::string body = json{{"status", "OK"}, {"message", message}}.dump();
    EXPECT_NE(err.find("[sls] issue response: " + body.substr(0, 500) + "\n"), std::string::npos) << err;
}

TEST(DxtradeRestHistory, SendsTheRangeAsGivenAndFailsWhenTheServerDoesNotTakeIt) {
    const json rules = json::array({
        {{"method", "POST"}, {"path", "/api/orders/historyToOrders"}, {"query", {{"from", "1"}}},
         {"answer", {{"status", 404}, {"body", "gone"}}}},
        {{"method", "POST"}, {"path", "/api/orders/historyToOrders"}, {"query", {{"from", "2"}}},
         {"answer", {{"drop", true}}}},
    });
    RestFixture f(rules);
    testing::internal::CaptureStderr();
    // The first range runs backwards (from is later than to) and the second is negative. Both must
    // reach the server as given and count as accepted, because the server did not refuse them.
    EXPECT_TRUE(f.handle->request_order_history(1710215999999, 1710129600000).has_value());
    EXPECT_TRUE(f.handle->request_order_history(-5, -1).has_value());
    // No pushes follow a refused or unanswered request: the caller must know.
    const auto refused = f.handle->request_order_history(1, 2);
    // The rule for from=2 closes the connection without an answer. This must fail like the 404
    // does, with the same error kind, although there is no status to report.
    const auto dropped = f.handle->request_order_history(2, 3);
    const std::string err = testing::internal::GetCapturedStderr();

    const auto sent = f.all("/api/orders/historyToOrders");
    // A guard for the two lookups below. The exact number of requests is not at issue here, since
    // the refused and the dropped one are logged on the same path.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]["query"], "from=1710215999999&to=1710129600000");
    EXPECT_EQ(sent[1]["query"], "from=-5&to=-1");
    EXPECT_EQ(sent[0]["body"], "");
    EXPECT_EQ(header(sent[0], "Content-Length"), "0");
    expect_handle_headers(sent[0], *f.handle);
    EXPECT_NE(err.find("[orders] historyToOrders request accepted\n"), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("[orders] historyToOrders failed: HTTP 404 from {}/api/orders/historyToOrders"
                                   "?from=1&to=2: gone\n",
                                   f.sim.base_url())),
              std::string::npos)
        << err;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::HttpError);
    EXPECT_NE(refused.error().message().find("HTTP 404"), std::string::npos) << refused.error().message();
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), Error::Kind::HttpError);
}

// Follows one handle through a switch that works, a repeated one and a refused one. The locate
// requests in between are only probes: their query and Cookie header show which account the handle
// acts for.
TEST(DxtradeRestSwitch, StoresTheIdAndMergesCookies) {
    RestFixture f(json::array());
    EXPECT_EQ(f.handle->broker_name(), "dxtrade");

    // Known account: the answer's cookie reaches the next request.
    ASSERT_TRUE(f.handle->switch_account("A2").has_value());
    EXPECT_EQ(f.handle->current_account(), "A2");
    const json switched = f.last("/api/accounts/switch");
    EXPECT_EQ(switched["query"], "accountId=A2");
    ASSERT_TRUE(f.handle->request_short_locate("AAPL", 1, "D").has_value());
    const json after = f.last("/api/shortlocate/issue");
    EXPECT_EQ(after["query"], "accountId=A2&symbol=AAPL&quantity=1");
    // ACCT=A2 comes from the fixture's switch cookie. Finding it on a later request shows that the
    // answer's cookies were merged into the handle's jar.
    EXPECT_NE(header(after, "Cookie").value_or("").find("ACCT=A2"), std::string::npos);

    // Switching to the current account still asks the server.
    ASSERT_TRUE(f.handle->switch_account("A2").has_value());
    // The log numbers its requests, so a higher number for the newest switch proves that a second
    // one was sent and not answered from the stored id.
    EXPECT_GT(f.last("/api/accounts/switch")["seq"], switched["seq"]);

    // A refusing status is logged and fails the switch: the handle keeps acting
    // for the account the server still has current.
    testing::internal::CaptureStderr();
    // A9 is not among the fixture's accounts, so the simulator itself refuses it with 403; no rule
    // is needed.
    const Status refused = f.handle->switch_account("A9");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[auth] switch_account got 403 for account A9: "), std::string::npos) << err;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::HttpError);
    EXPECT_TRUE(refused.error().message().starts_with(
        fmt::format("HTTP 403 from {}/api/accounts/switch?accountId=A9", f.sim.base_url())))
        << refused.error().message();
    EXPECT_EQ(f.handle->current_account(), "A2");
    ASSERT_TRUE(f.handle->request_short_locate("AAPL", 1, "D").has_value());
    // The stored id alone would not be enough: this checks that requests after the refusal still
    // name A2.
    EXPECT_EQ(f.last("/api/shortlocate/issue")["query"], "accountId=A2&symbol=AAPL&quantity=1");
}

// The counterpart to the refused switch: no answer comes at all. The stored id may change only
// after the server has confirmed, so the handle stays on A1, its starting account.
TEST(DxtradeRestSwitch, TransportFailureKeepsTheAccount) {
    RestFixture f(json::array({{{"method", "POST"}, {"path", "/api/accounts/switch"}, {"answer", {{"drop", true}}}}}));
    const Status result = f.handle->switch_account("A2");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
    EXPECT_EQ(f.handle->current_account(), "A1");
}

// Every operation that changes something on the server, against a server that
// reads the request and closes the connection without an answer: it arrives
// once (a kept-alive connection is there from the login and a read before, so a
// quietly re-sending client would show a second copy), and the error says the
// outcome is unknown.
TEST(DxtradeRestStateChanging, SentOnceAndTheOutcomeIsUnknownWhenNoAnswerComes) {
    // The method and path select the rule that drops the connection, and the call must be the
    // operation that sends exactly that request.
    struct Case {
        const char* method;
        const char* path;
        std::function<Status(const DxTradeHandle&)> call;
    };
    // Orders, cancels and closes give back the server's answer while the other calls give a plain
    // Status. This drops the answer and keeps the error, so all of them fit one function type.
    auto status_of = [](const auto& result) -> Status {
        if (result) return {};
        return fail(result.error());
    };
    const std::vector<Case> cases = {
        {"POST", "/api/orders/single",
         [&](const DxTradeHandle& h) {
             return status_of(h.place_order("MSFT", "BUY", 5, "MARKET", std::nullopt, std::nullopt, "GTC",
                                            std::nullopt, std::nullopt));
         }},
        {"DELETE", "/api/orders/cancel", [&](const DxTradeHandle& h) { return status_of(h.cancel_order("A1", "5")); }},
        {"POST", "/api/positions/close",
         [&](const DxTradeHandle& h) { return status_of(h.close_position("P-1", "AAPL")); }},
        {"POST", "/api/shortlocate/issue",
         [](const DxTradeHandle& h) { return h.request_short_locate("GME", 100, "X"); }},
        {"POST", "/api/shortlocate/accept", [](const DxTradeHandle& h) { return h.accept_short_locate("L1"); }},
        {"POST", "/api/shortlocate/decline", [](const DxTradeHandle& h) { return h.decline_short_locate("L1"); }},
        {"POST", "/api/accounts/switch", [](const DxTradeHandle& h) { return h.switch_account("A2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fixture of its own for each case, so the count at the end sees this operation's
        // requests and no others.
        RestFixture f(json::array({{{"method", c.method}, {"path", c.path}, {"answer", {{"drop", true}}}}}));
        EXPECT_TRUE(f.handle->search_symbol("WARM").has_value());
        const Status result = c.call(*f.handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
        // The pattern stops after the path without a closing parenthesis, because several of these
        // URLs go on with a query.
        EXPECT_NE(result.error().message().find(
                      fmt::format("error sending request for url ({}{}", f.sim.base_url(), c.path)),
                  std::string::npos)
            << result.error().message();
        EXPECT_NE(result.error().message().find("outcome unknown"), std::string::npos) << result.error().message();
        // Exactly one copy. For an order or a locate, a silent second attempt could carry out the
        // same change twice. The order's pre-check goes to a different path and does not disturb
        // the count.
        EXPECT_EQ(f.all(c.path).size(), 1u);
    }
}

// The order body with its random request id replaced by "ID", and the id itself.
std::pair<std::string, std::string> body_and_id(const std::string& body) {
    // Group 1 takes the whole id up to the closing quote: from "requestId":"gwt-uid-1234-trk-1" it
    // yields gwt-uid-1234-trk-1. A body without such an id comes back unchanged with an empty id,
    // so the comparison with the expected text fails visibly.
    static const std::regex id(R"re("requestId":"(gwt-uid-[0-9]+-[^"]*)")re");
    std::smatch m;
    if (!std::regex_search(body, m, id)) return {body, ""};
    return {std::regex_replace(body, id, R"("requestId":"ID")"), m[1]};
}

TEST(DxtradeRestOrders, PlaceOrderBodies) {
    // The inputs of one order and the exact body expected for it, with keys in alphabetical order
    // and the random id replaced by ID.
    struct Case {
        const char* name;
        HandleOptions handle;
        std::string side;
        // The sign given here does not decide the sign sent: SELL makes the quantity negative and
        // other sides make it positive, so BUY with -100 sends 100 and SELLX with 100 stays 100.
        // Whole numbers are sent as integers (10.0 as -10 for SELL), 10.5 stays a fraction, and
        // zero is written 0.0.
        double quantity;
        std::string type;
        // The order type decides which prices are sent, not their presence: LIMIT sends the limit
        // and drops a stop of 180, STOP_MARKET sends the stop and drops a limit of 1.0, MARKET
        // drops the limit, and STOP_LIMIT sends both.
        std::optional<double> limit;
        std::optional<double> stop;
        // Without a value the leg says OPENING.
        std::optional<std::string> effect;
        // The id is sent as a number if the whole text is an integer with an optional sign: "+7"
        // becomes 7 and "-3" stays -3. For "abc", "12a", "+" or an empty text the field is left
        // out, and the order still goes by its symbol.
        std::optional<std::string> instrument;
        std::string expected;
    };
    // Two kinds of handle: the first has a route, which adds the DXBRO_ROUTING parameter; the
    // second has neither route nor account, so that parameter is gone while accountId stays in the
    // body as an empty text.
    const HandleOptions routed{"A1", "SMART"};
    const HandleOptions bare{std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {"sell negates; market ignores limit; route and id", routed, "SELL", 100, "MARKET", 150.0, std::nullopt,
         std::nullopt, "12345",
         R"({"accountId":"A1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"ID","timeInForce":"DAY"})"},
        {"buy makes positive", bare, "BUY", -100, "MARKET", std::nullopt, std::nullopt, "CLOSING", "+7",
         R"({"accountId":"","legs":[{"instrumentId":7,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"ID","timeInForce":"DAY"})"},
        {"only exactly SELL negates", bare, "SELLX", 100, "MARKET", std::nullopt, std::nullopt, std::nullopt, "abc",
         R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELLX","orderType":"MARKET","quantity":100,"requestId":"ID","timeInForce":"DAY"})"},
        {"fractional quantity", bare, "BUY", 10.5, "LIMIT", 187.0, 180.0, std::nullopt, "",
         R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.0,"orderSide":"BUY","orderType":"LIMIT","quantity":10.5,"requestId":"ID","timeInForce":"DAY"})"},
        {"whole float is an integer", bare, "SELL", 10.0, "LIMIT", std::nullopt, std::nullopt, std::nullopt, "+",
         R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"LIMIT","quantity":-10,"requestId":"ID","timeInForce":"DAY"})"},
        {"zero is a float", bare, "SELL", 0, "STOP_MARKET", 1.0, 99.5, std::nullopt, "-3",
         R"({"accountId":"","legs":[{"instrumentId":-3,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"STOP_MARKET","quantity":0.0,"requestId":"ID","stopPrice":99.5,"timeInForce":"DAY"})"},
        {"stop limit sends both prices", routed, "BUY", 1, "STOP_LIMIT", 150.0, 149.25, std::nullopt, "12a",
         R"({"accountId":"A1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":1,"requestId":"ID","stopPrice":149.25,"timeInForce":"DAY"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestFixture f(json::array(), c.handle);
        // The views point into the case table, which outlives the call.
        std::optional<std::string_view> effect, instrument;
        if (c.effect) effect = *c.effect;
        if (c.instrument) instrument = *c.instrument;
        testing::internal::CaptureStderr();
        auto answer = f.handle->place_order("AAPL", c.side, c.quantity, c.type, c.limit, c.stop, "DAY", effect, instrument);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, "{}");

        const json check = f.last("/api/prospectiveMetrics/orders/single");
        const json order = f.last("/api/orders/single");
        // The pre-check must reach the server before the order does.
        EXPECT_LT(check["seq"], order["seq"]);
        // Compared before the id is masked, so this also shows that check and order carry the same
        // request id.
        EXPECT_EQ(check["body"], order["body"]);
        EXPECT_EQ(check["headers"], order["headers"]);
        expect_handle_headers(order, *f.handle);
        const auto [body, id] = body_and_id(order["body"]);
        EXPECT_EQ(body, c.expected);
        // Four digits without a leading zero, then trk-1, the tracking id the fixture gave the
        // handle.
        EXPECT_TRUE(std::regex_match(id, std::regex("gwt-uid-[1-9][0-9]{3}-trk-1"))) << id;

        const std::string base = f.sim.base_url();
        // Equality on the whole captured text, not a search in it: an additional, missing or
        // reordered debug line fails. The doubled braces are fmt's escape for the literal {} that
        // the server answers.
        EXPECT_EQ(err, fmt::format("[order] payload: {}\n[order] POST {}/api/prospectiveMetrics/orders/single (pre-check)\n"
                                   "[order] pre-check response: {{}}\n[order] POST {}/api/orders/single (order)\n",
                                   order["body"].get<std::string>(), base, base));
    }
}

// The simulator hands out the scripted answers in order, so the n-th order placed meets the n-th
// pre-check answer and the n-th order answer.
TEST(DxtradeRestOrders, PreCheckLinesAndOrderFailure) {
    const json rules = json::array({
        {{"method", "POST"}, {"path", "/api/prospectiveMetrics/orders/single"},
         {"answers", json::array({
             {{"body", {{"resultingBP", 1234.5678}, {"estimatedBPEffect", -12.34567}, {"metrics", {{"potentialDayTrader", true}}}}}},
             {{"body", {{"resultingBP", 10}, {"estimatedBPEffect", "x"}, {"metrics", {{"potentialDayTrader", "true"}}}}}},
             {{"status", 500}, {"body", "down"}},
             {{"body", {{"resultingBP", "1"}}}},
         })}},
        {{"method", "POST"}, {"path", "/api/orders/single"},
         {"answers", json::array({{{"body", "accepted"}}, {{"body", "accepted"}}, {{"body", "accepted"}},
                                  {{"status", 400}, {"body", "bad order"}}})}},
    });
    RestFixture f(rules);
    const std::string base = f.sim.base_url();
    // One line per round. 1234.5678 is shown with two decimals as 1234.57 and -12.34567 with four
    // as -12.3457. In the second round "x" is not a number and counts as 0.0000, and the text
    // "true" is not the boolean, so PDT is false. A failed check is logged with its cause. When
    // resultingBP itself is text, the raw response is shown in place of the summary.
    const std::string expected_lines[] = {
        "[order] pre-check: resultingBP=1234.57, estimatedBPEffect=-12.3457, PDT=true\n",
        "[order] pre-check: resultingBP=10.00, estimatedBPEffect=0.0000, PDT=false\n",
        fmt::format("[order] pre-check failed (continuing): HTTP 500 from {}/api/prospectiveMetrics/orders/single: down\n", base),
        "[order] pre-check response: {\"resultingBP\":\"1\"}\n",
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStderr();
        auto answer = f.handle->place_order("MSFT", "BUY", 5, "MARKET", std::nullopt, std::nullopt, "GTC", std::nullopt,
                                            std::nullopt);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(expected_lines[i]), std::string::npos) << err;
        // Holds in every round, also after the 500: the pre-check only informs and never stops the
        // order.
        EXPECT_NE(err.find("(order)\n"), std::string::npos) << "the order is sent after any pre-check";
        if (i < 3) {
            EXPECT_EQ(answer.value_or("<error>"), "accepted");
        } else {
            ASSERT_FALSE(answer.has_value());
            // Only the order's own answer decides the result; the pre-check of this round had
            // succeeded.
            EXPECT_EQ(answer.error().to_string(), fmt::format("HTTP error: HTTP 400 from {}/api/orders/single: bad order", base));
        }
    }
}

TEST(DxtradeRestOrders, CancelAndClose) {
    const json rules = json::array({
        {{"method", "DELETE"}, {"path", "/api/orders/cancel"}, {"answers", json::array({{{"body", "cancelled"}},
                                                                                       {{"status", 404}, {"body", "no"}}})}},
        {{"method", "POST"}, {"path", "/api/positions/close"}, {"answer", {{"body", "closing"}}}},
    });
    RestFixture with_account(rules);
    const auto& h = *with_account.handle;

    // The account comes from the argument and not from the handle, which is on A1. The space and
    // the ampersand are escaped, so 99&1 stays one value.
    EXPECT_EQ(h.cancel_order("X 1", "99&1").value_or("<error>"), "cancelled");
    const json cancel = with_account.last("/api/orders/cancel");
    EXPECT_EQ(cancel["method"], "DELETE");
    EXPECT_EQ(cancel["query"], "accountId=X%201&orderChainId=99%261");
    EXPECT_EQ(cancel["body"], "");
    expect_handle_headers(cancel, h);
    // Takes the second scripted answer, the 404; its body is quoted in the error.
    auto refused = h.cancel_order("A1", "5");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("HTTP error: HTTP 404 from {}/api/orders/cancel?accountId=A1&orderChainId=5: no",
                          with_account.sim.base_url()));

    EXPECT_EQ(h.close_position("P-1", "AAPL").value_or("<error>"), "closing");
    const json close = with_account.last("/api/positions/close");
    expect_handle_headers(close, h);
    // A close has a random UUID of version 4 after the number: the third group starts with 4 and
    // the fourth with 8, 9, a or b. An order has the handle's tracking id in that place.
    static const std::regex uuid_id(
        R"(gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    auto [body, id] = body_and_id(close["body"]);
    EXPECT_EQ(body, R"({"positionKey":{"accountId":"A1","positionCode":"P-1","symbol":"AAPL"},"requestId":"ID"})");
    EXPECT_TRUE(std::regex_match(id, uuid_id)) << id;

    RestFixture without_account(rules, {.account = std::nullopt});
    ASSERT_TRUE(without_account.handle->close_position("P-2", "MSFT").has_value());
    std::tie(body, id) = body_and_id(without_account.last("/api/positions/close")["body"]);
    // Without an account the key is left out of positionKey altogether, unlike an order, which
    // sends it empty.
    EXPECT_EQ(body, R"({"positionKey":{"positionCode":"P-2","symbol":"MSFT"},"requestId":"ID"})");
    EXPECT_TRUE(std::regex_match(id, uuid_id)) << id;
}

// A subscription is a PUT whose failure is only logged: the time and sale call meets a 500 and
// still has to return success. The test compares the full list of bodies sent and then the debug
// lines.
TEST(DxtradeRestSubscriptions, BodiesAndNeverAnError) {
    const json rules = json::array({
        {{"method", "PUT"}, {"path", "/api/timeandsale"}, {"answer", {{"status", 500}, {"body", "tas down"}}}},
    });
    RestFixture f(rules);
    const std::string base = f.sim.base_url();

    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.handle->subscribe_quotes({"AAPL", "MSFT"}).has_value());
    // An empty list is not a shortcut: both requests still go out, with empty arrays.
    EXPECT_TRUE(f.handle->subscribe_quotes({}).has_value());
    EXPECT_TRUE(f.handle->subscribe_depth({}, {"X"}).has_value());
    EXPECT_TRUE(f.handle->subscribe_depth({"A", "B"}, {}).has_value());
    EXPECT_TRUE(f.handle->subscribe_timeandsale({"A"}, {"B"}).has_value());
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& r : f.sim.http_requests()) {
        // Skips the requests of the fixture's login; the subscriptions are the PUTs.
        if (r["method"] != "PUT") continue;
        sent.emplace_back(r["path"], r["body"]);
        expect_handle_headers(r, *f.handle);
    }
    // One quotes call makes two requests, the instrument subscription first and the market data
    // second. In a depth request each symbol appears twice, once per modelFilter, whether it is
    // added or removed, so A and B give four entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","MSFT"]})"},
        {"/api/marketdata", R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})"},
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":[]})"},
        {"/api/marketdata", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"X"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"X"}]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"},{"modelFilter":"ORDER","symbol":"B"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"}],"symbolsToRemove":[]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":["A"],"symbolsToRemove":["B"]})"},
    };
    EXPECT_EQ(sent, expected);

    const std::string lines[] = {
        fmt::format("[instruments] PUT {}/api/instruments/subscribeInstrumentSymbols body={{\"instruments\":[\"AAPL\",\"MSFT\"]}}\n", base),
        "[instruments] subscribe response: {}\n",
        fmt::format("[quotes] PUT {}/api/marketdata body={{\"symbolsToAdd\":[\"AAPL\",\"MSFT\"],\"symbolsToRemove\":[]}}\n", base),
        "[quotes] marketdata subscribe response: {}\n",
        fmt::format("[depth] PUT {}/api/marketdepth body=", base),
        "[depth] marketdepth subscribe response: {}\n",
        fmt::format("[tas] PUT {}/api/timeandsale body={{\"symbolsToAdd\":[\"A\"],\"symbolsToRemove\":[\"B\"]}}\n", base),
        fmt::format("[tas] timeandsale subscribe failed: HTTP 500 from {}/api/timeandsale: tas down\n", base),
    };
    for (const auto& line : lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
    // The response line is for successes; after the 500 only the failure line may appear.
    EXPECT_EQ(err.find("[tas] timeandsale subscribe response"), std::string::npos);
}

}  // namespace

// ------------------------------------------------------------------ redirects

namespace {

// A platform whose login or start page answers with a redirect, and a second
// simulator playing another origin: its request log shows whether anything
// (the password, the session cookie) reached it.
struct RedirectCase {
    const char* name;
    bool tls;
    // The rules are written before any port is known, which is why they hold placeholders that the
    // test fills in for each case.
    json rules;  // on the platform; {{other}}, {{self}} and {{self_http}} (its host and port over http) stand in
    bool logs_in;            // the redirect stays on the origin and is followed
    std::string second_method;  // of the request the redirect led to, when followed
    // A 307 repeats the login with its body, while a 303 turns it into a GET without one.
    bool second_has_body;
};

std::string expand(std::string text, const std::string& name, const std::string& value) {
    // The search goes on behind the inserted value, so a value that itself contained the name
    // would not be expanded again without end.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// json::array is spelled out at both levels because nlohmann would turn a plain {{name, value}}
// into an object, and the headers are meant to be a list of pairs.
json redirect_rule(const std::string& method, const std::string& path, int status, const std::string& location) {
    return {{"method", method},
            {"path", path},
            {"answer", {{"status", status}, {"headers", json::array({json::array({"Location", location})})}}}};
}

// What the target of a followed redirect must answer for the login to count as successful, since a
// scripted rule replaces the simulator's own login answer.
const json kLoginAccepted = {{"loginInfoTO", {{"successful", true}}}};
const json kSessionCookie = json::array({"JSESSIONID=sim-session-1; Path=/"});

}  // namespace

// In the refused cases the login must fail and the other simulator's log must stay empty. In the
// followed cases the login must succeed, and the third request shows what was carried along.
// Another port or another scheme already makes another origin, even on the same host.
TEST(DxtradeRedirects, CredentialsAndCookiesStayWithTheirOrigin) {
    const std::vector<RedirectCase> cases = {
        {"login 307 from https to http elsewhere", true,
         json::array({redirect_rule("POST", "/api/auth/login", 307, "{{other}}/api/auth/login")}), false, "", false},
        {"login 307 to the same host and port over plain http", true,
         json::array({redirect_rule("POST", "/api/auth/login", 307, "{{self_http}}/api/auth/login")}), false, "", false},
        {"login 308 to another port", false,
         json::array({redirect_rule("POST", "/api/auth/login", 308, "{{other}}/api/auth/login")}), false, "", false},
        {"login 302 to another port", false,
         json::array({redirect_rule("POST", "/api/auth/login", 302, "{{other}}/api/auth/login")}), false, "", false},
        {"start page 301 to another port", false, json::array({redirect_rule("GET", "/", 301, "{{other}}/")}), false,
         "", false},
        {"login 307 on the origin keeps the POST and its body", true,
         json::array({{{"method", "POST"}, {"path", "/api/auth/login"}, {"query", {{"again", "1"}}},
                       {"answer", {{"body", kLoginAccepted}, {"cookies", kSessionCookie}}}},
                      redirect_rule("POST", "/api/auth/login", 307, "/api/auth/login?again=1")}),
         true, "POST", true},
        {"login 303 on the origin (absolute Location) fetches the target", false,
         json::array({{{"method", "GET"}, {"path", "/api/auth/done"},
                       {"answer", {{"body", kLoginAccepted}, {"cookies", kSessionCookie}}}},
                      redirect_rule("POST", "/api/auth/login", 303, "{{self}}/api/auth/done")}),
         true, "GET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::DxtradeSim other(json::object().dump());
        // The port is picked before the platform starts, because its own address has to be written
        // into the rules that its constructor takes.
        const int port = zktest::closed_port();
        const std::string self = fmt::format("{}://127.0.0.1:{}", c.tls ? "https" : "http", port);
        std::string rules = expand(c.rules.dump(), "{{other}}", other.base_url());
        rules = expand(rules, "{{self_http}}", fmt::format("http://127.0.0.1:{}", port));
        rules = expand(rules, "{{self}}", self);
        zktest::DxtradeSim platform(
            json{{"credentials", {{"username", "user"}, {"password", "pass"}}},
                 {"check_session", false},
                 {"check_csrf", false},
                 {"rest", json::parse(rules)}}
                .dump(),
            {.tls = c.tls, .port = port});
        // If the platform were listening elsewhere, the rules would point at a wrong address and
        // the same-origin cases would prove nothing.
        ASSERT_EQ(platform.base_url(), self);
        // Set before the client is created and removed right after the login, so the next case
        // does not inherit this CA.
        if (c.tls) setenv("SSL_CERT_FILE", platform.cert().ca_file.c_str(), 1);

        HttpClient http{zelkora::Timeouts{}};
        auto login = auth::web_login(http, platform.base_url(), "user", "pass");
        unsetenv("SSL_CERT_FILE");

        // gtest evaluates the streamed text only when the check fails, so front() is not called on
        // an empty log.
        EXPECT_TRUE(other.http_requests().empty()) << other.http_requests().front().dump();
        const auto log = platform.http_requests();
        if (!c.logs_in) {
            ASSERT_FALSE(login.has_value());
            EXPECT_EQ(login.error().kind(), Error::Kind::HttpError);
            EXPECT_NE(login.error().message().find("redirect to another origin refused"), std::string::npos)
                << login.error().message();
            EXPECT_NE(login.error().message().find(other.base_url().substr(0, 10)), std::string::npos)
                << login.error().message();
            continue;
        }
        ASSERT_TRUE(login.has_value()) << login.error().to_string();
        EXPECT_EQ(login->cookies.entries.at("JSESSIONID"), "sim-session-1");
        ASSERT_EQ(log.size(), 3u);  // start page, login, the redirect's target
        EXPECT_EQ(log[2]["method"], c.second_method);
        // The 307 must repeat the login body unchanged, password included, which is acceptable
        // only because the target is on the same origin.
        EXPECT_EQ(log[2]["body"], c.second_has_body ? log[1]["body"] : json(""));
        EXPECT_EQ(header(log[2], "Cookie"), header(log[1], "Cookie"));
    }
}

// A REST request carries the session cookie and the CSRF token: a redirect to
// another origin is refused before anything goes there.
TEST(DxtradeRedirects, RestRequestsDoNotFollowToAnotherOrigin) {
    zktest::DxtradeSim other(json::object().dump());
    // Only the search is redirected, so the fixture's login works as usual and the handle has a
    // real session to protect.
    RestFixture f(json::array({redirect_rule("GET", "/api/suggest/multiasset", 302,
                                             other.base_url() + "/api/suggest/multiasset")}));
    auto result = f.handle->search_symbol("AAPL");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find("redirect to another origin refused"), std::string::npos)
        << result.error().message();
    EXPECT_TRUE(other.http_requests().empty());
}

// ------------------------------------------------------------------ answer size

// An answer larger than any the platform sends, as it is announced (plain) or
// once its gzip coding is undone (a bomb of a few hundred kB): the request fails
// with a clear text instead of holding it all.
TEST(DxtradeAnswerSize, BodiesBeyond64MiBAreRefused) {
    // 2 × 34,000,000 bytes of brackets: just over 64 MiB.
    const std::string huge = "{{nest:34000000}}";
    // The body is 68,000,000 bytes and the limit 67,108,864, so both forms are over it. The gzip
    // form is small on the wire and passes the limit only while it is being unpacked.
    for (bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        // The rule answers the start page, the first thing web_login asks for, so the login fails
        // before it has sent anything secret.
        zktest::DxtradeSim sim(
            json{{"rest", json::array({{{"method", "GET"}, {"path", "/"},
                                         {"answer", {{"body", huge}, {"gzip", gzip}, {"content_type", "text/html"}}}}})}}
                .dump());
        HttpClient http{zelkora::Timeouts{}};
        auto login = auth::web_login(http, sim.base_url(), zktest::kSimUser, zktest::kSimPassword);
        ASSERT_FALSE(login.has_value());
        EXPECT_EQ(login.error().to_string(),
                  fmt::format("HTTP error: error sending request for url ({}): the answer's body is larger than 64 MiB; "
                              "not read",
                              sim.base_url()));
        // The login request must not follow a start page that was refused.
        for (const auto& r : sim.http_requests()) EXPECT_NE(r["path"], "/api/auth/login");
    }
}

// A refused switch answers with a long page: the line about it quotes its
// first 200 characters, as an HTTP error does.
TEST(DxtradeRestSwitch, ARefusalIsQuotedCutTo200Characters) {
    std::string page;
    for (int i = 0; i < 2000; ++i) page += fmt::format("refusal line {:04} of a long error page\n", i);
    page += "END-OF-REFUSAL";
    RestFixture f(json::array(
        {{{"method", "POST"}, {"path", "/api/accounts/switch"}, {"answer", {{"status", 403}, {"body", page}}}}}));
    testing::internal::CaptureStderr();
    const Status refused = f.handle->switch_account("A2");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.has_value());
    const std::string first = page.substr(0, 200);
    // The newline directly after the quoted part shows that the log line stops at the cut.
    EXPECT_NE(err.find("[auth] switch_account got 403 for account A2: " + first + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("refusal line 0006"), std::string::npos) << err;
    // The returned error holds the same 200 characters passed through terminal_safe, since the
    // page has line breaks that the message must not carry as they are.
    EXPECT_EQ(refused.error().message(),
              fmt::format("HTTP 403 from {}/api/accounts/switch?accountId=A2: {}", f.sim.base_url(),
                          zelkora::terminal_safe(first)));
}
