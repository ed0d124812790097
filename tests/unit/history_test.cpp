// Order-history pieces that need no broker: Eastern day bounds, date reading,
// the time range, sorting and collecting (the connectors', in the core), CSV and
// table output.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "history.hpp"
#include "order_collect.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli::history {

void PrintTo(const CivilDate& date, std::ostream* os) { *os << date.year << '-' << date.month << '-' << date.day; }

namespace {

TEST(HistoryDayBounds, EasternMidnightAndLastMillisecond) {
    struct Case {
        const char* date;
        std::int64_t from;
        std::int64_t to;
    };
    const Case cases[] = {
        {"2024-03-11", 1710129600000, 1710215999999},  // first Monday of daylight time
        {"2024-03-10", 1710046800000, 1710129599999},  // the 23-hour day: starts EST, ends EDT
        {"2024-11-03", 1730606400000, 1730696399999},  // the 25-hour day: starts EDT, ends EST
        {"2024-01-15", 1705294800000, 1705381199999},  // winter
        {"2024-07-04", 1720065600000, 1720151999999},  // summer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        const auto day = parse_date(c.date);
        ASSERT_TRUE(day.has_value()) << day.error();
        EXPECT_EQ(eastern_start_of_day(*day), c.from);
        EXPECT_EQ(eastern_end_of_day(*day), c.to);

        cmd::OrderHistory command;
        command.from = c.date;
        command.to = c.date;
        const auto range = compute_range(command, 0);
        ASSERT_TRUE(range.has_value()) << range.error();
        EXPECT_EQ(range->from, c.from);
        EXPECT_EQ(range->to, c.to);
    }
}

TEST(HistoryDates, BadDatesGiveReasonAndHint) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"2024-13-01", "input is out of range"},
        {"2023-02-29", "input is out of range"},
        {"2024-00-10", "input is out of range"},
        {"2024-03-11x", "trailing input"},
        {"2024-03-11 ", "trailing input"},
        {"2024-03", "premature end of input"},
        {"", "premature end of input"},
        {"24-03-11", "input contains invalid characters"},
        {"2024-3-11", "input contains invalid characters"},
        {"+2024-03-11", "input contains invalid characters"},
        {"2024/03/11", "input contains invalid characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_date(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.reason);

        cmd::OrderHistory from_only;
        from_only.from = c.text;
        const auto from_range = compute_range(from_only, 0);
        ASSERT_FALSE(from_range.has_value());
        EXPECT_EQ(from_range.error(), std::string("Invalid date '") + c.text + "': " + c.reason +
                                          " (expected YYYY-MM-DD)");

        cmd::OrderHistory to_only;
        to_only.to = c.text;
        const auto to_range = compute_range(to_only, 1710210600000);
        ASSERT_FALSE(to_range.has_value());
        EXPECT_EQ(to_range.error(), std::string("Invalid date '") + c.text + "': " + c.reason);
    }
    EXPECT_EQ(parse_date("2024-02-29"), (CivilDate{2024, 2, 29}));
}

TEST(HistoryRange, DefaultsUseTheEasternDateOfNow) {
    // 2024-03-12T02:30:00Z is still 2024-03-11 (22:30) in New York, and New York
    // is never later than the machine's own date east of it: "today" is 2024-03-11.
    const std::int64_t now = 1710210600000;
    const auto range = compute_range(cmd::OrderHistory{}, now);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->from, 1710129600000);
    EXPECT_EQ(range->to, now);
    EXPECT_EQ(eastern_midnight_today(now), 1710129600000);

    // Only the end date given: from is still today's Eastern midnight.
    cmd::OrderHistory to_only;
    to_only.to = "2024-03-11";
    const auto bounded = compute_range(to_only, now);
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(bounded->from, 1710129600000);
    EXPECT_EQ(bounded->to, 1710215999999);

    // The range is not checked: from may lie after to.
    cmd::OrderHistory reversed;
    reversed.from = "2024-03-11";
    reversed.to = "2024-01-15";
    const auto backwards = compute_range(reversed, now);
    ASSERT_TRUE(backwards.has_value());
    EXPECT_GT(backwards->from, backwards->to);
}

// The machine's zone for one scope; the previous TZ comes back afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(HistoryToday, EarlierOfLocalAndNewYorkDate) {
    struct Case {
        const char* zone;
        const char* local_time;  // for the reader: the moment in that zone
        std::int64_t now;
        CivilDate today;
    };
    const Case cases[] = {
        {"Asia/Tokyo", "2024-03-12 08:00", 1710198000000, {2024, 3, 11}},           // New York still 03-11 19:00
        {"Pacific/Kiritimati", "2024-03-12 13:00", 1710198000000, {2024, 3, 11}},   // UTC+14
        {"UTC", "2024-03-12 02:30", 1710210600000, {2024, 3, 11}},
        {"Europe/London", "2024-03-12 05:30", 1710221400000, {2024, 3, 12}},        // both 03-12
        {"America/New_York", "2024-03-11 22:30", 1710210600000, {2024, 3, 11}},
        {"America/New_York", "2024-03-12 00:30", 1710217800000, {2024, 3, 12}},
        {"America/Los_Angeles", "2024-03-11 22:30", 1710221400000, {2024, 3, 11}},  // New York already 03-12 01:30
        {"Pacific/Honolulu", "2024-03-11 20:00", 1710223200000, {2024, 3, 11}},     // New York already 03-12 02:00
        {"America/Los_Angeles", "2024-12-31 22:00", 1735711200000, {2024, 12, 31}}, // New York already in 2025
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local_time);
        ScopedTz zone(c.zone);
        EXPECT_EQ(today(c.now), c.today);
        const auto midnight = eastern_start_of_day(c.today);
        ASSERT_TRUE(midnight.has_value());
        EXPECT_EQ(eastern_midnight_today(c.now), midnight);
        const auto range = compute_range(cmd::OrderHistory{}, c.now);
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(range->from, *midnight);
        EXPECT_EQ(range->to, c.now);
    }
}

TEST(HistoryTimes, EasternDateTimeText) {
    EXPECT_EQ(eastern_datetime_text(1710215999999), "2024-03-11 23:59:59.999");
    EXPECT_EQ(eastern_datetime_text(1710129600000), "2024-03-11 00:00:00");
    EXPECT_EQ(eastern_datetime_text(1705294800000), "2024-01-15 00:00:00");
    EXPECT_EQ(eastern_datetime_text(LLONG_MAX), "");
    EXPECT_EQ(eastern_datetime_text(LLONG_MIN), "");
}

Order order_at(std::optional<std::string> transaction, std::optional<std::string> issue, std::string id) {
    Order o;
    o.transactionTime = std::move(transaction);
    o.issueTime = std::move(issue);
    o.orderId = std::move(id);
    return o;
}

TEST(HistorySort, StableByTransactionThenIssueTime) {
    std::vector<Order> orders = {
        order_at("2024-01-02T10:00:00", std::nullopt, "a"),
        order_at("2024-01-02T09:00:00", std::nullopt, "b"),
        order_at(std::nullopt, std::nullopt, "c"),
        order_at(std::nullopt, "2024-01-02T09:30:00", "d"),
        order_at("2024-01-02T09:00:00", "2023-01-01T00:00:00", "e"),  // same key as b: stays after it
        order_at(std::nullopt, std::nullopt, "f"),
    };
    sort_orders(orders);
    std::string ids;
    for (const auto& o : orders) ids += *o.orderId;
    EXPECT_EQ(ids, "cfbeda");
}

// An order belongs to a range by the time it is listed by; a stamp is read with
// its fraction and zone, and an order whose time is missing or unreadable is
// kept, as nothing places it outside.
TEST(HistoryRangeOfOrders, ByTheirTimeWithFractionAndZone) {
    const std::int64_t from = 1710129600000;  // 2024-03-11 00:00 New York
    const std::int64_t to = 1710215999999;    // 2024-03-11 23:59:59.999 New York
    struct Case {
        std::optional<std::string> transaction;
        std::optional<std::string> issue;
        std::optional<std::int64_t> ms;
        bool in;
    };
    const Case cases[] = {
        {"2024-03-11T04:00:00Z", std::nullopt, from, true},
        {"2024-03-11T03:59:59.999Z", std::nullopt, from - 1, false},
        {"2024-03-10T23:59:59.999-04:00", std::nullopt, from - 1, false},
        {"2024-03-11T00:00:00-04:00", std::nullopt, from, true},
        {"2024-03-12T03:59:59.9995Z", std::nullopt, to, true},
        {"2024-03-12T04:00:00Z", "2024-03-11T12:00:00Z", to + 1, false},  // transaction time first
        {std::nullopt, "2024-03-11T12:00:00", 1710158400000, true},       // no zone: UTC
        {std::nullopt, "2024-03-08T15:00:00Z", 1709910000000, false},
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"yesterday", std::nullopt, std::nullopt, true},
        {"2024-02-30T00:00:00Z", std::nullopt, std::nullopt, true},
        {"2024-03-11T04:00:00+0400", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transaction.value_or(c.issue.value_or("none")));
        Order o;
        o.transactionTime = c.transaction;
        o.issueTime = c.issue;
        EXPECT_EQ(order_time_ms(o), c.ms);
        EXPECT_EQ(in_history_range(o, from, to), c.in);
    }
}

// Pushes that deliver orders again (a flood of one-order lists, the same
// list twice, an order's later state): each order is kept once, in the place
// it first arrived, with the content it arrived with last.
TEST(HistoryCollect, AnOrderThatArrivesAgainReplacesItsEarlierCopy) {
    auto order = [](std::optional<std::string> account, std::optional<std::string> id, std::string status) {
        Order o;
        o.account = std::move(account);
        o.orderId = std::move(id);
        o.status = std::move(status);
        return o;
    };
    struct Push {
        std::string account;
        Order order;
    };
    const std::vector<Push> pushes = {
        {"A1", order("A1", "1", "WORKING")},
        {"A1", order("A1", "2", "WORKING")},
        {"A1", order("A1", "1", "FILLED")},      // later state of 1
        {"A2", order("A2", "1", "CANCELED")},    // same id, other account: another order
        {"A2", order(std::nullopt, "1", "X")},   // account from the push: A2's order 1 again
        {"A1", order(std::nullopt, std::nullopt, "NOID")},
        {"A1", order(std::nullopt, std::nullopt, "NOID")},  // identical and without id: one
        {"A1", order(std::nullopt, std::nullopt, "OTHER")},
        {"12", order("3", "4", "P")},            // account and id must not run together...
        {"1", order("23", "4", "Q")},            // ...into the same pair as another
    };
    OrderCollector collector;
    for (int round = 0; round < 1000; ++round)
        for (const auto& push : pushes) collector.add(push.account, push.order);
    const std::vector<Order> orders = collector.take();
    std::vector<std::string> seen;
    for (const auto& o : orders)
        seen.push_back(o.account.value_or("-") + "/" + o.orderId.value_or("-") + "/" + *o.status);
    EXPECT_EQ(seen, (std::vector<std::string>{"A1/1/FILLED", "A1/2/WORKING", "-/1/X", "-/-/NOID", "-/-/OTHER",
                                              "3/4/P", "23/4/Q"}));
}

TEST(HistoryCollect, WhereIdsAreNotUniqueOnlyAnIdenticalRecordRepeats) {
    // TWS-window orders all carry id 0; each update of an order is a row of its own.
    auto order = [](std::string symbol, std::string status) {
        Order o;
        o.account = "DU1";
        o.orderId = "0";
        o.instrument = std::move(symbol);
        o.status = std::move(status);
        return o;
    };
    OrderCollector collector(RepeatRule::SameRecord);
    for (int round = 0; round < 100; ++round) {
        collector.add("DU1", order("AAPL", "WORKING"));
        collector.add("DU1", order("MSFT", "WORKING"));
        collector.add("DU1", order("AAPL", "FILLED"));
    }
    std::vector<std::string> seen;
    for (const auto& o : collector.take()) seen.push_back(*o.instrument + "/" + *o.status);
    EXPECT_EQ(seen, (std::vector<std::string>{"AAPL/WORKING", "MSFT/WORKING", "AAPL/FILLED"}));
}

TEST(HistoryCsv, HeaderRowsAndQuoting) {
    Order full;
    full.transactionTime = "2024-01-02T10:00:00Z";
    full.issueTime = "ignored";
    full.instrument = "AAPL";
    full.side = "BUY";
    full.type = "LIMIT";
    full.status = "FILLED";
    full.quantity = 100;
    full.limitPrice = 187.5;
    full.averagePrice = 187.41237;
    full.filledQuantity = 99.95;
    full.timeInForce = "DAY";
    full.orderChainId = "123";

    Order sparse;
    sparse.instrument = "MSFT";
    sparse.side = "SELL";

    Order awkward;  // values that would break the row
    awkward.issueTime = "2024-01-03";
    awkward.instrument = "BRK,B";
    awkward.status = "say \"hi\"";
    awkward.tif = "GTC\r\nX";
    awkward.timeInForce = "DAY";

    EXPECT_EQ(format_csv({full, sparse, awkward}),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-01-02T10:00:00Z,AAPL,BUY,LIMIT,FILLED,100.0,187.5000,187.4124,100.0,DAY,123\n"
              ",MSFT,SELL,,,,,,,,\n"
              "2024-01-03,\"BRK,B\",,,\"say \"\"hi\"\"\",,,,,GTC\\x0d\\x0aX,\n");

    const std::pair<const char*, const char*> fields[] = {
        {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"\"", "\"\"\"\""},
        {"line\nbreak", "line\\x0abreak"}, {"cr\r", "cr\\x0d"}, {"semi;colon 'q'", "semi;colon 'q'"},
        // Control characters escaped as the tables escape them; quoting stays for comma and quote.
        {"\x1b[2J,\xc2\x9b\xe2\x80\xae", "\"\\x1b[2J,\\u009b\\u202e\""}, {"bad \xff byte", "bad \\xff byte"},
        // What a spreadsheet would run as a formula is made text with a leading '.
        {"=HYPERLINK(\"http://x.test\",\"AAPL\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"AAPL\"\")\""},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"}, {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\\x09=1"}, {"\r=1", "'\\x0d=1"}, {"-", "'-"}, {"a=b", "a=b"},
        // Numbers, negative ones too, stay numbers.
        {"-5", "-5"}, {"-21310.0000", "-21310.0000"}, {"+7", "+7"}, {"-.5", "-.5"}, {"-1.2.3", "'-1.2.3"},
    };
    for (const auto& [in, out] : fields) {
        SCOPED_TRACE(in);
        EXPECT_EQ(csv_field(in), out);
    }
}

TEST(HistoryTable, HeaderRuleAndRows) {
    Order full;
    full.transactionTime = "2024-01-02T10:00:00.123Z";
    full.instrument = "AAPL";
    full.side = "BUY";
    full.type = "LIMIT";
    full.status = "FILLED";
    full.quantity = 100;
    full.limitPrice = 187.456;
    full.averagePrice = 187.4;
    full.filledQuantity = 100;

    Order empty;

    Order issued;
    issued.issueTime = "2024-01-02T09:00:00Z";
    issued.instrument = "VERYLONGSYMBOL";
    issued.quantity = 2.26;

    const std::string expected =
        "Time                 Symbol     Side     Type      Qty      Limit       Fill   Filled     Status\n" +
        std::string(96, '-') +
        "\n"
        "2024-01-02T10:00:00  AAPL        BUY    LIMIT    100.0     187.46     187.40    100.0     FILLED\n"
        "--                   ?             ?        ?      0.0         --         --       --          ?\n"
        "2024-01-02T09:00:00  VERYLONGSYMBOL      ?        ?      2.3         --         --       --          ?\n";
    EXPECT_EQ(format_table({full, empty, issued}), expected);
}

TEST(HistoryText, CutsOnCharacterBoundaries) {
    EXPECT_EQ(cut_bytes("2024-01-02T10:00:00.123Z", 19), "2024-01-02T10:00:00");
    EXPECT_EQ(cut_bytes("short", 19), "short");
    // "é" is two bytes: a cut in its middle drops it whole.
    EXPECT_EQ(cut_bytes("abcdefghijké", 12), "abcdefghijk");
    EXPECT_EQ(cut_bytes("abcdefghijé", 12), "abcdefghijé");
}

}  // namespace
}  // namespace zelkora::cli::history
