// Cookie jar, CSRF scrape, login answer test, header sets and the guard
// against server values that would break request headers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/session/auth.hpp"
#include "dxtrade/session/rest.hpp"
#include "dxtrade/transport/http.hpp"
#include "process.hpp"

namespace dx = zelkora::dxtrade;
namespace auth = zelkora::dxtrade::auth;
namespace rest = zelkora::dxtrade::rest;
using zelkora::Error;

namespace {

// Each string stands for the value of one Set-Cookie header, without the header's name, in the
// order the headers would arrive. Only the status and this list are filled in, so the jar tests
// depend on nothing else in the response.
dx::HttpResponse with_cookies(std::vector<std::string> set_cookies) {
    dx::HttpResponse r;
    r.status = 200;
    r.set_cookies = std::move(set_cookies);
    return r;
}

// The copy into an ordered map makes comparisons and failure output independent of the order in
// which the jar keeps its entries.
std::map<std::string, std::string> sorted(const dx::CookieJar& jar) { return {jar.entries.begin(), jar.entries.end()}; }

}  // namespace

// Each row merges a single response into a new jar, so no row sees the cookies of another. The
// comparison covers the whole jar, so a cookie stored by mistake fails the row just as a missing
// one does.
TEST(DxtradeCookieJar, MergeTable) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::map<std::string, std::string> expected;
    };
    // The rows pin the reading order: cut at the first semicolon, split at the first equals sign,
    // then trim both sides. So "  SID = abc ; Secure" gives SID and abc, and a=b=c gives a with
    // the value b=c. Attributes are dropped without being interpreted, which is why a cookie with
    // Max-Age=0 is stored like any other. An empty value is stored too and does not delete the
    // name.
    const std::vector<Case> cases = {
        {"attributes ignored", {"SID=abc; Path=/; HttpOnly"}, {{"SID", "abc"}}},
        {"blanks trimmed", {"  SID = abc ; Secure"}, {{"SID", "abc"}}},
        {"no equals sign skipped", {"flag; Secure"}, {}},
        {"value keeps later equals", {"a=b=c"}, {{"a", "b=c"}}},
        {"later value replaces", {"SID=abc", "SID=def"}, {{"SID", "def"}}},
        {"empty value stored", {"E=; Path=/"}, {{"E", ""}}},
        {"expired cookie kept", {"X=gone; Max-Age=0", "Y=old; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
         {{"X", "gone"}, {"Y", "old"}}},
        {"several cookies", {"A=1", "B=2; HttpOnly"}, {{"A", "1"}, {"B", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dx::CookieJar jar;
        jar.merge_from_response(with_cookies(c.headers));
        EXPECT_EQ(sorted(jar), c.expected);
    }
}

// A merge adds to the jar and does not replace it. After the second response A is still there from
// the first, while SID has gone from page to login.
TEST(DxtradeCookieJar, MergeKeepsEarlierCookiesAcrossResponses) {
    dx::CookieJar jar;
    jar.merge_from_response(with_cookies({"A=1", "SID=page"}));
    jar.merge_from_response(with_cookies({"SID=login"}));
    EXPECT_EQ(sorted(jar), (std::map<std::string, std::string>{{"A", "1"}, {"SID", "login"}}));
}

// The separator stands only between pairs, so a single cookie gives no trailing semicolon and an
// empty jar gives an empty string.
TEST(DxtradeCookieJar, HeaderString) {
    dx::CookieJar empty;
    EXPECT_EQ(empty.to_header_string(), "");

    dx::CookieJar one;
    one.entries["SID"] = "abc";
    EXPECT_EQ(one.to_header_string(), "SID=abc");

    dx::CookieJar two;
    two.entries["A"] = "1";
    two.entries["B"] = "2";
    const std::string header = two.to_header_string();
    // Both orders are accepted because the jar promises none. Code that builds on this string must
    // not count on the order of the pairs.
    EXPECT_TRUE(header == "A=1; B=2" || header == "B=2; A=1") << header;
}

// A cookie whose name or value holds CR, LF or NUL is left out during the merge, and the other
// cookies of the same response still go in. KEEP is put into the jar directly so that the refused
// KEEP header has a good value it could have overwritten.
TEST(DxtradeCookieJar, DropsCookiesThatWouldBreakTheHeader) {
    dx::CookieJar jar;
    jar.entries["KEEP"] = "1";
    // The NUL row needs its explicit length of 7. Built from the literal alone, the string would
    // end at the NUL and become NUL=a, an ordinary cookie that the jar would rightly keep, and the
    // row would test nothing.
    jar.merge_from_response(with_cookies({
        std::string("EVIL=a\r\nX-Injected: 1"),
        std::string("NUL=a\0b", 7),
        std::string("LF\nNAME=v"),
        std::string("KEEP=a\nb"),  // a bad value never replaces a good one
        std::string("OK=fine"),
    }));
    EXPECT_EQ(sorted(jar), (std::map<std::string, std::string>{{"KEEP", "1"}, {"OK", "fine"}}));
    const std::string header = jar.to_header_string();
    // The length of 3 puts the NUL into the searched set. Without it the set would hold CR and LF
    // only.
    EXPECT_EQ(header.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
}

// An empty result is the single sign for no usable token, whether the name is missing, the value
// is unterminated or empty, or it holds characters that cannot go into a header.
TEST(DxtradeCsrf, ScrapeTable) {
    struct Case {
        const char* name;
        std::string page;
        std::string expected;
    };
    // The rows describe a plain text search and not an HTML parser: find the first name="csrf",
    // then the next content=" after it, then the closing quote. Tag borders play no part, so a
    // csrf tag without content takes from-link from the link tag behind it, and content="early"
    // standing before the name is passed over in favour of after.
    const std::vector<Case> cases = {
        {"meta tag", R"(<html><meta name="csrf" content="tok-123"></html>)", "tok-123"},
        {"missing name", R"(<meta name="other" content="zzz">)", ""},
        {"no content after name", R"(<meta content="before"><meta name="csrf" value="x">)", ""},
        {"no closing quote", R"(<meta name="csrf" content="unterminated)", ""},
        {"empty content", R"(<meta name="csrf" content="">)", ""},
        {"first name counts", R"(<meta name="csrf" content="first"><meta name="csrf" content="second">)", "first"},
        {"content of another tag after the name",
         R"(<meta name="csrf"><link content="from-link"><meta name="csrf" content="later">)", "from-link"},
        {"content before name ignored", R"(<meta content="early" name="csrf"><i content="after">)", "after"},
        {"token with CR LF refused", "<meta name=\"csrf\" content=\"a\r\nX-Evil: 1\">", ""},
        {"token with NUL refused", std::string("<meta name=\"csrf\" content=\"a") + '\0' + "b\">", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::scrape_csrf(c.page), c.expected);
    }
}

// An empty error field means the answer must be accepted. The other rows separate two outcomes:
// JSON that does not confirm the login is LoginFailed, while text that is not JSON at all is
// IoError.
TEST(DxtradeLogin, AnswerTable) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Error::Kind> error;
    };
    // Acceptance needs the JSON boolean true at loginInfoTO.successful. The string "true", the
    // number 1 and a successful member at the top level are all refusals, so a loose truth test in
    // the check would fail here.
    const std::vector<Case> cases = {
        {"boolean true", R"({"loginInfoTO":{"successful":true,"other":1}})", std::nullopt},
        {"boolean false", R"({"loginInfoTO":{"successful":false}})", Error::Kind::LoginFailed},
        {"string true", R"({"loginInfoTO":{"successful":"true"}})", Error::Kind::LoginFailed},
        {"number one", R"({"loginInfoTO":{"successful":1}})", Error::Kind::LoginFailed},
        {"empty info", R"({"loginInfoTO":{}})", Error::Kind::LoginFailed},
        {"info not an object", R"({"loginInfoTO":[true]})", Error::Kind::LoginFailed},
        {"top-level successful only", R"({"successful":true})", Error::Kind::LoginFailed},
        {"array root", R"([1,2])", Error::Kind::LoginFailed},
        {"not json", "<html>nope</html>", Error::Kind::IoError},
        {"empty body", "", Error::Kind::IoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = auth::check_login_answer(c.body);
        if (!c.error) {
            EXPECT_TRUE(result.has_value());
            // An accepted answer holds no error, so the row has to end before the lines below read
            // one.
            continue;
        }
        // This is an ASSERT because reading error() from a result that holds a value is not
        // allowed. A failure here leaves the whole test, so later rows do not run.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.error);
    }
}

// A refusal has two texts. Without an errorMessage the whole answer is printed with an indent of
// two and sorted keys, so error comes before loginInfoTO although it came second. With an
// errorMessage only that reason is shown as a JSON string, where the line break stays the two
// characters \n and the text keeps to one line.
TEST(DxtradeLogin, FailureTexts) {
    auto refused = auth::check_login_answer(R"({"loginInfoTO":{"successful":"true"},"error":"bad"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "login failed: Login failed: {\n  \"error\": \"bad\",\n  \"loginInfoTO\": {\n"
              "    \"successful\": \"true\"\n  }\n}");

    // The platform's reason is the refusal, quoted on one line whatever it holds.
    auto reason = auth::check_login_answer(
        R"({"loginInfoTO":{"successful":false,"errorMessage":"Invalid \"user\"\nor password"}})");
    ASSERT_FALSE(reason.has_value());
    EXPECT_EQ(reason.error().to_string(), R"(login failed: Login failed: "Invalid \"user\"\nor password")");

    auto garbage = auth::check_login_answer("not json");
    ASSERT_FALSE(garbage.has_value());
    // Only the fixed start of the text is compared, since what follows is the parser's own
    // description of the failure.
    EXPECT_TRUE(garbage.error().to_string().starts_with("IO error: Failed to read JSON: ")) << garbage.error().to_string();
}

// A refused login shows the whole answer, pretty: keys sorted, a repeated
// key's last value, numbers in the usual JSON forms, texts escaped.
TEST(DxtradeLogin, OddAnswers) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string body;
        std::string text;  // "" = accepted
    };
    const std::string refused = "login failed: Login failed: ";
    const std::string unreadable = "IO error: Failed to read JSON: ";
    // In the numbers row 18446744073709551615 is the largest unsigned 64-bit integer and prints
    // unchanged, while the next one up no longer fits and prints as the double
    // 1.8446744073709552e+19. The integer -0 becomes 0, but -0.0 keeps its sign. 1e-400 is too
    // small for a double and becomes 0.0. In the texts row only control characters below 0x20 are
    // escaped, so 0x7f and the decoded non-ASCII characters come out as raw bytes.
    const std::vector<Case> cases = {
        {"repeated info, last true", R"({"loginInfoTO":{"successful":false},"loginInfoTO":{"successful":true}})", ""},
        {"repeated info, last false", R"({"loginInfoTO":{"successful":true},"loginInfoTO":{"successful":false}})",
         refused + "{\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
        {"repeated flag, last true", R"({"loginInfoTO":{"successful":false,"successful":true}})", ""},
        {"repeated flag, last a string", R"({"loginInfoTO":{"successful":true,"successful":"yes"}})",
         refused + "{\n  \"loginInfoTO\": {\n    \"successful\": \"yes\"\n  }\n}"},
        {"info last not an object", R"({"loginInfoTO":{"successful":true},"loginInfoTO":[]})",
         refused + "{\n  \"loginInfoTO\": []\n}"},
        {"extra members", R"({"z":{"a":[1,{"b":null}]},"loginInfoTO":{"x":[],"successful":true,"y":{}}})", ""},
        {"info null", R"({"loginInfoTO":null,"b":{"d":[],"c":{}},"a":[true,false,null]})",
         refused + "{\n  \"a\": [\n    true,\n    false,\n    null\n  ],\n  \"b\": {\n    \"c\": {},\n    \"d\": []\n  },\n"
                   "  \"loginInfoTO\": null\n}"},
        {"numbers",
         R"({"n":[0,-7,1.5,1E2,-0.0,-0,0.1,0.0001,1e-05,1e15,1e16,1e20,1.25e-300,18446744073709551615,)"
         R"(-9223372036854775808,18446744073709551616,123456789.123456789,1e-400,-1e-400,5e-324]})",
         refused + "{\n  \"n\": [\n    0,\n    -7,\n    1.5,\n    100.0,\n    -0.0,\n    0,\n    0.1,\n    0.0001,\n"
                   "    1e-05,\n    1e+15,\n    1e+16,\n    1e+20,\n    1.25e-300,\n"
                   "    18446744073709551615,\n    -9223372036854775808,\n    1.8446744073709552e+19,\n"
                   "    123456789.12345679,\n    0.0,\n    -0.0,\n    5e-324\n  ]\n}"},
        {"texts", R"({"s":"q\"b\\s/\u0001\u001f\u007f\t\n\u00e9é\ud83d\ude00"})",
         refused + "{\n  \"s\": \"q\\\"b\\\\s/\\u0001\\u001f\x7f\\t\\n\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\"\n}"},
        {"escaped key", R"({"a\nb":1,"a":2})", refused + "{\n  \"a\": 2,\n  \"a\\nb\": 1\n}"},
        {"empty object", "{}", refused + "{}"},
        {"empty array", "[]", refused + "[]"},
        {"number", "5", refused + "5"},
        {"string", R"("no")", refused + "\"no\""},
        {"null", "null", refused + "null"},
        {"spaced", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", refused + "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
        {"NUL after the answer", "{\"loginInfoTO\":{\"successful\":true}}\0"s,
         unreadable + "syntax error at byte 36: a NUL character is not JSON"},
        {"NUL in a string", "{\"a\":\"\0\"}"s, unreadable + "syntax error at byte 7: a NUL character is not JSON"},
        {"too deep", R"({"loginInfoTO":{"successful":true},"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
         unreadable + "nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Error positions count bytes from 1: the accepted object is 35 bytes long, so a NUL
        // behind it is reported at byte 36. The s suffix on those rows keeps the NUL in the body.
        // In the row with 600 nested arrays the depth limit wins although the login flag in the
        // same text is true.
        const auto result = auth::check_login_answer(c.body);
        EXPECT_EQ(result ? "" : result.error().to_string(), c.text);
    }

    // Text that is not one JSON value is unreadable whatever it holds.
    for (const std::string& body : {R"({"loginInfoTO":{"successful":true}} x)"s, R"({"loginInfoTO":{"successful":true})"s,
                                    R"({"loginInfoTO":{"successful":true},"x":tru})"s, "{\"a\":\"\xff\"}"s,
                                    R"({"a":1e400})"s, R"({"a":"\ud800"})"s, ""s, "1 2"s,
                                    R"("no" "yes")"s}) {
        // The bodies cover text after the value, a missing brace, a cut literal, a byte that is
        // not UTF-8, a lone surrogate and two values in a row. 1e400 is refused because it exceeds
        // a double, unlike 1e-400 above, which is merely rounded to zero.
        SCOPED_TRACE(body);
        const auto result = auth::check_login_answer(body);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::IoError);
        EXPECT_TRUE(result.error().to_string().starts_with(unreadable)) << result.error().to_string();
    }
}

// The lists are compared as ordered pairs, so position, spelling and letter case of each header
// count, not just its presence. Moving a header in the implementation means moving it here as
// well.
TEST(DxtradeHeaders, SetsInWireOrder) {
    const std::string hints = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
    const dx::HeaderList page = {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", hints},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    EXPECT_EQ(auth::page_headers(), page);

    // Builds the expected list for the three request kinds from one template. The optional CSRF
    // and tracking headers have a fixed place, after X-Requested-With and before the Sec-CH-UA
    // group, which is why the rest is kept as a tail and appended last.
    auto xhr = [&](bool csrf, bool tracking) {
        dx::HeaderList h = {{"Content-Type", "application/json; charset=UTF-8"},
                            {"Accept", "*/*"},
                            {"Accept-Language", "en-US,en;q=0.9"},
                            {"Accept-Encoding", "gzip, deflate, br, zstd"},
                            {"X-Requested-With", "XMLHttpRequest"}};
        if (csrf) h.emplace_back("X-CSRF-Token", "tok");
        if (tracking) h.emplace_back("X-Atmosphere-tracking-id", "trk");
        dx::HeaderList tail = {{"Sec-CH-UA", hints},
                               {"Sec-CH-UA-Mobile", "?0"},
                               {"Sec-CH-UA-Platform", "\"Linux\""},
                               {"Sec-Fetch-Dest", "empty"},
                               {"Sec-Fetch-Mode", "cors"},
                               {"Sec-Fetch-Site", "same-origin"},
                               {"Origin", "https://dx.example"},
                               {"Referer", "https://dx.example/"},
                               {"Cookie", "SID=1"}};
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    };
    // Login carries neither token, the account switch adds the CSRF token, and the handle request
    // adds both. The Referer is the origin with a slash appended, so the origin is passed without
    // one.
    EXPECT_EQ(auth::login_headers("https://dx.example", "SID=1"), xhr(false, false));
    EXPECT_EQ(auth::switch_headers("https://dx.example", "tok", "SID=1"), xhr(true, false));
    EXPECT_EQ(auth::handle_headers("https://dx.example", "tok", "trk", "SID=1"), xhr(true, true));
    // The two lengths pin strings that are easy to damage unnoticed, for instance by a lost blank
    // or quote.
    EXPECT_EQ(std::string(dx::kUserAgent).size(), 101u);
    EXPECT_EQ(hints.size(), 65u);
}

// Letters, digits and - _ . ~ pass unchanged, and other input is encoded byte by byte with
// upper-case digits. A blank becomes %20 and not a plus, and é, two bytes in UTF-8, becomes
// %C3%A9.
TEST(DxtradeHeaders, QueryValueEncoding) {
    EXPECT_EQ(rest::encode_query_value("A1-b_c.d~"), "A1-b_c.d~");
    EXPECT_EQ(rest::encode_query_value("a b&c=d/e?#"), "a%20b%26c%3Dd%2Fe%3F%23");
    EXPECT_EQ(rest::encode_query_value("\r\n\xC3\xA9"), "%0D%0A%C3%A9");
}

// A secret can show up in a text raw, JSON-escaped or percent-encoded, and each form has to be
// replaced by the mask.
TEST(DxtradeCredentials, EveryQuotedFormIsHidden) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string text;
        std::string shown;
    };
    // The row with * and ** shows that masks already written are not searched again: a*b**c
    // becomes a***b***c, whereas one pass per secret would find new matches in the stars just
    // inserted. Empty credentials have to be skipped, because an empty string matches at every
    // position.
    const std::vector<Case> cases = {
        {"as given", "me", "s3cret!", "user me, password s3cret!", "user ***, password ***"},
        {"JSON-escaped", "u", "Pa\"ss\\wd\n", R"({"p": "Pa\"ss\\wd\n"})", R"({"p": "***"})"},
        {"percent-encoded, upper, lower and blank as plus", "a@b.c", "x y/z",
         "user=a%40b.c&p=x%20y%2Fz&q=x%20y%2fz&r=x+y%2Fz", "user=***&p=***&q=***&r=***"},
        // The longer secret goes whole, not as the shorter one inside it plus a rest.
        {"user name inside the password", "abc", "abcdef", "abcdef abc", "*** ***"},
        {"a secret the mask itself holds", "*", "**", "a*b**c", "a***b***c"},
        {"no credentials: nothing hidden", "", "", "any text", "any text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::hide_credentials(c.text, c.user, c.password), c.shown);
    }
}

TEST(DxtradeHttp, RefusesHeaderValuesWithLineBreaks) {
    // One client serves all the refused requests, so a refusal must leave it usable for the next
    // send.
    dx::HttpClient http{zelkora::Timeouts{}};
    for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        auto result = http.send({"GET", "http://127.0.0.1:9/", {{"X-Test", bad}}, std::nullopt});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
        // The text matters here, not only the kind: a failed connection is an HttpError as well,
        // so the kind alone would not show that the header was the reason.
        EXPECT_NE(result.error().message().find("invalid value of header X-Test"), std::string::npos)
            << result.error().message();
    }
    // Names are checked apart from values and have a message of their own. It does not repeat the
    // name, so only the fixed wording is looked for.
    auto bad_name = http.send({"GET", "http://127.0.0.1:9/", {{"X-Evil\r\nA", "1"}}, std::nullopt});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_NE(bad_name.error().message().find("invalid header name"), std::string::npos);
}

TEST(DxtradeHttp, CheckStatusBuildsTheStatusText) {
    dx::HttpResponse answer;
    answer.url = "http://h/api/x";
    answer.body = "oops";
    // A redirect status such as 302 counts as success for this check, just like 200 and 204.
    for (std::uint16_t ok : {200, 204, 302}) {
        answer.status = ok;
        EXPECT_TRUE(dx::check_status(answer).has_value()) << ok;
    }
    answer.status = 500;
    auto failed = dx::check_status(answer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "HTTP error: HTTP 500 from http://h/api/x: oops");
    answer.status = 401;
    answer.body.clear();
    // An empty body still leaves the colon and the blank at the end of the text, so callers
    // comparing it must expect them.
    EXPECT_EQ(dx::check_status(answer).error().to_string(), "HTTP error: HTTP 401 from http://h/api/x: ");
}

// ---------------------------------------------------------------------------
// The client against a scripted loopback server: one canned answer per connection.
namespace {

// A background thread accepts one connection per canned answer, in order, records the request,
// replies and closes. The test's thread must read the recorded requests through requests() alone,
// since the vector has no lock and joining the thread is what makes it ready to read.
class CannedServer {
public:
    explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Loopback keeps the server unreachable from other machines. The port stays 0 from the
        // initialisation, which asks the system to pick a free one, so tests running side by side
        // do not collide.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // The length is both input and output of getsockname, which reports the port the system
        // chose. The url() method depends on it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts after listen, so a client may connect as soon as the constructor
        // returns. A connection made before the first accept waits in the backlog.
        thread_ = std::thread([this] {
            for (const std::string& answer : answers_) {
                int c = ::accept(fd_, nullptr, nullptr);
                // An accept that fails ends the thread. This is how the destructor stops a server
                // whose answers were not all fetched.
                if (c < 0) return;
                std::string request;
                char buf[4096];
                // Reading ends with the blank line after the headers, which may arrive over
                // several recv calls. Of a request body the record holds only what came along with
                // the headers.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                requests_.push_back(request);
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The order matters. Shutting the socket down wakes a thread still waiting in accept, which
    // the join would otherwise wait for without end. The descriptor is closed last, so its number
    // cannot be reused while the thread still works with it.
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    // Waits until every canned answer has been served, so call it only after the client has made
    // that many connections. Later calls return at once. The reference lives as long as the
    // server.
    const std::vector<std::string>& requests() { if (thread_.joinable()) thread_.join(); return requests_; }

private:
    std::vector<std::string> answers_;
    std::vector<std::string> requests_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Each extra header must bring its own CRLF, because the blank line that ends the header block
// follows directly. The length is taken from the body as sent, so for a compressed body it is the
// compressed size.
std::string answer(std::string_view status, std::string_view headers, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                       headers, body);
}

// Runs the command with the text on its standard input and returns its output, so the tool has to
// be installed. A non-zero exit is recorded as a failure but the output is still returned, and the
// caller checks that it is not empty.
std::string compress(const std::vector<std::string>& argv, const std::string& text) {
    zktest::RunOptions options;
    options.stdin_text = text;
    auto r = zktest::run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(DxtradeHttp, DecodesEveryOfferedCoding) {
    // The long run of one letter compresses well, so a body handed over without decoding could not
    // equal the text.
    const std::string text = "{\"decoded\":\"" + std::string(200, 'z') + "\"}";
    struct Case {
        const char* coding;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"gzip", compress({"gzip", "-c"}, text)},
        {"zstd", compress({"zstd", "-q", "-c"}, text)},
        {"identity", text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        ASSERT_FALSE(c.body.empty());
        // With just one answer, requests() below returns as soon as this one exchange is over.
        CannedServer server({answer("200 OK", fmt::format("Content-Encoding: {}\r\n", c.coding), c.body)});
        dx::HttpClient http{zelkora::Timeouts{}};
        auto result = http.send({"GET", server.url("/x"), auth::page_headers(), std::nullopt});
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->body, text);
        // Exactly one Accept-Encoding line, the browser's.
        const std::string& request = server.requests().at(0);
        // The line break in front ties the match to the start of a header line. If the first and
        // the last occurrence are at the same place, the header was sent once.
        EXPECT_NE(request.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos) << request;
        EXPECT_EQ(request.find("Accept-Encoding"), request.rfind("Accept-Encoding")) << request;
    }
}

// Three answers mean three connections: the start page, the redirect target that the client
// fetches by itself, and the POST. The cookie HOP=1 of the intermediate answer must not appear in
// the result, and the reported URL is the final one.
TEST(DxtradeHttp, RedirectKeepsOnlyTheFinalCookiesAndErrorsKeepTheirBody) {
    CannedServer server({
        answer("302 Found", "Location: /final\r\nSet-Cookie: HOP=1; Path=/\r\n", ""),
        answer("200 OK", "Set-Cookie: FINAL=2; Path=/\r\nSet-Cookie: SID=abc\r\n", "done"),
        answer("404 Not Found", "Set-Cookie: ERR=3\r\n", "missing"),
    });
    dx::HttpClient http{zelkora::Timeouts{}};
    auto redirected = http.send({"GET", server.url("/start"), {}, std::nullopt});
    ASSERT_TRUE(redirected.has_value()) << redirected.error().to_string();
    EXPECT_EQ(redirected->status, 200);
    EXPECT_EQ(redirected->url, server.url("/final"));
    EXPECT_EQ(redirected->body, "done");
    EXPECT_EQ(redirected->set_cookies, (std::vector<std::string>{"FINAL=2; Path=/", "SID=abc"}));

    auto missing = http.send({"POST", server.url("/api/x"), auth::login_headers("http://h", ""), std::string("{}")});
    // A 404 is a successful send with its status, body and cookies intact. It turns into an error
    // only when the caller passes it to check_status.
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "missing");
    EXPECT_EQ(missing->set_cookies, (std::vector<std::string>{"ERR=3"}));
    EXPECT_EQ(dx::check_status(*missing).error().to_string(),
              fmt::format("HTTP error: HTTP 404 from {}: missing", server.url("/api/x")));

    const auto& requests = server.requests();
    // This has to be an ASSERT, since the lines below index the third request.
    ASSERT_EQ(requests.size(), 3u);
    // An empty jar still sends the Cookie header; no Expect: 100-continue.
    EXPECT_NE(requests[2].find("\r\nCookie:\r\n"), std::string::npos) << requests[2];
    EXPECT_EQ(requests[2].find("Expect:"), std::string::npos) << requests[2];
}

// Relies on nothing listening on loopback port 1, so the connection fails and there is no HTTP
// answer at all. This failure is an error from send itself, and its message must name the URL.
TEST(DxtradeHttp, TransportFailureIsHttpErrorWithTheClientsText) {
    dx::HttpClient http{zelkora::Timeouts{}};
    auto result = http.send({"GET", "http://127.0.0.1:1/", {}, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::HttpError);
    EXPECT_NE(result.error().message().find("http://127.0.0.1:1/"), std::string::npos) << result.error().message();
}
