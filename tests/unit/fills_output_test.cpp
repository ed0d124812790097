// The table and CSV forms of fills: the CSV carries exactly what the JSON form
// carries, key for key; the table shows US Eastern times and escapes server text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "fills_output.hpp"
#include <zelkora/records_json.hpp>

namespace {

using zelkora::Fill;

// Empty cells are kept, the last one too: "a,,b," gives four cells and an empty line gives one.
// Quotes mean nothing here, so a row with a separator inside a quoted cell would come apart; use
// it only on rows without one.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// The newline that ends the text adds no extra row, so the row counts below are exact; a blank
// line in the middle would count as one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Sets the optional values that bare_fill leaves out, so the two together exercise both a present
// and an absent value in those columns.
Fill full_fill() {
    Fill f;
    f.time = 1797517805000;  // 2026-12-17T14:30:05Z
    f.account = "DU111";
    f.symbol = "IBM";
    f.side = "BUY";
    f.quantity = 60;
    f.price = 101.45;
    f.commission = 0.31;
    f.commissionCurrency = "USD";
    f.realizedPnl = -12.5;
    f.execId = "0000e0d5.6576f0a2.01.02";
    f.permId = 1376327570;
    f.orderId = 13;
    f.orderRef = "ref-7";
    f.exchange = "ISLAND";
    return f;
}

Fill bare_fill() {
    Fill f;
    f.time = 1797517860250;  // with milliseconds
    f.account = "DU111";
    f.symbol = "BRK B";
    f.side = "SELL";
    f.quantity = 0.5;
    f.price = 402.1;
    f.execId = "0000e0d5.6576f0a3.01.01";
    return f;
}

TEST(FillsOutput, CsvColumnsAreTheJsonKeysWithTheirValues) {
    const std::vector<Fill> fills = {full_fill(), bare_fill()};
    auto rows = lines(zelkora::cli::fills::format_csv(fills));
    ASSERT_EQ(rows.size(), fills.size() + 1);
    auto header = split(rows[0], ',');
    for (std::size_t i = 0; i < fills.size(); ++i) {
        SCOPED_TRACE(i);
        // The ordered type keeps the keys as write_fill emitted them; plain nlohmann::json would
        // sort them by name and the header comparison would lose the column order. Since both
        // fills must match one header, an unset value has to appear as a null key, not vanish.
        auto json = nlohmann::ordered_json::parse(zelkora::json::write_fill(fills[i]));
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(header, keys);
        auto cells = split(rows[i + 1], ',');
        // Must be an ASSERT: the loop below indexes cells by key position and would read past the
        // end of a short row.
        ASSERT_EQ(cells.size(), keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE(keys[k]);
            const auto& v = json[keys[k]];
            if (v.is_null()) {
                EXPECT_EQ(cells[k], "");
            } else if (v.is_string()) {
                EXPECT_EQ(cells[k], v.get<std::string>());
            } else {
                // Numbers are compared by value, not by spelling, so 60 and 60.0 would match. An
                // empty cell fails to parse and fails the test.
                EXPECT_EQ(nlohmann::json::parse(cells[k]), v);
            }
        }
    }
}

TEST(FillsOutput, CsvEscapesWhatASpreadsheetWouldMisread) {
    Fill f = bare_fill();
    f.symbol = "A,B";
    f.orderRef = "=HYPERLINK(\"x\")";
    auto rows = lines(zelkora::cli::fills::format_csv({f}));
    ASSERT_EQ(rows.size(), 2u);
    // Searched as raw text because split would cut at the quoted comma. The commas around each
    // pattern prove that it is a whole cell. The formula gets a leading apostrophe first, then
    // quotes around it with the inner ones doubled.
    EXPECT_NE(rows[1].find(",\"A,B\","), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << rows[1];
}

TEST(FillsOutput, TableShowsEasternTimesAndMarksWhatIsAbsent) {
    Fill odd = bare_fill();
    odd.symbol = "X\x1b[2J";
    auto rows = lines(zelkora::cli::fills::format_table({full_fill(), odd}));
    // Header, rule and one row for each of the two fills.
    ASSERT_EQ(rows.size(), 4u);
    for (const char* column : {"Time (ET)", "Account", "Symbol", "Side", "Qty", "Price", "Commission", "Ccy",
                               "Realized P&L", "Exec ID", "Order ID", "Exchange"}) {
        EXPECT_NE(rows[0].find(column), std::string::npos) << column;
    }
    EXPECT_EQ(rows[1].find_first_not_of('-'), std::string::npos);
    EXPECT_EQ(rows[1].size(), rows[0].size());
    // December is standard time, five hours behind UTC, so 14:30:05Z shows as 09:30:05.
    EXPECT_TRUE(rows[2].starts_with("2026-12-17 09:30:05 DU111")) << rows[2];
    // The surrounding spaces make each match a whole cell: 0.31 must be padded to 0.3100 and -12.5
    // to -12.50. ISLAND has no trailing space, so it may end the row.
    for (const char* cell : {" BUY ", " 101.45 ", " 0.3100 ", " USD ", " -12.50 ", " 0000e0d5.6576f0a2.01.02 ", " 13 ",
                             " ISLAND"}) {
        EXPECT_NE(rows[2].find(cell), std::string::npos) << cell << " in " << rows[2];
    }
    EXPECT_TRUE(rows[3].starts_with("2026-12-17 09:31:00 DU111")) << rows[3];  // to the second
    EXPECT_EQ(rows[3].find('\x1b'), std::string::npos);
    // Dates contain only single dashes, so a double one has to come from an absent value.
    EXPECT_NE(rows[3].find("--"), std::string::npos);
}

}  // namespace
