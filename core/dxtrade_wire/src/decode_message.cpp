// Envelope and body decoding of DXtrade push messages.

#include <cstdio>

#include <fmt/format.h>

#include "debug_switch.hpp"
#include "debug_render.hpp"
#include "diagnostics.hpp"
#include "decode_wire.hpp"
#include "json_reader.hpp"
#include "json_record.hpp"
#include "record_tables.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

using json::Cursor;
using json::Dialect;
using json::Document;
using json::Kind;
using json::ReadError;
using json::ReadResult;

// ---- bodies --------------------------------------------------------------------

// What an envelope says besides its body.
struct Envelope {
    std::string type;
    bool has_type = false;
    std::string account_compact = "null";  // compact JSON, for diagnostics
    std::string account_text;              // value_to_string of the account id
};

// Reads the body as T; a record that does not fit writes the failure line.
template <class T>
ReadResult read_body(Cursor& body, T& out, std::string_view failure_prefix) {
    auto e = json::detail::pull_into<T, Dialect::Wire>(out, body);
    if (e && !e->malformed && debug_enabled()) diagnostics::debug("{}{}\n", failure_prefix, e->text());
    return e;
}

// The first key of an order's "instruments" object, byte-wise smallest.
std::optional<std::string> first_instrument_key(const JsonText& instruments) {
    Document doc;
    Cursor root;
    Kind kind{};
    if (doc.open(instruments.text) || doc.root(root) || root.kind(kind) || kind != Kind::Object) return std::nullopt;
    std::optional<std::string> best;
    Cursor value;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (root.next_field(more, key, value)) return std::nullopt;
        if (!more) break;
        if (!best || key < *best) best = std::string(key);
        if (value.skip()) return std::nullopt;
    }
    return best;
}

void fix_up_order(Order& order, const std::string& account_id) {
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!order.instrument && order.instruments) order.instrument = first_instrument_key(*order.instruments);
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
    if (!order.transactionTime && (order.lastFillTime || order.modifiedTime))
        order.transactionTime = epoch_ms_to_iso(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
}

// A string member as a parsed document would hold it: the last occurrence of
// the key counts, and a value that is not a string is no string.
ReadResult read_string_member(Cursor& value, std::optional<std::string>& out) {
    Kind kind{};
    if (auto e = value.kind(kind)) return e;
    if (kind != Kind::String) {
        out.reset();
        return value.skip();
    }
    std::string text;
    if (auto e = value.read(text)) return e;
    out = std::move(text);
    return std::nullopt;
}

// {"accountId": "..."} of ACCOUNT_SWITCHED; "" when there is none.
ReadResult read_switched_account(Cursor& body, std::string& out) {
    Kind kind{};
    if (auto e = body.kind(kind)) return e;
    if (kind != Kind::Object) return body.skip();
    std::optional<std::string> id;
    Cursor value;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (auto e = body.next_field(more, key, value)) return e;
        if (!more) break;
        if (key == "accountId") {
            if (auto e = read_string_member(value, id)) return e;
        } else if (auto e = value.skip()) {
            return e;
        }
    }
    out = id.value_or("");
    return std::nullopt;
}

// The rejections in a MESSAGE body: TRADE_LOG entries whose parameters say REJECTED.
struct RejectionParameters {
    std::optional<std::string> orderStatus, rejectReason, symbol, orderKey, orderCode;
};

ReadResult read_rejection_parameters(Cursor& params, RejectionParameters& out) {
    out = {};
    Kind kind{};
    if (auto e = params.kind(kind)) return e;
    if (kind != Kind::Object) return params.skip();
    Cursor value;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (auto e = params.next_field(more, key, value)) return e;
        if (!more) return std::nullopt;
        std::optional<std::string>* member = key == "orderStatus"    ? &out.orderStatus
                                             : key == "rejectReason" ? &out.rejectReason
                                             : key == "symbol"       ? &out.symbol
                                             : key == "orderKey"     ? &out.orderKey
                                             : key == "orderCode"    ? &out.orderCode
                                                                     : nullptr;
        if (auto e = member ? read_string_member(value, *member) : value.skip()) return e;
    }
}

ReadResult read_rejections(Cursor& body, std::vector<OrderRejection>& out) {
    Kind kind{};
    if (auto e = body.kind(kind)) return e;
    if (kind != Kind::Array) return body.skip();
    Cursor element;
    Cursor value;
    for (;;) {
        bool more = false;
        if (auto e = body.next_element(more, element)) return e;
        if (!more) return std::nullopt;
        if (auto e = element.kind(kind)) return e;
        if (kind != Kind::Object) {
            if (auto e = element.skip()) return e;
            continue;
        }
        std::optional<std::string> category;
        RejectionParameters params;
        for (;;) {
            std::string_view key;
            if (auto e = element.next_field(more, key, value)) return e;
            if (!more) break;
            ReadResult e = key == "messageCategory" ? read_string_member(value, category)
                           : key == "parameters"    ? read_rejection_parameters(value, params)
                                                    : value.skip();
            if (e) return e;
        }
        if (category != "TRADE_LOG" || params.orderStatus != "REJECTED") continue;
        OrderRejection r;
        r.reason = params.rejectReason.value_or("");
        r.symbol = params.symbol.value_or("");
        r.order_code = params.orderKey ? *params.orderKey : params.orderCode.value_or("");
        if (r.reason.empty()) continue;
        out.push_back(std::move(r));
    }
}

PriceQuote quote_of(QuoteWire w) {
    PriceQuote q;
    q.symbol = std::move(*w.symbol);
    q.bid = w.bid;
    q.ask = w.ask;
    q.last = w.markPrice;
    q.time = w.date;
    return q;
}

PriceQuote quote_of(TradeWire w) {
    PriceQuote q;
    q.symbol = std::move(*w.symbol);
    q.last = w.last;
    q.time = w.time;
    q.volume = w.volume;
    return q;
}

bool is_short_locate_update(std::string_view type) {
    return type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
           type == "SHORT_LOCATE_REQUEST";
}

// The account's lists, which the server pushes whole.
bool is_account_list(std::string_view type) { return type == "ORDERS" || type == "POSITIONS"; }

// The types whose whole body the debug log shows.
bool shows_raw_body(std::string_view type) {
    return type == "ORDERS" || type == "POSITIONS" || type == "SHORT_LOCATE_ORDER" || is_short_locate_update(type);
}

// Decodes the body by the type name into `out`; leaves `out` empty when the
// message stays Unhandled. A record that does not fit is an error (not
// malformed) after its failure line.
ReadResult decode_body(Cursor& body, const Envelope& env, std::optional<DxTradeMessage>& out) {
    const std::string& type = env.type;
    if (type == "ACCOUNTS") {
        AccountsBody b;
        if (auto e = read_body(body, b, "[ws] Failed to parse ACCOUNTS body: ")) return e;
        out = msg::Accounts{std::move(b.availableAccounts), std::move(b.currentAccount)};
    } else if (type == "ACCOUNT_SWITCHED") {
        std::string id;
        if (auto e = read_switched_account(body, id)) return e;
        diagnostics::debug("[ws] ACCOUNT_SWITCHED to {}\n", id);
        out = msg::AccountSwitched{std::move(id)};
    } else if (type == "ACCOUNT_METRICS") {
        AccountMetricsBody b;
        if (auto e = read_body(body, b, "[ws] Failed to parse ACCOUNT_METRICS body: ")) return e;
        if (b.allMetrics) out = msg::AccountMetrics{std::move(*b.allMetrics), env.account_text};
    } else if (type == "ORDERS") {
        std::vector<Order> orders;
        if (auto e = read_body(body, orders, "[ws] Failed to parse ORDERS body: ")) return e;
        for (auto& o : orders) fix_up_order(o, env.account_text);
        out = msg::Orders{env.account_text, std::move(orders)};
    } else if (type == "POSITIONS") {
        std::vector<Position> positions;
        if (auto e = read_body(body, positions, "[ws] Failed to parse POSITIONS body: ")) return e;
        out = msg::Positions{env.account_text, std::move(positions)};
    } else if (type == "QUOTE") {
        std::vector<QuoteWire> wires;
        if (auto e = read_body(body, wires, "[ws] Failed to parse QUOTE body: ")) return e;
        msg::Quotes m;
        for (auto& w : wires)
            if (w.symbol) m.quotes.push_back(quote_of(std::move(w)));
        out = std::move(m);
    } else if (type == "TRADE") {
        std::vector<TradeWire> wires;
        if (auto e = read_body(body, wires, "[ws] Failed to parse TRADE body: ")) return e;
        msg::Trades m;
        for (auto& w : wires)
            if (w.symbol) m.quotes.push_back(quote_of(std::move(w)));
        out = std::move(m);
    } else if (type == "SUMMARY") {
        std::vector<SummaryWire> wires;
        if (auto e = read_body(body, wires, "[ws] Failed to parse SUMMARY body: ")) return e;
        out = msg::Summaries{};
    } else if (type == "SHORT_LOCATE_DESTINATIONS") {
        ShortLocateDestinationsBody b;
        if (auto e = read_body(body, b, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ")) return e;
        out = msg::ShortLocateDestinations{std::move(b.destinationCodes)};
    } else if (type == "SHORT_LOCATE_ORDER") {
        std::vector<ShortLocateOrderWire> wires;
        if (auto e = read_body(body, wires, "[ws] Failed to parse SHORT_LOCATE_ORDER body: ")) return e;
        msg::ShortLocateOrders m;
        for (auto& w : wires) m.requests.push_back(to_short_locate_request(std::move(w)));
        out = std::move(m);
    } else if (is_short_locate_update(type)) {
        ShortLocateUpdateBody b;
        if (auto e = read_body(body, b, fmt::format("[ws] Failed to parse {} body: ", type))) return e;
        auto request = to_short_locate_request(std::move(b));
        if (!request) {
            diagnostics::debug("[ws] Failed to convert {} body to ShortLocateRequest\n", type);
        } else {
            out = msg::ShortLocateUpdate{std::move(*request)};
        }
    } else if (type == "INSTRUMENTS") {
        std::vector<Instrument> list;
        if (auto e = read_body(body, list, "[ws] Failed to parse INSTRUMENTS body: ")) return e;
        out = msg::Instruments{std::move(list)};
    } else if (type == "ZEDA_DEFAULT_BROKERAGE_ROUTING") {
        DefaultRoutesBody b;
        if (auto e = read_body(body, b, "[ws] Failed to parse ZEDA_DEFAULT_BROKERAGE_ROUTING: ")) return e;
        if (debug_enabled()) diagnostics::debug("[ws] DEFAULT_ROUTES: {}\n", debug::nested_text_map(b.defaultRoutes));
        out = msg::DefaultRoutes{std::move(b.defaultRoutes)};
    } else if (type == "USER_SETTINGS") {
        UserSettingsBody b;
        if (auto e = read_body(body, b, "[ws] Failed to parse USER_SETTINGS: ")) return e;
        diagnostics::debug("[ws] USER_SETTINGS: {} keys\n", b.settings.size());
        out = msg::UserSettings{std::move(b.settings)};
    } else if (type == "LADDER") {
        std::vector<LadderBookWire> books;
        if (auto e = read_body(body, books, "[ws] Failed to parse LADDER body: ")) return e;
        out = msg::Ladder{std::move(books)};
    } else if (type == "TIME_AND_SALE") {
        std::vector<TimeAndSaleSymbolWire> list;
        if (auto e = read_body(body, list, "[ws] Failed to parse TIME_AND_SALE body: ")) return e;
        out = msg::TimeAndSales{std::move(list)};
    } else if (type == "MESSAGE") {
        std::vector<OrderRejection> rejections;
        if (auto e = read_rejections(body, rejections)) return e;
        if (!rejections.empty()) out = msg::OrderRejections{std::move(rejections)};
    } else {
        return body.skip();
    }
    return std::nullopt;
}

// ---- envelope ------------------------------------------------------------------

constexpr std::string_view kEnvelopeKeys[] = {"type", "accountId", "body"};

ReadError envelope_error(std::string message) { return ReadError{std::move(message), {}}; }

ReadResult read_type(Cursor& value, Envelope& env) {
    std::string type;
    if (auto e = value.read(type)) {
        if (!e->malformed) e->message += " (field `type` of WsEnvelope)";
        return e;
    }
    env.type = std::move(type);
    env.has_type = true;
    return std::nullopt;
}

ReadResult read_account(Cursor& value, Envelope& env) {
    Kind kind{};
    if (auto e = value.kind(kind)) return e;
    if (kind == Kind::String) {
        if (auto e = value.read(env.account_text)) return e;
        env.account_compact.clear();
        json::append_quoted(env.account_compact, env.account_text);
        return std::nullopt;
    }
    JsonText text;
    if (auto e = value.read(text)) return e;
    env.account_compact = text.text;
    env.account_text = std::move(text.text);
    return std::nullopt;
}

// How far the first walk over an envelope got.
struct Scan {
    ReadResult error;           // malformed, the envelope's own error, or the body's record error
    bool body_decoded = false;  // decode_body ran to its end
    bool failed_in_body = false;  // the error came up inside the body's value
};

// Reads member `index` (type, accountId, body) of the envelope. The body is
// decoded when asked to and the type is known by then; otherwise walked.
ReadResult read_member(std::size_t index, Cursor& value, Envelope& env, bool decode, Scan& scan,
                       std::optional<DxTradeMessage>& message) {
    Kind kind{};
    if (auto e = value.kind(kind)) return e;
    // null is the same as missing.
    if (kind == Kind::Null) return value.skip();
    switch (index) {
        case 0: return read_type(value, env);
        case 1: return read_account(value, env);
        default:
            if (!decode || !env.has_type) return value.skip();
            // A body that does not fit its record stops this walk (not malformed).
            if (auto e = decode_body(value, env, message)) return e;
            scan.body_decoded = true;
            return std::nullopt;
    }
}

Scan scan_envelope(Document& doc, Envelope& env, bool decode, std::optional<DxTradeMessage>& message) {
    Scan scan;
    Cursor root;
    Cursor value;
    Kind kind{};
    if ((scan.error = doc.root(root)) || (scan.error = root.kind(kind))) return scan;
    if (kind == Kind::Object) {
        bool seen[3] = {};
        for (;;) {
            bool more = false;
            std::string_view key;
            if ((scan.error = root.next_field(more, key, value)) || !more) break;
            std::size_t index = 0;
            while (index < 3 && kEnvelopeKeys[index] != key) ++index;
            if (index == 3) {
                if ((scan.error = value.skip())) break;
                continue;
            }
            if (seen[index]) {
                scan.error = envelope_error(fmt::format("duplicate field `{}` in WsEnvelope", key));
                break;
            }
            seen[index] = true;
            if ((scan.error = read_member(index, value, env, decode, scan, message))) {
                scan.failed_in_body = index == 2;
                break;
            }
        }
    } else if (kind == Kind::Array) {
        std::size_t length = 0;
        for (;; ++length) {
            bool more = false;
            if ((scan.error = root.next_element(more, value)) || !more) break;
            if (length >= 3) {
                if ((scan.error = value.skip())) break;
                continue;
            }
            if ((scan.error = read_member(length, value, env, decode, scan, message))) {
                scan.failed_in_body = length == 2;
                break;
            }
        }
        if (!scan.error && length != 3) {
            scan.error = envelope_error(
                fmt::format("invalid length {}, expected struct WsEnvelope with 3 elements", length));
        }
    } else {
        scan.error = root.type_error("struct WsEnvelope");
    }
    if (!scan.error && !env.has_type) scan.error = envelope_error("missing field `type`");
    return scan;
}

// Gives `read` the body (a null value when there is none), walking the
// envelope from its start again.
template <class F>
ReadResult with_body(Document& doc, F&& read) {
    doc.rewind();
    Cursor root;
    Cursor value;
    Kind kind{};
    if (auto e = doc.root(root)) return e;
    if (auto e = root.kind(kind)) return e;
    for (std::size_t index = 0;; ++index) {
        bool more = false;
        std::string_view key = "body";
        auto e = kind == Kind::Object ? root.next_field(more, key, value) : root.next_element(more, value);
        if (e) return e;
        if (!more) break;
        if ((kind == Kind::Object ? key == "body" : index == 2)) {
            Kind value_kind{};
            if (auto e2 = value.kind(value_kind)) return e2;
            if (value_kind != Kind::Null) return read(value);
            break;
        }
        if (auto e2 = value.skip()) return e2;
    }
    Document null_doc;
    Cursor null_value;
    if (auto e = null_doc.open("null")) return e;
    if (auto e = null_doc.root(null_value)) return e;
    return read(null_value);
}

std::string body_text(Document& doc) {
    JsonText text{"null"};
    with_body(doc, [&](Cursor& body) { return body.read(text); });
    return std::move(text.text);
}

// The whole text walked once more: whether it is JSON decides between "not
// an envelope" and the envelope's own error.
ReadResult check_whole(Document& doc) {
    doc.rewind();
    Cursor root;
    if (auto e = doc.root(root)) return e;
    if (auto e = root.skip()) return e;
    return doc.finish();
}

void announce(const std::vector<OrderRejection>& rejections) {
    for (const auto& r : rejections) {
        // The reason's own line feeds are escaped too: the line stays one line.
        diagnostics::write(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", terminal_safe(r.symbol),
                                       terminal_safe(r.reason)));
    }
}

}  // namespace

namespace detail {

// Decodes one envelope from its text. Nothing is written before the whole
// text is known to be JSON: a text that is not fails as a whole (malformed).
// Without the debug log the body is decoded during the first walk; with it,
// the envelope's lines come first, so the body is read in a second walk.
std::expected<DxTradeMessage, ReadError> decode_envelope(std::string_view text, std::size_t zeros_after) {
    Document doc;
    if (auto e = doc.open(text, zeros_after)) return std::unexpected(std::move(*e));
    const bool debug = debug_enabled();
    Envelope env;
    std::optional<DxTradeMessage> message;
    Scan scan = scan_envelope(doc, env, !debug, message);
    if (scan.error && scan.error->malformed) {
        // An account list whose envelope said what it is before its body
        // broke (a number past a double, nesting past the limit, a cut-off
        // text) is kept as an unread list; anything else that is not JSON is
        // no message.
        if (scan.failed_in_body && env.has_type && is_account_list(env.type)) {
            const std::string reason = scan.error->text();
            diagnostics::debug("[ws] Failed to parse {} body: {}\n", env.type, reason);
            return msg::Unhandled{env.type, JsonText{"null"}, env.account_text, reason};
        }
        return std::unexpected(std::move(*scan.error));
    }
    // Why the body did not fit its record, when it did not.
    std::optional<std::string> unreadable;
    if (scan.error) {
        unreadable = scan.error->text();
        // The first walk stopped early (at the envelope's own error, or at a
        // body that did not fit): walk it again without the body, then all of it.
        doc.rewind();
        Envelope again;
        std::optional<DxTradeMessage> unused;
        Scan recheck = scan_envelope(doc, again, false, unused);
        if (recheck.error) {
            if (auto e = check_whole(doc)) return std::unexpected(std::move(*e));
            return std::unexpected(std::move(*recheck.error));
        }
        env = std::move(again);
        scan = recheck;
        message.reset();
    }
    if (auto e = doc.finish()) return std::unexpected(std::move(*e));

    if (debug) {
        diagnostics::debug("[ws] Got message type={} accountId={}\n", env.type, env.account_compact);
    }
    if (!scan.body_decoded) {
        if (debug && shows_raw_body(env.type)) {
            diagnostics::debug("[ws] {} raw body: {}\n", env.type, body_text(doc));
        }
        message.reset();
        if (auto e = with_body(doc, [&](Cursor& body) { return decode_body(body, env, message); })) {
            if (e->malformed) return std::unexpected(std::move(*e));
            unreadable = e->text();
        }
    }
    if (!message) return msg::Unhandled{env.type, JsonText{body_text(doc)}, env.account_text, std::move(unreadable)};
    if (auto* rejections = std::get_if<msg::OrderRejections>(&*message)) announce(rejections->rejections);
    return std::move(*message);
}

}  // namespace detail

}  // namespace zelkora::dxtrade
