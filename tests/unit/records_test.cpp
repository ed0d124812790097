// Reading and writing the domain records, and the shared text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "json_record.hpp"
#include "numbers.hpp"
#include <zelkora/records_json.hpp>

using namespace zelkora;

namespace {

// A helper that returns a value cannot use ASSERT, so a text that does not parse is recorded as a
// failure and the test goes on with a default value.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

}  // namespace

TEST(FormatShortest, PlainDecimalInRangeElseExponent) {
    // The rows pin both places where the form changes: 1e15 is still plain while 1e16 has an
    // exponent, and 0.00001 is plain while 1e-6 has one. Plain whole numbers keep a ".0". The
    // literal 1234567890123456.7 is stored as 1234567890123456.75, because doubles of that size
    // are 0.25 apart, and prints as 1234567890123456.8. NaN and infinity have a text here, but the
    // JSON writers turn them into null.
    const std::pair<double, const char*> cases[] = {
        {100.0, "100.0"},
        {0.25, "0.25"},
        {1e21, "1e21"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.00001, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1234567890123456.7, "1234567890123456.8"},
        {1.2345678901234567e19, "1.2345678901234567e19"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_shortest(value), text);
    }
}

TEST(EpochMsToIso, FloorDivisionAndRange) {
    // Milliseconds are dropped by rounding down, not towards zero: -1 belongs to second -1, which
    // is 23:59:59 of the day before, and -1001 belongs to second -2. The year 2000 is a leap year
    // although it ends a century. The largest and smallest 64-bit values lie far outside
    // four-digit years and give an empty text instead of a wrapped date.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'700'000'000'999, "2023-11-14T22:13:20Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},
        {253'402'300'799'000, "9999-12-31T23:59:59Z"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& [ms, text] : cases) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(epoch_ms_to_iso(ms), text);
    }
}

TEST(ShortLocateStatusText, IsTheName) {
    // EXPECT_STREQ compares the characters; a plain comparison of C strings would compare their
    // addresses.
    EXPECT_STREQ(to_string(ShortLocateStatus::Pending), "Pending");
    EXPECT_STREQ(to_string(ShortLocateStatus::Quoted), "Quoted");
    EXPECT_STREQ(to_string(ShortLocateStatus::Accepted), "Accepted");
    EXPECT_STREQ(to_string(ShortLocateStatus::Declined), "Declined");
    EXPECT_STREQ(to_string(ShortLocateStatus::Expired), "Expired");
    EXPECT_STREQ(to_string(ShortLocateStatus::Failed), "Failed");
}

TEST(Helpers, NanAsNoneTakesOnlyNumbers) {
    // The value 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, yet it
    // still counts as a number and becomes the nearest double. A quoted number is text and
    // therefore absent, not converted.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"1.5", 1.5}, {"12", 12.0}, {"-3", -3.0}, {"18446744073709551615", 18446744073709551615.0},
        {"\"1.5\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}, {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::nan_as_none(parsed(text)), expected);
    }
}

TEST(Helpers, StringOrNumberText) {
    // A string gives its content without quotes, and null gives nothing. Other kinds give their
    // compact JSON text, in which object keys are sorted and 5.0 keeps its fraction, so an id sent
    // as 5.0 does not equal one sent as 5.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"\"abc\"", "abc"},  {"12345", "12345"},       {"-42", "-42"},      {"5.0", "5.0"},
        {"0.25", "0.25"},    {"1e21", "1e21"},         {"true", "true"},    {"[1,2]", "[1,2]"},
        {"null", std::nullopt}, {"{\"b\":1,\"a\":[1.0]}", "{\"a\":[1.0],\"b\":1}"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::string_or_number(parsed(text)), expected);
    }
}

// The s suffix keeps the full length of each literal; built from a C string, the texts with a NUL
// would end in front of it and parse as valid JSON. Even a single trailing NUL is refused, as is a
// string holding a byte that is not UTF-8.
TEST(Parse, MalformedTextIsAJsonError) {
    using namespace std::string_literals;
    // A NUL byte is not taken for the end of the text: what follows it is not dropped.
    for (const std::string& text :
         {""s, "{"s, "{\"a\":}"s, "[1,]"s, "{} x"s, "\"\xff\""s, "{}\0garbage"s, "{\"a\":1}\0"s}) {
        SCOPED_TRACE(text);
        auto v = json::parse(text);
        // The checks below read the error, so this case must stop here if the text was accepted.
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), Error::Kind::JsonError);
        EXPECT_FALSE(v.error().message().empty());
    }
}

TEST(Parse, RepeatedKeyMarkerStaysOutOfCompactText) {
    // The parsed value has to remember that a key was repeated, because the record readers refuse
    // a duplicate known field from it. The compact text shows none of that, only the last value of
    // each key, at the top and in nested objects.
    auto v = parsed(R"({"a":1,"a":2,"b":{"c":1,"c":1e21}})");
    EXPECT_EQ(json::dump_compact(v), R"({"a":2,"b":{"c":1e21}})");
}

// Builds depth arrays inside each other around inner: nested(2, "1") gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A server decides how deep its JSON goes; the parser decides how deep it follows.
TEST(Parse, NestingIsCappedAt512Levels) {
    // Objects and arrays count alike: one object around 511 arrays makes 512 levels and passes,
    // while 513 arrays fail. The last case puts the depth under an ordinary key, as a message body
    // would have it.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(512), true},
        {"{\"a\":" + nested(511) + "}", true},
        {nested(513), false},
        {"{\"type\":\"X\",\"body\":" + nested(100000, "1") + "}", false},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters because the deepest text is over 200,000 characters
        // long.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto v = json::parse(c.text);
        ASSERT_EQ(static_cast<bool>(v), c.ok);
        if (!c.ok) {
            EXPECT_EQ(v.error().kind(), Error::Kind::JsonError);
        }
    }
    auto deep = json::parse(nested(600));
    ASSERT_FALSE(deep);
    // The exact message is checked so that a refusal for depth can be told from one for bad
    // syntax, which has the same error kind.
    EXPECT_EQ(deep.error().message(), "nesting deeper than 512 levels");
}

// Documents that another parser built have no cap: the compact writer walks them without recursion.
TEST(Parse, CompactTextOfAnyDepth) {
    // This depth is far above the cap of json::parse, so the document is built with the library's
    // own parser. A writer that called itself once per level could exhaust the stack here.
    const std::string text = nested(100000, "\"x\"");
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(json::dump_compact(document), text);
    EXPECT_EQ(json::string_or_number(document), text);
    // A writer without recursion has to track by itself where commas go. This text has empty
    // containers, siblings after a closed container and several closings in a row, the places
    // where a comma is easily lost or doubled.
    EXPECT_EQ(json::dump_compact(parsed(R"({"a":[1,{"b":[]},{}],"c":{"d":[[null]]}})")),
              R"({"a":[1,{"b":[]},{}],"c":{"d":[[null]]}})");
}

// One row per input: the record read or the error expected.
struct OrderCase {
    const char* name;
    const char* json;
    bool ok;
    const char* error_part;  // a piece of the error text
};

TEST(ReadOrder, Table) {
    // Ids take a number or a bool as text, and figures such as quantity treat a value of the wrong
    // kind as absent, while other fields refuse it. Unknown keys are skipped even when repeated,
    // but a repeated known key is an error, in a leg too. 9223372036854775808 is one more than a
    // signed 64-bit integer holds. An array must give a value for each of the 28 fields: the 24
    // that write_order prints plus instruments, createdTime, modifiedTime and lastFillTime.
    const OrderCase cases[] = {
        {"numeric id, quoted quantity", R"({"orderId":123456789,"quantity":"10"})", true, ""},
        {"float id", R"({"orderId":1.0})", true, ""},
        {"bool id", R"({"orderId":true})", true, ""},
        {"fractional version", R"({"version":1.5})", false, "version"},
        {"null version", R"({"version":null})", true, ""},
        {"unknown key", R"({"whatever":{"x":[1,2]},"account":"A"})", true, ""},
        {"repeated unknown key", R"({"whatever":1,"whatever":2})", true, ""},
        {"repeated known key", R"({"account":"A","account":"B"})", false, "account"},
        {"repeated known key in a leg", R"({"legs":[{"price":1,"price":2}]})", false, "price"},
        {"text given a number", R"({"account":5})", false, "account"},
        {"bool given a string", R"({"finalStatus":"true"})", false, "finalStatus"},
        {"legs not a list", R"({"legs":{}})", false, "legs"},
        {"bad leg text", R"({"legs":[{"instrument":1}]})", false, "instrument"},
        {"leg nan_as_none lenient", R"({"legs":[{"price":"x","quantity":[1]}]})", true, ""},
        {"int64 overflow", R"({"createdTime":9223372036854775808})", false, "createdTime"},
        {"int64 max", R"({"createdTime":9223372036854775807})", true, ""},
        {"not an object", R"("order")", false, "Order"},
        {"array shape too short", R"(["A", 1])", false, "28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto order = json::read<Order>(parsed(c.json));
        // The error is read only when there is no record, since a successful result has none to
        // give.
        EXPECT_EQ(order.has_value(), c.ok) << (order ? "" : order.error());
        if (!order) {
            // Only a piece of the text is compared, mostly the field name, so the wording of the
            // messages may change without touching the table.
            EXPECT_NE(order.error().find(c.error_part), std::string::npos) << order.error();
        }
    }
}

TEST(ReadOrder, Values) {
    auto order = json::read<Order>(parsed(
        R"({"orderId":123456789,"quantity":"10","orderChainId":7.5,"version":null,"legCount":2,)"
        R"("finalStatus":false,"legs":[{"instrument":"AAPL","price":12,"legRatio":null}],)"
        R"("instruments":{"b":1, "a" : [true]},"limitPrice":-1.25})"));
    ASSERT_TRUE(order) << order.error();
    // Numeric ids are kept as text: 123456789 loses nothing, and 7.5 further down stays "7.5".
    EXPECT_EQ(order->orderId, "123456789");
    // The quoted "10" is not converted: the quantity is absent, and the order is read all the
    // same.
    EXPECT_FALSE(order->quantity);
    EXPECT_EQ(order->orderChainId, "7.5");
    EXPECT_FALSE(order->version);
    EXPECT_EQ(order->legCount, 2);
    EXPECT_EQ(order->finalStatus, false);
    ASSERT_TRUE(order->legs);
    ASSERT_EQ(order->legs->size(), 1u);
    EXPECT_EQ((*order->legs)[0].instrument, "AAPL");
    // An integer is accepted where the record holds a double, so 12 becomes 12.0.
    EXPECT_EQ((*order->legs)[0].price, 12.0);
    EXPECT_FALSE((*order->legs)[0].legRatio);
    ASSERT_TRUE(order->instruments);
    // The object is kept as JSON text in compact form: the spaces are gone and a comes before b,
    // although the input had b first.
    EXPECT_EQ(order->instruments->text, R"({"a":[true],"b":1})");
    EXPECT_EQ(order->limitPrice, -1.25);

    // An explicit null reads the same as a missing key, for a list as well as for an id.
    auto nulls = json::read<Order>(parsed(R"({"legs":null,"orderId":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->legs);
    EXPECT_FALSE(nulls->orderId);
}

TEST(ReadRecords, ArrayShapeMatchesObjectShape) {
    // An array gives its values in the record's field order, here instrumentId and then
    // positionCode, whereas the keys of an object may come in any order. Reordering the fields of
    // a record therefore changes which arrays it can read.
    auto from_array = json::read<PositionKey>(parsed(R"([12, "CODE"])"));
    auto from_object = json::read<PositionKey>(parsed(R"({"positionCode":"CODE","instrumentId":12})"));
    ASSERT_TRUE(from_array);
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*from_array, *from_object);
    EXPECT_EQ(from_array->instrumentId, "12");

    // The eight values stand for instrument, positionEffect, price, legRatio, quantity,
    // filledQuantity, remainingQuantity and averagePrice. "bad" thus lands on legRatio, a lenient
    // figure, and is simply absent, while the final 3 is the average price.
    auto leg = json::read<OrderLeg>(parsed(R"(["X", null, 1.5, "bad", 2, null, null, 3])"));
    ASSERT_TRUE(leg) << leg.error();
    EXPECT_EQ(leg->instrument, "X");
    EXPECT_EQ(leg->price, 1.5);
    EXPECT_FALSE(leg->legRatio);
    EXPECT_EQ(leg->averagePrice, 3.0);
    // The same positions with a number in place of the instrument fail, because a text field is
    // strict in the array shape too.
    EXPECT_FALSE(json::read<OrderLeg>(parsed(R"([1, null, 1.5, null, 2, null, null, 3])")));
    // Too many values are refused just like too few; a surplus one is not ignored.
    EXPECT_FALSE(json::read<PositionKey>(parsed(R"([1, "a", "extra"])")));
}

TEST(ReadRecords, InstrumentRules) {
    auto ok = json::read<Instrument>(parsed(
        R"({"id":265598,"symbol":"AAPL","currencyPrecision":2,"lotSize":1,"open":true,)"
        R"("additionalFields":{"hardToBorrow":"false","x":"y"}})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->id, "265598");
    EXPECT_EQ(ok->currencyPrecision, 2);
    EXPECT_EQ(ok->lotSize, 1.0);
    // The map holds texts only: "false" stays the word and is not turned into a bool.
    EXPECT_EQ(ok->additionalFields, (TextMap{{"hardToBorrow", "false"}, {"x", "y"}}));

    // A map value that is no text fails the whole record. 2147483648 and -2147483649 each lie one
    // step outside a signed 32-bit integer, and 2.0 is refused because it is written as a
    // fraction, even though its value is whole. The number 1 does not pass for true.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"additionalFields":{"a":"x","n":1}})", "additionalFields"},
        {R"({"precision":2147483648})", "precision"},
        {R"({"precision":-2147483649})", "precision"},
        {R"({"precision":2.0})", "precision"},
        {R"({"open":1})", "open"},
        {R"({"symbol":"A","symbol":"B"})", "symbol"},
    };
    for (const auto& [text, part] : failures) {
        SCOPED_TRACE(text);
        auto r = json::read<Instrument>(parsed(text));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
    }
    // The smallest 32-bit value still fits. A key repeated inside a text map is no error and the
    // last value wins, unlike a repeated field of the record itself.
    auto edge = json::read<Instrument>(parsed(R"({"precision":-2147483648,"additionalFields":{"k":"a","k":"b"}})"));
    ASSERT_TRUE(edge) << edge.error();
    EXPECT_EQ(edge->precision, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(edge->additionalFields, (TextMap{{"k", "b"}}));
}

TEST(ReadRecords, PositionsAndMetrics) {
    auto list = json::read_list<Position>(parsed(
        R"([{"uid":"u1","positionKey":{"instrumentId":5,"positionCode":"P"},"quantity":-3,"time":1700000000000,)"
        R"("takeProfit":{"price":1.0},"stopLoss":null},{"positionKey":null}])"));
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    // The nested record follows the same rules as an outer one, so its numeric instrumentId
    // becomes the text "5".
    EXPECT_EQ((*list)[0].positionKey, (PositionKey{"5", "P"}));
    EXPECT_EQ((*list)[0].quantity, -3.0);
    EXPECT_EQ((*list)[0].time, 1700000000000);
    // takeProfit keeps the object as JSON text, with 1.0 still written as 1.0 and not shortened to
    // 1.
    EXPECT_EQ((*list)[0].takeProfit, JsonText{R"({"price":1.0})"});
    EXPECT_FALSE((*list)[0].stopLoss);
    EXPECT_FALSE((*list)[1].positionKey);

    // One bad element fails the whole list.
    auto bad = json::read_list<Position>(parsed(R"([{"uid":"a"},{"quantity":"1"}])"));
    ASSERT_FALSE(bad);
    // A position's quantity is strict: "1" is an error here, while an order's quantity of "10" is
    // read as absent. The two records must not share one rule for it.
    EXPECT_NE(bad.error().find("quantity"), std::string::npos) << bad.error();

    auto metrics = json::read<AccountMetrics>(parsed(R"({"equity":100,"openPl":-1.5,"dayNetPl":null})"));
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->equity, 100.0);
    EXPECT_EQ(metrics->openPl, -1.5);
    EXPECT_FALSE(metrics->dayNetPl);
    // The figures of the metrics are strict as well; a quoted number is refused, not dropped.
    EXPECT_FALSE(json::read<AccountMetrics>(parsed(R"({"equity":"100"})")));
}

TEST(WriteOrder, EmptyOrderIsAllNulls) {
    // Absent members are written as null and not left out, so the set of keys is the same for each
    // order. The keys instruments, createdTime, modifiedTime and lastFillTime are read but not
    // written.
    EXPECT_EQ(json::write_order(Order{}),
              R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,)"
              R"("side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
              R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
              R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null})");
}

TEST(WriteOrder, FullOrderPretty) {
    // The input fills every field, among them the four that the expected text lacks. It also
    // carries a quote and a line feed that must be escaped again, and numeric ids that must come
    // out quoted.
    auto read = json::read<Order>(parsed(
        R"({"account":"A\"1","orderId":42,"orderCode":"C","version":3,"clientOrderId":"cl","actionCode":"NEW",)"
        R"("legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":true,"side":"BUY",)"
        R"("tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":10,"legRatio":1,)"
        R"("quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0.000001}],)"
        R"("issueTime":"t1","transactionTime":"t2","orderChainId":99,"quantity":100,"limitPrice":10,)"
        R"("averagePrice":1e21,"filledQuantity":0,"remainingQuantity":100,"rejectReason":"r\n",)"
        R"("timeInForce":"DAY","instruments":{"AAPL":1},"createdTime":1,"modifiedTime":2,"lastFillTime":3})"));
    ASSERT_TRUE(read) << read.error();
    auto order = *read;
    // JSON has no way to write NaN, so it is set after reading; the writer must turn it into null
    // to keep the output valid.
    order.filledQuantity = std::numeric_limits<double>::quiet_NaN();
    const std::string expected = R"([
  {
    "account": "A\"1",
    "orderId": "42",
    "orderCode": "C",
    "version": 3,
    "clientOrderId": "cl",
    "actionCode": "NEW",
    "legCount": 1,
    "type": "LIMIT",
    "instrument": "AAPL",
    "status": "WORKING",
    "finalStatus": true,
    "side": "BUY",
    "tif": "DAY",
    "legs": [
      {
        "instrument": "AAPL",
        "positionEffect": "OPENING",
        "price": 10.0,
        "legRatio": 1.0,
        "quantity": 100.0,
        "filledQuantity": 0.0,
        "remainingQuantity": 100.0,
        "averagePrice": 1e-6
      }
    ],
    "issueTime": "t1",
    "transactionTime": "t2",
    "orderChainId": "99",
    "quantity": 100.0,
    "limitPrice": 10.0,
    "averagePrice": 1e21,
    "filledQuantity": null,
    "remainingQuantity": 100.0,
    "rejectReason": "r\n",
    "timeInForce": "DAY"
  }
])";
    // Figures held as doubles gain a fraction, so 10 is written as 10.0, while integers such as
    // version stay 3. The average price 0.000001 of the leg comes out as 1e-6.
    EXPECT_EQ(json::write_orders_pretty({order}), expected);
    EXPECT_EQ(json::write_orders_pretty({}), "[]");

    Order empty_legs;
    // An empty list differs from an absent one: it is written as [] where the absent one is null.
    empty_legs.legs = std::vector<OrderLeg>{};
    const auto text = json::write_order(empty_legs);
    EXPECT_NE(text.find(R"("legs":[],)"), std::string::npos) << text;
}

// A wire-style record with required and defaulted members, read by the same machinery.
struct WireSample {
    std::string name;
    // The initialiser is the value that remains when the key is missing.
    std::int64_t size = 7;
    std::optional<std::vector<std::string>> tags;
    std::map<std::string, TextMap> routes;
};

// This specialisation must stand ahead of the first read of a WireSample, because a template may
// not be specialised after it has been instantiated.
template <>
struct zelkora::json::RecordFields<WireSample> {
    static constexpr std::string_view name = "WireSample";
    static std::span<const FieldDesc<WireSample>> fields() {
        // The span returned below refers to this table, so the table needs static storage to
        // outlive the call. Its order is the order in which an array gives the values. A field
        // named without a rule is an optional one that may be missing or null.
        static constexpr std::array table{
            make_field<&WireSample::name, Rule::Required>("name"),
            make_field<&WireSample::size, Rule::Default>("size"),
            make_field<&WireSample::tags>("tags"),
            make_field<&WireSample::routes, Rule::Default>("routes"),
        };
        return table;
    }
};

TEST(RecordMachinery, RequiredAndDefaultMembers) {
    auto ok = json::read_record<WireSample>(parsed(R"({"name":"n","tags":["a","b"],"routes":{"1":{"STOCK":"R"}}})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->name, "n");
    // The input has no size, so the member keeps its initial 7.
    EXPECT_EQ(ok->size, 7);
    EXPECT_EQ(ok->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ok->routes.at("1").at("STOCK"), "R");

    // Missing and null are different things here: a missing size takes its default, but a null one
    // is an error, just as for the required name. The error gives the path to the bad value, with
    // list positions counted from zero: tags[1] is the second tag, and routes.1.STOCK goes through
    // the map key "1".
    const std::pair<const char*, const char*> failures[] = {
        {R"({"size":1})", "missing field `name`"},
        {R"({"name":null})", "name"},
        {R"({"name":"n","size":null})", "size"},
        {R"({"name":"n","tags":["a",1]})", "tags[1]"},
        {R"({"name":"n","routes":{"1":{"STOCK":2}}})", "routes.1.STOCK"},
    };
    for (const auto& [text, part] : failures) {
        SCOPED_TRACE(text);
        auto r = json::read_record<WireSample>(parsed(text));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
    }
    // The array shape also works for elements of a list: 3 fills size in place of its default, and
    // null leaves tags absent.
    auto from_array = json::read_value<std::vector<WireSample>>(parsed(R"([["x", 3, null, {}]])"));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ((*from_array)[0].size, 3);
    EXPECT_FALSE((*from_array)[0].tags);
}

// Members of an answer that is only looked into: a value of another kind is absent.
struct LenientInner {
    std::optional<bool> flag;
    bool operator==(const LenientInner&) const = default;
};
// All members but the last are read with the lenient rule; strict shows that the ordinary rule
// still holds beside them.
struct LenientSample {
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<double> number;
    std::optional<std::int32_t> count;
    std::optional<std::vector<std::string>> list;
    std::optional<LenientInner> inner;
    std::optional<std::string> strict;
    bool operator==(const LenientSample&) const = default;
};

template <>
struct zelkora::json::RecordFields<LenientInner> {
    static constexpr std::string_view name = "LenientInner";
    // Switches off the array-of-values shape, so an array is the wrong kind for this record: an
    // error when read directly, and an absent member when it stands as the lenient inner.
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<LenientInner>> fields() {
        static constexpr std::array table{make_field<&LenientInner::flag, Rule::Lenient>("flag")};
        return table;
    }
};

template <>
struct zelkora::json::RecordFields<LenientSample> {
    static constexpr std::string_view name = "LenientSample";
    static std::span<const FieldDesc<LenientSample>> fields() {
        // The seven entries are the length that the error for an empty array names.
        static constexpr std::array table{
            make_field<&LenientSample::text, Rule::Lenient>("text"),
            make_field<&LenientSample::flag, Rule::Lenient>("flag"),
            make_field<&LenientSample::number, Rule::Lenient>("number"),
            make_field<&LenientSample::count, Rule::Lenient>("count"),
            make_field<&LenientSample::list, Rule::Lenient>("list"),
            make_field<&LenientSample::inner, Rule::Lenient>("inner"),
            make_field<&LenientSample::strict>("strict"),
        };
        return table;
    }
};

TEST(RecordMachinery, LenientMembers) {
    struct Case {
        const char* text;
        // Holding either a record or a message lets one comparison cover success and failure,
        // including the exact error text.
        std::expected<LenientSample, std::string> expected;
    };
    // Starts from a record with nothing set, so each row states only the members it expects; an
    // empty fill means that all of them are absent.
    const auto sample = [](auto fill) {
        LenientSample s;
        fill(s);
        return std::expected<LenientSample, std::string>(s);
    };
    const auto error = [](const char* message) { return std::expected<LenientSample, std::string>(std::unexpected(message)); };
    // Leniency covers the kind of the member itself, not what lies inside it: a list given as an
    // object is absent, but a number within a proper list is an error at list[1]. Likewise an
    // inner object whose flag is 1 is present with its flag absent. When inner is repeated, the
    // later value replaces the earlier one whole, so the flag from the first object does not
    // survive an empty second one.
    const Case cases[] = {
        {R"({"text":"a","flag":true,"number":1.5,"count":-3,"list":["x"],"inner":{"flag":false},"other":[1]})",
         sample([](LenientSample& s) {
             s.text = "a";
             s.flag = true;
             s.number = 1.5;
             s.count = -3;
             s.list = std::vector<std::string>{"x"};
             s.inner = LenientInner{false};
         })},
        {R"({"number":7})", sample([](LenientSample& s) { s.number = 7; })},
        // Another kind, null, or an integer that does not fit: absent.
        {R"({"text":1,"flag":"true","number":"1","count":1.5,"list":{},"inner":[],"other":null})", sample([](auto&) {})},
        {R"({"text":null,"flag":null,"number":null,"count":null,"list":null,"inner":null})", sample([](auto&) {})},
        {R"({"count":2147483648,"inner":{"flag":1}})", sample([](LenientSample& s) { s.inner = LenientInner{}; })},
        // A repeated key: the last value counts, whatever its kind.
        {R"({"text":"a","text":"b","flag":true,"flag":1,"inner":{"flag":true},"inner":{}})",
         sample([](LenientSample& s) {
             s.text = "b";
             s.inner = LenientInner{};
         })},
        {R"({"inner":{"flag":true,"flag":false},"inner":7,"count":1,"count":2})",
         sample([](LenientSample& s) { s.count = 2; })},
        // The other rules stay strict, inside a lenient member too.
        {R"({"strict":"a","strict":"b"})", error("duplicate field `strict`")},
        {R"({"text":"a","strict":1})", error("invalid type: integer `1`, expected a string at `strict`")},
        {R"({"list":["a",2]})", error("invalid type: integer `2`, expected a string at `list[1]`")},
        {R"([])", error("invalid length 0, expected struct LenientSample with 7 elements")},
        {R"("x")", error("invalid type: string \"x\", expected struct LenientSample")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // One path reads straight from the text and the other from a parsed value; both must give
        // the same record and the same message.
        EXPECT_EQ(json::read_text<LenientSample>(c.text), c.expected);
        EXPECT_EQ(json::read_record<LenientSample>(parsed(c.text)), c.expected);
    }
    // A record kept to objects does not take the array-of-values shape.
    const std::expected<LenientInner, std::string> refused =
        std::unexpected("invalid type: sequence, expected struct LenientInner");
    EXPECT_EQ(json::read_text<LenientInner>("[true]"), refused);
    EXPECT_EQ(json::read_record<LenientInner>(parsed("[true]")), refused);
    // Text that is not JSON is refused, a lenient member's value included.
    for (const char* bad : {R"({"text":tru})", R"({"count":1e400})", R"({"text":"a"} x)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::read_text<LenientSample>(bad).has_value());
    }
}

// The writers of the other records follow the Order writer: keys in record
// order, absent → null, numbers in the shortest form and non-finite ones → null.
TEST(WriteRecords, CompactTextOfEachRecord) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    Position position;
    position.positionKey = PositionKey{"7", "AAPL"};
    position.quantity = 100;
    // One figure is NaN and the next is negative infinity, and both must come out as null; the
    // members never set give null as well.
    position.cost = nan;
    position.costBasis = -inf;
    position.openCost = 1e21;
    position.time = 1710129600000;
    // This text is placed in the output as a JSON object, not as a quoted string.
    position.takeProfit = JsonText{R"({"price":1.5})"};

    AccountMetrics metrics;
    metrics.equity = 0.1;
    // The sign of a negative zero is kept: it is written as -0.0.
    metrics.openPl = -0.0;

    // The values follow the order of the members. The third, cashType, is absent and must still
    // appear as null.
    Account account{"A\"1", "CODE", std::nullopt, std::vector<std::string>{"STOCK", "ETF"}, "USD", false};

    // The figures agree with each other: 400 shares at 0.0123 make 4.92.
    ShortLocateRequest quoted{"L1", "GME", "LOCA", ShortLocateQuote{"2024-03-11T15:00:00Z", 400, 0.0123, 4.92},
                              "2024-03-11T13:00:00Z", 500, ShortLocateStatus::Quoted};
    // The copy differs only in its quote and status, so the two expected texts show that a missing
    // quote becomes one null and not an object of nulls.
    ShortLocateRequest pending = quoted;
    pending.quote.reset();
    pending.status = ShortLocateStatus::Pending;

    Instrument instrument;
    instrument.id = "1001";
    instrument.precision = 2;
    instrument.priceIncrement = 0.01;
    instrument.open = true;
    instrument.additionalFields = TextMap{{"EASY_TO_BORROW", "true"}};

    const std::pair<std::string, std::string> cases[] = {
        {json::write_position(position),
         R"({"uid":null,"accountId":null,"positionKey":{"instrumentId":"7","positionCode":"AAPL"},"quantity":100.0,)"
         R"("cost":null,"costBasis":null,"openCost":1e21,"marginRate":null,"time":1710129600000,"modifiedTime":null,)"
         R"("userLogin":null,"takeProfit":{"price":1.5},"stopLoss":null,"symbol":null})"},
        {json::write_metrics(metrics),
         R"({"availableFunds":null,"openPl":-0.0,"equity":0.1,"initialMargin":null,"maintenanceMargin":null,)"
         R"("netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,)"
         R"("dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})"},
        {json::write_account(account),
         R"({"id":"A\"1","accountCode":"CODE","cashType":null,"tradeAssetTypes":["STOCK","ETF"],"currency":"USD",)"
         R"("paperMoney":false})"},
        {json::write_short_locate(quoted),
         R"({"id":"L1","symbol":"GME","destination":"LOCA","quote":{"expiresAt":"2024-03-11T15:00:00Z",)"
         R"("availableQuantity":400,"ratePerShare":0.0123,"totalCost":4.92},"createdTime":"2024-03-11T13:00:00Z",)"
         R"("requestedQuantity":500,"status":"Quoted"})"},
        {json::write_short_locate(pending),
         R"({"id":"L1","symbol":"GME","destination":"LOCA","quote":null,"createdTime":"2024-03-11T13:00:00Z",)"
         R"("requestedQuantity":500,"status":"Pending"})"},
        {json::write_instrument(instrument),
         R"({"id":"1001","symbol":null,"description":null,"type":null,"subtype":null,"currency":null,)"
         R"("currencyPrecision":null,"precision":2,"pipsSize":null,"quantityIncrement":null,"quantityPrecision":null,)"
         R"("priceIncrement":0.01,"lotSize":null,"multiplier":null,"open":true,"tradingHours":null,)"
         R"("additionalFields":{"EASY_TO_BORROW":"true"}})"},
        // Control characters, DEL and the C1 controls are escaped; other text passes as it is.
        {json::write_string("a\x1b\x7f\xc2\x85\xc3\xa9\n\""), R"("a\u001b\u007f\u0085é\n\"")"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// Whatever a broker sends, the written JSON is valid UTF-8 and holds no raw
// character that acts on a terminal, in plain texts and in texts kept as JSON alike.
TEST(WriteRecords, TextsAreValidUtf8WithoutTerminalControls) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } strings[] = {
        {"bidi override and isolates", "A\xe2\x80\xaeLPA\xe2\x81\xa6x\xe2\x81\xa9", R"("A\u202eLPA\u2066x\u2069")"},
        {"all bidi embeddings", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa7\xe2\x81\xa8",
         R"("\u202a\u202b\u202c\u202d\u2067\u2068")"},
        {"neighbours of the bidi controls stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},
        {"8-bit byte of an IBKR symbol", "SYM\xff", "\"SYM\xef\xbf\xbd\""},
        {"lone C1 byte and cut sequence", "a\x9b" "b\xe2\x82", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"four-byte character stays", "\xf0\x9f\x93\x88", "\"\xf0\x9f\x93\x88\""},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::write_string(c.text), c.written);
    }

    // Texts kept as JSON (a position's take-profit, an order's legs by
    // instrument) go through the same writer, keys included, and take its layout.
    const auto kept =
        json::parse(R"({"takeProfit": {"note": "up\u009b\u202e\u001b", "k\u007f": [1.50, true, null]}})");
    ASSERT_TRUE(kept);
    auto read = json::read<Position>(*kept);
    ASSERT_TRUE(read) << read.error();
    // A kept text that does not parse is written as null, so it cannot break the document around
    // it.
    read->stopLoss = JsonText{"not json"};
    EXPECT_EQ(json::write_position(*read),
              R"({"uid":null,"accountId":null,"positionKey":null,"quantity":null,"cost":null,"costBasis":null,)"
              R"("openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,)"
              R"("takeProfit":{"k\u007f":[1.5,true,null],"note":"up\u009b\u202e\u001b"},"stopLoss":null,"symbol":null})");
    Position pretty;
    pretty.takeProfit = JsonText{R"({"price":1.5,"legs":[]})"};
    // The kept text has no spaces, yet it is laid out again with the given indent of 2: its keys
    // stand one level deeper than takeProfit, at four spaces, and its empty list stays on one
    // line.
    const std::string text = json::write_position(pretty, 2);
    EXPECT_NE(text.find("  \"takeProfit\": {\n    \"legs\": [],\n    \"price\": 1.5\n  },\n"), std::string::npos) << text;
}

// Pretty text laid out for a given level, to be placed inside a document.
TEST(WriteRecords, PrettyAtALevel) {
    const Account account{"A1", std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt, true};
    // With an indent of 2 at level 1 the members stand at (1 + 1) * 2 = 4 spaces and the closing
    // brace at 2. The opening brace has no indent, because the surrounding document has already
    // placed it after a key or on its own line.
    EXPECT_EQ(json::write_account(account, 2, 1),
              "{\n"
              "    \"id\": \"A1\",\n"
              "    \"accountCode\": null,\n"
              "    \"cashType\": null,\n"
              "    \"tradeAssetTypes\": [],\n"
              "    \"currency\": null,\n"
              "    \"paperMoney\": true\n"
              "  }");
}

// A fill keeps its key order; absent figures are null, the time is UTC with
// milliseconds only where the broker gave them.
TEST(WriteRecords, Fill) {
    // The last three digits of the time, 250, become .250 in the text. permId and orderId are
    // written as numbers, unlike the ids of an order, which are text.
    Fill fill{1734445805250, "DU1", "AAPL", "SELL", 100, 190.5, 1.0, "USD", std::nullopt, "0001f4e8.6789.01.01",
              123456789, 42, "ref\"1", "ISLAND"};
    EXPECT_EQ(json::write_fill(fill),
              R"({"time":"2024-12-17T14:30:05.250Z","account":"DU1","symbol":"AAPL","side":"SELL","quantity":100.0,)"
              R"("price":190.5,"commission":1.0,"commissionCurrency":"USD","realizedPnl":null,)"
              R"("execId":"0001f4e8.6789.01.01","permId":123456789,"orderId":42,"orderRef":"ref\"1","exchange":"ISLAND"})");
    // This time ends in 000, so the text has no fraction of a second. A negative realizedPnl keeps
    // its sign, and the absent members are written as null.
    Fill bare{1734445805000, "DU1", "AAPL", "BUY", 1, 2, std::nullopt, std::nullopt, -3.25, "e1",
              std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::write_fills_pretty({bare}),
              "[\n"
              "  {\n"
              "    \"time\": \"2024-12-17T14:30:05Z\",\n"
              "    \"account\": \"DU1\",\n"
              "    \"symbol\": \"AAPL\",\n"
              "    \"side\": \"BUY\",\n"
              "    \"quantity\": 1.0,\n"
              "    \"price\": 2.0,\n"
              "    \"commission\": null,\n"
              "    \"commissionCurrency\": null,\n"
              "    \"realizedPnl\": -3.25,\n"
              "    \"execId\": \"e1\",\n"
              "    \"permId\": null,\n"
              "    \"orderId\": null,\n"
              "    \"orderRef\": null,\n"
              "    \"exchange\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(json::write_fills_pretty({}), "[]");
}

namespace {

// A value worked out from rounded ones loses the digits that are only their
// rounding, and keeps those it can vouch for.
TEST(Numbers, DerivedValuesDropOnlyTheirSourcesRounding) {
    EXPECT_EQ(zelkora::decimals_of(405.45), 2);
    EXPECT_EQ(zelkora::decimals_of(12.0), 0);
    // 1.5e-7 is 0.00000015, so its decimals are counted in the plain form, not in the digits ahead
    // of the exponent. Values without a fraction, and NaN, give 0.
    EXPECT_EQ(zelkora::decimals_of(1.5e-7), 8);
    EXPECT_EQ(zelkora::decimals_of(-0.125), 3);
    EXPECT_EQ(zelkora::decimals_of(1e20), 0);
    EXPECT_EQ(zelkora::decimals_of(std::nan("")), 0);
    struct Case {
        double value;
        double uncertainty;
        double expected;
    };
    // A value moves to a shorter one only if that lies within the uncertainty: 405.45 is about
    // 1.3e-6 away from 405.44999867, inside 2.5e-6, whereas 405.53 is 0.005 away from 405.525, far
    // outside 1e-9. An uncertainty of 1.0 still leaves 14 and does not round to tens.
    const Case cases[] = {
        {405.44999867, 2.5e-6, 405.45},
        {405.44998, 2.5e-5, 405.45},
        {405.525, 1e-9, 405.525},    // exact enough: stays
        {14.000000001, 1.0, 14.0},
        {101.4375, 5e-9, 101.4375},
        {7.0, 0.0, 7.0},             // no uncertainty: as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(zelkora::round_within(c.value, c.uncertainty), c.expected);
    }
    // A fill's price from two averages: rounded quotients (more than four
    // decimals) leave no trace; short averages are exact and so is the result.
    EXPECT_DOUBLE_EQ(zelkora::round_derived_price(405.44998, {405.41666, 405.4}, 5), 405.45);
    // An average with five decimals may be off by 5e-6; times the factor 5 that is 2.5e-5, and
    // 405.45 lies well within it.
    EXPECT_DOUBLE_EQ(zelkora::round_derived_price(405.44999867, {405.41667, 405.4}, 5), 405.45);
    EXPECT_DOUBLE_EQ(zelkora::round_derived_price(13.125, {12.5, 10.0}, 1.5), 13.125);
    // The price is (125 - 20) / 8 = 13.125, and the averages enter it with the weights 10/8 and
    // 2/8, which add up to the 1.5 passed in. Both averages are short, so the three decimals of
    // the result are kept.
    EXPECT_DOUBLE_EQ(zelkora::round_derived_price((12.5 * 10 - 10.0 * 2) / 8, {12.5, 10.0}, 1.5), 13.125);
    // Averages of two decimals count as exact, so this half cent is a real part of the price and
    // must stay.
    EXPECT_DOUBLE_EQ(zelkora::round_derived_price(405.525, {405.45, 405.4}, 4), 405.525);
    // Infinity has no decimals to round and must come back as infinity, not as NaN.
    EXPECT_TRUE(std::isinf(zelkora::round_within(INFINITY, 1.0)));
}

}  // namespace
