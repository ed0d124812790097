// The record reader's access to the text: simdjson's On-Demand parser. The
// parser only indexes the text; values are checked as they are read, so every
// value is read or walked here (never skipped unread), which keeps the rules of
// a full parse: the whole text must be JSON, nested at most kMaxNesting levels.

#include "json_reader.hpp"

#include <simdjson.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <zelkora/records_json.hpp>

namespace zelkora::json {

namespace od = simdjson::ondemand;

namespace {


ReadError malformed(std::string message) { return ReadError{std::move(message), {}, true}; }

ReadError parser_error(simdjson::error_code code) {
    if (code == simdjson::DEPTH_ERROR) {
        return malformed("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    return malformed(simdjson::error_message(code));
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text whose one scalar was read holds nothing else: after white space is
// trimmed, a string ends at its closing quote and any other scalar is one
// token (no separator, no white space, no second value).
bool one_scalar(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\r";
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return false;
    text = text.substr(first, text.find_last_not_of(kWhiteSpace) + 1 - first);
    if (text.front() == '"') {
        std::size_t i = 1;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        return i + 1 == text.size();
    }
    return text.find_first_not_of("0123456789+-.eEtruefalsn") == std::string_view::npos;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
        ++i;
    } else if (is_digit(s[i])) {
        while (i < s.size() && is_digit(s[i])) ++i;
    } else {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !is_digit(s[i])) return false;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i == s.size();
}

// A number as a full parse sees it: integers that fit 64 bits stay integers,
// everything else (fractions, exponents, larger integers) is a double.
struct Number {
    enum class Form { Signed, Unsigned, Float } form = Form::Signed;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    double as_double() const {
        switch (form) {
            case Form::Signed: return static_cast<double>(i);
            case Form::Unsigned: return static_cast<double>(u);
            default: return d;
        }
    }
};

template <class V>
bool raw_number_text(V& v, std::string_view& raw) {
    if constexpr (std::is_same_v<V, od::document>) {
        if (v.raw_json_token().get(raw) != simdjson::SUCCESS) return false;
    } else {
        raw = v.raw_json_token();
    }
    raw = trim_end(raw);
    return true;
}

// Digits of the mantissa, leading zeros included.
std::size_t mantissa_digits(std::string_view raw) {
    std::size_t digits = 0;
    for (char c : raw) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') ++digits;
    }
    return digits;
}

double exact_double(std::string_view raw) { return std::strtod(std::string(raw).c_str(), nullptr); }

template <class V>
ReadResult read_number(V& v, Number& out) {
    od::number n;
    if (v.get_number().get(n) == simdjson::SUCCESS) {
        switch (n.get_number_type()) {
            case od::number_type::signed_integer: out.form = Number::Form::Signed; out.i = n.get_int64(); break;
            case od::number_type::unsigned_integer: out.form = Number::Form::Unsigned; out.u = n.get_uint64(); break;
            default: {
                out.form = Number::Form::Float;
                out.d = n.get_double();
                // simdjson 3.0's get_number() gives 0 for some floats of 19 digits
                // or more (its exact slow path is not taken there): any float with
                // more digits than a double always holds exactly is rounded by
                // strtod, as the document parser rounds it.
                std::string_view raw;
                if (!raw_number_text(v, raw)) return malformed("invalid number");
                if (mantissa_digits(raw) > 15) out.d = exact_double(raw);
                break;
            }
        }
        return std::nullopt;
    }
    // Integers past 64 bits are numbers all the same (a double), as are
    // exponents below a double's range (zero); beyond its top they are refused.
    std::string_view raw;
    if (!raw_number_text(v, raw)) return malformed("invalid number");
    if (!is_json_number(raw)) return malformed("invalid number");
    out.form = Number::Form::Float;
    out.d = exact_double(raw);
    if (!std::isfinite(out.d)) return malformed("number overflow parsing '" + std::string(raw) + "'");
    return std::nullopt;
}

std::string number_text(const Number& n) {
    switch (n.form) {
        case Number::Form::Signed: return std::to_string(n.i);
        case Number::Form::Unsigned: return std::to_string(n.u);
        default: return std::isfinite(n.d) ? format_shortest(n.d) : "null";
    }
}

Kind kind_of(od::json_type type) {
    switch (type) {
        case od::json_type::array: return Kind::Array;
        case od::json_type::object: return Kind::Object;
        case od::json_type::number: return Kind::Number;
        case od::json_type::string: return Kind::String;
        case od::json_type::boolean: return Kind::Boolean;
        default: return Kind::Null;
    }
}

}  // namespace

// ---- document -------------------------------------------------------------------

namespace {

// A parser and the padded copy of a text keep their buffers between texts:
// one set per thread is kept for the next text, unless it grew for a large one
// (a pushed snapshot), whose buffers are given back at once.
constexpr std::size_t kKeptCapacity = 1 << 20;
constexpr std::size_t kSmallestCopy = 4096;

}  // namespace

struct Document::Slot {
    od::parser parser;
    std::unique_ptr<char[]> copy;
    std::size_t capacity = 0;  // of `copy`
    // The text being read: in `copy`, or the caller's own when it is padded.
    const char* text = nullptr;
    std::size_t length = 0;
    std::size_t text_capacity = 0;
    od::document doc;
    bool dead = false;  // the text could not be walked again
    bool scalar_root = false;
    bool busy = false;

    void release() {
        text = nullptr;
        if (capacity > kKeptCapacity || parser.capacity() > kKeptCapacity) {
            copy.reset();
            capacity = 0;
            parser = od::parser{};
        }
        busy = false;
    }
};

thread_local Document::Slot Document::spare_;

Document::Document() {
    if (!spare_.busy) {
        spare_.busy = true;
        slot_ = &spare_;
    } else {
        owned_ = std::make_unique<Slot>();
        slot_ = owned_.get();
    }
}

Document::~Document() {
    if (!owned_) slot_->release();
}

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

ReadResult Document::open(std::string_view text, std::size_t zeros_after) {
    Slot& s = *slot_;
    if (zeros_after >= kReadPadding) {
        // A snapshot of megabytes is not copied once more just for the padding.
        s.text = text.data();
        s.text_capacity = text.size() + zeros_after;
    } else {
        const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
        if (s.capacity < needed) {
            s.capacity = std::max(needed, kSmallestCopy);
            s.copy.reset(new char[s.capacity]);
        }
        std::memcpy(s.copy.get(), text.data(), text.size());
        std::memset(s.copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        s.text = s.copy.get();
        s.text_capacity = s.capacity;
    }
    // Our own cap (kMaxNesting) is checked as values are read; the parser's
    // may stay at its default, which is deeper.
    s.length = text.size();
    s.dead = false;
    if (auto code = s.parser.iterate(s.text, s.length, s.text_capacity).get(s.doc)) return parser_error(code);
    return std::nullopt;
}

// Some failed reads abandon simdjson's iterator (it lets go of the parser), and
// its own rewind would then reach through a null parser: such a document is
// walked afresh from the text instead.
void Document::rewind() {
    Slot& s = *slot_;
    if (s.doc.is_alive()) {
        s.doc.rewind();
        return;
    }
    s.dead = s.parser.iterate(s.text, s.length, s.text_capacity).get(s.doc) != simdjson::SUCCESS;
}

// ---- cursor ---------------------------------------------------------------------

struct Cursor::State {
    od::value value;
    // A text that is one scalar has no value to hand out: it is read through the document.
    od::document* scalar_root = nullptr;
    od::object_iterator fields, fields_end;
    od::array_iterator elements, elements_end;
    // Containers around this value, itself included when it is one.
    std::size_t depth = 1;
    bool started = false;

    template <class F>
    decltype(auto) scalar(F&& f) {
        return scalar_root ? f(*scalar_root) : f(value);
    }
};

Cursor::Cursor() {
    static_assert(sizeof(State) <= sizeof(state_) && alignof(State) <= 8);
    new (state_) State();
}
Cursor::~Cursor() { state().~State(); }
Cursor::State& Cursor::state() { return *std::launder(reinterpret_cast<State*>(state_)); }

ReadResult Document::root(Cursor& out) {
    Cursor::State& s = out.state();
    s = Cursor::State{};
    Slot& slot = *slot_;
    slot.scalar_root = false;
    if (slot.dead) return malformed("the text could not be read again");
    if (auto code = slot.doc.get_value().get(s.value)) {
        if (code != simdjson::SCALAR_DOCUMENT_AS_VALUE) return parser_error(code);
        s.scalar_root = &slot.doc;
        slot.scalar_root = true;
    }
    return std::nullopt;
}

ReadResult Document::finish() {
    // Reading a scalar does not look past it: the rest of the text is checked here.
    if (slot_->scalar_root) {
        if (!one_scalar(std::string_view(slot_->text, slot_->length))) return malformed("trailing characters");
        return std::nullopt;
    }
    const char* at = nullptr;
    if (slot_->doc.current_location().get(at) == simdjson::SUCCESS) return malformed("trailing characters");
    return std::nullopt;
}

ReadResult Cursor::kind(Kind& out) {
    od::json_type type{};
    if (auto code = state().scalar([&](auto& v) { return v.type().get(type); })) return parser_error(code);
    out = kind_of(type);
    return std::nullopt;
}

namespace {

ReadResult open_container(std::size_t depth) {
    if (depth > kMaxNesting) return malformed("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    return std::nullopt;
}

template <class V>
ReadResult read_null(V& v) {
    bool null = false;
    if (v.is_null().get(null) != simdjson::SUCCESS || !null) return malformed("invalid literal");
    return std::nullopt;
}

}  // namespace

ReadResult Cursor::next_field(bool& more, std::string_view& key, Cursor& value) {
    State& s = state();
    if (!s.started) {
        if (auto e = open_container(s.depth)) return e;
        od::object object;
        if (auto code = s.value.get_object().get(object)) return parser_error(code);
        if (auto code = object.begin().get(s.fields)) return parser_error(code);
        if (auto code = object.end().get(s.fields_end)) return parser_error(code);
        s.started = true;
    } else {
        ++s.fields;
    }
    if (s.fields == s.fields_end) {
        more = false;
        return std::nullopt;
    }
    od::field field;
    if (auto code = (*s.fields).get(field)) return parser_error(code);
    // A key without escapes is compared where it stands in the text (valid
    // UTF-8, closed: the parser's index checked both); others are unescaped.
    const char* raw = field.key().raw();
    const char* end = raw;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
        key = std::string_view(raw, static_cast<std::size_t>(end - raw));
    } else if (auto code = field.unescaped_key().get(key)) {
        return parser_error(code);
    }
    State& child = value.state();
    child.value = field.value();
    child.depth = s.depth + 1;
    child.started = false;
    more = true;
    return std::nullopt;
}

ReadResult Cursor::next_element(bool& more, Cursor& value) {
    State& s = state();
    if (!s.started) {
        if (auto e = open_container(s.depth)) return e;
        od::array array;
        if (auto code = s.value.get_array().get(array)) return parser_error(code);
        if (auto code = array.begin().get(s.elements)) return parser_error(code);
        if (auto code = array.end().get(s.elements_end)) return parser_error(code);
        s.started = true;
    } else {
        ++s.elements;
    }
    if (s.elements == s.elements_end) {
        more = false;
        return std::nullopt;
    }
    State& child = value.state();
    if (auto code = (*s.elements).get(child.value)) return parser_error(code);
    child.depth = s.depth + 1;
    child.started = false;
    more = true;
    return std::nullopt;
}

// The number as the nearest double in one step, for the common case: not
// for "-0" (an integer, so +0 after a cast) nor numbers the parser refuses.
template <class State>
bool read_plain_double(State& s, double& out) {
    double d = 0;
    if (s.scalar([&](auto& v) { return v.get_double().get(d); }) != simdjson::SUCCESS) return false;
    if (d == 0 && std::signbit(d)) return false;
    out = d;
    return true;
}

ReadResult Cursor::read(std::string& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    if (k != Kind::String) return type_error("a string");
    std::string_view text;
    if (auto code = state().scalar([&](auto& v) { return v.get_string().get(text); })) return parser_error(code);
    out.assign(text);
    return std::nullopt;
}

ReadResult Cursor::read(bool& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    if (k != Kind::Boolean) return type_error("a boolean");
    if (auto code = state().scalar([&](auto& v) { return v.get_bool().get(out); })) return parser_error(code);
    return std::nullopt;
}

ReadResult Cursor::read(double& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    if (k != Kind::Number) return type_error("f64");
    if (read_plain_double(state(), out)) return std::nullopt;
    Number n;
    if (auto e = state().scalar([&](auto& v) { return read_number(v, n); })) return e;
    out = n.as_double();
    return std::nullopt;
}

ReadResult Cursor::read_integer(std::int64_t& out, std::int64_t min, std::int64_t max, const char* name) {
    Kind k{};
    if (auto e = kind(k)) return e;
    if (k != Kind::Number) return type_error(name);
    Number n;
    if (auto e = state().scalar([&](auto& v) { return read_number(v, n); })) return e;
    const auto out_of_range = [&] {
        return ReadError{"invalid value: integer `" + number_text(n) + "`, expected " + name, {}};
    };
    switch (n.form) {
        case Number::Form::Signed:
            if (n.i < min || n.i > max) return out_of_range();
            out = n.i;
            return std::nullopt;
        case Number::Form::Unsigned:
            if (n.u > static_cast<std::uint64_t>(max)) return out_of_range();
            out = static_cast<std::int64_t>(n.u);
            return std::nullopt;
        default:
            return ReadError{"invalid type: floating point `" + number_text(n) + "`, expected " + name, {}};
    }
}

ReadResult Cursor::read_number_or_none(std::optional<double>& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    if (k != Kind::Number) {
        out.reset();
        return skip();
    }
    if (double d = 0; read_plain_double(state(), d)) {
        out = d;
        return std::nullopt;
    }
    Number n;
    if (auto e = state().scalar([&](auto& v) { return read_number(v, n); })) return e;
    out = n.as_double();
    return std::nullopt;
}

ReadResult Cursor::read_string_or_number(std::optional<std::string>& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    switch (k) {
        case Kind::Null: out.reset(); return skip();
        case Kind::String: {
            std::string text;
            if (auto e = read(text)) return e;
            out = std::move(text);
            return std::nullopt;
        }
        case Kind::Number: {
            Number n;
            if (auto e = state().scalar([&](auto& v) { return read_number(v, n); })) return e;
            out = n.form == Number::Form::Float ? format_shortest(n.d) : number_text(n);
            return std::nullopt;
        }
        default: {
            JsonText text;
            if (auto e = read(text)) return e;
            out = std::move(text.text);
            return std::nullopt;
        }
    }
}

ReadResult Cursor::skip() {
    Kind k{};
    if (auto e = kind(k)) return e;
    State& s = state();
    switch (k) {
        case Kind::Null: return s.scalar([&](auto& v) { return read_null(v); });
        case Kind::Boolean: {
            bool b = false;
            if (auto code = s.scalar([&](auto& v) { return v.get_bool().get(b); })) return parser_error(code);
            return std::nullopt;
        }
        case Kind::Number: {
            Number n;
            return s.scalar([&](auto& v) { return read_number(v, n); });
        }
        case Kind::String: {
            std::string_view text;
            if (auto code = s.scalar([&](auto& v) { return v.get_string().get(text); })) return parser_error(code);
            return std::nullopt;
        }
        case Kind::Array: {
            Cursor element;
            for (;;) {
                bool more = false;
                if (auto e = next_element(more, element)) return e;
                if (!more) return std::nullopt;
                if (auto e = element.skip()) return e;
            }
        }
        case Kind::Object: {
            Cursor value;
            for (;;) {
                bool more = false;
                std::string_view key;
                if (auto e = next_field(more, key, value)) return e;
                if (!more) return std::nullopt;
                if (auto e = value.skip()) return e;
            }
        }
    }
    return std::nullopt;
}

ReadResult Cursor::count_elements(std::size_t& out) {
    State& s = state();
    if (s.scalar_root) return type_error("a sequence");
    if (auto code = s.value.count_elements().get(out)) return parser_error(code);
    return std::nullopt;
}

ReadResult Cursor::read(JsonText& out) {
    Kind k{};
    if (auto e = kind(k)) return e;
    State& s = state();
    std::string& text = out.text;
    text.clear();
    switch (k) {
        case Kind::Null:
            if (auto e = s.scalar([&](auto& v) { return read_null(v); })) return e;
            text = "null";
            return std::nullopt;
        case Kind::Boolean: {
            bool b = false;
            if (auto code = s.scalar([&](auto& v) { return v.get_bool().get(b); })) return parser_error(code);
            text = b ? "true" : "false";
            return std::nullopt;
        }
        case Kind::Number: {
            Number n;
            if (auto e = s.scalar([&](auto& v) { return read_number(v, n); })) return e;
            text = number_text(n);
            return std::nullopt;
        }
        case Kind::String: {
            std::string_view view;
            if (auto code = s.scalar([&](auto& v) { return v.get_string().get(view); })) return parser_error(code);
            append_quoted(text, view);
            return std::nullopt;
        }
        case Kind::Array: {
            text.push_back('[');
            Cursor element;
            JsonText element_text;
            for (bool first = true;; first = false) {
                bool more = false;
                if (auto e = next_element(more, element)) return e;
                if (!more) break;
                if (auto e = element.read(element_text)) return e;
                if (!first) text.push_back(',');
                text += element_text.text;
            }
            text.push_back(']');
            return std::nullopt;
        }
        case Kind::Object: {
            // Keys in byte order, a repeated key's last value: the form the
            // compact writer gives for a parsed document.
            std::map<std::string, std::string> members;
            Cursor value;
            JsonText value_text;
            for (;;) {
                bool more = false;
                std::string_view key;
                if (auto e = next_field(more, key, value)) return e;
                if (!more) break;
                std::string name(key);
                if (auto e = value.read(value_text)) return e;
                members.insert_or_assign(std::move(name), std::move(value_text.text));
            }
            text.push_back('{');
            for (const auto& [name, member] : members) {
                if (text.size() > 1) text.push_back(',');
                append_quoted(text, name);
                text.push_back(':');
                text += member;
            }
            text.push_back('}');
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ReadError Cursor::type_error(std::string_view expected) {
    State& s = state();
    std::string what;
    Kind k{};
    if (auto e = kind(k)) return *e;
    switch (k) {
        case Kind::Null: what = "null"; break;
        case Kind::Boolean: {
            bool b = false;
            if (auto code = s.scalar([&](auto& v) { return v.get_bool().get(b); })) return parser_error(code);
            what = b ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::Number: {
            Number n;
            if (auto e = s.scalar([&](auto& v) { return read_number(v, n); })) return *e;
            what = (n.form == Number::Form::Float ? "floating point `" : "integer `") + number_text(n) + "`";
            break;
        }
        case Kind::String: {
            std::string_view view;
            if (auto code = s.scalar([&](auto& v) { return v.get_string().get(view); })) return parser_error(code);
            what = "string ";
            append_quoted(what, view);
            break;
        }
        case Kind::Array: what = "sequence"; break;
        case Kind::Object: what = "map"; break;
    }
    return ReadError{"invalid type: " + what + ", expected " + std::string(expected), {}};
}

}  // namespace zelkora::json
