#pragma once
// Reading records straight from JSON text: one forward walk over the parser's
// index of the text, each value read once, in document order, into the record
// that wants it. No document is built; keys the record does not know are
// walked only to check them (the text must be valid JSON as a whole, nested at
// most kMaxNesting levels).
//
// The parser (simdjson On-Demand) lives in json_reader.cpp only: this header is
// light, and the record templates below reach it through Cursor's functions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zelkora/records.hpp>

namespace zelkora::json {

// A reading failure: what went wrong and where ("legs[0].price").
struct ReadError {
    std::string message;
    std::string path;
    // The text is not JSON (or nests too deep): the whole text is refused, not
    // just the record being read.
    bool malformed = false;
    std::string text() const { return path.empty() ? message : message + " at `" + path + "`"; }
};
using ReadResult = std::optional<ReadError>;  // nullopt = success

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

class Document;

// Zero bytes past the end of a text that let it be parsed in place.
inline constexpr std::size_t kReadPadding = 64;

// One value of a Document. A value is read once: after any read (or a failed
// one) the cursor is spent; containers are walked with next_field/next_element.
class Cursor {
public:
    Cursor();
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // The value's kind (reading nothing yet).
    ReadResult kind(Kind& out);

    // Exact reads; a value of another kind fails with "invalid type: ..., expected ...".
    ReadResult read(std::string& out);
    ReadResult read(bool& out);
    ReadResult read(double& out);  // any number
    // Integers in [min, max]; `name` is the type named in errors ("i64", "i32").
    ReadResult read_integer(std::int64_t& out, std::int64_t min, std::int64_t max, const char* name);
    // Any value as compact JSON: keys sorted, a repeated key keeps its last
    // value, numbers in the shortest round-trip form.
    ReadResult read(JsonText& out);
    // The value if it is a number; anything else is walked and gives nothing.
    ReadResult read_number_or_none(std::optional<double>& out);
    // Strings as they are, numbers as text, null as nothing, others as compact JSON.
    ReadResult read_string_or_number(std::optional<std::string>& out);
    // Walks (and so checks) the value without keeping it.
    ReadResult skip();
    // After kind() said Array: how many elements it has, the array left unread.
    ReadResult count_elements(std::size_t& out);
    // "invalid type: <what the value is>, expected <expected>"; spends the value.
    ReadError type_error(std::string_view expected);

    // Containers: after kind() said Object (Array), walks its members one by
    // one; `more` is false after the last. `key` is valid until the next call.
    ReadResult next_field(bool& more, std::string_view& key, Cursor& value);
    ReadResult next_element(bool& more, Cursor& value);

private:
    friend class Document;
    struct State;
    // The parser's value and container iterator, kept in place (no allocation per value).
    alignas(8) unsigned char state_[160];
    State& state();
};

// One JSON text, padded and indexed for reading.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Indexes the text; fails (malformed) when it is not UTF-8 or not JSON-shaped.
    // With kReadPadding zero bytes after the text the text is read where it
    // stands, kept alive by the caller until the reading ends; otherwise a
    // padded copy is made.
    ReadResult open(std::string_view text, std::size_t zeros_after = 0);
    // The top value; call again after rewind() to read the text once more.
    ReadResult root(Cursor& out);
    // After the top value was read: fails when anything but white space follows.
    ReadResult finish();
    void rewind();

private:
    friend class Cursor;
    struct Slot;
    // The thread's kept parser, or one of this document's own while that is
    // busy (a text read while another is being read): no allocation per text.
    Slot* slot_ = nullptr;
    std::unique_ptr<Slot> owned_;
    static thread_local Slot spare_;
};

// ---- records ------------------------------------------------------------------

// How a field is read.
enum class Rule {
    Plain,           // exact type; null or missing leaves an optional absent
    NanAsNone,       // opt double: any number, everything else absent; never fails
    StringOrNumber,  // opt text: strings as is, numbers as text, other values as compact JSON; never fails
    Required,        // non-optional member: a missing key is an error
    Default,         // non-optional member: a missing key keeps the member's initial value
    // opt value, for answers that are only looked into: a value of the member's
    // kind is read, any other value (null, another type, an integer out of
    // range) leaves the member absent. A repeated key is no error: its last
    // value counts. A record member of this rule is read by its own fields' rules.
    Lenient,
};

// Two families of records read by the same tables:
// - domain records (orders, positions, ...): null is a value (an error for a
//   non-optional member), the array-of-values shape has exactly one value per
//   field, errors name the path ("invalid type: ... at `legs[0].price`");
// - wire records of the push messages: null is the same as missing, the
//   array-of-values shape may stop early, errors name the field and record
//   ("... (field `bid` of QuoteWire)"), a repeated key of a map is an error.
enum class Dialect { Domain, Wire };

namespace detail {

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {
    using inner = X;
};
template <class X>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {
    using inner = X;
};
template <class X>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {
    using inner = V;
};

inline ReadError prefixed(ReadError e, const std::string& step) {
    if (e.malformed) return e;
    if (e.path.empty()) {
        e.path = step;
    } else if (e.path.front() == '[') {
        e.path = step + e.path;
    } else {
        e.path = step + "." + e.path;
    }
    return e;
}

}  // namespace detail

// JSON string literal with the usual escapes; other bytes pass through.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zelkora::json
