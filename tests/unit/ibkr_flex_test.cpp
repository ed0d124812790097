// Reading IB's Flex statements and the status answers around them: New York times
// to UTC, signs to our forms, and the rows or texts that must be refused.

#include <gtest/gtest.h>

#include <date/date.h>

#include <chrono>
#include <string>
#include <vector>

#include "ibkr/flex/fetch.hpp"
#include "ibkr/flex/statement.hpp"

namespace zelkora::ibkr::flex {
namespace {

using namespace std::chrono_literals;
using namespace date::literals;

// Counts the milliseconds from the epoch to `time_of_day` after midnight UTC of `day`. The
// expected values below are therefore written out in UTC by hand, and the tests do no New York
// conversion of their own that could repeat an error of the parser.
std::int64_t utc_ms(date::year_month_day day, std::chrono::seconds time_of_day) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (date::sys_days{day} + time_of_day).time_since_epoch())
        .count();
}

TEST(FlexTime, NewYorkLocalTimesBecomeUtcAcrossDaylightSaving) {
    // An empty `expected` means the text must be refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // New York is four hours behind UTC in daylight time and five in standard time, so 09:30 is
    // 13:30 UTC on 11 March 2024 but 14:30 on 8 March. In the skipped hour 02:30 counts as 03:30
    // EDT, which is 07:30 UTC, so 02:00 and 03:00 on 10 March give the same instant. The refused
    // texts have a month 13, a 30 February, an hour 25, a time without seconds, a date one digit
    // short, no text, and a letter among the digits.
    const Case cases[] = {
        {"20240311;093000", utc_ms(2024_y / 3 / 11, 13h + 30min)},        // EDT, the day after the change
        {"20240308;093000", utc_ms(2024_y / 3 / 8, 14h + 30min)},         // EST
        {"2024-03-11;09:30:00", utc_ms(2024_y / 3 / 11, 13h + 30min)},    // separators of another query setting
        {"20240311 093000", utc_ms(2024_y / 3 / 11, 13h + 30min)},
        {"20240311", utc_ms(2024_y / 3 / 11, 4h)},                        // a date alone is its midnight
        {"20241103;013000", utc_ms(2024_y / 11 / 3, 5h + 30min)},         // repeated hour: the first (EDT)
        {"20241231;235959", utc_ms(2025_y / 1 / 1, 4h + 59min + 59s)},    // crosses the UTC year
        // Skipped by the clocks: read as the clock shows it after the jump (03:30 EDT).
        {"20240310;023000", utc_ms(2024_y / 3 / 10, 7h + 30min)},
        {"20240310;020000", utc_ms(2024_y / 3 / 10, 7h)},
        {"20240310;025959", utc_ms(2024_y / 3 / 10, 7h + 59min + 59s)},
        {"20240310;030000", utc_ms(2024_y / 3 / 10, 7h)},                 // the jump's own instant
        {"20241301;000000", std::nullopt},
        {"20240230;120000", std::nullopt},
        {"20240311;250000", std::nullopt},
        {"20240311;0930", std::nullopt},
        {"2024031;093000", std::nullopt},
        {"", std::nullopt},
        {"2024031a;093000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(new_york_time_ms(c.text), c.expected);
    }
}

// Each row differs in what it leaves out. The third trade has no account, side or level of detail
// and splits its time over `tradeDate` and `tradeTime`. The closed lot looks like a complete trade
// and is told apart by `levelOfDetail`. One order stands among the trades and one in its own
// section, the latter without `accountId` and `orderID`.
constexpr const char* kStatement = R"(<?xml version="1.0" encoding="UTF-8"?>
<FlexQueryResponse queryName="history" type="AF">
<FlexStatements count="1">
<FlexStatement accountId="U7654321" fromDate="20240301" toDate="20240315" period="Custom" whenGenerated="20240316;010203">
<Trades>
<Trade accountId="U1234567" symbol="AAPL" dateTime="20240311;093000" quantity="100" tradePrice="190.5" ibCommission="-1" ibCommissionCurrency="USD" fifoPnlRealized="0" buySell="BUY" ibExecID="0000e0d5.65f1.01.01" ibOrderID="555" exchange="NASDAQ" orderReference="ref-1" levelOfDetail="EXECUTION"/>
<Trade accountId="U1234567" symbol="MSFT" dateTime="20240308;155959" quantity="-40" tradePrice="410.25" ibCommission="-1.2" ibCommissionCurrency="USD" fifoPnlRealized="12.5" buySell="SELL" ibExecID="E2" ibOrderID="556" orderID="17" levelOfDetail="EXECUTION"/>
<Trade symbol="TSLA" tradeDate="20240312" tradeTime="100000" quantity="-3" tradePrice="170" ibCommission="0.35" ibExecID="E3"/>
<Trade symbol="TSLA" dateTime="20240312;100000" quantity="-3" tradePrice="170" ibExecID="LOT" levelOfDetail="CLOSED_LOT"/>
<Order accountId="U1234567" symbol="MSFT" dateTime="20240308;155959" quantity="-40" tradePrice="410.25" buySell="SELL" orderType="LMT" ibOrderID="556" orderID="17" levelOfDetail="ORDER"/>
</Trades>
<Orders>
<Order symbol="AAPL" dateTime="20240311;093000" quantity="100" tradePrice="190.5" buySell="BUY" orderType="MKT" ibOrderID="555"/>
</Orders>
</FlexStatement>
</FlexStatements>
</FlexQueryResponse>)";

// Compares whole lists, so the number and the order of the results count as well as their values.
// A row that should give nothing, such as the closed lot, would show up as an extra element.
TEST(FlexStatementParse, TradesBecomeFillsAndOrdersInOurForms) {
    auto parsed = parse_flex_statement(kStatement);
    ASSERT_TRUE(parsed) << parsed.error().to_string();

    // The row's `ibOrderID` becomes `permId`. It has no `orderID`, so no `orderId` is set here,
    // and its `fifoPnlRealized` of 0 is not set as a realized profit either.
    Fill buy;
    buy.time = utc_ms(2024_y / 3 / 11, 13h + 30min);
    buy.account = "U1234567";
    buy.symbol = "AAPL";
    buy.side = "BUY";
    buy.quantity = 100;
    buy.price = 190.5;
    // IB writes a charge as a negative amount and a fill holds it as a positive cost: -1 in the
    // row is 1.0 here.
    buy.commission = 1.0;
    buy.commissionCurrency = "USD";
    buy.execId = "0000e0d5.65f1.01.01";
    buy.permId = 555;
    buy.orderRef = "ref-1";
    buy.exchange = "NASDAQ";

    Fill sell;
    // 8 March is still standard time, so 15:59:59 in New York is five hours later in UTC,
    // 20:59:59.
    sell.time = utc_ms(2024_y / 3 / 8, 20h + 59min + 59s);
    sell.account = "U1234567";
    sell.symbol = "MSFT";
    sell.side = "SELL";
    // The row says -40. A fill's quantity carries no sign, the direction being in `side` alone.
    sell.quantity = 40;
    sell.price = 410.25;
    sell.commission = 1.2;
    sell.commissionCurrency = "USD";
    sell.realizedPnl = 12.5;
    sell.execId = "E2";
    sell.permId = 556;
    sell.orderId = 17;

    // Bare row: the statement's account, the side from the sign, a rebate as a negative cost.
    Fill bare;
    // Put together from `tradeDate` 20240312 and `tradeTime` 100000: 10:00 in daylight time is
    // 14:00 UTC.
    bare.time = utc_ms(2024_y / 3 / 12, 14h);
    bare.account = "U7654321";
    bare.symbol = "TSLA";
    bare.side = "SELL";
    bare.quantity = 3;
    bare.price = 170;
    bare.commission = -0.35;
    bare.execId = "E3";
    // The fills keep the order of their rows, not of their times: the sale of 8 March follows the
    // purchase of 11 March. Neither the closed lot nor the `Order` row inside `Trades` adds a
    // fill.
    EXPECT_EQ(parsed->fills, (std::vector<Fill>{buy, sell, bare}));

    // The `Order` row has no status and no filled quantity of its own. It is expected as a
    // finished order, filled to its full quantity at `tradePrice`, with nothing remaining.
    FlexOrder limit;
    limit.perm_id = 556;
    limit.order.account = "U1234567";
    limit.order.orderId = "17";
    // The chain id repeats the order id, both taken from the row's `orderID`.
    limit.order.orderChainId = "17";
    limit.order.instrument = "MSFT";
    limit.order.side = "SELL";
    limit.order.type = "LIMIT";
    limit.order.status = "FILLED";
    limit.order.finalStatus = true;
    limit.order.quantity = 40.0;
    limit.order.filledQuantity = 40.0;
    limit.order.remainingQuantity = 0.0;
    limit.order.averagePrice = 410.25;
    limit.order.lastFillTime = sell.time;
    // The same instant as `lastFillTime`, written as UTC text.
    limit.order.transactionTime = "2024-03-08T20:59:59Z";

    FlexOrder market;
    market.perm_id = 555;
    // The row names no account, so it gets the statement's U7654321, even though the AAPL trade
    // with the same `ibOrderID` 555 belongs to U1234567. Nothing is carried over from a matching
    // trade. Without an `orderID` the order is known by `perm_id` only, so neither `orderId` nor
    // `orderChainId` is set.
    market.order.account = "U7654321";
    market.order.instrument = "AAPL";
    market.order.side = "BUY";
    market.order.type = "MARKET";
    market.order.status = "FILLED";
    market.order.finalStatus = true;
    market.order.quantity = 100.0;
    market.order.filledQuantity = 100.0;
    market.order.remainingQuantity = 0.0;
    market.order.averagePrice = 190.5;
    market.order.lastFillTime = buy.time;
    market.order.transactionTime = "2024-03-11T13:30:00Z";
    // The order found among the trades comes first because `Trades` precedes `Orders` in the
    // statement.
    EXPECT_EQ(parsed->orders, (std::vector<FlexOrder>{limit, market}));
}

// Wraps `row`, which may also be several rows or broken markup, in the smallest statement around a
// `Trades` section. Rows without an `accountId` of their own fall under U1.
std::string one_row(std::string_view row) {
    return "<FlexQueryResponse><FlexStatements><FlexStatement accountId=\"U1\"><Trades>" + std::string(row) +
           "</Trades></FlexStatement></FlexStatements></FlexQueryResponse>";
}

// An entity of a DOCTYPE is never expanded: a row that uses one (or any reference
// XML does not define) is refused, never shown with the reference as its text.
TEST(FlexStatementParse, EntitiesOfADoctypeRefuseTheirRow) {
    // Built by hand rather than with `one_row`, since a DOCTYPE has to stand before the root
    // element. `e2` refers to `boom` three times, so expanding it would show as repeated text in
    // the symbol.
    const std::string head = R"(<?xml version="1.0"?>
<!DOCTYPE FlexQueryResponse [<!ENTITY boom "BOOMBOOMBOOMBOOM"><!ENTITY e2 "&boom;&boom;&boom;">]>
<FlexQueryResponse><FlexStatements><FlexStatement accountId="U1">
<Trades>)";
    const std::string tail = "</Trades></FlexStatement></FlexStatements></FlexQueryResponse>";
    struct Case {
        std::string row;
        std::string message;
    };
    // The references are one the DOCTYPE declares, one declared nowhere, and a character number
    // XML does not allow. The second case puts a good row first, which shows that rows are counted
    // from 1 and that one bad row refuses the whole statement.
    const Case cases[] = {
        {R"(<Trade symbol="&e2;" dateTime="20240311;093000" quantity="1" tradePrice="1" ibExecID="X"/>)",
         "HTTP error: the Flex statement's Trade row 1: symbol holds the entity reference \"&e2;\", which XML does not "
         "define"},
        {R"(<Trade symbol="A" dateTime="20240311;093000" quantity="1" tradePrice="1" ibExecID="X"/><Trade symbol="B" )"
         R"(dateTime="20240311;093000" quantity="1" tradePrice="1" ibExecID="&lol9;"/>)",
         "HTTP error: the Flex statement's Trade row 2: ibExecID holds the entity reference \"&lol9;\", which XML does "
         "not define"},
        {R"(<Order symbol="&#0;" dateTime="20240311" quantity="1" ibOrderID="5"/>)",
         "HTTP error: the Flex statement's Order row 1: symbol holds the entity reference \"&#0;\", which XML does not "
         "define"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        auto parsed = parse_flex_statement(head + c.row + tail);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), c.message);
    }
    // XML's own references are read.
    auto parsed = parse_flex_statement(head +
                                       R"(<Trade symbol="A&#x42;&#67;&lt;&gt;&quot;&apos;" dateTime="20240311;093000" )"
                                       R"(quantity="1" tradePrice="1" ibExecID="X&amp;1"/>)" +
                                       tail);
    // The same DOCTYPE stands in front of this row, so its presence alone does not refuse a
    // statement; only a row's use of an undefined reference does.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_EQ(parsed->fills.size(), 1u);
    // Hexadecimal 42 is B and decimal 67 is C, followed by the four named references for the angle
    // brackets and quotes.
    EXPECT_EQ(parsed->fills[0].symbol, "ABC<>\"'");
    EXPECT_EQ(parsed->fills[0].execId, "X&1");
}

// IB's Flex reference marks a trade bust with buySell "BUY (Ca.)" / "SELL (Ca.)",
// the row naming the busted trade's tradeID in origTradeID.
TEST(FlexStatementParse, ACancellationTakesOutTheExecutionItNames) {
    // T1 is cancelled through `origTradeID`, and E2 by a row that repeats its execution id and has
    // no `origTradeID`. The last two cancellations have no `ibExecID`, which would refuse an
    // ordinary trade. T5 exists, but under U2, so the cancellation from U3 must leave it alone: a
    // match needs the account as well as the id.
    const std::string xml = one_row(
        R"x(<Trade accountId="U1" tradeID="T1" symbol="A" dateTime="20240311;093000" quantity="10" tradePrice="5" buySell="BUY" ibExecID="E1"/>)x"
        R"x(<Trade accountId="U1" tradeID="T2" symbol="A" dateTime="20240311;093100" quantity="4" tradePrice="5" buySell="BUY" ibExecID="E2"/>)x"
        R"x(<Trade accountId="U1" tradeID="T9" symbol="A" dateTime="20240311;100000" quantity="-10" tradePrice="5" buySell="BUY (Ca.)" ibExecID="E9" origTradeID="T1"/>)x"
        R"x(<Trade accountId="U1" symbol="A" dateTime="20240311;100000" quantity="-4" tradePrice="5" buySell="BUY (Ca.)" ibExecID="E2"/>)x"
        R"x(<Trade accountId="U2" tradeID="T5" symbol="B" dateTime="20240311;093000" quantity="-3" tradePrice="5" buySell="SELL" ibExecID="E5"/>)x"
        R"x(<Trade accountId="U2" symbol="B" dateTime="20240311;100000" quantity="3" tradePrice="5" buySell="SELL (Ca.)" origTradeID="T404"/>)x"
        R"x(<Trade accountId="U3" symbol="B" dateTime="20240311;100000" quantity="3" tradePrice="5" buySell="SELL (Ca.)" origTradeID="T5"/>)x");
    auto parsed = parse_flex_statement(xml);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    std::vector<std::string> ids;
    // The ids also show that a cancellation row does not become a fill itself, as E9 would then be
    // in the list.
    for (const Fill& f : parsed->fills) ids.push_back(f.execId);
    // E1 by its trade id, E2 by its execution id; U3's cancellation names no trade of U3.
    EXPECT_EQ(ids, std::vector<std::string>{"E5"});
    // A cancellation without its trade is reported and does not fail the parse, since the trade
    // may simply lie outside the statement. The notes follow the order of the rows.
    EXPECT_EQ(parsed->notes,
              (std::vector<std::string>{
                  "The Flex statement cancels trade T404 of account U2, which it does not list; nothing was taken out",
                  "The Flex statement cancels trade T5 of account U3, which it does not list; nothing was taken out"}));
}

TEST(FlexStatementParse, RefusesRowsItCannotReadNamingRowAndAttribute) {
    struct Case {
        std::string xml;
        std::string message;
    };
    // Each row is readable up to the one attribute under test. `ibOrderID` may be absent from a
    // trade, as in the rows before it, but must be a whole number when given; an `Order` row
    // cannot do without it. That case's bare date is itself valid, so the error is about the id.
    // The last two cases fail before any row is reached, on the root element and on an empty
    // document.
    const Case cases[] = {
        {one_row(R"(<Trade symbol="A" dateTime="20240311;093000" quantity="abc" tradePrice="1" ibExecID="E"/>)"),
         "HTTP error: the Flex statement's Trade row 1: quantity \"abc\" is not a number"},
        {one_row(R"(<Trade symbol="A" dateTime="20240311;093000" quantity="1" tradePrice="1"/>)"),
         "HTTP error: the Flex statement's Trade row 1: no ibExecID"},
        {one_row(R"(<Trade symbol="A" dateTime="20240311;093000" quantity="1" ibExecID="E"/>)"),
         "HTTP error: the Flex statement's Trade row 1: no tradePrice"},
        {one_row(R"(<Trade symbol="A" dateTime="20241310;023000" quantity="1" tradePrice="1" ibExecID="E"/>)"),
         "HTTP error: the Flex statement's Trade row 1: \"20241310;023000\" is not a New York date and time"},
        {one_row(R"(<Trade symbol="A" quantity="1" tradePrice="1" ibExecID="E"/>)"),
         "HTTP error: the Flex statement's Trade row 1: no dateTime"},
        {one_row(R"(<Trade symbol="A" dateTime="20240311" quantity="1" tradePrice="1" ibExecID="E" ibOrderID="1x"/>)"),
         "HTTP error: the Flex statement's Trade row 1: ibOrderID \"1x\" is not a whole number"},
        {one_row(R"(<Order symbol="A" dateTime="20240311" quantity="1" tradePrice="1"/>)"),
         "HTTP error: the Flex statement's Order row 1: no ibOrderID"},
        {"<FlexStatementResponse><Status>Warn</Status></FlexStatementResponse>",
         "HTTP error: the Flex statement is a <FlexStatementResponse>, not a <FlexQueryResponse>"},
        {"", "HTTP error: the Flex statement is not well-formed XML: No document element found at byte 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        auto parsed = parse_flex_statement(c.xml);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), c.message);
    }
}

// A statement of little but markup would take many times its size as a tree:
// refused before it is read. Rows as IB writes them stay well within the bound.
TEST(FlexStatementParse, RefusesAStatementOfLittleButMarkup) {
    const std::string row =
        R"(<Trade accountId="U1" symbol="AAPL" dateTime="20240311;093000" quantity="1" tradePrice="1" ibExecID="E"/>)";
    struct Case {
        const char* what;
        std::string filler;
        std::size_t count;
        bool refused;
    };
    // The sizes show that the density of markup decides and not the length. The empty elements
    // come to about 1.2 MB and the empty values to about 1.8 MB, and both are refused, while the
    // rows at about 2.1 MB are accepted.
    const Case cases[] = {
        {"empty elements", "<a/>", 300000, true},
        {"empty values", R"(<b c="" d="" e="" f="" g="" h="" i="" j=""/>)", 40000, true},
        {"rows", row, 20000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rows;
        rows.reserve(c.filler.size() * c.count);
        for (std::size_t i = 0; i < c.count; ++i) rows += c.filler;
        auto parsed = parse_flex_statement(one_row(rows));
        if (c.refused) {
            ASSERT_FALSE(parsed);
            // Only the fixed parts of the message are checked, leaving out what stands between
            // them. `message()` is the text without the "HTTP error: " that `to_string()` puts in
            // front.
            EXPECT_TRUE(parsed.error().message().starts_with("the Flex statement is ")) << parsed.error().message();
            EXPECT_NE(parsed.error().message().find("far more markup than a statement's rows hold"), std::string::npos)
                << parsed.error().message();
        } else {
            ASSERT_TRUE(parsed) << parsed.error().to_string();
            // All these rows share the execution id E and all are kept: parsing does not drop
            // duplicates, which is left to `merge_fills`.
            EXPECT_EQ(parsed->fills.size(), c.count);
        }
    }
}

TEST(FlexStatementParse, MalformedXmlNamesTheByteWhereReadingStopped) {
    const std::string xml = one_row(R"(<Trade symbol="A"></Trad>)");
    auto parsed = parse_flex_statement(xml);
    ASSERT_FALSE(parsed);
    // The reported byte is the first letter of the mismatched closing name, two past its "</".
    // Searching for it keeps the expectation right if the wrapper in `one_row` changes length.
    const std::string expected = "HTTP error: the Flex statement is not well-formed XML: Start-end tags mismatch at byte " +
                                 std::to_string(xml.find("</Trad>") + 2);
    EXPECT_EQ(parsed.error().to_string(), expected);
}

TEST(FlexResponse, ReadsSuccessAndFailureAnswers) {
    auto ok = parse_flex_response(R"(<FlexStatementResponse timestamp="11 March, 2024 09:30 AM EDT">
<Status>Success</Status><ReferenceCode>1234567890</ReferenceCode>
<Url>https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement</Url>
</FlexStatementResponse>)");
    // Two levels of success: the result says that the answer could be read, `success()` what the
    // answer itself reports. A refusal from IB is therefore a readable answer with an error code.
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->reference_code, std::optional<std::string>("1234567890"));
    EXPECT_EQ(ok->url,
              std::optional<std::string>("https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement"));
    EXPECT_FALSE(ok->error_code);

    struct Case {
        const char* xml;
        int code;
        const char* message;
    };
    // Both "Fail" and "Warn" count as no success, so a caller tells an expired token from a
    // statement still being generated by the code. Comparing with the named constants also ties
    // them to 1012 and 1019.
    for (const Case& c : {Case{"<FlexStatementResponse><Status>Fail</Status><ErrorCode>1012</ErrorCode>"
                               "<ErrorMessage>Token has expired.</ErrorMessage></FlexStatementResponse>",
                               kFlexTokenExpired, "Token has expired."},
                          Case{"<FlexStatementResponse><Status>Warn</Status><ErrorCode>1019</ErrorCode><ErrorMessage>"
                               "Statement generation in progress. Please try again shortly.</ErrorMessage>"
                               "</FlexStatementResponse>",
                               kFlexInProgress, "Statement generation in progress. Please try again shortly."}}) {
        SCOPED_TRACE(c.xml);
        auto answer = parse_flex_response(c.xml);
        ASSERT_TRUE(answer) << answer.error().to_string();
        EXPECT_FALSE(answer->success());
        EXPECT_EQ(answer->error_code, std::optional<int>(c.code));
        EXPECT_EQ(answer->error_message, c.message);
        EXPECT_FALSE(answer->reference_code);
    }
}

TEST(FlexResponse, RefusesAnswersThatSayNeitherWhereNorWhy) {
    struct Case {
        const char* xml;
        const char* message;
    };
    // A success is of use only with a reference code to fetch by, and a failure only with a
    // numeric error code. An answer lacking its part is an error here rather than a half-filled
    // result, and so is a page with another root element.
    for (const Case& c : {
             Case{"<FlexStatementResponse><Status>Success</Status></FlexStatementResponse>",
                  "HTTP error: the Flex answer says Success but has no reference code"},
             Case{"<FlexStatementResponse><Status>Fail</Status></FlexStatementResponse>",
                  "HTTP error: the Flex answer says \"Fail\" without an error code"},
             Case{"<FlexStatementResponse><Status>Fail</Status><ErrorCode>10x</ErrorCode></FlexStatementResponse>",
                  "HTTP error: the Flex answer's error code \"10x\" is not a number"},
             Case{"<html><body>Service unavailable</body></html>",
                  "HTTP error: the Flex answer is a <html>, not a <FlexStatementResponse>"},
         }) {
        SCOPED_TRACE(c.xml);
        auto answer = parse_flex_response(c.xml);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().to_string(), c.message);
    }
}

TEST(FlexStatementAddress, FollowsTheAnswerButNeverFromHttpsToHttp) {
    const std::string ib = "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService";
    struct Case {
        std::string base;
        std::optional<std::string> named;
        // Holds either the address or the error, so one comparison covers both the followed and
        // the refused cases.
        Result<std::string> expected;
    };
    // An address in the answer wins over `base`, even on another host or path. Without one,
    // "/GetStatement" is added to `base`, and a slash already at its end is not doubled. Plain
    // http is accepted where `base` is http too, but refused where `base` is https, because the
    // token would travel unencrypted.
    const Case cases[] = {
        {ib, ib + "/GetStatement", ib + "/GetStatement"},
        {ib, "https://gdcdyn.interactivebrokers.com/Universal/servlet/FlexStatementService.GetStatement",
         "https://gdcdyn.interactivebrokers.com/Universal/servlet/FlexStatementService.GetStatement"},
        {ib + "/", std::nullopt, ib + "/GetStatement"},
        {"http://127.0.0.1:9/Flex", "http://127.0.0.1:9/other/GetStatement", "http://127.0.0.1:9/other/GetStatement"},
        {ib, "http://ndcdyn.interactivebrokers.com/GetStatement",
         fail(Error::http("the Flex answer names \"http://ndcdyn.interactivebrokers.com/GetStatement\" to fetch the "
                          "statement from, plain http where [ibkr.flex] url is https; the token is not sent there"))},
        {ib, "ftp://example.com/x",
         fail(Error::http("the Flex answer names \"ftp://example.com/x\" to fetch the statement from, not an http:// "
                          "or https:// address"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " " + c.named.value_or("(none)"));
        EXPECT_EQ(statement_address(c.base, c.named), c.expected);
    }
}

TEST(FlexMerge, KeepsOneFillPerExecutionPreferringTheFirstList) {
    Fill tws;
    tws.execId = "E1";
    tws.symbol = "AAPL";
    tws.realizedPnl = 5.0;
    // Differs from `tws` only in lacking the realized profit, so the result shows which of the two
    // copies was kept.
    Fill same_from_flex = tws;
    same_from_flex.realizedPnl.reset();
    Fill older;
    older.execId = "E0";
    older.symbol = "MSFT";
    // `older` appears twice in the second list and once in the result, so repeats within one list
    // are dropped too. The first list's fills lead and new ones follow: E0 comes after E1, not
    // sorted by execution id.
    EXPECT_EQ(merge_fills({tws}, {same_from_flex, older, older}), (std::vector<Fill>{tws, older}));
}

}  // namespace
}  // namespace zelkora::ibkr::flex
