// Decoding of Atmosphere push frames: the plain bar-split rules, the message
// bodies, and the length-aware reassembly that keeps messages holding "|" or
// arriving in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode_wire.hpp"
#include <dxtrade_wire/messages.hpp>
#include <dxtrade_wire/reassembly.hpp>
#include "json_record.hpp"
#include <zelkora/log.hpp>
#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>

using namespace zelkora;
using namespace zelkora::dxtrade;

namespace {

// Diagnostics are part of what is checked here; the switch is read once per process.
const int debug_on = [] { return setenv("ZELKORA_DEBUG", "1", 1); }();

// The wire library alone, without the program's front end: its lines go to standard
// error through a sink of the test's own, where the checks capture them.
[[maybe_unused]] const bool kStderrLog = [] {
    // The sink gets a view that need not end in a NUL, so it is written by length. Flushing after
    // each write makes the text visible to a capture that ends right after the call under test.
    set_log_sink([](LogLevel, std::string_view lines) {
        std::fwrite(lines.data(), 1, lines.size(), stderr);
        std::fflush(stderr);
    });
    // The value has no use of its own. It lets the lambda run as the initialiser of a constant, so
    // the sink is in place before the first test.
    return true;
}();

// The id has 36 characters. With the five of "|0|X|" behind it that makes 41, the length prefix
// used for first messages throughout the tests.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Puts a correct length prefix in front of a message. The unit is UTF-16 code units, so 😀 counts 2
// although it takes four bytes, and using the byte size instead would break each test with
// non-ASCII text.
std::string prefixed(const std::string& message) {
    return std::to_string(utf16_length(message)) + "|" + message;
}

// Turns the decoded messages into short names so that a whole frame can be compared at once.
// Unhandled keeps the type word of its envelope, which shows which message fell through.
// Alternatives without a branch of their own appear as other# with their index, so extend the
// chain when a test needs their name.
std::vector<std::string> types_of(const AtmosphereFrame& frame) {
    std::vector<std::string> out;
    for (const auto& m : frame.messages) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, msg::Unhandled>) out.push_back("Unhandled:" + v.type);
                else if constexpr (std::is_same_v<T, msg::Orders>) out.push_back("Orders");
                else if constexpr (std::is_same_v<T, msg::Accounts>) out.push_back("Accounts");
                else if constexpr (std::is_same_v<T, msg::AccountMetrics>) out.push_back("AccountMetrics");
                else if constexpr (std::is_same_v<T, msg::Quotes>) out.push_back("Quotes");
                else if constexpr (std::is_same_v<T, msg::UserSettings>) out.push_back("UserSettings");
                else out.push_back("other#" + std::to_string(m.index()));
            },
            m);
    }
    return out;
}

// Uses the plain splitting rules, so the envelope must not contain a bar. A count other than one
// is recorded as a failure, and for an empty frame a placeholder is returned, because taking the
// front of an empty vector is undefined.
DxTradeMessage decode_one(const std::string& envelope_json) {
    auto frame = parse_atmosphere_frame(envelope_json);
    EXPECT_EQ(frame.messages.size(), 1u) << envelope_json;
    if (frame.messages.empty()) return msg::Unhandled{"<none>", {}};
    return std::move(frame.messages.front());
}

// The message is 70 units long. That number matters where a test puts a wrong prefix such as 36 in
// front of it.
const std::string kOrders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":7,"quantity":5}]})";

}  // namespace

// ---------------------------------------------------------------------------
// Plain rules of one frame

TEST(DxtradeFrames, SplitRulesTable) {
    // One row gives the frame, the tracking id and message names expected from it, and optionally
    // a piece of the diagnostics. The expected result has to hold for both the plain parser and
    // the reassembler.
    struct Case {
        std::string name;
        std::string frame;
        std::optional<std::string> tracking_id;
        std::vector<std::string> types;
        std::string stderr_has;  // a diagnostic that must appear ("" = none checked)
    };
    // Parts are split at bars, and parts that are empty or all digits are skipped without checking
    // the number, as with 36 in front of a 70-unit message. In 41|id|0|X| the id becomes the
    // tracking id, 0 is skipped and X is reported as non-JSON. An id after the first is reported
    // like any other text. A repeated key is harmless if the envelope does not know it, but a
    // repeated type fails the whole envelope.
    const std::vector<Case> cases = {
        {"length digits skipped", "36|" + kOrders, std::nullopt, {"Orders"}, "[ws] Got message type=ORDERS accountId=\"A1\"\n"},
        {"tracking id only", kUuid + "|", kUuid, {}, ""},
        {"second uuid is a non-JSON part", kUuid + "|" + kUuid + "|", kUuid, {},
         "[ws] Non-JSON frame part (36 chars): " + kUuid + "\n"},
        {"non-JSON part", "5|hello", std::nullopt, {}, "[ws] Non-JSON frame part (5 chars): hello\n"},
        {"broken envelope", "{\"type\":", std::nullopt, {}, "[ws] Failed to parse envelope: "},
        {"missing type", "{\"body\":1}", std::nullopt, {}, "[ws] Failed to parse envelope: "},
        {"first message", "41|" + kUuid + "|0|X|", kUuid, {}, "[ws] Non-JSON frame part (1 chars): X\n"},
        {"two messages", kOrders + "|" + kOrders, std::nullopt, {"Orders", "Orders"}, ""},
        {"empty and digit parts", "||12||", std::nullopt, {}, ""},
        {"envelope as array", R"(["ORDERS","A1",[]])", std::nullopt, {"Orders"}, ""},
        {"unknown type", R"({"type":"NEWS","body":{"a":1}})", std::nullopt, {"Unhandled:NEWS"}, ""},
        {"repeated unknown key", R"({"type":"ORDERS","x":1,"x":2,"body":[]})", std::nullopt, {"Orders"}, ""},
        {"repeated known key", R"({"type":"ORDERS","type":"ORDERS","body":[]})", std::nullopt, {},
         "[ws] Failed to parse envelope: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one capture of standard error can be active at a time, so each one is ended before
        // the next begins, also where its text is thrown away.
        testing::internal::CaptureStderr();
        auto frame = parse_atmosphere_frame(c.frame);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(frame.tracking_id, c.tracking_id);
        EXPECT_EQ(types_of(frame), c.types);
        // The text is searched for as a part, since a frame may write other debug lines too.
        if (!c.stderr_has.empty()) {
            EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
        }

        // A fresh socket's reassembler gives the same messages for the plain cases.
        FrameReassembler r;
        testing::internal::CaptureStderr();
        auto mended = r.feed(c.frame);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(mended.tracking_id, c.tracking_id);
        EXPECT_EQ(types_of(mended), c.types);
    }
}

// The quoted parts of the debug lines: n characters, never a cut character, and
// stray continuation bytes a part starts with kept but not counted.
TEST(DxtradeFrames, DebugLinesCutPartsByCharacters) {
    // With a limit of 1, a followed by two continuation bytes stays together, as those bytes
    // belong to the character before them. With a limit of 0 a leading stray byte still comes
    // through, because it is not counted. Some literals are written in two pieces because a hex
    // escape takes in all hex digits that follow, and "\x80abc" would be read as one oversized
    // escape.
    const struct {
        std::string text;
        std::size_t n;
        std::string expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"", 3, ""},
        {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},
        {"\xf0\x9f\x98\x80" "x", 1, "\xf0\x9f\x98\x80"},
        {"a\x80\x80" "bc", 1, "a\x80\x80"},
        {"\x80\x80" "abc", 1, "\x80\x80" "a"},
        {"\x80" "a", 0, "\x80"},
        {"\xbf\xbf", 1, "\xbf\xbf"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.n), c.expected) << testing::PrintToString(c.text);
}

// The same wire text goes through both readers. Splitting at each bar cuts the account id A|1 and
// the order id x|y, and none of the pieces is a complete envelope. The reassembler takes the
// message by its announced length and finds the bars inside it harmless.
TEST(DxtradeFrames, PlainRulesLoseBarInsideJsonButReassemblerKeepsIt) {
    const std::string message = R"({"type":"ORDERS","accountId":"A|1","body":[{"orderId":"x|y"}]})";
    testing::internal::CaptureStderr();
    auto plain = parse_atmosphere_frame(prefixed(message));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(plain.messages.empty());

    FrameReassembler r;
    auto mended = r.feed(prefixed(message));
    // The lines below index the message and the order, so both counts are asserted first.
    ASSERT_EQ(mended.messages.size(), 1u);
    auto& orders = std::get<msg::Orders>(mended.messages[0]);
    EXPECT_EQ(orders.account_id, "A|1");
    ASSERT_EQ(orders.orders.size(), 1u);
    EXPECT_EQ(orders.orders[0].orderId, "x|y");
}

TEST(DxtradeFrames, PushTextParsesLikeTheLibraryWithRepeatedKeysMarked) {
    // Text without repeated keys: the same document and failure text as the
    // library's own parser (minus its "[json.exception...] " tag).
    const std::vector<std::string> plain = {
        R"({"type":"ORDERS","body":[{"orderId":"1","q":{"a":[2]}},[1,2.5,-3,true,null,"x"]]})",
        R"([{"k":1},{},[],[[{"z":{"z":{"z":1}}}]]])",
        R"(  {"s":"é😀\"|","n":18446744073709551615,"m":-9223372036854775808,"f":1e300}  )",
        "7",
        R"({"type":)",
        R"({"a":1} x)",
        R"({"a":1e999})",
        "",
    };
    for (const auto& text : plain) {
        SCOPED_TRACE(text);
        // The library reports bad text by throwing and this parser by its result. Which of the two
        // paths below runs is decided by the library, so the table does not have to say which
        // texts are valid.
        auto mine = json::parse(text);
        try {
            auto theirs = nlohmann::json::parse(text);
            ASSERT_TRUE(mine.has_value()) << mine.error().message();
            EXPECT_EQ(*mine, theirs);
        } catch (const nlohmann::json::exception& e) {
            ASSERT_FALSE(mine.has_value());
            std::string what = e.what();
            // The library's text starts with a tag in square brackets. The offset of 2 skips the
            // closing bracket and the blank after it, leaving the part that has to be equal.
            EXPECT_EQ(mine.error().message(), what.substr(what.find("] ") + 2));
        }
    }
    // A repeated key keeps its last value and is listed (once per repeat) on
    // its own object, at any depth.
    const std::string marker(json::kRepeatedKeysMember);
    // The key a stands three times in q, which makes two repeats, so the marker lists it twice and
    // the last value null remains. In the list only the first object has a repeat, and the second
    // must come out without a marker.
    auto doc = json::parse(R"({"o":"1","o":"2","q":{"a":1,"a":[2],"a":null},"l":[{"k":2,"k":3},{"k":4}]})");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["o"], "2");
    EXPECT_EQ((*doc)[marker], nlohmann::json::array({"o"}));
    EXPECT_TRUE((*doc)["q"]["a"].is_null());
    EXPECT_EQ((*doc)["q"][marker], nlohmann::json::array({"a", "a"}));
    EXPECT_EQ((*doc)["l"][0], nlohmann::json({{"k", 3}, {marker, nlohmann::json::array({"k"})}}));
    EXPECT_EQ((*doc)["l"][1], nlohmann::json({{"k", 4}}));
    // A repeated known key inside an order still fails the order.
    testing::internal::CaptureStderr();
    // An order takes the marker of a repeated known key as an error, and one bad order makes the
    // whole ORDERS message Unhandled.
    auto frame = FrameReassembler().feed(prefixed(R"({"type":"ORDERS","body":[{"orderId":"1","orderId":"2"}]})"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(types_of(frame), std::vector<std::string>{"Unhandled:ORDERS"});
}

// ---------------------------------------------------------------------------
// Reassembly across WebSocket messages of one socket

TEST(DxtradeFrames, ReassemblySequences) {
    const std::string orders_big =
        R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"1","instrument":"AAPL|X"},{"orderId":"2"},{"orderId":"3"}]})";
    const std::string accounts = R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":"A1"}]}})";
    const std::string unicode = R"({"type":"USER_SETTINGS","body":{"settings":{"t":"café € 😀 end"}}})";
    const std::string wire = prefixed(orders_big);
    // The wire text is plain ASCII, 113 units behind the prefix "113|", so it has 117 bytes and
    // each third has 39. A cut by bytes therefore cannot fall inside a character.
    const std::size_t third = wire.size() / 3;

    // The outer lists run in parallel: the entry at one index names the messages that must come
    // out of feeding the frame at that index, and an empty entry means the text is being held
    // back.
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        std::vector<std::vector<std::string>> types;  // per frame
    };
    // When cut inside the digits, the first frame is just "11" of "113|". It could pass for a
    // complete number, so it has to be kept until the bar arrives. A prefix of 20 ends in the
    // middle of the 113 units and is ignored in favour of the plain rules. A prefix of 999 asks
    // for more than there is, but the text is already one whole JSON value and is decoded without
    // waiting.
    const std::vector<Case> cases = {
        {"one message over three frames",
         {wire.substr(0, third), wire.substr(third, third), wire.substr(2 * third)},
         {{}, {}, {"Orders"}}},
        {"split right after the bar",
         {std::to_string(utf16_length(orders_big)) + "|", orders_big},
         {{}, {"Orders"}}},
        {"split inside the digits", {wire.substr(0, 2), wire.substr(2)}, {{}, {"Orders"}}},
        {"several messages in one frame", {prefixed(accounts) + prefixed(orders_big) + "1|X"}, {{"Accounts", "Orders"}}},
        {"message completed and next begun in one frame",
         {wire.substr(0, 10), wire.substr(10) + prefixed(accounts).substr(0, 8), prefixed(accounts).substr(8)},
         {{}, {"Orders"}, {"Accounts"}}},
        {"non-BMP text counted in UTF-16 units", {prefixed(unicode) + prefixed(accounts)}, {{"UserSettings", "Accounts"}}},
        {"heartbeat padding dropped", {"1|X", "0|"}, {{}, {}}},
        {"prefix too small", {"20|" + orders_big}, {{"Orders"}}},
        {"prefix too large", {"999|" + orders_big}, {{"Orders"}}},
        {"unprefixed JSON with a bar", {orders_big}, {{"Orders"}}},
        {"first message with a trailing message",
         {"41|" + kUuid + "|0|X|" + prefixed(accounts)},
         {{"Accounts"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reassembler serves all frames of a row, because the text it carries from one feed to
        // the next is what is tested here. Each row needs a new one.
        FrameReassembler r;
        ASSERT_EQ(c.frames.size(), c.types.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            testing::internal::CaptureStderr();
            auto frame = r.feed(c.frames[i]);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(types_of(frame), c.types[i]);
        }
        // After the last frame nothing may be left over, or it would be glued to the front of the
        // next message on that socket.
        EXPECT_TRUE(r.pending().empty());
    }
}

TEST(DxtradeFrames, ReassembledContentIsIntact) {
    // The bar near the end makes the content depend on the length prefix: splitting at bars would
    // cut the text after the emoji.
    const std::string unicode = R"({"type":"USER_SETTINGS","body":{"settings":{"t":"café € 😀 | end"}}})";
    // Counted in UTF-16 units, not bytes.
    EXPECT_EQ(utf16_length(R"({"type":"MESSAGE","body":[{"t":"café € 😀 end"}]})"), 49u);
    // The message counts 68 units but takes 73 bytes, since é has two bytes for one unit, € three
    // for one and 😀 four for two. The cut after 30 bytes falls in the ASCII part, before any of
    // them, so the second piece holds all the characters where bytes and units differ.
    const std::string wire = prefixed(unicode);
    FrameReassembler r;
    EXPECT_TRUE(r.feed(wire.substr(0, 30)).messages.empty());
    auto frame = r.feed(wire.substr(30));
    ASSERT_EQ(frame.messages.size(), 1u);
    EXPECT_EQ(std::get<msg::UserSettings>(frame.messages[0]).settings.at("t"), "café € 😀 | end");
}

// Bytes that lead no UTF-8 sequence (0xC0, 0xC1, 0xF5–0xFF, a lone continuation
// byte) are stray bytes of one unit each: none of them swallows the bytes after
// it, so the message behind them keeps its own prefix.
TEST(DxtradeFrames, BytesThatLeadNoSequenceCountOneUnitEach) {
    const std::string accounts = R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":"A1"}]}})";
    struct Case {
        std::string name;
        std::string stray;
    };
    // The bytes from 0xF5 to 0xF7 look like leads of four-byte sequences by their bit pattern, and
    // 0xC0 and 0xC1 like leads of two-byte ones, but UTF-8 allows none of them.
    const std::vector<Case> cases = {
        {"0xF5 to 0xF7", "\xF5\xF6\xF7"},
        {"0xF8 to 0xFF", "\xF8\xFB\xFF"},
        {"0xC0 and 0xC1", "\xC0\xC1"},
        {"lone continuation bytes", "\x80\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16_length(c.stray), c.stray.size());
        // The two letters must still count one each. If 0xF7 were taken for the start of a
        // sequence, the letters would vanish into it and the total of 5 would come out smaller.
        EXPECT_EQ(utf16_length(c.stray + "ab"), c.stray.size() + 2);
        FrameReassembler r;
        testing::internal::CaptureStderr();
        // The stray bytes have a correct prefix of their own. Counted wrongly, they would take in
        // the first bytes of the next prefix, and the accounts message would be lost or misread.
        auto frame = r.feed(std::to_string(c.stray.size()) + "|" + c.stray + prefixed(accounts));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(types_of(frame), std::vector<std::string>{"Accounts"});
        EXPECT_TRUE(r.pending().empty());
        // Alone in a WebSocket message they are its whole promised length:
        // nothing is held back waiting for bytes they do not announce.
        testing::internal::CaptureStderr();
        // The returned frame is of no interest here, only whether text is still held back.
        r.feed(std::to_string(c.stray.size()) + "|" + c.stray);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.pending().empty());
    }
}

TEST(DxtradeFrames, FirstMessageTrackingIdAndPrefixInsideSurrogatePair) {
    FrameReassembler r;
    // The reassembler takes the 41 units as one message and applies the plain rules inside it,
    // which yields the tracking id and no messages.
    auto first = r.feed("41|" + kUuid + "|0|X|");
    EXPECT_EQ(first.tracking_id, kUuid);
    EXPECT_TRUE(first.messages.empty());

    // A prefix that ends inside the two units of 😀 is not trusted: plain rules.
    const std::string m = R"({"type":"USER_SETTINGS","body":{"settings":{"e":"😀"}}})";
    // Counts the units in front of the emoji. One more than that points between its two halves, a
    // place that exists in UTF-16 but at no byte position of the text. The same reassembler is
    // used again, so the first message must have left nothing behind.
    std::size_t before = utf16_length(m.substr(0, m.find("😀")));
    testing::internal::CaptureStderr();
    auto frame = r.feed(std::to_string(before + 1) + "|" + m);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(types_of(frame), std::vector<std::string>{"UserSettings"});
}

TEST(DxtradeFrames, OversizedCarryOverIsGivenUp) {
    // A prefix promising more than the cap is not waited for.
    FrameReassembler r;
    testing::internal::CaptureStderr();
    // The JSON is cut after 20 characters, so it is not a whole value that could overrule the
    // prefix. The text is dropped and not kept, which leaves the reassembler ready for the next
    // message.
    auto frame = r.feed("99999999|" + kOrders.substr(0, 20));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(frame.messages.empty());
    EXPECT_TRUE(r.pending().empty());
}

TEST(DxtradeFrames, LargeMessageInTinyPiecesDecodesAsWhole) {
    // ~200 KB with two-, three- and four-byte UTF-8 text, so that one-byte pieces
    // also cut inside sequences and inside surrogate pairs. Carried text is only
    // appended to: a reassembler that re-parsed or re-counted it per piece would
    // take minutes here.
    std::string body;
    // Each order repeats the bar and the characters of two, three and four bytes, so that cuts
    // meet them all over the text and not at one spot only.
    for (int i = 0; i < 1500; ++i) {
        if (i) body += ',';
        body += R"({"orderId":")" + std::to_string(i) + R"(","instrument":"AAPL|é€😀","quantity":)" +
                std::to_string(i + 1) + R"(,"status":"WORKING","clientOrderId":"c-)" + std::to_string(i) +
                R"(","side":"BUY","tif":"DAY","limitPrice":150.25,"issueTime":"2024-03-11T14:30:00.000Z"})";
    }
    const std::string message = R"({"type":"ORDERS","accountId":"A1","body":[)" + body + "]}";
    // Guards the size itself: if the orders were shortened later, the test would still pass but no
    // longer show what repeated parsing costs.
    ASSERT_GT(message.size(), 200'000u);

    testing::internal::CaptureStderr();
    // The message fed in one go is the reference for the runs in pieces. It is checked on its own
    // first, so that two equally wrong results cannot pass as a match.
    const AtmosphereFrame whole = FrameReassembler().feed(prefixed(message));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(types_of(whole), std::vector<std::string>{"Orders"});
    ASSERT_EQ(std::get<msg::Orders>(whole.messages[0]).orders.size(), 1500u);
    EXPECT_EQ(std::get<msg::Orders>(whole.messages[0]).orders[1499].instrument, "AAPL|é€😀");

    struct Case {
        std::string name;
        std::string wire;
        std::vector<std::string> types;
    };
    // The second row promises 50 units too many, so counting alone would never release the
    // message. It has to come out with its last byte, when the text becomes a complete value.
    const std::vector<Case> cases = {
        {"true prefix, then the next message", prefixed(message) + prefixed(kOrders), {"Orders", "Orders"}},
        // A prefix promising more than comes is overruled once the text is one whole value.
        {"prefix too large", std::to_string(utf16_length(message) + 50) + "|" + message, {"Orders"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReassembler r;
        AtmosphereFrame got;
        testing::internal::CaptureStderr();
        // Each call gets a single byte, so the reassembler has to carry over half a character and
        // half a prefix as well. Messages are moved into one frame, as they may come out of any
        // call.
        for (std::size_t i = 0; i < c.wire.size(); ++i) {
            auto frame = r.feed(std::string_view(c.wire).substr(i, 1));
            for (auto& m : frame.messages) got.messages.push_back(std::move(m));
            // Until the message is decoded, everything fed is held back as it came.
            if (got.messages.empty() && r.pending().size() != i + 1) {
                // Stops at the first mismatch, since each later byte would report the same failure
                // again. The check holds only up to the first message, after which the held text
                // starts anew.
                ADD_FAILURE() << "pending " << r.pending().size() << " after " << i + 1 << " bytes";
                break;
            }
        }
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(types_of(got), c.types);
        EXPECT_EQ(got.messages[0], whole.messages[0]);
        EXPECT_TRUE(r.pending().empty());
    }
}

// A socket hands over its buffer with room past the message, and the message
// is then read where it lies: whatever that room held, the messages and
// diagnostics are those of the message alone, for texts that end inside a
// literal, a number or a container too.
TEST(DxtradeFrames, MessagesReadInPlaceIgnoreTheBytesAfterThem) {
    // Several texts end where more bytes could continue them: tr could become true, the quantity 5
    // could gain digits, and an open list could be closed. Reading past the given length would
    // change their result.
    const std::vector<std::string> wires = {
        prefixed(kOrders),
        prefixed(R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":150.25,"date":1710167400000}]})"),
        kOrders + "|" + kOrders,
        kUuid + "|" + prefixed(kOrders),
        "{\"type\":\"ORDERS\",\"body\":[",
        "{\"type\":\"ORDERS\",\"body\":tr",
        "{\"type\":\"ORDERS\",\"body\":[{\"orderId\":7,\"quantity\":5",
        "{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"AAPL\",\"bid\":1",
        "3|123",
        "2|tr",
        "[\"ORDERS\",\"A1\",[]]",
    };
    // The fillings are chosen to fit those endings. Sevens lengthen a number, ue}]} completes tr
    // and closes the containers, 0.5}]} continues a number and closes them, and the last filling
    // holds a whole further message. Each has at least kReadPadding bytes, the room this form of
    // feed asks for.
    const std::vector<std::string> afters = {
        std::string(FrameReassembler::kReadPadding, '7'),
        std::string(FrameReassembler::kReadPadding, '}'),
        "ue}]}" + std::string(FrameReassembler::kReadPadding, ' '),
        "0.5}]}|" + prefixed(kOrders) + std::string(FrameReassembler::kReadPadding, '"'),
    };
    for (const auto& wire : wires) {
        testing::internal::CaptureStderr();
        const AtmosphereFrame alone = FrameReassembler().feed(wire);
        const std::string alone_err = testing::internal::GetCapturedStderr();
        for (const auto& after : afters) {
            SCOPED_TRACE(wire + " followed by " + after);
            // The buffer is built again for each run, because feed gets it as writable memory and
            // the next run must not see what an earlier one left in it.
            std::string buffer = wire + after;
            testing::internal::CaptureStderr();
            const AtmosphereFrame in_place = FrameReassembler().feed(std::span<char>(buffer), wire.size());
            // The diagnostics have to be the same as well, since an error text that quoted or
            // counted the bytes behind the message would differ.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), alone_err);
            EXPECT_EQ(in_place.tracking_id, alone.tracking_id);
            EXPECT_EQ(in_place.messages, alone.messages);
        }
    }
}

// ---------------------------------------------------------------------------
// Message bodies

TEST(DxtradeFrames, OrderFixUps) {
    // Missing fields are filled from others. The first order has no side, so its quantity of -100
    // makes it SELL. Its account comes from the envelope, its tif from timeInForce, and its
    // instrument from the keys of instruments, where AAPL is picked although MSFT stands first.
    // Times are milliseconds and lose their fraction: 1700000000999 becomes 22:13:20.
    auto m = decode_one(R"({"type":"ORDERS","accountId":"A1","body":[
        {"orderId":1,"quantity":-100,"instruments":{"MSFT":1,"AAPL":2},"timeInForce":"DAY",
         "createdTime":1700000000999,"modifiedTime":0,"lastFillTime":86400000},
        {"orderId":2,"quantity":0,"modifiedTime":0,"account":"B7","side":"SELL","tif":"GTC","instruments":{}},
        {"orderId":3}]})");
    auto& orders = std::get<msg::Orders>(m);
    EXPECT_EQ(orders.account_id, "A1");
    ASSERT_EQ(orders.orders.size(), 3u);
    const Order& a = orders.orders[0];
    EXPECT_EQ(a.orderId, "1");
    EXPECT_EQ(a.account, "A1");
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.instrument, "AAPL");
    EXPECT_EQ(a.tif, "DAY");
    EXPECT_EQ(a.issueTime, "2023-11-14T22:13:20Z");
    EXPECT_EQ(a.transactionTime, "1970-01-02T00:00:00Z");  // lastFillTime wins over modifiedTime
    const Order& b = orders.orders[1];
    EXPECT_EQ(b.account, "B7");
    EXPECT_EQ(b.side, "SELL");  // present sides are kept
    EXPECT_EQ(b.tif, "GTC");
    EXPECT_EQ(b.instrument, std::nullopt);
    // A time of 0 is a real time, the start of 1970, and not a sign for a missing one. A missing
    // time stays empty, as the third order shows.
    EXPECT_EQ(b.transactionTime, "1970-01-01T00:00:00Z");
    const Order& c = orders.orders[2];
    EXPECT_EQ(c.side, std::nullopt);
    EXPECT_EQ(c.issueTime, std::nullopt);

    // Zero counts as BUY, while a missing quantity gives no side at all. Without an account in the
    // envelope the message holds an empty string, but the order's own account stays unset.
    auto zero = decode_one(R"({"type":"ORDERS","body":[{"quantity":0}]})");
    auto& z = std::get<msg::Orders>(zero);
    EXPECT_EQ(z.account_id, "");
    EXPECT_EQ(z.orders.at(0).side, "BUY");
    EXPECT_EQ(z.orders.at(0).account, std::nullopt);
}

// A body that cannot be read must not lose the message: it comes back as Unhandled with its raw
// text. An empty line field means that no diagnostic is checked for that row.
TEST(DxtradeFrames, BodiesThatFailBecomeUnhandled) {
    struct Case {
        std::string envelope;
        std::string line;
    };
    // Conversion is strict about JSON types. A bid given as the string "1.5", a version of 1.5
    // where a whole number is needed, and a single object in place of the list of orders each fail
    // the body. A repeated settings key fails as well, although a plain JSON reader would take the
    // last value.
    const std::vector<Case> cases = {
        {R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":null}})", ""},
        {R"({"type":"ACCOUNT_METRICS","body":{}})", ""},
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1.5"}]})", "[ws] Failed to parse QUOTE body: "},
        {R"({"type":"ORDERS","body":{"orderId":1}})", "[ws] Failed to parse ORDERS body: "},
        {R"({"type":"ORDERS","body":[{"version":1.5}]})", "[ws] Failed to parse ORDERS body: "},
        {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"x"}]}})",
         "[ws] Failed to parse ACCOUNTS body: "},
        {R"({"type":"POSITIONS","body":7})", "[ws] Failed to parse POSITIONS body: "},
        {R"({"type":"SUMMARY","body":[{"quantity":1.5}]})", "[ws] Failed to parse SUMMARY body: "},
        {R"({"type":"SHORT_LOCATE_ORDER","body":[{"symbol":"X"}]})", "[ws] Failed to parse SHORT_LOCATE_ORDER body: "},
        {R"({"type":"SHORT_LOCATE_QUOTE","body":{"status":"OFFER"}})",
         "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest\n"},
        {R"({"type":"SHORT_LOCATE_STATUS","body":{"id":5}})", "[ws] Failed to parse SHORT_LOCATE_STATUS body: "},
        {R"({"type":"USER_SETTINGS","body":{"settings":{"a":1}}})", "[ws] Failed to parse USER_SETTINGS: "},
        {R"({"type":"ZEDA_DEFAULT_BROKERAGE_ROUTING","body":{}})", "[ws] Failed to parse ZEDA_DEFAULT_BROKERAGE_ROUTING: "},
        {R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A"}}]})", "[ws] Failed to parse LADDER body: "},
        {R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"price":2}]}]})",
         "[ws] Failed to parse TIME_AND_SALE body: "},
        {R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","a":"2"}}})", "[ws] Failed to parse USER_SETTINGS: "},
        {R"({"type":"MESSAGE","body":{"messageCategory":"TRADE_LOG"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        testing::internal::CaptureStderr();
        auto m = decode_one(c.envelope);
        std::string err = testing::internal::GetCapturedStderr();
        // Has to be an ASSERT, because std::get below throws for any other alternative.
        ASSERT_TRUE(std::holds_alternative<msg::Unhandled>(m));
        // The raw body stays available for the fallback.
        EXPECT_FALSE(std::get<msg::Unhandled>(m).body.text.empty());
        if (!c.line.empty()) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
    }
}

TEST(DxtradeFrames, DecodedBodies) {
    // The id arrives as the number 12345 and is kept as text, so ids of both JSON types can be
    // compared alike.
    auto accounts = std::get<msg::Accounts>(decode_one(
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":12345,"paperMoney":true},"availableAccounts":[{"id":"A1","tradeAssetTypes":["STOCK"]}]}})"));
    ASSERT_TRUE(accounts.current);
    EXPECT_EQ(accounts.current->id.text, "12345");
    ASSERT_EQ(accounts.available.size(), 1u);
    EXPECT_EQ(accounts.available[0].tradeAssetTypes, std::vector<std::string>{"STOCK"});

    // An account switch is lenient: a numeric id, or a body that is no object, gives an empty
    // account id and not Unhandled. Code handling this message has to be ready for an empty id.
    EXPECT_EQ(std::get<msg::AccountSwitched>(decode_one(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B2"}})"))
                  .account_id,
              "B2");
    EXPECT_EQ(std::get<msg::AccountSwitched>(decode_one(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":5}})"))
                  .account_id,
              "");
    EXPECT_EQ(std::get<msg::AccountSwitched>(decode_one(R"({"type":"ACCOUNT_SWITCHED","body":[1]})")).account_id, "");

    // In the envelope a numeric accountId is turned into text, 777 into "777", unlike the
    // accountId in the body of ACCOUNT_SWITCHED above.
    auto metrics = std::get<msg::AccountMetrics>(
        decode_one(R"({"type":"ACCOUNT_METRICS","accountId":777,"body":{"allMetrics":{"equity":1000.5}}})"));
    EXPECT_EQ(metrics.account_id, "777");
    EXPECT_EQ(metrics.metrics.equity, 1000.5);

    // The entry without a symbol is skipped without failing the rest. B has a symbol but no prices
    // and is kept, so a quote can arrive with none of its prices set.
    auto quotes = std::get<msg::Quotes>(decode_one(
        R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":99},{"bid":3},{"symbol":"B"}]})"));
    ASSERT_EQ(quotes.quotes.size(), 2u);
    EXPECT_EQ(quotes.quotes[0], (PriceQuote{"A", 1.0, 2.0, 1.5, 99, std::nullopt}));
    EXPECT_EQ(quotes.quotes[1].symbol, "B");

    // The trade's last price goes into the field that takes markPrice for quotes, and 100 is its
    // volume. The quantity 3 and the direction are not used.
    auto trades = std::get<msg::Trades>(decode_one(
        R"({"type":"TRADE","body":[{"symbol":"A","last":4.5,"volume":100,"quantity":3,"time":5,"lastDirection":1}]})"));
    ASSERT_EQ(trades.quotes.size(), 1u);
    EXPECT_EQ(trades.quotes[0], (PriceQuote{"A", std::nullopt, std::nullopt, 4.5, 5, 100}));

    // A summary entry with just a dayHigh yields no quote, though the message itself still decodes
    // as Summaries.
    EXPECT_TRUE(std::get<msg::Summaries>(decode_one(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":3}]})"))
                    .quotes.empty());

    auto dest = std::get<msg::ShortLocateDestinations>(
        decode_one(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOC1","LOC2"]}})"));
    EXPECT_EQ(dest.codes, (std::vector<std::string>{"LOC1", "LOC2"}));

    auto routes = std::get<msg::DefaultRoutes>(decode_one(
        R"({"type":"ZEDA_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A1":{"STOCK":"ARCA"}}}})"));
    EXPECT_EQ(routes.routes.at("A1").at("STOCK"), "ARCA");

    auto ladder = std::get<msg::Ladder>(decode_one(
        R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1.5,"size":10,"marketMakerTOs":[{"exchangeCode":"NSDQ"}]}]}]})"));
    ASSERT_EQ(ladder.books.size(), 1u);
    // The exchange entry has no size and gets 0, and the missing asks become an empty list.
    // Neither fails the ladder.
    EXPECT_EQ(ladder.books[0].bids.at(0).marketMakerTOs.at(0), (LadderExchangeWire{"NSDQ", 0}));
    EXPECT_TRUE(ladder.books[0].asks.empty());

    // Three conditions must hold together: category TRADE_LOG, order status REJECTED and a reason
    // that is not empty. The first three entries miss one each, so two of the five remain. The id
    // is the orderKey if there is one, K2 here in spite of C2, and otherwise the orderCode. A
    // missing symbol becomes an empty string.
    auto rejections = decode_one(R"({"type":"MESSAGE","body":[
        {"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"","symbol":"A"}},
        {"messageCategory":"OTHER","parameters":{"orderStatus":"REJECTED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"FILLED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"XYZ","orderCode":"C1"}},
        {"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"Halted","orderKey":"K2","orderCode":"C2"}}]})");
    auto& r = std::get<msg::OrderRejections>(rejections).rejections;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (OrderRejection{"C1", "XYZ", "No funds"}));
    EXPECT_EQ(r[1], (OrderRejection{"K2", "", "Halted"}));
}

TEST(DxtradeFrames, ShortLocateConversions) {
    // Without an id the requestId takes its place. The total is worked out from the rate and the
    // quantity, 0.05 times 200 giving 10, and is compared with a tolerance because 0.05 has no
    // exact binary form.
    auto update = std::get<msg::ShortLocateUpdate>(decode_one(
        R"({"type":"SHORT_LOCATE_UPDATE","body":{"requestId":"R1","status":"OFFER","rate":0.05,"availableQuantity":200}})"));
    EXPECT_EQ(update.request.id, "R1");
    EXPECT_EQ(update.request.status, ShortLocateStatus::Quoted);
    ASSERT_TRUE(update.request.quote);
    EXPECT_EQ(update.request.quote->ratePerShare, 0.05);
    EXPECT_EQ(update.request.quote->availableQuantity, 200);
    EXPECT_DOUBLE_EQ(update.request.quote->totalCost, 10.0);
    EXPECT_EQ(update.request.quote->expiresAt, "");
    EXPECT_FALSE(update.request.createdTime.empty());  // now

    // Every pair of rival fields is set, to show which one wins: id over requestId, and
    // ratePerShare over rate. No available quantity is given, so the requested 40 is used, and the
    // total is 0.5 times 40, which is 20. A negative createdTime gives an empty string, whereas a
    // missing one was filled with the current time above.
    ShortLocateUpdateBody body;
    body.id = "I9";
    body.requestId = "R9";
    body.quantity = 40;
    body.status = "REJECTED_BY_USER";
    body.ratePerShare = 0.5;
    body.rate = 9;
    body.expirationTime = 1700000000999;
    body.createdTime = -5;
    auto req = to_short_locate_request(body);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->id, "I9");
    EXPECT_EQ(req->requestedQuantity, 40);
    EXPECT_EQ(req->status, ShortLocateStatus::Declined);
    EXPECT_EQ(req->quote->ratePerShare, 0.5);
    EXPECT_EQ(req->quote->availableQuantity, 40);
    EXPECT_EQ(req->quote->totalCost, 20.0);
    EXPECT_EQ(req->quote->expiresAt, "2023-11-14T22:13:20Z");
    EXPECT_EQ(req->createdTime, "");

    // Status words are matched exactly. The lower-case quoted and the empty word fall back to
    // Pending, so an unknown word does not fail the conversion.
    const std::vector<std::pair<std::string, ShortLocateStatus>> words = {
        {"PENDING", ShortLocateStatus::Pending},  {"SUBMITTED", ShortLocateStatus::Pending},
        {"AVAILABLE", ShortLocateStatus::Quoted}, {"CONFIRMED", ShortLocateStatus::Accepted},
        {"TIMEOUT", ShortLocateStatus::Expired},  {"ERROR", ShortLocateStatus::Failed},
        {"quoted", ShortLocateStatus::Pending},   {"", ShortLocateStatus::Pending}};
    for (const auto& [word, status] : words) {
        SCOPED_TRACE(word);
        ShortLocateUpdateBody b;
        // The id is needed, since a body holding nothing but a status is refused, as the
        // SHORT_LOCATE_QUOTE row in the table of failing bodies shows, and the result is
        // dereferenced here without a check.
        b.id = "x";
        b.status = word;
        EXPECT_EQ(to_short_locate_request(b)->status, status);
    }

    // These orders use state words of their own. An offered quantity of 0 means no quote, even
    // with a price given. The third order offers 5 without a price or expiry and still has a
    // quote, with an empty expiry. The value of expiresIn is read as a point in time and not added
    // to createdTime: 86400000 ms gives the second of January 1970.
    auto orders = std::get<msg::ShortLocateOrders>(decode_one(R"({"type":"SHORT_LOCATE_ORDER","body":[
        {"orderId":-42,"symbol":"GME","provider":"LOC1","state":"LOCATE_OFFER_RECEIVED","requestedQuantity":100,
         "offerQuantity":100,"offerPrice":0.02,"totalPrice":2.0,"createdTime":1700000000999,"expiresIn":86400000},
        {"orderId":43,"state":"LOCATE_FILLED","offerQuantity":0,"offerPrice":1,"totalPrice":1},
        {"orderId":44,"state":"EXPIRED","offerQuantity":5}]})"));
    ASSERT_EQ(orders.requests.size(), 3u);
    const auto& a = orders.requests[0];
    EXPECT_EQ(a.id, "-42");
    EXPECT_EQ(a.symbol, "GME");
    EXPECT_EQ(a.destination, "LOC1");
    EXPECT_EQ(a.status, ShortLocateStatus::Quoted);
    EXPECT_EQ(a.createdTime, "2023-11-14T22:13:20Z");
    EXPECT_EQ(a.quote, (ShortLocateQuote{"1970-01-02T00:00:00Z", 100, 0.02, 2.0}));
    EXPECT_EQ(orders.requests[1].status, ShortLocateStatus::Accepted);
    EXPECT_EQ(orders.requests[1].quote, std::nullopt);
    EXPECT_EQ(orders.requests[2].status, ShortLocateStatus::Expired);
    EXPECT_EQ(orders.requests[2].quote->expiresAt, "");
}

TEST(DxtradeFrames, AlwaysWrittenRejectionLine) {
    testing::internal::CaptureStderr();
    // The returned message is ignored, as only the line written for a rejected order is checked.
    // It names the symbol and the reason.
    decode_one(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parameters":{"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"XYZ"}}]})");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ws] ORDER REJECTED: symbol=XYZ reason=No funds\n"), std::string::npos) << err;
}

TEST(DxtradeFrames, AnySegmentationOfAStreamKeepsEveryMessage) {
    // Prefixed messages (with bars, non-BMP text and heartbeats between them)
    // cut at random character boundaries into WebSocket messages.
    std::string stream = "41|" + kUuid + "|0|X|";
    std::vector<std::string> expected_ids;
    for (int i = 0; i < 12; ++i) {
        // The id carries the difficult characters: a bar for each third order and an emoji with é
        // for orders 1, 5 and 9. Order 9 has both. As the ids are compared at the end, any loss or
        // damage inside a message shows up.
        std::string id = "o" + std::to_string(i) + (i % 3 == 0 ? "|bar" : "") + (i % 4 == 1 ? "😀é" : "");
        expected_ids.push_back(id);
        stream += prefixed(R"({"type":"ORDERS","accountId":"A","body":[{"orderId":")" + id + R"("}]})");
        // Puts a heartbeat after orders 2 and 7, so padding also has to be dropped between two
        // real messages.
        if (i % 5 == 2) stream += "1|X";
    }
    // Collects the positions where a character starts, which are the bytes that are not of the
    // form 10xxxxxx. Position 0 is left out, as a cut there would give an empty first piece.
    std::vector<std::size_t> boundaries;
    for (std::size_t i = 1; i < stream.size(); ++i)
        if ((static_cast<unsigned char>(stream[i]) & 0xC0) != 0x80) boundaries.push_back(i);

    std::uint32_t seed = 12345;
    // A generator with a fixed start value gives the same cuts on each run, so a round that fails
    // can be repeated by its number. Overflow is intended and well defined for unsigned values.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::size_t> cuts;
        // From 0 to 7 cuts, so a round feeds between one and eight pieces. With 0 the whole stream
        // arrives as a single WebSocket message.
        const int pieces = static_cast<int>(next() % 8);
        for (int k = 0; k < pieces; ++k) cuts.push_back(boundaries[next() % boundaries.size()]);
        std::sort(cuts.begin(), cuts.end());
        // Equal cuts would produce an empty piece, and std::unique finds them only because the
        // list was sorted just before. The end of the stream is added last so that the remaining
        // text is fed too.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(stream.size());

        FrameReassembler r;
        std::vector<std::string> ids;
        std::optional<std::string> tracking;
        std::size_t from = 0;
        testing::internal::CaptureStderr();
        for (std::size_t cut : cuts) {
            auto frame = r.feed(std::string_view(stream).substr(from, cut - from));
            from = cut;
            // The tracking id is reported only by the frame that completes the first message, so
            // later frames without one must not erase it.
            if (frame.tracking_id) tracking = frame.tracking_id;
            for (auto& m : frame.messages) {
                // Messages of another type are entered as "unexpected" and not skipped, so that
                // the comparison below fails for extra messages as well as for missing or
                // reordered ones.
                if (auto* o = std::get_if<msg::Orders>(&m)) ids.push_back(o->orders.at(0).orderId.value_or("?"));
                else ids.push_back("unexpected");
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids, expected_ids);
        EXPECT_EQ(tracking, kUuid);
        EXPECT_TRUE(r.pending().empty());
    }
}
