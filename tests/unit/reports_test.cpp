// Golden text of the four reports for states built only through events.
#include <gtest/gtest.h>

#include <cmath>

#include "doctor.hpp"
#include "reports.hpp"

using namespace zelkora;
using zelkora::cli::report_accounts;
using zelkora::cli::report_orders;
using zelkora::cli::report_positions;
using zelkora::cli::report_status;

namespace {

// Builds an account through one call so each case shows only what matters to it. The last two
// arguments default to absent, which is not the same as an empty asset list: the accounts test
// passes both kinds.
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper,
                std::optional<std::vector<std::string>> assets = std::nullopt,
                std::optional<std::string> currency = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.accountCode = std::move(code);
    a.paperMoney = paper;
    a.tradeAssetTypes = std::move(assets);
    a.currency = std::move(currency);
    return a;
}

// The current account is set by applying an AccountsUpdate, so the state does its own folding
// before a report reads it. With no list given, the current account becomes the only available
// one. A caller that passes a list must put the current account in it, because it is not added
// here.
AppState with_current(const Account& current, std::vector<Account> available = {}) {
    AppState state;
    if (available.empty()) available.push_back(current);
    state.apply(events::AccountsUpdate{available, current});
    return state;
}

}  // namespace

TEST(ReportsStatus, EmptyStateShowsHeadingBlankLineAndCounts) {
    AppState state;
    // With no current account the account, type and metrics lines are left out, but both counts
    // are still printed as zero.
    EXPECT_EQ(report_status(state), "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
}

TEST(ReportsStatus, AccountMetricsAndCounts) {
    auto state = with_current(account("1234", "ACC-1", true, std::nullopt, "USD"));
    AccountMetrics m;
    // The values exercise the number column: labels take 17 places and numbers at least 12 with
    // two decimals. Thus -1234.567 becomes -1234.57, and 0.125, an exact binary tie, is expected
    // as 0.12.
    m.equity = 100000.5;
    m.cashWithoutLoan = -1234.567;
    m.availableFunds = 0.125;
    m.openPl = 12.0;
    // Printed with two decimals this needs 15 places, so the line grows by three past the others
    // instead of losing digits.
    m.initialMargin = 123456789012.0;
    m.stockBuyingPower = 1;  // not shown
    // The id equals the current account's, so these metrics become the ones on display.
    state.apply(events::MetricsUpdate{m, "1234"});
    Position p;
    p.symbol = "AAPL";
    // The same position twice gives a count of 2: entries are counted as they stand, without
    // merging equal ones.
    state.apply(events::PositionsSnapshot{"1234", {p, p}});
    Order o;
    o.status = "FILLED";
    // A filled order still counts, so the Orders line is the length of the list and not the number
    // of working orders.
    state.apply(events::OrdersSnapshot{"1234", {o}});
    EXPECT_EQ(report_status(state),
              "=== Account Status ===\n"
              "Account:  1234 (ACC-1)\n"
              "Type:     Paper\n"
              "Currency: USD\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:             100000.50\n"
              "Cash Balance:        -1234.57\n"
              "Available Funds:         0.12\n"
              "Open P&L:               12.00\n"
              "Initial Margin:  123456789012.00\n"
              "\n"
              "Positions: 2\n"
              "Orders:    1\n");
}

TEST(ReportsStatus, AbsentCodeAndOnlyEquity) {
    // Three absences at once: no code prints as "?", no paper flag reads as Live, and no currency
    // drops its line altogether.
    auto state = with_current(account("77", std::nullopt, std::nullopt));
    AccountMetrics m;
    m.equity = 5;
    // An empty account id is taken as the current account, so the metrics appear without naming
    // 77.
    state.apply(events::MetricsUpdate{m, ""});
    // Absent metrics lose their lines; printing them as 0.00 would make unknown look like a real
    // zero.
    EXPECT_EQ(report_status(state),
              "=== Account Status ===\n"
              "Account:  77 (?)\n"
              "Type:     Live\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:                  5.00\n"
              "\n"
              "Positions: 0\n"
              "Orders:    0\n");
}

TEST(ReportsPositions, EmptyList) {
    // The sentence replaces the whole table, heading and rule included.
    EXPECT_EQ(report_positions(AppState{}), "No open positions.\n");
}

TEST(ReportsPositions, SymbolFallbacksWideSymbolsAndAbsentNumbers) {
    AppState state;
    Position named;
    named.symbol = "MSFT";
    // Quantities have one decimal, and -12.25 is an exact tie, hence -12.2 in the expected row.
    named.quantity = -12.25;
    named.cost = 1234.567;
    named.costBasis = 100.0;
    Position by_code;
    // There is no symbol here, so the second part of the key supplies the text AAPL.
    by_code.positionKey = PositionKey{std::nullopt, "AAPL"};
    by_code.quantity = 3;
    Position unknown;
    // Only the first part of the key is set, and no instrument is known to this state, so the
    // symbol falls through to "?".
    unknown.positionKey = PositionKey{"55", std::nullopt};
    Position wide;
    // Fourteen characters in a column of 10, and below it 1000000.0 in a column of 8: both push
    // the rest of the row to the right and nothing is cut.
    wide.symbol = "VERYLONGSYMBOL";
    wide.quantity = 1000000;
    // No account is current and the id is empty, so the list is installed at once instead of being
    // buffered.
    state.apply(events::PositionsSnapshot{"", {named, by_code, unknown, wide}});
    EXPECT_EQ(report_positions(state),
              "Symbol          Qty         Cost   Cost Basis\n"
              "----------------------------------------------\n"
              "MSFT          -12.2      1234.57       100.00\n"
              "AAPL            3.0         0.00         0.00\n"
              "?               0.0         0.00         0.00\n"
              "VERYLONGSYMBOL 1000000.0         0.00         0.00\n");
}

TEST(ReportsPositions, SymbolFilledFromKnownInstrument) {
    AppState state;
    Instrument instrument;
    instrument.id = "42";
    instrument.symbol = "TSLA";
    // The instrument is known before the positions arrive, so id 42 can be resolved while they are
    // installed.
    state.apply(events::InstrumentsUpdate{{instrument}});
    Position p;
    // Both sources are present: the instrument's TSLA must win over the key's own POS-1.
    p.positionKey = PositionKey{"42", "POS-1"};
    state.apply(events::PositionsSnapshot{"", {p}});
    EXPECT_EQ(report_positions(state),
              "Symbol          Qty         Cost   Cost Basis\n"
              "----------------------------------------------\n"
              "TSLA            0.0         0.00         0.00\n");
}

TEST(ReportsOrders, EmptyList) {
    EXPECT_EQ(report_orders(AppState{}), "No pending orders.\n");
}

TEST(ReportsOrders, FirstLegElseTheOrderItselfGivesQuantityAndPrice) {
    AppState state;
    Order with_leg;  // the leg wins over the order's own figures
    with_leg.instrument = "AAPL";
    with_leg.side = "BUY";
    with_leg.type = "LIMIT";
    with_leg.status = "WORKING";
    with_leg.quantity = 999;
    // 999 in both fields is a marker: if it shows up in the AAPL row, the order's figures were
    // used in place of the leg's.
    with_leg.limitPrice = 999;
    OrderLeg first;
    first.quantity = 100;
    first.price = 187.555;
    OrderLeg second;
    // A second leg tells the first leg apart from a sum or the last leg: the row must show 100.0,
    // not 105.0 or 5.0.
    second.quantity = 5;
    second.price = 1;
    with_leg.legs = std::vector<OrderLeg>{first, second};

    Order empty_legs;  // an empty list is no leg: the order's own figures
    empty_legs.instrument = "MSFT";
    empty_legs.side = "SELL";
    empty_legs.type = "MARKET";
    empty_legs.status = "FILLED";
    empty_legs.quantity = 10;
    empty_legs.limitPrice = 20;
    empty_legs.legs = std::vector<OrderLeg>{};

    Order legless;  // as Interactive Brokers orders come
    legless.instrument = "IBM";
    legless.side = "BUY";
    legless.type = "LIMIT";
    legless.status = "WORKING";
    legless.quantity = 10;
    legless.limitPrice = 101.5;

    Order market;  // no limit price: 0
    market.instrument = "TSLA";
    market.side = "SELL";
    market.type = "MARKET";
    market.status = "PENDING";
    market.quantity = 3;

    Order bare;  // every text absent, no legs at all
    Order leg_without_numbers;
    leg_without_numbers.instrument = "A_VERY_LONG_NAME";
    leg_without_numbers.quantity = 7;
    // One leg that has no numbers is still a leg. It wins over the order's quantity of 7, so the
    // row shows 0.0.
    leg_without_numbers.legs = std::vector<OrderLeg>{OrderLeg{}};
    // Rows are expected in the order of this list.
    state.apply(events::OrdersSnapshot{"", {with_leg, empty_legs, legless, market, bare, leg_without_numbers}});
    EXPECT_EQ(report_orders(state),
              "Symbol       Side     Type      Qty      Price     Status\n"
              "---------------------------------------------------------\n"
              "AAPL          BUY    LIMIT    100.0     187.56    WORKING\n"
              "MSFT         SELL   MARKET     10.0      20.00     FILLED\n"
              "IBM           BUY    LIMIT     10.0     101.50    WORKING\n"
              "TSLA         SELL   MARKET      3.0       0.00    PENDING\n"
              "?               ?        ?      0.0       0.00          ?\n"
              "A_VERY_LONG_NAME      ?        ?      0.0       0.00          ?\n");
}

TEST(ReportsAccounts, AssetTypesKindAndCurrentMark) {
    const auto a1 = account("A1", "CODE1", true, std::vector<std::string>{"STOCK", "OPTION"});
    const auto a2 = account("A2", std::nullopt, std::nullopt);
    // An empty asset list, as opposed to A2's absent one; neither prints any names.
    const auto a3 = account("A3", "C3", false, std::vector<std::string>{});
    // The current account is the middle one, so the star has to follow the account and not the
    // place in the list.
    auto state = with_current(a2, {a1, a2, a3});
    // A space follows the kind even when no asset types come after it. That leaves two spaces
    // before A2's star and one trailing space on A3's line.
    EXPECT_EQ(report_accounts(state),
              "=== Accounts ===\n"
              "  A1 (CODE1) - Paper STOCK, OPTION\n"
              "  A2 (?) - Live  *\n"
              "  A3 (C3) - Live \n");
}

TEST(ReportsAccounts, CurrentAccountWithAssetTypesAndNoAccounts) {
    const auto a1 = account("A1", "X", false, std::vector<std::string>{"STOCK"});
    EXPECT_EQ(report_accounts(with_current(a1)), "=== Accounts ===\n  A1 (X) - Live STOCK *\n");
    EXPECT_EQ(report_accounts(AppState{}), "=== Accounts ===\n");
}

// doctor -o json quotes servers and the store: escaped as the record writers escape
// texts (C0, DEL, C1 and bidi controls as \u escapes, invalid bytes as U+FFFD), laid out
// two spaces deep.
TEST(DoctorJson, ServerTextIsEscapedAndTheLayoutKept) {
    std::vector<CheckResult> checks(2);
    checks[0].name = "login";
    checks[0].outcome = CheckResult::Outcome::Failed;
    // The literal is split because a hex escape takes in every hex digit after it: "31m" and
    // "evil" would otherwise extend the escapes before them. The bytes give one case each of C0,
    // C1, bidi and invalid input, while the valid accented letter must pass unchanged.
    checks[0].detail = "refused: \x1b[2J\xc2\x9b" "31m\xe2\x80\xae" "evil\xff \"q\" \\ caf\xc3\xa9";
    checks[0].fix = "check the \x7f password";
    checks[1].name = "push socket";
    // A skipped check reports ok as false and skipped as true, so a reader needs both fields to
    // tell it from a failure.
    checks[1].outcome = CheckResult::Outcome::Skipped;
    // No fix is set for this check, and the field is then written as null instead of being left
    // out.
    checks[1].detail = "login failed";
    EXPECT_EQ(zelkora::cli::doctor_json(checks),
              "{\n"
              "  \"ok\": false,\n"
              "  \"checks\": [\n"
              "    {\n"
              "      \"name\": \"login\",\n"
              "      \"ok\": false,\n"
              "      \"skipped\": false,\n"
              "      \"detail\": \"refused: \\u001b[2J\\u009b31m\\u202eevil\xef\xbf\xbd \\\"q\\\" \\\\ caf\xc3\xa9\",\n"
              "      \"fix\": \"check the \\u007f password\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"push socket\",\n"
              "      \"ok\": false,\n"
              "      \"skipped\": true,\n"
              "      \"detail\": \"login failed\",\n"
              "      \"fix\": null\n"
              "    }\n"
              "  ]\n"
              "}\n");
}
