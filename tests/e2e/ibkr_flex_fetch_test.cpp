// The Flex fetch against flex-sim over loopback: SendRequest, then GetStatement at
// the address IB names, through throttling and generation in progress, within a
// bound; IB's refusals as one line naming the fix; the token in no output at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "dxtrade/transport/http.hpp"
#include "flex_sim.hpp"
#include "keyring.hpp"
#include "ibkr/flex/fetch.hpp"
#include <zelkora/flex.hpp>
#include <zelkora/log.hpp>

namespace zelkora::ibkr::flex {
namespace {

using namespace std::chrono_literals;

// Every debug line of this program is on, so the token checks below read them too.
const bool kDebugOn = (::setenv("ZELKORA_DEBUG", "1", 1), true);

// The one token the scenario accepts, and the exact text the leak checks search for in errors and
// debug lines.
constexpr const char* kToken = "918273645546372819";
constexpr const char* kQuery = "900001";

// Builds the simulator's scenario as JSON text. `query_extra` is pasted unquoted and unchecked
// between the account and the trades, so whatever is passed must be whole members ending in a
// comma, as in `"throttle": 1, "in_progress": 2,`; without that last comma the JSON does not
// parse.
std::string scenario(std::string_view query_extra) {
    return std::string(R"({"token": ")") + kToken + R"(", "expired_tokens": ["111122223333"],
      "ip_restricted_tokens": ["444455556666"],
      "queries": {")" + kQuery + R"(": {"account": "U1234567", )" + std::string(query_extra) + R"(
        "trades": [
          {"symbol": "AAPL", "dateTime": "20240311;093000", "quantity": "-10", "tradePrice": "190.5",
           "ibCommission": "-1", "ibCommissionCurrency": "USD", "buySell": "SELL", "ibExecID": "E-IN",
           "ibOrderID": "555", "levelOfDetail": "EXECUTION"},
          {"symbol": "MSFT", "dateTime": "20240201;093000", "quantity": "5", "tradePrice": "400",
           "buySell": "BUY", "ibExecID": "E-BEFORE", "levelOfDetail": "EXECUTION"}],
        "orders": [{"symbol": "AAPL", "dateTime": "20240311;093000", "quantity": "-10", "tradePrice": "190.5",
                    "buySell": "SELL", "orderType": "LMT", "ibOrderID": "555", "levelOfDetail": "ORDER"}]}}})";
}

// The range, 4 to 15 March 2024, is chosen against the scenario's rows: the AAPL trade of 11 March
// lies inside it, the MSFT trade of 1 February before it. Moving either date changes what the
// tests below may expect.
FlexRequest request_to(const zktest::FlexSim& sim, std::string token = kToken, std::string query = kQuery) {
    using namespace std::chrono;
    return FlexRequest{sim.base_url(), std::move(token), std::move(query), year{2024} / March / 4,
                       year{2024} / March / 15};
}

// Only the total varies between tests. With the other two values in milliseconds, a few repeats
// fit easily into 20 s, and the test that must reach its bound passes a shorter total.
FlexPacing quick(std::chrono::milliseconds total = 20s) { return FlexPacing{total, 20ms, 40ms}; }

// Records what a fetch reports as progress, for comparison once it has returned.
struct Seen {
    std::vector<std::string> labels;
    std::set<std::chrono::steady_clock::time_point> deadlines;
    // The callback holds a pointer to this object, so the Seen must stay alive and in place until
    // the fetch returns.
    FlexProgress callback() {
        return [this](std::string_view label, std::chrono::steady_clock::time_point deadline) {
            // Only a repeat of the last label is dropped. One that returns after another is
            // recorded again, which is how "fetching the statement" can appear four times in the
            // first test.
            if (labels.empty() || labels.back() != label) labels.emplace_back(label);
            // A set, so its size is the number of different deadlines reported: a deadline
            // computed afresh for each step would make it more than one.
            deadlines.insert(deadline);
        };
    }
};

TEST(FlexFetch, WaitsOutThrottlingAndGenerationThenReadsTheRangeFromTheNamedAddress) {
    zktest::FlexSim sim(scenario(R"("throttle": 1, "in_progress": 2,)"));
    dxtrade::HttpClient http{zelkora::Timeouts{}};
    Seen seen;
    auto statement = fetch_flex_statement(http, request_to(sim), quick(), seen.callback());
    ASSERT_TRUE(statement) << statement.error().to_string();

    ASSERT_EQ(statement->fills.size(), 1u);  // the February trade is outside the range asked for
    EXPECT_EQ(statement->fills[0].execId, "E-IN");
    EXPECT_EQ(statement->fills[0].side, "SELL");
    // The statement's quantity is "-10": the sign is dropped and the side alone tells the
    // direction. The commission "-1" likewise becomes a cost of 1.0.
    EXPECT_EQ(statement->fills[0].quantity, 10.0);
    EXPECT_EQ(statement->fills[0].commission, std::optional<double>(1.0));
    ASSERT_EQ(statement->orders.size(), 1u);
    EXPECT_EQ(statement->orders[0].perm_id, 555);

    // SendRequest once with the range, then the same reference at the address its answer named.
    const auto received = sim.received();
    // Guards both `received[0]` and `received.begin() + 1` below, neither of which is valid on an
    // empty list.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0]["path"], "/AccountManagement/FlexWebService/SendRequest");
    // The whole parameter object is compared, so an extra parameter fails as surely as a missing
    // one.
    EXPECT_EQ(received[0]["params"], (nlohmann::json{{"t", kToken}, {"q", kQuery}, {"v", "3"}, {"fd", "20240304"},
                                                     {"td", "20240315"}}));
    // Everything after the first request has to be a GetStatement, so a SendRequest repeated after
    // throttling or during generation would fail the comparison.
    std::vector<nlohmann::json> fetches(received.begin() + 1, received.end());
    // `q` now carries the reference number from the first answer, no longer the query id.
    const nlohmann::json one_fetch{{"path", "/Universal/servlet/FlexStatementService.GetStatement"},
                                   {"params", {{"t", kToken}, {"q", "7000000001"}, {"v", "3"}}}};
    // Throttled once, in progress twice, then the statement.
    EXPECT_EQ(fetches, std::vector<nlohmann::json>(4, one_fetch));

    // One label for the SendRequest, four for the fetches and three for the waits between them:
    // eight in order, matching the four GetStatement requests above.
    EXPECT_EQ(seen.labels, (std::vector<std::string>{"Flex: asking IB for the statement", "Flex: fetching the statement",
                                                     "Flex: IB asks to slow down, retrying", "Flex: fetching the statement",
                                                     "Flex: IB is generating the statement", "Flex: fetching the statement",
                                                     "Flex: IB is generating the statement", "Flex: fetching the statement"}));
    EXPECT_EQ(seen.deadlines.size(), 1u) << "one bound for the whole fetch";
}

TEST(FlexFetch, RefusalsAreOneLineNamingTheFix) {
    zktest::FlexSim sim(scenario(""));
    dxtrade::HttpClient http{zelkora::Timeouts{}};
    struct Case {
        std::string token;
        std::string query;
        std::string message;
    };
    // The token or query picks the refusal: a token listed as expired gives 1012, one in no list
    // 1015, a restricted one 1013, and the good token with an unknown query 1014. The last query
    // id contains a space, and its message carries no code from IB.
    const Case cases[] = {
        {"111122223333", kQuery,
         "config error: IB refused the Flex token (1012 Token has expired.): make a new token in Client Portal "
         "(Performance & Reports > Flex Queries > Flex Web Service) and put it in the config's [ibkr.flex] token; "
         "it moves into the keyring"},
        {"999999999999", kQuery,
         "config error: IB refused the Flex token (1015 Token is invalid.): make a new token in Client Portal "
         "(Performance & Reports > Flex Queries > Flex Web Service) and put it in the config's [ibkr.flex] token; "
         "it moves into the keyring"},
        {"444455556666", kQuery,
         "config error: IB refused the Flex token from this address (1013 IP restriction.): the token is restricted "
         "to another IP address; make a new token in Client Portal without that restriction or for this machine's "
         "address"},
        {kToken, "424242",
         "config error: IB does not know Flex query 424242 (1014 Query is invalid.): check [ibkr.flex] query_id "
         "against the Query ID in Client Portal (Performance & Reports > Flex Queries)"},
        {kToken, "42 42",
         "config error: [ibkr.flex] query_id \"42 42\" is not a Flex query id (letters and digits only): copy the "
         "Query ID from Client Portal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token + " " + c.query);
        auto statement = fetch_flex_statement(http, request_to(sim, c.token, c.query), quick());
        ASSERT_FALSE(statement);
        EXPECT_EQ(statement.error().to_string(), c.message);
    }
    // The simulator outlives the loop, so this looks at the requests of all the cases together.
    for (const auto& request : sim.received())
        EXPECT_EQ(request["path"], "/AccountManagement/FlexWebService/SendRequest") << "no GetStatement after a refusal";
}

TEST(FlexFetch, AnyOtherCodeKeepsIbsText) {
    EXPECT_EQ(flex_error(1020, "Invalid request or unable to validate request.", kQuery).to_string(),
              "HTTP error: the Flex Web Service refused the request: 1020 Invalid request or unable to validate "
              "request.");
}

// The count of -1 keeps the statement in generation for good, so only the time bound can end this
// fetch.
TEST(FlexFetch, GivesUpAtTheBoundWithIbsLastWord) {
    zktest::FlexSim sim(scenario(R"("in_progress": -1,)"));
    dxtrade::HttpClient http{zelkora::Timeouts{}};
    Seen seen;
    // The bound now also ends a request in flight: long enough that IB's first
    // "in progress" comes before it on a busy machine.
    auto statement = fetch_flex_statement(http, request_to(sim), quick(1500ms), seen.callback());
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().to_string(),
              "HTTP error: the Flex statement was not ready within 1.5 s (IB's last answer: 1019 Statement generation "
              "in progress. Please try again shortly.); try again later");
    // Shows that an "in progress" answer was really received, so the last word quoted in the error
    // came from the simulator.
    EXPECT_NE(std::find(seen.labels.begin(), seen.labels.end(), "Flex: IB is generating the statement"),
              seen.labels.end());
}

TEST(FlexFetch, TheTokenAppearsInNoDebugLineOrError) {
    ASSERT_TRUE(kDebugOn);
    zktest::FlexSim sim(scenario(R"("in_progress": 1,)"));
    dxtrade::HttpClient http{zelkora::Timeouts{}};

    std::string err;  // every line the core sent, progress and debug
    // The sink appends to `err` by reference and stays installed for both fetches, the one that
    // succeeds and the one that cannot connect.
    LogSink previous = set_log_sink([&err](LogLevel, std::string_view lines) { err += lines; });
    auto statement = fetch_flex_statement(http, request_to(sim), quick());
    FlexRequest unreachable = request_to(sim);
    // Nothing listens on this port, so the connection fails and the error quotes the request's
    // address, which is where the token would show.
    unreachable.base_url = "http://127.0.0.1:" + std::to_string(zktest::closed_port()) + "/FlexWebService";
    auto refused = fetch_flex_statement(http, unreachable, quick());
    // Restored before the first ASSERT: a failing one returns from the test at once, and the sink
    // would be left writing to a destroyed string.
    set_log_sink(std::move(previous));

    ASSERT_TRUE(statement) << statement.error().to_string();
    ASSERT_FALSE(refused);
    const std::string refused_text = refused.error().to_string();
    // The masked address has to be present; otherwise the next check would also pass on an error
    // that quoted no address at all.
    EXPECT_NE(refused_text.find("t=***&q=900001"), std::string::npos) << refused_text;
    EXPECT_EQ(refused_text.find(kToken), std::string::npos) << refused_text;
    // The debug lines were written, with the addresses masked.
    EXPECT_NE(err.find("[flex] GET " + sim.base_url() + "/SendRequest?t=***&q=900001&v=3"), std::string::npos) << err;
    // The second address comes from IB's answer, not from the configured base, and has to be
    // masked as well.
    EXPECT_NE(err.find("FlexStatementService.GetStatement?t=***&q=7000000001&v=3"), std::string::npos) << err;
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

TEST(FlexHistory, ReadsTheTokenFromTheStoreAndFetchesTheConfiguredQuery) {
    zktest::KeyringSession keyring;
    // The store is reached through the session bus the variable names, read on every call.
    struct Bus {
        // Declared after the keyring, this object is destroyed first, so the variable is cleared
        // before the session it names ends, also when an ASSERT leaves the test early.
        explicit Bus(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
        ~Bus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    } bus(keyring.bus_address());
    zktest::FlexSim sim(scenario(R"("in_progress": 1,)"));
    IbkrFlexConfig config;
    config.query_id = kQuery;
    config.url = sim.base_url();
    using namespace std::chrono;
    Timeouts timeouts;
    timeouts.flex_total = 20s;

    // Runs before anything is stored, so the missing token has to be reported without a single
    // request.
    auto none = fetch_flex_history(config, year{2024} / March / 4, year{2024} / March / 15, timeouts);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              "config error: No Flex token saved: put token = \"...\" (from Client Portal, Flex Web Service) in the "
              "config's [ibkr.flex] table; a run uses it from there and moves it into the keyring once IB accepted it");
    // Has to stay ahead of the second fetch, since the simulator keeps every request it received.
    EXPECT_TRUE(sim.received().empty()) << "asked IB without a token";

    ASSERT_TRUE(keyring.store("flex_token", kToken));
    auto statement = fetch_flex_history(config, year{2024} / March / 4, year{2024} / March / 15, timeouts);
    ASSERT_TRUE(statement) << statement.error().to_string();
    ASSERT_EQ(statement->fills.size(), 1u);
    EXPECT_EQ(statement->fills[0].execId, "E-IN");
    ASSERT_FALSE(sim.received().empty());
    // The token reaches the service whole: masking applies to what is printed, not to what is
    // sent.
    EXPECT_EQ(sim.received()[0]["params"]["t"], kToken);
}

TEST(FlexMask, ReplacesEveryOccurrence) {
    // Occurrences are replaced one by one, so two that touch become six asterisks, not three.
    EXPECT_EQ(mask_token("a?t=tok123&x=tok123tok123", "tok123"), "a?t=***&x=******");
    EXPECT_EQ(mask_token("nothing here", ""), "nothing here");
    // An address carries the token percent-encoded: that form is hidden too.
    EXPECT_EQ(mask_token("a?t=new%20tok%2Fen&q=1 (new tok/en)", "new tok/en"), "a?t=***&q=1 (***)");
}

}  // namespace
}  // namespace zelkora::ibkr::flex
