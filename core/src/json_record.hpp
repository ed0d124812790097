#pragma once
// Table-driven reading and writing of records from and to JSON. A record lists
// its fields once (key, member, reading rule) in a RecordFields specialisation;
// the same table reads the object shape, the array-of-values shape, and writes.
//
// Records are read from a parsed document (nlohmann) or straight from the text
// (json_reader.hpp). This header pulls in the full nlohmann library: include it only from .cpp
// files that decode or encode records.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zelkora/records.hpp>

#include "json_reader.hpp"

namespace zelkora::json {

using Json = nlohmann::json;

// Member that parse() adds to an object in which a key occurred more than once;
// its value is the array of repeated keys. The name holds a byte that is never
// valid UTF-8, so it cannot collide with a key that came from real JSON.
inline constexpr std::string_view kRepeatedKeysMember = "\xff" "repeated-keys";
inline bool is_internal_key(std::string_view key) { return key == kRepeatedKeysMember; }

class Writer;

template <class T>
struct FieldDesc {
    std::string_view key;
    Rule rule;
    // `value` is nullptr when the key is missing.
    ReadResult (*read)(T& record, const Json* value);
    // Reads the key's value straight from the text (the key is present).
    ReadResult (*pull)(T& record, Cursor& value);
    // Appends the member's JSON text; nullptr for fields that are never written.
    void (*write)(const T& record, Writer& out);
};

// Specialise with `static constexpr std::string_view name` and
// `static std::span<const FieldDesc<T>> fields()`.
template <class T>
struct RecordFields;

template <class T>
concept Record = requires {
    { RecordFields<T>::name } -> std::convertible_to<std::string_view>;
    { RecordFields<T>::fields() } -> std::convertible_to<std::span<const FieldDesc<T>>>;
};

// ---- text helpers ----------------------------------------------------------

// What a value is, for messages about a value of the wrong kind: its kind with
// the value for scalars ("string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`"), else "sequence", "map" or "null".
std::string describe(const Json& value);
// Compact JSON text, numbers in the shortest round-trip form, internal members left out.
std::string compact_text(const Json& value);

// ---- writer ----------------------------------------------------------------

// Emits compact JSON (indent < 0) or the two-space-style pretty layout where
// each member sits on its own line and empty containers stay "[]" / "{}".
class Writer {
public:
    explicit Writer(int indent = -1, int level = 0) : indent_(indent), base_level_(level) {}
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    // A scalar value already in JSON form.
    void raw(std::string_view json_text);
    void null() { raw("null"); }
    void string(std::string_view text);
    void number(double value);  // non-finite → null
    std::string& text() { return out_; }

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void newline_indent(std::size_t depth);

    struct Frame {
        bool empty = true;
    };
    int indent_;
    int base_level_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
    std::string out_;
};

// Writes JSON text (a JsonText member) through the writer: its strings escaped,
// its layout the writer's. Text that is not JSON is written as null.
void write_json_text(std::string_view json_text, Writer& out);

// ---- value readers ---------------------------------------------------------

namespace detail {

inline ReadError type_error(const Json& v, std::string_view expected) {
    return {"invalid type: " + describe(v) + ", expected " + std::string(expected), {}};
}

template <class T>
ReadResult read_record_into(T& out, const Json& v);

// Reads a present, non-optional value of type X.
template <class X>
ReadResult read_into(X& out, const Json& v) {
    if constexpr (std::is_same_v<X, std::string>) {
        if (!v.is_string()) return type_error(v, "a string");
        out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<X, bool>) {
        if (!v.is_boolean()) return type_error(v, "a boolean");
        out = v.get<bool>();
    } else if constexpr (std::is_same_v<X, double>) {
        if (!v.is_number()) return type_error(v, "f64");
        out = v.get<double>();
    } else if constexpr (std::is_integral_v<X>) {
        constexpr const char* name = sizeof(X) == 8 ? "i64" : "i32";
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<X>::max())) {
                return ReadError{"invalid value: integer `" + std::to_string(u) + "`, expected " + name, {}};
            }
            out = static_cast<X>(u);
        } else if (v.is_number_integer()) {
            const auto s = v.get<std::int64_t>();
            if (s < std::numeric_limits<X>::min() || s > std::numeric_limits<X>::max()) {
                return ReadError{"invalid value: integer `" + std::to_string(s) + "`, expected " + name, {}};
            }
            out = static_cast<X>(s);
        } else {
            return type_error(v, name);
        }
    } else if constexpr (std::is_same_v<X, JsonText>) {
        out.text = compact_text(v);
    } else if constexpr (is_vector<X>::value) {
        if (!v.is_array()) return type_error(v, "a sequence");
        X list;
        list.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            typename is_vector<X>::inner element{};
            if (auto e = read_into(element, v[i])) return prefixed(std::move(*e), "[" + std::to_string(i) + "]");
            list.push_back(std::move(element));
        }
        out = std::move(list);
    } else if constexpr (is_string_map<X>::value) {
        if (!v.is_object()) return type_error(v, "a map");
        X map;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_internal_key(it.key())) continue;
            typename is_string_map<X>::inner element{};
            if (auto e = read_into(element, it.value())) return prefixed(std::move(*e), it.key());
            map[it.key()] = std::move(element);
        }
        out = std::move(map);
    } else if constexpr (is_optional<X>::value) {
        // An optional element of a list or map: null is absent.
        if (v.is_null()) {
            out.reset();
        } else {
            typename is_optional<X>::inner inner{};
            if (auto e = read_into(inner, v)) return e;
            out = std::move(inner);
        }
    } else {
        static_assert(Record<X>, "no JSON reading for this type");
        return read_record_into(out, v);
    }
    return std::nullopt;
}

std::optional<double> nan_as_none(const Json& v);
std::optional<std::string> string_or_number(const Json& v);

// The kind of value a lenient member of type X takes.
template <class X>
constexpr bool kind_fits(Kind kind) {
    if constexpr (std::is_same_v<X, std::string>) {
        return kind == Kind::String;
    } else if constexpr (std::is_same_v<X, bool>) {
        return kind == Kind::Boolean;
    } else if constexpr (std::is_same_v<X, double> || std::is_integral_v<X>) {
        return kind == Kind::Number;
    } else if constexpr (std::is_same_v<X, JsonText>) {
        return kind != Kind::Null;
    } else if constexpr (is_vector<X>::value) {
        return kind == Kind::Array;
    } else {
        static_assert(is_string_map<X>::value || Record<X>, "no lenient reading for this type");
        return kind == Kind::Object;
    }
}

// A scalar that fails to read (an integer out of range) is spent whole, so a
// lenient member may take it as absent; a container stays strict inside.
template <class X>
constexpr bool is_scalar_member() {
    return std::is_same_v<X, std::string> || std::is_same_v<X, bool> || std::is_same_v<X, double> ||
           std::is_integral_v<X>;
}

inline Kind kind_of(const Json& v) {
    if (v.is_object()) return Kind::Object;
    if (v.is_array()) return Kind::Array;
    if (v.is_string()) return Kind::String;
    if (v.is_boolean()) return Kind::Boolean;
    if (v.is_number()) return Kind::Number;
    return Kind::Null;
}

// A missing Required member reports "missing field"; the record reader adds the key.
template <class M, Rule R>
ReadResult read_member(M& member, const Json* v) {
    if constexpr (R == Rule::NanAsNone) {
        static_assert(std::is_same_v<M, std::optional<double>>);
        member = v ? nan_as_none(*v) : std::nullopt;
        return std::nullopt;
    } else if constexpr (R == Rule::StringOrNumber) {
        static_assert(std::is_same_v<M, std::optional<std::string>>);
        member = v ? string_or_number(*v) : std::nullopt;
        return std::nullopt;
    } else if constexpr (R == Rule::Lenient) {
        static_assert(is_optional<M>::value, "a lenient member is optional");
        using Inner = typename is_optional<M>::inner;
        member.reset();
        if (!v || !kind_fits<Inner>(kind_of(*v))) return std::nullopt;
        Inner inner{};
        if (auto e = read_into(inner, *v)) {
            if constexpr (is_scalar_member<Inner>()) return std::nullopt;
            return e;
        }
        member = std::move(inner);
        return std::nullopt;
    } else if constexpr (is_optional<M>::value) {
        if (!v || v->is_null()) {
            member.reset();
            return std::nullopt;
        }
        typename is_optional<M>::inner inner{};
        if (auto e = read_into(inner, *v)) return e;
        member = std::move(inner);
        return std::nullopt;
    } else {
        if (!v) {
            if constexpr (R == Rule::Required) return ReadError{"missing field", {}};
            return std::nullopt;
        }
        return read_into(member, *v);
    }
}

// ---- value writers ---------------------------------------------------------

template <class X>
void write_value(const X& value, Writer& out);

template <class T>
void write_record(const T& record, Writer& out) {
    out.begin_object();
    for (const auto& f : RecordFields<T>::fields()) {
        if (!f.write) continue;
        out.key(f.key);
        f.write(record, out);
    }
    out.end_object();
}

template <class X>
void write_value(const X& value, Writer& out) {
    if constexpr (std::is_same_v<X, std::string>) {
        out.string(value);
    } else if constexpr (std::is_same_v<X, bool>) {
        out.raw(value ? "true" : "false");
    } else if constexpr (std::is_same_v<X, double>) {
        out.number(value);
    } else if constexpr (std::is_integral_v<X>) {
        out.raw(std::to_string(value));
    } else if constexpr (std::is_same_v<X, JsonText>) {
        write_json_text(value.text, out);
    } else if constexpr (is_optional<X>::value) {
        if (value) {
            write_value(*value, out);
        } else {
            out.null();
        }
    } else if constexpr (is_vector<X>::value) {
        out.begin_array();
        for (const auto& element : value) write_value(element, out);
        out.end_array();
    } else if constexpr (is_string_map<X>::value) {
        out.begin_object();
        for (const auto& [k, element] : value) {
            out.key(k);
            write_value(element, out);
        }
        out.end_object();
    } else {
        static_assert(Record<X>, "no JSON writing for this type");
        write_record(value, out);
    }
}

}  // namespace detail

namespace detail {

template <class T>
constexpr Dialect dialect_of() {
    if constexpr (requires { RecordFields<T>::dialect; }) {
        return RecordFields<T>::dialect;
    } else {
        return Dialect::Domain;
    }
}

// A record whose table sets `static constexpr bool objects_only = true` is read
// from a JSON object only, never from the array-of-values shape.
template <class T>
constexpr bool objects_only() {
    if constexpr (requires { RecordFields<T>::objects_only; }) {
        return RecordFields<T>::objects_only;
    } else {
        return false;
    }
}

template <class T, Dialect D>
ReadResult pull_record_into(T& out, Cursor& c);

// Reads a present value of type X from the text.
template <class X, Dialect D>
ReadResult pull_into(X& out, Cursor& c) {
    if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, bool> || std::is_same_v<X, double> ||
                  std::is_same_v<X, JsonText>) {
        return c.read(out);
    } else if constexpr (std::is_integral_v<X>) {
        std::int64_t v = 0;
        if (auto e = c.read_integer(v, std::numeric_limits<X>::min(), std::numeric_limits<X>::max(),
                                    sizeof(X) == 8 ? "i64" : "i32")) {
            return e;
        }
        out = static_cast<X>(v);
        return std::nullopt;
    } else if constexpr (is_vector<X>::value) {
        Kind kind{};
        if (auto e = c.kind(kind)) return e;
        if (kind != Kind::Array) return c.type_error("a sequence");
        X list;
        if constexpr (sizeof(typename is_vector<X>::inner) >= 256) {
            // Large records are counted first: a list of thousands grown by
            // doubling would hold the old and the new storage at once.
            std::size_t count = 0;
            if (auto e = c.count_elements(count)) return e;
            list.reserve(count);
        }
        Cursor element;
        for (std::size_t i = 0;; ++i) {
            bool more = false;
            if (auto e = c.next_element(more, element)) return e;
            if (!more) break;
            typename is_vector<X>::inner item{};
            if (auto e = pull_into<typename is_vector<X>::inner, D>(item, element)) {
                if constexpr (D == Dialect::Domain) return prefixed(std::move(*e), "[" + std::to_string(i) + "]");
                return e;
            }
            list.push_back(std::move(item));
        }
        out = std::move(list);
        return std::nullopt;
    } else if constexpr (is_string_map<X>::value) {
        Kind kind{};
        if (auto e = c.kind(kind)) return e;
        if (kind != Kind::Object) return c.type_error("a map");
        X map;
        Cursor value;
        for (;;) {
            bool more = false;
            std::string_view key_view;
            if (auto e = c.next_field(more, key_view, value)) return e;
            if (!more) break;
            std::string key(key_view);
            if constexpr (D == Dialect::Wire) {
                if (map.contains(key)) return ReadError{"duplicate field `" + key + "`", {}};
            }
            typename is_string_map<X>::inner item{};
            if (auto e = pull_into<typename is_string_map<X>::inner, D>(item, value)) {
                if constexpr (D == Dialect::Domain) return prefixed(std::move(*e), key);
                return e;
            }
            // A repeated key of a domain map keeps its last value.
            map.insert_or_assign(std::move(key), std::move(item));
        }
        out = std::move(map);
        return std::nullopt;
    } else if constexpr (is_optional<X>::value) {
        Kind kind{};
        if (auto e = c.kind(kind)) return e;
        if (kind == Kind::Null) {
            out.reset();
            return c.skip();
        }
        typename is_optional<X>::inner inner{};
        if (auto e = pull_into<typename is_optional<X>::inner, D>(inner, c)) return e;
        out = std::move(inner);
        return std::nullopt;
    } else {
        static_assert(Record<X>, "no JSON reading for this type");
        auto e = pull_record_into<X, dialect_of<X>()>(out, c);
        if (e && !e->malformed && D == Dialect::Wire && dialect_of<X>() == Dialect::Domain) {
            // A wire record names no paths: the domain record's error becomes one text.
            e->message = e->text();
            e->path.clear();
        }
        return e;
    }
}

template <class M, Rule R, Dialect D>
ReadResult pull_member(M& member, Cursor& c) {
    if constexpr (R == Rule::NanAsNone) {
        static_assert(std::is_same_v<M, std::optional<double>>);
        return c.read_number_or_none(member);
    } else if constexpr (R == Rule::StringOrNumber) {
        static_assert(std::is_same_v<M, std::optional<std::string>>);
        return c.read_string_or_number(member);
    } else if constexpr (R == Rule::Lenient) {
        static_assert(is_optional<M>::value, "a lenient member is optional");
        using Inner = typename is_optional<M>::inner;
        member.reset();
        Kind kind{};
        if (auto e = c.kind(kind)) return e;
        if (!kind_fits<Inner>(kind)) return c.skip();
        Inner inner{};
        if (auto e = pull_into<Inner, D>(inner, c)) {
            if constexpr (is_scalar_member<Inner>()) {
                if (!e->malformed) return std::nullopt;
            }
            return e;
        }
        member = std::move(inner);
        return std::nullopt;
    } else {
        return pull_into<M, D>(member, c);
    }
}

}  // namespace detail

namespace detail {
template <class T, class M>
T owner_of(M T::*);
template <class T, class M>
M member_of(M T::*);
}  // namespace detail

// A field of record T at member M read with rule R; `written` puts it in the writer's output.
template <auto M, Rule R = Rule::Plain, bool written = true>
constexpr auto make_field(std::string_view key) {
    using T = decltype(detail::owner_of(M));
    using Mem = decltype(detail::member_of(M));
    FieldDesc<T> f{key, R, nullptr, nullptr, nullptr};
    if constexpr (detail::dialect_of<T>() == Dialect::Domain) {
        f.read = [](T& record, const Json* v) -> ReadResult { return detail::read_member<Mem, R>(record.*M, v); };
    }
    f.pull = [](T& record, Cursor& c) -> ReadResult {
        return detail::pull_member<Mem, R, detail::dialect_of<T>()>(record.*M, c);
    };
    if constexpr (written) {
        f.write = [](const T& record, Writer& out) { detail::write_value(record.*M, out); };
    }
    return f;
}

namespace detail {

template <class T, Dialect D>
ReadError field_error(ReadError e, std::string_view key) {
    if (e.malformed) return e;
    if constexpr (D == Dialect::Domain) {
        return prefixed(std::move(e), std::string(key));
    } else {
        return ReadError{e.text() + " (field `" + std::string(key) + "` of " + std::string(RecordFields<T>::name) +
                             ")",
                         {}};
    }
}

template <class T>
ReadError length_error(std::size_t length, std::size_t fields) {
    return ReadError{"invalid length " + std::to_string(length) + ", expected struct " +
                         std::string(RecordFields<T>::name) + " with " + std::to_string(fields) + " elements",
                     {}};
}

template <class T>
std::size_t field_index(std::span<const FieldDesc<T>> fields, std::string_view key, std::size_t hint) {
    const std::size_t n = fields.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t i = hint + k;
        if (i >= n) i -= n;
        if (fields[i].key == key) return i;
    }
    return n;
}

template <class T, Dialect D>
ReadResult pull_record_into(T& out, Cursor& c) {
    const auto fields = RecordFields<T>::fields();
    const std::size_t n = fields.size();
    // One bit per field: seen (for the repeated-key rule) and present (not null for wire records).
    std::uint64_t seen = 0;
    std::uint64_t present = 0;
    Kind kind{};
    if (auto e = c.kind(kind)) return e;
    Cursor value;
    if (kind == Kind::Object) {
        std::size_t hint = 0;
        for (;;) {
            bool more = false;
            std::string_view key;
            if (auto e = c.next_field(more, key, value)) return e;
            if (!more) break;
            const std::size_t i = field_index(fields, key, hint);
            if (i == n) {
                if (auto e = value.skip()) return e;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if ((seen & bit) && fields[i].rule != Rule::Lenient) {
                std::string text = "duplicate field `" + std::string(fields[i].key) + "`";
                if constexpr (D == Dialect::Wire) text += " in " + std::string(RecordFields<T>::name);
                return ReadError{std::move(text), {}};
            }
            seen |= bit;
            hint = i + 1;
            // For wire records null is missing; an optional member reads null as absent by itself.
            if (D == Dialect::Wire && fields[i].rule != Rule::Plain && fields[i].rule != Rule::Lenient) {
                Kind value_kind{};
                if (auto e = value.kind(value_kind)) return e;
                if (value_kind == Kind::Null) {
                    if (auto e = value.skip()) return e;
                    continue;
                }
            }
            present |= bit;
            if (auto e = fields[i].pull(out, value)) return field_error<T, D>(std::move(*e), fields[i].key);
        }
    } else if (kind == Kind::Array && !objects_only<T>()) {
        std::size_t length = 0;
        for (;; ++length) {
            bool more = false;
            if (auto e = c.next_element(more, value)) return e;
            if (!more) break;
            if (length >= n) {
                if (auto e = value.skip()) return e;
                continue;
            }
            if constexpr (D == Dialect::Wire) {
                Kind value_kind{};
                if (auto e = value.kind(value_kind)) return e;
                if (value_kind == Kind::Null) {
                    if (auto e = value.skip()) return e;
                    continue;
                }
            }
            present |= std::uint64_t{1} << length;
            if (auto e = fields[length].pull(out, value)) return field_error<T, D>(std::move(*e), fields[length].key);
        }
        if (D == Dialect::Domain ? length != n : length > n) return length_error<T>(length, n);
    } else {
        return c.type_error("struct " + std::string(RecordFields<T>::name));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].rule == Rule::Required && !(present & (std::uint64_t{1} << i))) {
            return ReadError{"missing field `" + std::string(fields[i].key) + "`", {}};
        }
    }
    return std::nullopt;
}

}  // namespace detail

namespace detail {

template <class T>
ReadResult read_record_into(T& out, const Json& v) {
    const auto fields = RecordFields<T>::fields();
    if (v.is_object()) {
        if (auto marker = v.find(std::string(kRepeatedKeysMember)); marker != v.end() && marker->is_array()) {
            for (const auto& repeated : *marker) {
                for (const auto& f : fields) {
                    if (f.rule == Rule::Lenient) continue;  // the document kept the last value
                    if (repeated.is_string() && repeated.get_ref<const std::string&>() == f.key) {
                        return ReadError{"duplicate field `" + std::string(f.key) + "`", {}};
                    }
                }
            }
        }
        for (const auto& f : fields) {
            auto it = v.find(std::string(f.key));
            const Json* value = it == v.end() ? nullptr : &*it;
            if (auto e = f.read(out, value)) {
                // A missing required field is reported at the record, not below it.
                if (!value) return ReadError{"missing field `" + std::string(f.key) + "`", {}};
                return prefixed(std::move(*e), std::string(f.key));
            }
        }
        return std::nullopt;
    }
    if (v.is_array() && !objects_only<T>()) {
        if (v.size() != fields.size()) {
            return ReadError{"invalid length " + std::to_string(v.size()) + ", expected struct " +
                                 std::string(RecordFields<T>::name) + " with " + std::to_string(fields.size()) +
                                 " elements",
                             {}};
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (auto e = fields[i].read(out, &v[i])) return prefixed(std::move(*e), std::string(fields[i].key));
        }
        return std::nullopt;
    }
    return type_error(v, "struct " + std::string(RecordFields<T>::name));
}

}  // namespace detail

// Reads any record that has a RecordFields table (object or array-of-values shape).
template <Record T>
std::expected<T, std::string> read_record(const Json& v) {
    T out{};
    if (auto e = detail::read_record_into(out, v)) return std::unexpected(e->text());
    return out;
}

// Reads any value type the table machinery knows (lists, maps, records, scalars).
template <class X>
std::expected<X, std::string> read_value(const Json& v) {
    X out{};
    if (auto e = detail::read_into(out, v)) return std::unexpected(e->text());
    return out;
}

// Reads any value type the tables know straight from JSON text (the whole text
// must be that one value), with the rules and error texts of read_value.
template <class X>
std::expected<X, std::string> read_text(std::string_view text) {
    Document doc;
    Cursor root;
    X out{};
    ReadResult e = doc.open(text);
    if (!e) e = doc.root(root);
    if (!e) e = detail::pull_into<X, Dialect::Domain>(out, root);
    if (!e) e = doc.finish();
    if (e) return std::unexpected(e->text());
    return out;
}

}  // namespace zelkora::json
