/*
 * Parses JSON text into a document, reads records from it and writes records back as JSON. parse
 * feeds the library's SAX events to DomBuilder, which also notes repeated keys; read and read_list
 * turn the finished document into typed records. Output goes through Writer, which keeps a stack
 * of open containers to place commas and indentation, with field tables or explicit key lists
 * supplying the members. walk visits a document for both compact_text and write_json_text. Two
 * escapers exist: append_quoted leaves non-ASCII bytes as they are, while append_reader_string,
 * used by Writer, also escapes or replaces what would disturb a terminal or a UTF-8 reader.
 */
#include <zelkora/records_json.hpp>

#include <cmath>

#include <fmt/format.h>

#include "json_record.hpp"
#include "record_tables.hpp"
#include "text/utf8.hpp"

namespace zelkora::json {

// ---- text helpers ------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(code >> shift) & 0xF]);
}

// An ASCII character inside a JSON string literal: quote, backslash and C0 controls escaped.
void append_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and send them to the ASCII branch.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            append_ascii(out, c);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

namespace {

// What the writer produces is read on a terminal and by programs that expect
// UTF-8: DEL, the C1 controls and the bidi controls, which JSON lets through
// raw, are written as \u escapes too (same value), and a byte that is not part
// of valid UTF-8 (an 8-bit symbol from a broker) becomes U+FFFD.
void append_reader_string(std::string& out, std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == 0x7F) {
                append_u_escape(out, c);
            } else {
                append_ascii(out, c);
            }
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced and
        // skipped, so the text after it is still read properly: a lone 0xA3 before "5" gives
        // U+FFFD, then 5.
        const std::size_t length = utf8::sequence_length(text, i);
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (const char32_t cp = utf8::code_point(text, i, length); utf8::drives_terminal(cp)) {
            append_u_escape(out, cp);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
}

std::string number_text(const Json& v) {
    // The unsigned test has to come first, because the library's is_number_integer is true for
    // unsigned values too, and one above the signed 64-bit range would come out negative.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    const double d = v.get<double>();
    // JSON has no spelling for NaN or infinity, so they become null.
    return std::isfinite(d) ? format_shortest(d) : "null";
}

void append_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: out += number_text(v); break;
        case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); break;
        default: out += "null"; break;  // null, discarded, binary
    }
}

// Depth-first with an explicit stack: the text may come from a document that
// another parser built, with no bound on its nesting. The visitor gets
// open(value), key(name), scalar(value) and close(value), in document order;
// the parser's internal members are left out.
template <class Visitor>
void walk(const Json& root, Visitor& visit) {
    // One open container and the child to visit next. Both refer into the document, which must
    // stay unchanged during the walk.
    struct Level {
        const Json* container;
        Json::const_iterator next;
    };
    std::vector<Level> open;
    // The value to visit in the coming round, or null when the innermost open container should
    // move on. For [1,[2]] the visitor gets open, scalar 1, open, scalar 2, close, close.
    const Json* pending = &root;
    for (;;) {
        if (pending) {
            if (pending->is_array() || pending->is_object()) {
                visit.open(*pending);
                open.push_back({pending, pending->cbegin()});
            } else {
                visit.scalar(*pending);
            }
            pending = nullptr;
        }
        if (open.empty()) return;
        // This reference is good for the current round only: the push_back at the start of the
        // next one may move the levels.
        Level& top = open.back();
        // The iterator's key() throws on an array, so the object test guards both uses below.
        const bool object = top.container->is_object();
        const auto end = top.container->cend();
        while (object && top.next != end && is_internal_key(top.next.key())) ++top.next;
        if (top.next == end) {
            visit.close(*top.container);
            open.pop_back();
            continue;
        }
        if (object) visit.key(top.next.key());
        pending = &*top.next;
        // Moves on before the child is visited, so that when the child's own level is popped the
        // parent resumes at the following sibling.
        ++top.next;
    }
}

// Compact text as the reader keeps it: the server's characters as they came.
void append_compact(std::string& out, const Json& root) {
    // Puts in the commas with one flag per open container, true while the next item there needs
    // none before it. For {"a":1,"b":2} the brace pushes true, the key "a" clears it and sets it
    // again for its value, the value 1 clears it, and so "b" gets a comma.
    struct Compact {
        std::string& out;
        std::vector<bool> first;
        void separate() {
            // The root value stands in no container and takes no comma.
            if (first.empty()) return;
            if (!first.back()) out.push_back(',');
            first.back() = false;
        }
        void open(const Json& v) {
            separate();
            out.push_back(v.is_array() ? '[' : '{');
            first.push_back(true);
        }
        void key(const std::string& name) {
            separate();
            append_quoted(out, name);
            out.push_back(':');
            first.back() = true;  // the value after the key takes no comma
        }
        void scalar(const Json& v) {
            separate();
            append_scalar(out, v);
        }
        void close(const Json& v) {
            first.pop_back();
            out.push_back(v.is_array() ? ']' : '}');
        }
    } visit{out, {}};
    walk(root, visit);
}

}  // namespace

// Names a value's kind and, for a scalar, its content: 5 gives integer `5` and true gives boolean
// `true`. Arrays and objects give the kind alone, and what is neither these nor a boolean, number
// or string is called null.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + number_text(v) + "`";
        case Json::value_t::number_float: return "floating point `" + number_text(v) + "`";
        case Json::value_t::string: {
            std::string out = "string ";
            append_quoted(out, v.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

std::string compact_text(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

// ---- writer --------------------------------------------------------------------

void Writer::newline_indent(std::size_t depth) {
    // With an indent of 2, a base level of 1 and a depth of 2 the line starts with six spaces.
    // Callers check that indent_ is not negative first, since the cast would turn a negative one
    // into a huge count.
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_) * (static_cast<std::size_t>(base_level_) + depth), ' ');
}

// Runs ahead of whatever is written, keys included, and puts the comma and line break where they
// belong. A value right after its key takes neither, which is what after_key_ records; at the top
// level there is nothing to separate.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    if (!stack_.back().empty) out_.push_back(',');
    stack_.back().empty = false;
    if (indent_ >= 0) newline_indent(stack_.size());
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    stack_.push_back({});
}

// Needs a container opened before it, as the stack must not be empty here. The frame is popped
// first so that the bracket lines up with the line that opened it; an empty container closes at
// once, giving [] or {}.
void Writer::close(char bracket) {
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (!frame.empty && indent_ >= 0) newline_indent(stack_.size());
    out_.push_back(bracket);
}

// The comma is handled here, ahead of the name. Exactly one value has to follow, because
// after_key_ stays set until the next before_value.
void Writer::key(std::string_view name) {
    before_value();
    append_reader_string(out_, name);
    out_ += indent_ >= 0 ? ": " : ":";
    after_key_ = true;
}

// Copies the text unchecked, so the caller must pass one complete JSON value.
void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

void Writer::string(std::string_view text) {
    before_value();
    append_reader_string(out_, text);
}

// A value kept as JSON text (an order's instruments, a position's
// take-profit) is written member by member like any other, so its texts get
// the writer's escaping and its layout the writer's indentation.
void write_json_text(std::string_view json_text, Writer& out) {
    auto parsed = parse(json_text);
    if (!parsed) {
        // Text that does not parse is written as null, which keeps the surrounding document valid
        // and gives a key already written its value.
        out.null();
        return;
    }
    // Passes the walk's events to the Writer. A key the text repeats is written once, with its
    // last value, as parse keeps that one and walk leaves out the list of repeats.
    struct Through {
        Writer& out;
        void open(const Json& v) { v.is_array() ? out.begin_array() : out.begin_object(); }
        void key(const std::string& name) { out.key(name); }
        void scalar(const Json& v) {
            // Strings take the Writer's own escaping; append_scalar would let DEL and the C1
            // controls through raw.
            if (v.is_string()) {
                out.string(v.get_ref<const std::string&>());
            } else {
                std::string text;
                append_scalar(text, v);
                out.raw(text);
            }
        }
        void close(const Json& v) { v.is_array() ? out.end_array() : out.end_object(); }
    } visit{out};
    walk(*parsed, visit);
}

void Writer::number(double value) {
    if (std::isfinite(value)) {
        raw(format_shortest(value));
    } else {
        null();
    }
}

// ---- public API ----------------------------------------------------------------

namespace detail {

// Anything that is not a JSON number gives none, including null and the string "NaN".
std::optional<double> nan_as_none(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Gives text whatever the kind of value: 42 becomes "42" and 1.50 becomes "1.5". Booleans, arrays
// and objects become their compact JSON text, and null alone gives none.
std::optional<std::string> string_or_number(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) {
        if (v.is_number_float()) return format_shortest(v.get<double>());
        return number_text(v);
    }
    return compact_text(v);
}

}  // namespace detail

namespace {

// Builds the document in one pass: a repeated key keeps its last value and is
// listed under the internal member of its object. (The library's callback
// parser could do the marking, but it rescans all earlier siblings whenever an
// object closes, which makes an array of n objects cost n² — a pushed snapshot
// of 10,000 orders spent more time there than in reading the text.)
class DomBuilder final : public nlohmann::json_sax<Json> {
public:

    // The parser goes on while a handler returns true, as put does. A false from may_open or
    // parse_error ends the parse, with the reason left in error_.
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    // The number's source text is ignored, so digits beyond a double's precision are not kept.
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        // Checked before the slot is made, so a refused container leaves no trace in the document
        // or on the stack.
        if (!may_open()) return false;
        open_.push_back({put_slot(Json::value_t::object), {}});
        return true;
    }
    bool key(string_t& k) override {
        auto& members = open_.back().value->get_ref<Json::object_t&>();
        // For {"a":1,"a":2} the second "a" is not inserted: the name is noted as repeated, the old
        // value is cleared and 2 takes its place. A key given three times is noted twice.
        auto [it, inserted] = members.try_emplace(k);
        if (!inserted) {
            open_.back().repeated.push_back(k);
            it->second = nullptr;
        }
        // Holds the place for the value that follows at once; the next key sets it anew, so nested
        // objects may overwrite it without harm.
        member_ = &it->second;
        return true;
    }
    bool end_object() override {
        Open& o = open_.back();
        // Objects without repeats get no extra member. The list is stored before pop_back, because
        // o refers to the entry about to be removed.
        if (!o.repeated.empty()) (*o.value)[std::string(kRepeatedKeysMember)] = std::move(o.repeated);
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!may_open()) return false;
        open_.push_back({put_slot(Json::value_t::array), {}});
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    Json root;
    std::string error_;

private:
    // A container still being filled. The pointer leads into the tree under root and stays good
    // while the entry is on the stack: a parent array can move its elements only when it grows,
    // and it gets no new element until this child has closed.
    struct Open {
        Json* value;
        std::vector<std::string> repeated;
    };

    // Stops the parse (the parser itself keeps only a bit per level) before the
    // document grows deeper than any reader of it may walk.
    bool may_open() {
        // Exactly kMaxNesting levels may be open at once; the next opening bracket stops the
        // parse.
        if (open_.size() < kMaxNesting) return true;
        error_ = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
        return false;
    }

    template <class V>
    bool put(V&& v) {
        put_slot(std::forward<V>(v));
        return true;
    }
    // Places a value where the document expects the next one; gives its place.
    template <class V>
    Json* put_slot(V&& v) {
        // With nothing open, the value is the document itself.
        if (open_.empty()) {
            root = Json(std::forward<V>(v));
            return &root;
        }
        Json& parent = *open_.back().value;
        // An array appends, while an object fills the member its last key prepared. The returned
        // place lets start_object and start_array push the new container as the one to fill next.
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }

    std::vector<Open> open_;
    Json* member_ = nullptr;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // The library takes a NUL byte for the end of the input and would quietly
    // drop whatever follows it; a raw NUL is never JSON, wherever it stands.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The offset counts from zero and the message from one: a NUL in first place is reported
        // at byte 1.
        return fail(Error::json(fmt::format("syntax error at byte {}: a NUL character is not JSON", nul + 1)));
    }
    DomBuilder dom;
    bool ok = false;
    // A library exception becomes a message like any other syntax error, so callers learn of it
    // through the Result.
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &dom);
    } catch (const Json::exception& e) {
        dom.error_ = e.what();
    }
    if (ok) return std::move(dom.root);
    std::string message = std::move(dom.error_);
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
        // The nesting message from may_open has no such tag and stays whole.
        if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return fail(Error::json(message));
}

template <class T>
std::expected<T, std::string> read(const Value& value) {
    return read_record<T>(value);
}

template <class T>
std::expected<std::vector<T>, std::string> read_list(const Value& value) {
    return read_value<std::vector<T>>(value);
}

// The template bodies stand in this source file, so other files can link only against the types
// instantiated here. A new record type needs its own line for read, and one for read_list if lists
// of it are read.
template std::expected<Order, std::string> read<Order>(const Value&);
template std::expected<OrderLeg, std::string> read<OrderLeg>(const Value&);
template std::expected<Position, std::string> read<Position>(const Value&);
template std::expected<PositionKey, std::string> read<PositionKey>(const Value&);
template std::expected<Instrument, std::string> read<Instrument>(const Value&);
template std::expected<AccountMetrics, std::string> read<AccountMetrics>(const Value&);
template std::expected<std::vector<Order>, std::string> read_list<Order>(const Value&);
template std::expected<std::vector<OrderLeg>, std::string> read_list<OrderLeg>(const Value&);
template std::expected<std::vector<Position>, std::string> read_list<Position>(const Value&);
template std::expected<std::vector<PositionKey>, std::string> read_list<PositionKey>(const Value&);
template std::expected<std::vector<Instrument>, std::string> read_list<Instrument>(const Value&);
template std::expected<std::vector<AccountMetrics>, std::string> read_list<AccountMetrics>(const Value&);

std::optional<double> nan_as_none(const Value& value) { return detail::nan_as_none(value); }
std::optional<std::string> string_or_number(const Value& value) { return detail::string_or_number(value); }

std::string dump_compact(const Value& value) { return compact_text(value); }

// OrderCollector builds keys from this text, so a change to the layout or the fields also affects
// which orders it takes for repeats. The level shifts the indentation for a record set inside a
// larger document.
std::string write_order(const Order& order, int indent, int level) {
    Writer out(indent, level);
    detail::write_record(order, out);
    return std::move(out.text());
}

// The whole list goes through one Writer, which places the commas between orders and indents by
// two spaces.
std::string write_orders_pretty(const std::vector<Order>& orders) {
    Writer out(2);
    detail::write_value(orders, out);
    return std::move(out.text());
}

namespace {

// Works for record types that have a field table; the others go through member below.
template <class T>
std::string write_one(const T& record, int indent, int level) {
    Writer out(indent, level);
    detail::write_record(record, out);
    return std::move(out.text());
}

// Records that are never read from JSON have no field table: their writers list the keys here.
template <class V>
void member(Writer& out, std::string_view key, const V& value) {
    // Key and value are written as a pair, so the Writer is never left with a key waiting for its
    // value.
    out.key(key);
    detail::write_value(value, out);
}

}  // namespace

// The calls fix both the set of keys and their order; a field added to Account appears in the
// output once it has a line here.
std::string write_account(const Account& account, int indent, int level) {
    Writer out(indent, level);
    out.begin_object();
    member(out, "id", account.id);
    member(out, "accountCode", account.accountCode);
    member(out, "cashType", account.cashType);
    member(out, "tradeAssetTypes", account.tradeAssetTypes);
    member(out, "currency", account.currency);
    member(out, "paperMoney", account.paperMoney);
    out.end_object();
    return std::move(out.text());
}

std::string write_metrics(const AccountMetrics& metrics, int indent, int level) {
    return write_one(metrics, indent, level);
}

std::string write_position(const Position& position, int indent, int level) {
    return write_one(position, indent, level);
}

std::string write_instrument(const Instrument& instrument, int indent, int level) {
    return write_one(instrument, indent, level);
}

namespace {

// The fill's time: whole seconds as the other records write instants, the
// milliseconds only when the broker gave them.

void write_fill_into(const Fill& fill, Writer& out) {
    // Writes into the caller's Writer, so the same code serves a single fill and an element of a
    // list.
    out.begin_object();
    // 1710165600000 gives "2024-03-11T14:00:00Z", and 250 ms later "2024-03-11T14:00:00.250Z". A
    // time outside the accepted years gives an empty string.
    member(out, "time", epoch_ms_to_iso_millis(fill.time));
    member(out, "account", fill.account);
    member(out, "symbol", fill.symbol);
    member(out, "side", fill.side);
    member(out, "quantity", fill.quantity);
    member(out, "price", fill.price);
    member(out, "commission", fill.commission);
    member(out, "commissionCurrency", fill.commissionCurrency);
    member(out, "realizedPnl", fill.realizedPnl);
    member(out, "execId", fill.execId);
    member(out, "permId", fill.permId);
    member(out, "orderId", fill.orderId);
    member(out, "orderRef", fill.orderRef);
    member(out, "exchange", fill.exchange);
    out.end_object();
}

}  // namespace

std::string write_fill(const Fill& fill, int indent, int level) {
    Writer out(indent, level);
    write_fill_into(fill, out);
    return std::move(out.text());
}

std::string write_fills_pretty(const std::vector<Fill>& fills) {
    Writer out(2);
    // The array is opened by hand because Fill has no field table. Sharing one Writer gives the
    // fills their commas and indentation.
    out.begin_array();
    for (const Fill& fill : fills) write_fill_into(fill, out);
    out.end_array();
    return std::move(out.text());
}

std::string write_short_locate(const ShortLocateRequest& request, int indent, int level) {
    Writer out(indent, level);
    out.begin_object();
    member(out, "id", request.id);
    member(out, "symbol", request.symbol);
    member(out, "destination", request.destination);
    // The key is written whether or not there is a quote, so a reader finds either an object or
    // null under it. One of the two branches must supply the value before the next member.
    out.key("quote");
    if (const auto& quote = request.quote) {
        out.begin_object();
        member(out, "expiresAt", quote->expiresAt);
        member(out, "availableQuantity", quote->availableQuantity);
        member(out, "ratePerShare", quote->ratePerShare);
        member(out, "totalCost", quote->totalCost);
        out.end_object();
    } else {
        out.null();
    }
    member(out, "createdTime", request.createdTime);
    member(out, "requestedQuantity", request.requestedQuantity);
    // The status goes out as its word, such as "Quoted", not as the enum's number.
    member(out, "status", std::string(to_string(request.status)));
    out.end_object();
    return std::move(out.text());
}

std::string write_quote(const PriceQuote& quote, int indent, int level) {
    Writer out(indent, level);
    out.begin_object();
    member(out, "symbol", quote.symbol);
    member(out, "bid", quote.bid);
    member(out, "ask", quote.ask);
    member(out, "last", quote.last);
    member(out, "time", quote.time);
    member(out, "volume", quote.volume);
    out.end_object();
    return std::move(out.text());
}

// A lone string with the same escaping as the texts inside records: quotes included, invalid UTF-8
// replaced.
std::string write_string(std::string_view text) {
    Writer out;
    out.string(text);
    return std::move(out.text());
}

}  // namespace zelkora::json
