// The REST answers the handle reports on (symbol search, order pre-check,
// short locate), read from odd and hostile bodies: wrong types, repeated keys,
// missing and extra members, other top-level values, cut-off text, NUL bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/session/answers.hpp"

using namespace zelkora;
namespace rest = zelkora::dxtrade::rest;

namespace {

using namespace std::string_literals;

// Feeds raw bodies to the three answer readers and compares the outcome with exact text or values.
// Tables of named cases drive them, and the helpers here build the expected lines and deep input.
// The readers differ in how they take a bad body, which is the point to keep in mind when adding
// cases: the pre-check reader prints the body instead, the locate reader treats it as accepted,
// and the symbol search refuses it with an error. They also differ on a NUL after the JSON: the
// first two stop there, the search refuses the body.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Start of the line used when the buying power could be read; the cases append the numbers, two
// decimals for the buying power and four for the effect.
const std::string kLine = "[order] pre-check: resultingBP=";

// The fallback line, with the body as it came, NUL bytes included. It does not shorten anything,
// so the case for long answers passes a body already cut: the opening {"x":" is 6 characters, and
// 494 times y makes 500.
std::string response_line(const std::string& body) { return "[order] pre-check response: " + body + "\n"; }

}  // namespace

// A numeric resultingBP in a readable object decides which line appears. The other two values
// cannot spoil it: when missing or of the wrong type, the effect falls back to 0.0000 and the flag
// to false.
TEST(DxtradeAnswers, PreCheckLineOfEveryShape) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that bodies written with the s suffix keep
        // their NUL bytes and what follows them.
        std::string body;
        std::string line;
    };
    // Shows the rounding: 1234.5678 becomes 1234.57 and -12.34567 becomes -12.3457. The case with
    // extra members expects the same line, so order and unknown keys do not matter.
    const std::string full = kLine + "1234.57, estimatedBPEffect=-12.3457, PDT=true\n";
    // Some numbers need care. 18446744073709551616 is 2^64, one past the largest unsigned 64-bit
    // integer; a double holds it exactly, so all its digits are printed. The integer -0 loses its
    // sign, while -0.0 keeps it and prints -0.0000. 1e400 is beyond a double's range and makes the
    // whole body unreadable, so it is echoed. The flag has to be a real true: 1 and "true" count
    // as false.
    const std::vector<Case> cases = {
        {"full", R"({"resultingBP":1234.5678,"estimatedBPEffect":-12.34567,"metrics":{"potentialDayTrader":true}})", full},
        {"extra members anywhere",
         R"({"x":[{"y":null}],"resultingBP":1234.5678,"metrics":{"a":1,"potentialDayTrader":true,"b":[]},)"
         R"("estimatedBPEffect":-12.34567,"z":"w"})",
         full},
        {"integers", R"({"resultingBP":10,"estimatedBPEffect":-3})", kLine + "10.00, estimatedBPEffect=-3.0000, PDT=false\n"},
        {"only the buying power", R"({"resultingBP":0})", kLine + "0.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"wrong types beside it",
         R"({"resultingBP":10,"estimatedBPEffect":"-3","metrics":{"potentialDayTrader":"true"}})",
         kLine + "10.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"nulls beside it", R"({"resultingBP":10,"estimatedBPEffect":null,"metrics":null})",
         kLine + "10.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"metrics not an object", R"({"resultingBP":10,"metrics":[{"potentialDayTrader":true}]})",
         kLine + "10.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"flag one", R"({"resultingBP":10,"metrics":{"potentialDayTrader":1}})",
         kLine + "10.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"integer past 64 bits", R"({"resultingBP":18446744073709551616})",
         kLine + "18446744073709551616.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"minus zero", R"({"resultingBP":-0,"estimatedBPEffect":-0.0})",
         kLine + "0.00, estimatedBPEffect=-0.0000, PDT=false\n"},
        // A repeated key: its last value counts, of whichever type.
        {"repeated, last a number", R"({"resultingBP":"x","resultingBP":2})",
         kLine + "2.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"repeated, last a string", R"({"resultingBP":1,"resultingBP":"x"})",
         response_line(R"({"resultingBP":1,"resultingBP":"x"})")},
        {"repeated effect, last wrong", R"({"resultingBP":1,"estimatedBPEffect":5,"estimatedBPEffect":true})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"repeated metrics, last empty",
         R"({"resultingBP":1,"metrics":{"potentialDayTrader":true},"metrics":{}})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"repeated metrics, last not an object",
         R"({"resultingBP":1,"metrics":{"potentialDayTrader":true},"metrics":7})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"repeated flag, last true",
         R"({"resultingBP":1,"metrics":{"potentialDayTrader":false,"potentialDayTrader":true}})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=true\n"},
        {"repeated flag, last a string",
         R"({"resultingBP":1,"metrics":{"potentialDayTrader":true,"potentialDayTrader":"true"}})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        // No buying power, or no JSON object: the answer itself is shown.
        {"buying power a string", R"({"resultingBP":"1"})", response_line(R"({"resultingBP":"1"})")},
        {"buying power null", R"({"resultingBP":null,"estimatedBPEffect":1})",
         response_line(R"({"resultingBP":null,"estimatedBPEffect":1})")},
        {"buying power missing", R"({"estimatedBPEffect":1})", response_line(R"({"estimatedBPEffect":1})")},
        {"key of another case", R"({"resultingbp":1})", response_line(R"({"resultingbp":1})")},
        {"empty object", "{}", response_line("{}")},
        {"array", R"([{"resultingBP":1}])", response_line(R"([{"resultingBP":1}])")},
        {"list of values", "[5,0,null]", response_line("[5,0,null]")},
        {"metrics a list of one value", R"({"resultingBP":1,"metrics":[true]})",
         kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"number", "12", response_line("12")},
        {"string", R"("resultingBP")", response_line(R"("resultingBP")")},
        {"empty body", "", response_line("")},
        {"cut off", R"({"resultingBP":1)", response_line(R"({"resultingBP":1)")},
        {"trailing text", R"({"resultingBP":1} x)", response_line(R"({"resultingBP":1} x)")},
        {"two values", R"({"resultingBP":1}{})", response_line(R"({"resultingBP":1}{})")},
        {"not JSON", "<html>busy</html>", response_line("<html>busy</html>")},
        {"number too large", R"({"resultingBP":1e400})", response_line(R"({"resultingBP":1e400})")},
        {"bad literal elsewhere", R"({"resultingBP":1,"x":tru})", response_line(R"({"resultingBP":1,"x":tru})")},
        {"NUL inside a string", "{\"resultingBP\":1,\"x\":\"a\0b\"}"s, response_line("{\"resultingBP\":1,\"x\":\"a\0b\"}"s)},
        // The answer ends at a NUL byte: what follows is not looked at.
        {"NUL after the answer", "{\"resultingBP\":1}\0 x"s, kLine + "1.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {"invalid UTF-8 elsewhere", "{\"resultingBP\":1,\"x\":\"\xff\"}", response_line("{\"resultingBP\":1,\"x\":\"\xff\"}")},
        {"long answer cut to 500 characters", R"({"x":")" + std::string(600, 'y') + R"("})",
         response_line(R"({"x":")" + std::string(494, 'y'))},
    };
    for (const auto& c : cases) {
        // The cases share one assertion line, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        // EXPECT lets the loop go on, so one run reports all the cases that fail.
        EXPECT_EQ(rest::pre_check_line(c.body), c.line);
    }
}

// A rejection needs positive proof: a readable object whose last status is the string FAILED or
// ERROR, in capitals. What cannot be read, such as a cut-off body or plain text, passes as
// accepted, even where the word FAILED appears in it.
TEST(DxtradeAnswers, ShortLocateAnswerOfEveryShape) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // "" = accepted
    };
    // Used when the message is missing, null or not a string. An empty string is still a message,
    // so that case expects the prefix with nothing after the colon.
    const std::string unknown = "HTTP error: Short locate accept rejected: unknown error";
    // Repeated keys are judged after the last one is known: OK then FAILED is a rejection, FAILED
    // then OK is not. The same holds for the message, where "a" followed by 1 leaves no usable
    // text and gives the unknown error.
    const std::vector<Case> cases = {
        {"failed", R"({"status":"FAILED"})", unknown},
        {"error with message", R"({"status":"ERROR","message":"no shares"})",
         "HTTP error: Short locate accept rejected: no shares"},
        {"message first, extras around", R"({"message":"expired","x":[1,{"status":"OK"}],"status":"FAILED","y":null})",
         "HTTP error: Short locate accept rejected: expired"},
        {"message not a string", R"({"status":"FAILED","message":7})", unknown},
        {"message null", R"({"status":"FAILED","message":null})", unknown},
        {"empty message", R"({"status":"FAILED","message":""})", "HTTP error: Short locate accept rejected: "},
        {"ok", R"({"status":"OK","message":"fine"})", ""},
        {"lower case", R"({"status":"failed"})", ""},
        {"status missing", R"({"message":"FAILED"})", ""},
        {"status null", R"({"status":null})", ""},
        {"status an array", R"({"status":["FAILED"]})", ""},
        {"status an object", R"({"status":{"code":"FAILED"}})", ""},
        {"empty object", "{}", ""},
        {"array", R"([{"status":"FAILED"}])", ""},
        {"list of values", R"(["FAILED","no"])", ""},
        {"string", R"("FAILED")", ""},
        {"empty body", "", ""},
        {"plain text", "OK", ""},
        {"cut off", R"({"status":"FAILED")", ""},
        {"trailing text", R"({"status":"FAILED"} x)", ""},
        {"bad literal elsewhere", R"({"status":"FAILED","x":nul})", ""},
        {"invalid UTF-8 elsewhere", "{\"status\":\"FAILED\",\"x\":\"\xc3\"}", ""},
        {"NUL inside a string", "{\"status\":\"FAILED\",\"x\":\"\0\"}"s, ""},
        // The answer ends at a NUL byte: what follows is not looked at.
        {"NUL after the answer", "{\"status\":\"FAILED\"}\0"s, unknown},
        {"NUL and text after the answer", "{\"status\":\"FAILED\"}\0 x"s, unknown},
        // A repeated key: its last value counts, of whichever type.
        {"repeated, last failed", R"({"status":"OK","status":"FAILED"})", unknown},
        {"repeated, last ok", R"({"status":"FAILED","status":"OK"})", ""},
        {"repeated message, last kept", R"({"status":"ERROR","message":"a","message":"b"})",
         "HTTP error: Short locate accept rejected: b"},
        {"repeated message, last not a string", R"({"status":"ERROR","message":"a","message":1})", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the action's name, which comes back in the expected text as
        // "Short locate accept rejected".
        const Status status = rest::read_locate_answer(c.body, "accept");
        // Turning success into "" lets one comparison cover both outcomes, and an unexpected
        // rejection prints its message.
        EXPECT_EQ(status ? "" : status.error().to_string(), c.error);
    }
}

// Stricter than the other two readers: a known field of the wrong type, or one given twice,
// refuses the whole answer instead of falling back to a default. Absent or null parts are fine and
// give an empty list or default fields.
TEST(DxtradeAnswers, SymbolSearchOfEveryShape) {
    struct Case {
        const char* name;
        std::string body;
        // Compared only when error is empty; the refused cases leave it as {}.
        std::vector<SymbolSuggest> suggests;
        std::string error;  // the whole message when the answer is refused
    };
    // The id is text although the body of the first case has the number 12345.
    const SymbolSuggest apple{"12345", "AAPL", "Apple Inc", "STOCK", "NASDAQ", 0.01};
    // An id may be any of the JSON types tried here and is kept as text: "777" without its quotes,
    // 1.5 and true as written, an array as compact JSON. Type errors end with the path to the
    // value, such as root.suggests[0].name, and at the top level there is no path. A repeated
    // field is reported at the object that holds it, so a second name gives root.suggests[0]. A
    // null counts as the first occurrence, so root null followed by root {} is a duplicate;
    // unknown keys may repeat.
    const std::vector<Case> cases = {
        {"full",
         R"({"root":{"suggests":[{"id":12345,"name":"AAPL","description":"Apple Inc","type":"STOCK",)"
         R"("exchange":"NASDAQ","tickSize":0.01,"extra":[1,{"a":2}]}],"more":1},"other":"x"})",
         {apple}, ""},
        {"nulls are absent", R"({"root":{"suggests":[{"id":null,"name":null,"tickSize":null}]}})", {SymbolSuggest{}}, ""},
        {"ids as text", R"({"root":{"suggests":[{"id":"777"},{"id":1.5},{"id":true},{"id":[1,"a"]}]}})",
         {SymbolSuggest{.id = "777"}, SymbolSuggest{.id = "1.5"}, SymbolSuggest{.id = "true"},
          SymbolSuggest{.id = R"([1,"a"])"}},
         ""},
        {"integer tick size", R"({"root":{"suggests":[{"tickSize":1}]}})", {SymbolSuggest{.tickSize = 1.0}}, ""},
        {"no root", "{}", {}, ""},
        {"null root", R"({"root":null})", {}, ""},
        {"no list", R"({"root":{}})", {}, ""},
        {"null list", R"({"root":{"suggests":null}})", {}, ""},
        {"empty list", R"({"root":{"suggests":[]}})", {}, ""},
        {"repeated unknown key", R"({"root":{"suggests":[{"x":1,"x":2}]},"y":1,"y":2})", {SymbolSuggest{}}, ""},
        {"name a number", R"({"root":{"suggests":[{"name":5}]}})", {},
         "IO error: Failed to read JSON: invalid type: integer `5`, expected a string at `root.suggests[0].name`"},
        {"tick size a string", R"({"root":{"suggests":[{"tickSize":"0.01"}]}})", {},
         "IO error: Failed to read JSON: invalid type: string \"0.01\", expected f64 at `root.suggests[0].tickSize`"},
        {"suggestion not an object", R"({"root":{"suggests":["AAPL"]}})", {},
         "IO error: Failed to read JSON: invalid type: string \"AAPL\", expected struct SymbolSuggest at `root.suggests[0]`"},
        {"list an object", R"({"root":{"suggests":{}}})", {},
         "IO error: Failed to read JSON: invalid type: map, expected a sequence at `root.suggests`"},
        {"root an array", R"({"root":[]})", {}, "IO error: Failed to read JSON: invalid type: sequence, expected struct SearchRoot at `root`"},
        {"answer an array", "[]", {}, "IO error: Failed to read JSON: invalid type: sequence, expected struct SearchAnswer"},
        {"answer a string", R"("x")", {}, "IO error: Failed to read JSON: invalid type: string \"x\", expected struct SearchAnswer"},
        {"repeated name", R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", {},
         "IO error: Failed to read JSON: duplicate field `name` at `root.suggests[0]`"},
        {"repeated list", R"({"root":{"suggests":[],"suggests":[]}})", {},
         "IO error: Failed to read JSON: duplicate field `suggests` at `root`"},
        {"repeated root", R"({"root":null,"root":{}})", {}, "IO error: Failed to read JSON: duplicate field `root`"},
        // Only objects are records here: a list of values is not read as one.
        {"answer a list of one value", "[null]", {}, "IO error: Failed to read JSON: invalid type: sequence, expected struct SearchAnswer"},
        {"suggestion a list of values", R"({"root":{"suggests":[["1","A","d","STOCK","X",0.01]]}})", {},
         "IO error: Failed to read JSON: invalid type: sequence, expected struct SymbolSuggest at `root.suggests[0]`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = rest::read_search_answer(c.body);
        // An empty error text marks the cases that have to succeed, so a refusal case must spell
        // out its message.
        if (c.error.empty()) {
            // Fatal, because the next line reads the value, which a failed result does not have.
            // It ends the whole test, so later cases are not run.
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(*result, c.suggests);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }

    // Text that is not one JSON value is refused whole, whatever it holds.
    const std::vector<std::string> malformed = {
        "", "<html>not json</html>", R"({"root":{}} x)", R"({"root":{"suggests":[{"name":"A"})",
        R"({"root":{"suggests":[{"name":"A","x":tru}]}})", "{\"root\":{\"suggests\":[{\"name\":\"\xff\"}]}}",
        "{\"root\":{}}\0"s, "{\"root\":{\"suggests\":[{\"name\":\"a\0b\"}]}}"s,
        R"({"root":{"suggests":[{"tickSize":1e400}]}})", R"({"root":{},"x":)" + nested(600) + "}",
    };
    // Among these, the NUL after a complete object is refused here, unlike in the other readers.
    // The last body has 600 balanced arrays under a key that is otherwise ignored, so what it
    // tests is the nesting depth, not the syntax or the type.
    for (const auto& body : malformed) {
        // These cases have no name, so the body itself labels a failure.
        SCOPED_TRACE(body);
        const auto result = rest::read_search_answer(body);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::IoError);
        // Fixes just the prefix, leaving the parser's wording after it free to differ from one
        // body to the next.
        EXPECT_TRUE(result.error().message().starts_with("Failed to read JSON: ")) << result.error().message();
    }
}
