// The state's diagnostic lines with ZELKORA_DEBUG on (set to the empty value,
// which counts). The switch is read once per process, hence its own program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "debug_render.hpp"
#include "text/utf8.hpp"
#include "stderr_log.hpp"
#include <zelkora/state.hpp>

using namespace zelkora;

namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // Runs while the program's static objects are set up, ahead of the first captured event. The
    // returned value only gives the initialiser something to store.
    cli::install_stderr_log();
    return true;
}();

// The variable has to be set before anything asks for the switch, since a later change would go
// unnoticed. The final 1 in setenv overwrites a value inherited from the shell.
const bool kDebugOn = [] {
    setenv("ZELKORA_DEBUG", "", 1);
    return true;
}();

Account make_account(std::string id) {
    Account a;
    a.id = std::move(id);
    return a;
}

// Returns just what one event writes. The state is passed by reference, so successive calls build
// on each other, and events applied directly in a test leave no text in the result.
std::string captured(AppState& state, BrokerEvent event) {
    testing::internal::CaptureStderr();
    state.apply(std::move(event));
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(StateDebug, SwitchIsOnForEmptyValue) {
    EXPECT_TRUE(kDebugOn);
    EXPECT_TRUE(AppState::debug_enabled());
}

TEST(StateDebug, AccountLines) {
    AppState state;
    Order o;
    // No account is current yet and B is named, so these two orders and the position below are
    // buffered.
    state.apply(events::OrdersSnapshot{"B", {o, o}});
    Position p;
    state.apply(events::PositionsSnapshot{"B", {p}});
    AccountMetrics m;
    m.equity = 1000;
    m.stockBuyingPower = 0.5;
    state.apply(events::MetricsUpdate{m, "B"});
    // Making B current finds its cached metrics and then installs both buffers, positions before
    // orders. The counts 1 and 2 come from the snapshots above.
    EXPECT_EQ(captured(state, events::AccountsUpdate{{make_account("A"), make_account("B")}, make_account("B")}),
              "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=true\n"
              "[state] Applying 1 buffered positions for account B\n"
              "[state] Applying 2 buffered orders for account B\n");
    // The same update again leaves B current, so only the summary line is written and the change
    // steps are not repeated.
    EXPECT_EQ(captured(state, events::AccountsUpdate{{make_account("A"), make_account("B")}, make_account("B")}),
              "[state] ACCOUNTS: old_current=Some(\"B\") new_current=Some(\"B\") available=2\n");
    // Z is not among the accounts, so the switch is refused; the next case still reports B as the
    // old account.
    EXPECT_EQ(captured(state, events::AccountSwitched{"Z"}),
              "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n");
    EXPECT_EQ(captured(state, events::AccountSwitched{"A"}),
              "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=A\n"
              "[state] Switched to account A, same=false, metrics_cached=false\n");
    // Metrics for an account that is not current stop after the matching line, without listing
    // values.
    EXPECT_EQ(captured(state, events::MetricsUpdate{m, "B"}),
              "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n");
    AccountMetrics mine;
    mine.openPl = -12.5;
    mine.dayClosedPl = 1e-5;
    EXPECT_EQ(captured(state, events::MetricsUpdate{mine, "A"}),
              "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=None bp=None openPl=Some(-12.5) dayRpl=Some(1e-5)\n");
    // The current account goes away. This also counts as a change, and with no account there are
    // no cached metrics to find.
    EXPECT_EQ(captured(state, events::AccountsUpdate{{}, std::nullopt}),
              "[state] ACCOUNTS: old_current=Some(\"A\") new_current=None available=0\n"
              "[state] Account changed \u2014 metrics_cached=false\n");
}

TEST(StateDebug, DataLines) {
    AppState state;
    Instrument plain;
    Instrument with_fields;
    with_fields.symbol = "AA\"PL";
    with_fields.additionalFields = TextMap{{"a", "1"}, {"b", "x\ny"}};
    EXPECT_EQ(captured(state, events::InstrumentsUpdate{{plain, with_fields}}),
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] INSTRUMENT sym=Some(\"AA\\\"PL\") additionalFields=Some({\"a\": \"1\", \"b\": \"x\\ny\"})\n");
    // Only bid, ask and last are written; the trailing 5 and 6 do not appear.
    EXPECT_EQ(captured(state, events::PriceUpdate{PriceQuote{"MSFT", 100.0, std::nullopt, 1e16, 5, 6}}),
              "[state] PRICE_UPDATE symbol=MSFT bid=Some(100.0) ask=None last=Some(1e16)\n");
    EXPECT_EQ(captured(state, events::ShortLocateDestinations{{"A", "B"}}),
              "[state] SHORT_LOCATE_DESTINATIONS: [\"A\", \"B\"]\n");
    EXPECT_EQ(captured(state, events::ShortLocateDestinations{{}}), "[state] SHORT_LOCATE_DESTINATIONS: []\n");
    ShortLocateRequest r{"L1", "GME", "D", std::nullopt, "", 10, ShortLocateStatus::Quoted};
    EXPECT_EQ(captured(state, events::ShortLocateUpdate{r}),
              "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted\n");
    // These texts are written bare, unlike the quoted and escaped ones in the instrument lines.
    EXPECT_EQ(captured(state, events::OrderRejected{"C1", "XYZ", "no borrow"}),
              "[state] ORDER_REJECTION: code=C1 symbol=XYZ reason=no borrow\n");
    EXPECT_EQ(captured(state, events::DefaultRoutes{{{"1", {{"STOCK", "R1"}}}, {"2", {}}}}),
              "[state] DEFAULT_ROUTES: {\"1\": {\"STOCK\": \"R1\"}, \"2\": {}}\n");
    // Only the number of keys is logged, not the settings themselves.
    EXPECT_EQ(captured(state, events::UserSettings{{{"a", "b"}, {"c", "d"}}}), "[state] USER_SETTINGS: 2 keys\n");
    EXPECT_EQ(captured(state, events::OrdersSnapshot{"", {}}), "");
    EXPECT_EQ(captured(state, events::Heartbeat{}), "");
}

TEST(DebugRender, NumbersAndTexts) {
    // The pairs sit on both sides of the switch to exponent form: 0.0001 stays plain while 1e-5
    // does not, and 9999999999999998.0 stays plain while 1e16 does not. Whole numbers keep ".0",
    // and negative zero keeps its sign.
    const std::pair<double, const char*> numbers[] = {
        {100.0, "100.0"}, {0.25, "0.25"}, {1e-4, "0.0001"}, {1e-5, "1e-5"}, {1.5e-7, "1.5e-7"},
        {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e16"}, {-0.0, "-0.0"}, {123.456, "123.456"},
    };
    for (const auto& [value, text] : numbers) {
        SCOPED_TRACE(text);
        EXPECT_EQ(debug::number(value), text);
    }
    // The backslash is doubled, the tab has a short escape, and the control byte without one is
    // written as its code in braces.
    EXPECT_EQ(debug::quoted("a\\b\t\x01"), "\"a\\\\b\\t\\u{1}\"");
    EXPECT_EQ(debug::opt_integer(5), "Some(5)");
    EXPECT_EQ(debug::opt_text(std::nullopt), "None");
    EXPECT_TRUE(utf8::valid("caf\xc3\xa9"));
    EXPECT_FALSE(utf8::valid("\xff"));
    EXPECT_FALSE(utf8::valid("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(utf8::valid("\xc0\xaf"));      // overlong
}
