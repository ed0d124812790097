// Records read straight from JSON text: the same values and error texts as
// the records read from a parsed document, and the push decoder's walk over
// an envelope (without the debug log, the way a user's runs decode).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dxtrade_wire/reassembly.hpp>
#include <dxtrade_wire/messages.hpp>
#include "json_record.hpp"
#include "record_tables.hpp"
#include "stderr_log.hpp"
#include <zelkora/records_json.hpp>

using namespace zelkora;
using namespace zelkora::dxtrade;

namespace {

// The core's lines reach standard error as in the program, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // Runs during static initialization, before a test body starts; the bool only gives the call a
    // variable to initialise.
    cli::install_stderr_log();
    return true;
}();

// The debug switch is read once per process: these runs decode as a user's do.
const int debug_off = [] { return unsetenv("ZELKORA_DEBUG"); }();

// Builds nested empty arrays, so deep(3) is "[[[]]]" and adds exactly that many nesting levels
// where it is spliced in. deep(0) is an empty string, which is no JSON value.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The reference path: parse the whole text into a document, then read the record from it. A parse
// error is reduced to its message, so both ways of reading yield a std::expected with a string
// error and can be compared directly.
template <class X>
std::expected<X, std::string> from_document(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().message());
    return json::read_value<X>(*doc);
}

// Reads the text both ways and demands the same outcome: equal values on success, identical error
// texts on failure. It does not say which outcome is right, so a text that both sides refuse
// passes.
template <class X>
void expect_same_reading(const std::string& text) {
    SCOPED_TRACE(text);
    const auto document = from_document<X>(text);
    const auto straight = json::read_text<X>(text);
    // Has to be an ASSERT: the branch below tests only the document side and then dereferences
    // both, so the two must agree first. A failure leaves this helper only; the caller's loop goes
    // on with its next text.
    ASSERT_EQ(document.has_value(), straight.has_value())
        << (document ? "" : document.error()) << (straight ? "" : straight.error());
    if (document) {
        EXPECT_EQ(*document, *straight);
    } else {
        EXPECT_EQ(document.error(), straight.error());
    }
}

// Puts the message into the length-prefixed form that FrameReassembler is fed. The count comes
// from utf16_length rather than size(), which differ once the text has non-ASCII characters.
// {"type":"NEWS"} becomes 15|{"type":"NEWS"}.
std::string prefixed(const std::string& message) { return std::to_string(utf16_length(message)) + "|" + message; }

// "Orders:<account>", "Quotes:<n>", "Unhandled:<type>:<body>", ...
std::vector<std::string> summary(const AtmosphereFrame& frame) {
    // One string per message, in frame order, so a whole frame compares against a plain list. A
    // frame without messages gives an empty list.
    std::vector<std::string> out;
    for (const auto& m : frame.messages) {
        // The suffix appears only when the message carries a reason in unreadable. That separates
        // a type nobody reads, such as NEWS, from a known type whose body failed to read.
        if (auto* u = std::get_if<msg::Unhandled>(&m)) {
            out.push_back("Unhandled:" + u->type + ":" + u->body.text +
                          (u->unreadable ? " (unread for '" + u->account_id + "': " + *u->unreadable + ")" : ""));
        } else if (auto* o = std::get_if<msg::Orders>(&m)) {
            std::string ids;
            // Each id brings its own leading comma, so account A1 with order 7 gives "Orders:A1,7"
            // and an empty list gives just "Orders:A1". An order without an id shows as "-".
            for (const auto& order : o->orders) ids += "," + order.orderId.value_or("-");
            out.push_back("Orders:" + o->account_id + ids);
        } else if (auto* q = std::get_if<msg::Quotes>(&m)) {
            out.push_back("Quotes:" + std::to_string(q->quotes.size()));
        } else if (auto* s = std::get_if<msg::AccountSwitched>(&m)) {
            out.push_back("AccountSwitched:" + s->account_id);
        } else if (auto* r = std::get_if<msg::OrderRejections>(&m)) {
            // Only the first reason is shown. at(0) throws on an empty list, which fails the test
            // instead of reading out of bounds.
            out.push_back("OrderRejections:" + r->rejections.at(0).reason);
        } else {
            // No expected list below contains "other", so a message of a different type shows up
            // as a mismatch.
            out.push_back("other");
        }
    }
    return out;
}

}  // namespace

// The texts sit on the edges where two readers could part: 18446744073709551615 is the largest
// unsigned 64-bit value and already past a signed one, the next number fits neither, and 1e400 is
// beyond a double. Where a text is refused, the error text has to match as well.
TEST(JsonReader, TextReadingMatchesDocumentReading) {
    // Values, number rules, repeated keys, and the error texts that name the path.
    const std::vector<std::string> orders = {
        R"([{"orderId":7,"version":3,"quantity":5,"legs":[{"price":1.50,"legRatio":1}],"finalStatus":false}])",
        R"([{"orderId":7.0,"orderChainId":-0,"version":-0}])",
        R"([{"orderId":{"b":1,"a":[1.5e0,true,null],"a":"last"},"orderChainId":"x"}])",
        R"([{"orderId":null,"account":null,"quantity":null,"limitPrice":"1.5","averagePrice":[1]}])",
        R"([{"quantity":1e400,"filledQuantity":-1E-2,"remainingQuantity":18446744073709551616}])",
        R"([{"quantity":-0,"limitPrice":-0.0,"averagePrice":1e-400,"legs":[{"price":-0}]}])",
        R"([{"version":1.5}])",
        R"([{"version":1.0}])",
        R"([{"version":18446744073709551615}])",
        R"([{"version":18446744073709551616}])",
        R"([{"version":-9223372036854775808}])",
        R"([{"version":"3"}])",
        R"([{"finalStatus":1}])",
        R"([{"account":5}])",
        R"([{"legs":[{"price":1},{"instrument":2}]}])",
        R"([{"legs":{"price":1}}])",
        R"([{"orderId":"1","orderId":"2"}])",
        R"([{"x":1,"x":2,"orderId":"\u0041\n"}])",
        R"([{"\u006frderId":"escaped key"}])",
        R"([{"instruments":{"b":1,"a":2,"a":{"z":[3.25]}}}])",
        R"([["D1","7"]])",
        R"([null])",
        R"({"orderId":1})",
        R"([{"orderId":1},7])",
        "[]",
    };
    for (const auto& text : orders) expect_same_reading<std::vector<Order>>(text);

    // 2147483647 and -2147483648 are the ends of a signed 32-bit integer; the two texts after them
    // go one step past each end.
    const std::vector<std::string> instruments = {
        R"({"precision":2147483647,"currencyPrecision":-2147483648,"additionalFields":{"k":"1","k":"2"}})",
        R"({"precision":2147483648})",
        R"({"quantityPrecision":-2147483649})",
        R"({"id":12,"open":true,"additionalFields":{"k":1}})",
        R"({"additionalFields":null,"lotSize":0.1})",
        // More digits than a double holds, where the fast path and the exact one part.
        R"({"id":5514.111111111111111111111111117111111117,"lotSize":5514.111111111111111111111111117111111117})",
        R"({"id":5514.131111111176777,"lotSize":123456789012345678.5,"multiplier":0.000000000000000000001})",
    };
    for (const auto& text : instruments) expect_same_reading<Instrument>(text);

    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The last two texts share
    // their first three fields, but openCost goes from 1e400, too large for a double, to 1e-400,
    // too small for one.
    const std::vector<std::string> positions = {
        R"({"positionKey":{"instrumentId":5,"positionCode":"P"},"takeProfit":{"b":[],"a":{}},"time":1})",
        R"({"positionKey":["I","P","extra"]})",
        R"({"quantity":-0,"cost":-0.0,"costBasis":9007199254740993,"openCost":1e400})",
        R"({"quantity":-0,"cost":-0.0,"costBasis":9007199254740993,"openCost":1e-400,"marginRate":-1})",
    };
    for (const auto& text : positions) expect_same_reading<Position>(text);
}

// Looser than expect_same_reading: when both ways refuse, their error texts may differ. They are
// printed only when one way succeeds and the other does not.
TEST(JsonReader, RecordCorpusReadsAlikeBothWays) {
    // The record readers' fuzz corpus: whatever the text, reading it straight
    // gives what reading its document gives (the same records, or a refusal).
    const std::filesystem::path corpus = std::filesystem::path(ZELKORA_SOURCE_DIR) / "tests/fuzz/corpus/fuzz_records";
    // Stops with a clear failure if the directory is missing, since directory_iterator would
    // throw. An empty directory still passes, with nothing compared.
    ASSERT_TRUE(std::filesystem::is_directory(corpus));
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        // Binary mode keeps the bytes as stored, without newline translation, so both readers get
        // exactly the corpus input.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        SCOPED_TRACE(entry.path().filename().string());
        // The empty type_identity tag lets X be deduced from the argument. An ASSERT failing in
        // here returns from the lambda only, so the remaining record types are still checked for
        // the same file.
        const auto check = [&]<class X>(std::type_identity<X>) {
            const auto document = from_document<X>(text);
            const auto straight = json::read_text<X>(text);
            ASSERT_EQ(document.has_value(), straight.has_value())
                << (document ? "" : document.error()) << " | " << (straight ? "" : straight.error());
            if (document) {
                EXPECT_EQ(*document, *straight);
            }
        };
        // Each file is read as all five types, whichever it resembles; a text that does not suit a
        // type must then be refused both ways.
        check(std::type_identity<std::vector<Order>>{});
        check(std::type_identity<Order>{});
        check(std::type_identity<Position>{});
        check(std::type_identity<Instrument>{});
        check(std::type_identity<AccountMetrics>{});
    }
}

// Covers broken literals, a missing colon, trailing text, a bad escape, a leading zero, a lone
// surrogate, a raw 0xff byte, an unclosed array and empty text. For these only the refusal is
// checked, not its wording.
TEST(JsonReader, TextThatIsNotJsonIsRefusedWherever) {
    // Also inside values no record reads: the whole text must be JSON.
    const std::vector<std::string> broken = {
        R"([{"orderId":"1","x":[1,tru]}])",
        R"([{"orderId":"1","x":{"a" 1}}])",
        R"([{"orderId":"1"}] x)",
        R"([{"orderId":"1"}]])",
        R"([{"orderId":"\x"}])",
        R"([{"x":01}])",
        R"([{"x":"\ud800"}])",
        "[{\"x\":\"\xff\"}]",
        R"([{"orderId":"1"})",
        "",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(from_document<std::vector<Order>>(text).has_value());
        EXPECT_FALSE(json::read_text<std::vector<Order>>(text).has_value());
    }

    // The nesting cap counts every level, in keys no record knows too.
    const std::string refused = "nesting deeper than 512 levels";
    // The outer array and the order object take two levels themselves, so 510 reaches exactly 512
    // and is accepted, while 511 makes 513 and is refused.
    for (const std::size_t levels : {std::size_t{510}, std::size_t{511}}) {
        const std::string text = R"([{"orderId":"1","x":)" + deep(levels) + "}]";
        SCOPED_TRACE(levels);
        const auto read = json::read_text<std::vector<Order>>(text);
        if (levels + 2 <= 512) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->at(0).orderId, "1");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), refused);
        }
        // The checks above look at the straight reader only; this one holds the document path to
        // the same limit and the same error text.
        expect_same_reading<std::vector<Order>>(text);
    }
}

// A text that is one scalar is that value and nothing else, for every type read from it.
TEST(JsonReader, ScalarTextWithAnythingAfterItIsRefused) {
    // Each type has to refuse by itself, because a reader that stopped after the first value would
    // succeed on some texts: "1 2" would pass as the double 1, and "null 1" as an absent optional
    // string. Texts such as "1true" and "1-2" have no space to mark where the first value ends.
    for (const std::string text : {"1 2", "1 x", "1.5 2", "-0 1", "1e5 1", "18446744073709551616 1", "\"a\" 1",
                                   "\"a\"x", "\"a\\\"\" \"b\"", "true x", "null 1", "1,", "\"a\"]", "truefalse", "1true",
                                   "1-2", "nul"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(from_document<JsonText>(text).has_value());
        EXPECT_FALSE(json::read_text<JsonText>(text).has_value());
        EXPECT_FALSE(json::read_text<double>(text).has_value());
        EXPECT_FALSE(json::read_text<std::int64_t>(text).has_value());
        EXPECT_FALSE(json::read_text<std::string>(text).has_value());
        EXPECT_FALSE(json::read_text<std::optional<std::string>>(text).has_value());
    }
    // Whitespace around the scalar is allowed. The string with an escaped quote and inner spaces
    // checks that its end is not taken too early.
    for (const std::string text : {" 1 ", "\t1.5\r\n", " \"a \\\" b\" ", "-0", "true ", " null"}) {
        SCOPED_TRACE(text);
        expect_same_reading<JsonText>(text);
        // Needed besides the comparison, which would also pass if both ways refused the text.
        EXPECT_TRUE(json::read_text<JsonText>(text).has_value());
    }
}

// Each envelope is decoded twice, once as plain text and once through the reassembler with a
// length prefix, and both must give the same messages and the same rejection log.
TEST(JsonReader, PushEnvelopesDecodeInOneWalk) {
    // The name labels failures, the text is the envelope without its length prefix, and messages
    // holds the expected output of summary. An empty list means that nothing may be decoded.
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> messages;
    };
    // Shared by two cases: whole, it yields a rejection; with a "]" appended it is no longer JSON
    // and must yield neither a message nor a log line.
    const std::string rejected =
        R"({"type":"MESSAGE","body":[{"parameters":{"orderStatus":"REJECTED","rejectReason":"no funds"},)"
        R"("messageCategory":"TRADE_LOG"}]})";
    // A list body that fails after its type is known comes out as Unhandled with the reason, but
    // the same broken body before the type yields nothing. A body that merely does not fit is
    // reported only if the rest of the envelope holds up. For the nesting cases the envelope
    // object is level one, so deep(511) reaches 512 and deep(512) goes past the cap.
    const std::vector<Case> cases = {
        {"body before type", R"({"body":[{"orderId":7}],"accountId":"A1","type":"ORDERS"})", {"Orders:A1,7"}},
        {"numeric account", R"({"type":"ORDERS","accountId":12.50,"body":[{"orderId":"x"}]})", {"Orders:12.5,x"}},
        {"escaped member name", R"({"type":"QUOTE","\u0062ody":[{"symbol":"A","bid":1}]})", {"Quotes:1"}},
        {"array envelope", R"(["QUOTE",null,[{"symbol":"A"},{"bid":2}]])", {"Quotes:1"}},
        {"unknown type keeps its body as compact text",
         R"({"type":"NEWS","body":{"b":1.50,"a":[2,"\u00e9"],"a":{"z":null}}})",
         {R"(Unhandled:NEWS:{"a":{"z":null},"b":1.5})"}},
        {"missing body", R"({"type":"NEWS"})", {"Unhandled:NEWS:null"}},
        {"repeated known key fails the order only",
         R"({"type":"ORDERS","body":[{"orderId":"1","orderId":"2"}]})", {R"(Unhandled:ORDERS:[{"orderId":"2"}] (unread for '': duplicate field `orderId`))"}},
        {"a body that does not fit", R"({"type":"ORDERS","body":[{"version":1.5}],"x":[]})",
         {R"(Unhandled:ORDERS:[{"version":1.5}] (unread for '': invalid type: floating point `1.5`, expected i64 at `version`))"}},
        {"last string member counts", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A","accountId":5}})",
         {"AccountSwitched:"}},
        {"rejection", rejected, {"OrderRejections:no funds"}},
        {"not JSON in a member no record reads", R"({"type":"ORDERS","x":[1,tru],"body":[]})", {}},
        // The account's lists: a body that breaks is an unread list, not no list.
        {"list body past a double", R"({"type":"POSITIONS","accountId":"A1","body":[{"quantity":1e400}]})",
         {"Unhandled:POSITIONS:null (unread for 'A1': number overflow parsing '1e400')"}},
        {"list body cut off", R"({"type":"ORDERS","body":[{"orderId":)",
         {"Unhandled:ORDERS:null (unread for '': The JSON document has an improper structure: missing or superfluous "
          "commas, braces, missing keys, etc.)"}},
        {"list type after the broken body", R"({"body":[{"quantity":1e400}],"type":"POSITIONS"})", {}},
        {"not JSON after a body that does not fit", R"({"type":"ORDERS","body":[{"version":1.5}],"x":nul})", {}},
        {"repeated type after a body that does not fit",
         R"({"type":"ORDERS","body":[{"version":1.5}],"type":"ORDERS"})", {}},
        {"trailing bracket", R"({"type":"ORDERS","body":[]}})", {}},
        {"rejection in a text that is not JSON", rejected + "]", {}},
        {"512 levels", R"({"type":"NEWS","x":)" + deep(511) + R"(,"body":1})", {"Unhandled:NEWS:1"}},
        {"513 levels", R"({"type":"NEWS","x":)" + deep(512) + R"(,"body":1})", {}},
        // Walks that stop inside an unfinished text leave the parser's iterator
        // abandoned; walking such a text again must not reach through it.
        {"a string then an unfinished envelope", R"("{"type":"TRADE","body":{)", {}},
        {"unfinished body", R"({"type":"TRADE","body":{)", {}},
        {"unfinished body of a known type after the account", R"({"type":"QUOTE","accountId":"A","body":[{"a")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool reassembled : {false, true}) {
            // Capture wraps the decode alone, so err holds only that call's lines. It has to end
            // before the next round starts, as googletest permits one stderr capture at a time.
            testing::internal::CaptureStderr();
            // A new reassembler for each case keeps state from an unfinished text out of the next
            // one.
            const auto frame = reassembled ? FrameReassembler().feed(prefixed(c.text)) : parse_atmosphere_frame(c.text);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(summary(frame), c.messages) << (reassembled ? "reassembled" : "plain");
            // A rejection is announced only when its message is decoded.
            const bool announced = err.find("[ws] ORDER REJECTED: symbol= reason=no funds\n") != std::string::npos;
            // Checked in both directions: the line must appear for the complete rejection and be
            // absent in the other cases, including the rejection followed by a stray bracket, so
            // it may not be written before the whole text has been accepted.
            EXPECT_EQ(announced, c.messages == std::vector<std::string>{"OrderRejections:no funds"}) << err;
        }
    }
}
