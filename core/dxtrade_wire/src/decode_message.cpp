// Envelope and body decoding of DXtrade push messages.

#include <cstdio>

#include "debug_switch.hpp"
#include "debug_render.hpp"
#include "decode_wire.hpp"
#include "json_record.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {
namespace detail {

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", debug::quoted(v.get_ref<const std::string&>()));
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_shortest(v.get<double>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

bool is_internal_key(std::string_view key) { return json::is_internal_key(key); }

bool key_repeated(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto marker = object.find(std::string(json::kRepeatedKeysMember));
    if (marker == object.end() || !marker->is_array()) return false;
    for (const auto& k : *marker)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

Fields::Fields(const Json& value, const char* record, std::initializer_list<const char*> keys)
    : value_(value), record_(record), keys_(keys) {
    if (value.is_object()) {
        for (const char* k : keys_) {
            if (key_repeated(value, k)) {
                fail(fmt::format("duplicate field `{}` in {}", k, record_));
                return;
            }
        }
    } else if (value.is_array()) {
        if (value.size() > keys_.size())
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record_,
                             keys_.size()));
    } else {
        fail(fmt::format("invalid type: {}, expected struct {}", describe(value), record_));
    }
}

const Json* Fields::at(std::size_t index) const {
    const Json* v = nullptr;
    if (value_.is_object()) {
        auto it = value_.find(keys_[index]);
        if (it != value_.end()) v = &*it;
    } else if (value_.is_array()) {
        if (index < value_.size()) v = &value_[index];
    }
    if (v && v->is_null()) return nullptr;
    return v;
}

}  // namespace detail

// The lines quote frames and bodies as the server sent them: escaped, so that
// turning the debug switch on does not hand the terminal to the server.
void debug_line(std::string_view text) {
    if (!debug_enabled()) return;
    const std::string shown = terminal_safe(text, LineFeeds::Keep);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

// Continuation bytes before the first character are kept and not counted;
// from there on the count is the core's first-characters rule.
std::string_view cut_chars(std::string_view text, std::size_t n) {
    std::size_t strays = 0;
    while (strays < text.size() && (static_cast<unsigned char>(text[strays]) & 0xC0) == 0x80) ++strays;
    return text.substr(0, strays + first_chars(text.substr(strays), n).size());
}

// ---------------------------------------------------------------------------

using detail::Conv;
using detail::Err;
using detail::Fields;
using detail::Json;

namespace detail {

std::expected<DxTradeAccount, Err> Conv<DxTradeAccount>::from(const Json& v) {
    Fields f(v, "DxTradeAccount", {"id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency"});
    DxTradeAccount a;
    // "id" is any JSON value but must be there; null counts as missing.
    f.req(0, a.id);
    f.opt(1, a.accountCode);
    f.opt(2, a.paperMoney);
    f.opt(3, a.cashType);
    f.opt(4, a.tradeAssetTypes);
    f.opt(5, a.currency);
    return f.finish(std::move(a));
}

std::expected<AccountsBody, Err> Conv<AccountsBody>::from(const Json& v) {
    Fields f(v, "AccountsBody", {"currentAccount", "availableAccounts"});
    AccountsBody b;
    f.opt(0, b.currentAccount);
    f.def(1, b.availableAccounts);
    return f.finish(std::move(b));
}

std::expected<AccountMetricsBody, Err> Conv<AccountMetricsBody>::from(const Json& v) {
    Fields f(v, "AccountMetricsBody", {"allMetrics"});
    AccountMetricsBody b;
    f.opt(0, b.allMetrics);
    return f.finish(std::move(b));
}

std::expected<QuoteWire, Err> Conv<QuoteWire>::from(const Json& v) {
    Fields f(v, "QuoteWire", {"symbol", "bid", "ask", "markPrice", "date"});
    QuoteWire w;
    f.opt(0, w.symbol);
    f.opt(1, w.bid);
    f.opt(2, w.ask);
    f.opt(3, w.markPrice);
    f.opt(4, w.date);
    return f.finish(std::move(w));
}

std::expected<TradeWire, Err> Conv<TradeWire>::from(const Json& v) {
    Fields f(v, "TradeWire", {"symbol", "last", "volume", "quantity", "time", "lastDirection"});
    TradeWire w;
    f.opt(0, w.symbol);
    f.opt(1, w.last);
    f.opt(2, w.volume);
    f.opt(3, w.quantity);
    f.opt(4, w.time);
    f.opt(5, w.lastDirection);
    return f.finish(std::move(w));
}

std::expected<SummaryWire, Err> Conv<SummaryWire>::from(const Json& v) {
    Fields f(v, "SummaryWire",
             {"symbol", "dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose", "openInterest", "quantity"});
    SummaryWire w;
    f.opt(0, w.symbol);
    f.opt(1, w.dayHigh);
    f.opt(2, w.dayLow);
    f.opt(3, w.dayOpen);
    f.opt(4, w.dayClosePrice);
    f.opt(5, w.prevDayClose);
    f.opt(6, w.openInterest);
    f.opt(7, w.quantity);
    return f.finish(std::move(w));
}

std::expected<ShortLocateDestinationsBody, Err> Conv<ShortLocateDestinationsBody>::from(const Json& v) {
    Fields f(v, "ShortLocateDestinationsBody", {"destinationCodes"});
    ShortLocateDestinationsBody b;
    f.def(0, b.destinationCodes);
    return f.finish(std::move(b));
}

std::expected<ShortLocateOrderWire, Err> Conv<ShortLocateOrderWire>::from(const Json& v) {
    Fields f(v, "ShortLocateOrderWire",
             {"orderId", "accountId", "accountCode", "createdTime", "state", "symbol", "requestedQuantity",
              "offerQuantity", "filledQuantity", "offerPrice", "fillPrice", "totalPrice", "provider", "expiresIn",
              "rejectReason"});
    ShortLocateOrderWire w;
    f.req(0, w.orderId);
    f.def(1, w.accountId);
    f.def(2, w.accountCode);
    f.def(3, w.createdTime);
    f.def(4, w.state);
    f.def(5, w.symbol);
    f.def(6, w.requestedQuantity);
    f.def(7, w.offerQuantity);
    f.def(8, w.filledQuantity);
    f.def(9, w.offerPrice);
    f.def(10, w.fillPrice);
    f.def(11, w.totalPrice);
    f.def(12, w.provider);
    f.def(13, w.expiresIn);
    f.opt(14, w.rejectReason);
    return f.finish(std::move(w));
}

std::expected<ShortLocateUpdateBody, Err> Conv<ShortLocateUpdateBody>::from(const Json& v) {
    Fields f(v, "ShortLocateUpdateBody",
             {"id", "requestId", "symbol", "requestedQuantity", "quantity", "destination", "status",
              "availableQuantity", "rate", "ratePerShare", "totalCost", "expiresAt", "expirationTime", "createdTime",
              "message"});
    ShortLocateUpdateBody b;
    f.opt(0, b.id);
    f.opt(1, b.requestId);
    f.opt(2, b.symbol);
    f.opt(3, b.requestedQuantity);
    f.opt(4, b.quantity);
    f.opt(5, b.destination);
    f.opt(6, b.status);
    f.opt(7, b.availableQuantity);
    f.opt(8, b.rate);
    f.opt(9, b.ratePerShare);
    f.opt(10, b.totalCost);
    f.opt(11, b.expiresAt);
    f.opt(12, b.expirationTime);
    f.opt(13, b.createdTime);
    f.opt(14, b.message);
    return f.finish(std::move(b));
}

std::expected<DefaultRoutesBody, Err> Conv<DefaultRoutesBody>::from(const Json& v) {
    Fields f(v, "DefaultRoutesBody", {"defaultRoutes"});
    DefaultRoutesBody b;
    f.req(0, b.defaultRoutes);
    return f.finish(std::move(b));
}

std::expected<UserSettingsBody, Err> Conv<UserSettingsBody>::from(const Json& v) {
    Fields f(v, "UserSettingsBody", {"settings"});
    UserSettingsBody b;
    f.req(0, b.settings);
    return f.finish(std::move(b));
}

std::expected<LadderSymbolWire, Err> Conv<LadderSymbolWire>::from(const Json& v) {
    Fields f(v, "LadderSymbolWire", {"symbol", "modelFilter"});
    LadderSymbolWire w;
    f.req(0, w.symbol);
    f.req(1, w.modelFilter);
    return f.finish(std::move(w));
}

std::expected<LadderExchangeWire, Err> Conv<LadderExchangeWire>::from(const Json& v) {
    Fields f(v, "LadderExchangeWire", {"exchangeCode", "size"});
    LadderExchangeWire w;
    f.req(0, w.exchangeCode);
    f.def(1, w.size);
    return f.finish(std::move(w));
}

std::expected<LadderLevelWire, Err> Conv<LadderLevelWire>::from(const Json& v) {
    Fields f(v, "LadderLevelWire", {"price", "size", "marketMakerTOs"});
    LadderLevelWire w;
    f.req(0, w.price);
    f.req(1, w.size);
    f.def(2, w.marketMakerTOs);
    return f.finish(std::move(w));
}

std::expected<LadderBookWire, Err> Conv<LadderBookWire>::from(const Json& v) {
    Fields f(v, "LadderBookWire", {"orderBookSymbol", "bids", "asks"});
    LadderBookWire w;
    f.req(0, w.orderBookSymbol);
    f.def(1, w.bids);
    f.def(2, w.asks);
    return f.finish(std::move(w));
}

std::expected<TimeAndSaleEntryWire, Err> Conv<TimeAndSaleEntryWire>::from(const Json& v) {
    Fields f(v, "TimeAndSaleEntryWire", {"time", "exchangeCode", "price", "size", "type"});
    TimeAndSaleEntryWire w;
    f.req(0, w.time);
    f.opt(1, w.exchangeCode);
    f.req(2, w.price);
    f.req(3, w.size);
    f.opt(4, w.type);
    return f.finish(std::move(w));
}

std::expected<TimeAndSaleSymbolWire, Err> Conv<TimeAndSaleSymbolWire>::from(const Json& v) {
    Fields f(v, "TimeAndSaleSymbolWire", {"symbol", "list"});
    TimeAndSaleSymbolWire w;
    f.req(0, w.symbol);
    f.def(1, w.list);
    return f.finish(std::move(w));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// WsEnvelope

namespace {

const Json& null_json() {
    static const Json null_value;
    return null_value;
}

std::unique_ptr<Json> copy_json(const std::unique_ptr<Json>& p) {
    return p ? std::make_unique<Json>(*p) : nullptr;
}

}  // namespace

WsEnvelope::WsEnvelope() = default;
WsEnvelope::~WsEnvelope() = default;
WsEnvelope::WsEnvelope(WsEnvelope&&) noexcept = default;
WsEnvelope& WsEnvelope::operator=(WsEnvelope&&) noexcept = default;
WsEnvelope::WsEnvelope(const WsEnvelope& other)
    : type_(other.type_), account_id_(copy_json(other.account_id_)), body_(copy_json(other.body_)) {}
WsEnvelope& WsEnvelope::operator=(const WsEnvelope& other) {
    if (this != &other) {
        type_ = other.type_;
        account_id_ = copy_json(other.account_id_);
        body_ = copy_json(other.body_);
    }
    return *this;
}

const Json& WsEnvelope::account_id() const { return account_id_ ? *account_id_ : null_json(); }
const Json& WsEnvelope::body() const { return body_ ? *body_ : null_json(); }
std::string WsEnvelope::account_id_text() const { return value_to_string(account_id()); }

namespace {

// Checks the envelope's shape and reads its type into `type`; gives its
// account id and body members (null when missing or null).
std::expected<std::pair<const Json*, const Json*>, std::string> envelope_fields(const Json& value,
                                                                                std::string& type) {
    Fields f(value, "WsEnvelope", {"type", "accountId", "body"});
    if (value.is_array() && value.size() != 3)
        return std::unexpected(
            fmt::format("invalid length {}, expected struct WsEnvelope with 3 elements", value.size()));
    f.req(0, type);
    auto r = f.finish(0);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair{f.at(1), f.at(2)};
}

}  // namespace

std::expected<WsEnvelope, std::string> WsEnvelope::from_json(const Json& value) {
    WsEnvelope e;
    auto members = envelope_fields(value, e.type_);
    if (!members) return std::unexpected(std::move(members.error()));
    if (const Json* a = members->first) e.account_id_ = std::make_unique<Json>(*a);
    if (const Json* b = members->second) e.body_ = std::make_unique<Json>(*b);
    return e;
}

std::expected<WsEnvelope, std::string> WsEnvelope::from_json(Json&& value) {
    WsEnvelope e;
    auto members = envelope_fields(value, e.type_);
    if (!members) return std::unexpected(std::move(members.error()));
    // The members point into `value`, which is ours to take apart.
    if (const Json* a = members->first) e.account_id_ = std::make_unique<Json>(std::move(const_cast<Json&>(*a)));
    if (const Json* b = members->second) e.body_ = std::make_unique<Json>(std::move(const_cast<Json&>(*b)));
    return e;
}

std::expected<WsEnvelope, std::string> WsEnvelope::parse(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    return from_json(std::move(*parsed));
}

namespace {

// Reads the body as T, or writes the failure line and gives nothing.
template <class T>
std::optional<T> read_body(const Json& body, std::string_view failure_format_prefix) {
    auto r = Conv<T>::from(body);
    if (r) return std::move(*r);
    if (debug_enabled()) debug_line(fmt::format("{}{}\n", failure_format_prefix, r.error()));
    return std::nullopt;
}

void raw_line(std::string_view type, const Json& body) {
    if (!debug_enabled()) return;
    debug_line(fmt::format("[ws] {} raw body: {}\n", type, json::dump_compact(body)));
}

// The first key of an order's "instruments" object, byte-wise smallest.
std::optional<std::string> first_instrument_key(const JsonText& instruments) {
    Json v = Json::parse(instruments.text, nullptr, false);
    if (!v.is_object() || v.empty()) return std::nullopt;
    std::optional<std::string> best;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (json::is_internal_key(it.key())) continue;
        if (!best || it.key() < *best) best = it.key();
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

const std::string* string_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::vector<OrderRejection> scan_rejections(const Json& body) {
    std::vector<OrderRejection> out;
    if (!body.is_array()) return out;
    for (const auto& element : body) {
        const std::string* category = string_member(element, "messageCategory");
        if (!category || *category != "TRADE_LOG") continue;
        auto params_it = element.find("parameters");
        if (params_it == element.end() || params_it->is_null()) continue;
        const Json& params = *params_it;
        const std::string* status = string_member(params, "orderStatus");
        if (!status || *status != "REJECTED") continue;
        OrderRejection r;
        if (auto* s = string_member(params, "rejectReason")) r.reason = *s;
        if (auto* s = string_member(params, "symbol")) r.symbol = *s;
        if (auto* s = string_member(params, "orderKey")) r.order_code = *s;
        else if (auto* s2 = string_member(params, "orderCode")) r.order_code = *s2;
        if (r.reason.empty()) continue;
        auto line = fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", terminal_safe(r.symbol),
                                terminal_safe(r.reason));
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        out.push_back(std::move(r));
    }
    return out;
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

}  // namespace

DxTradeMessage WsEnvelope::into_message() && {
    const std::string account = account_id_text();
    const std::string& type = type_;
    // Handlers only read the body, so it stays whole for the Unhandled fallback.
    const Json& body = this->body();
    auto unhandled = [&]() -> DxTradeMessage { return msg::Unhandled{type, JsonText{json::dump_compact(body)}}; };

    if (type == "ACCOUNTS") {
        auto b = read_body<AccountsBody>(body, "[ws] Failed to parse ACCOUNTS body: ");
        if (!b) return unhandled();
        return msg::Accounts{std::move(b->availableAccounts), std::move(b->currentAccount)};
    }
    if (type == "ACCOUNT_SWITCHED") {
        std::string id;
        if (auto* s = string_member(body, "accountId")) id = *s;
        debug_line(fmt::format("[ws] ACCOUNT_SWITCHED to {}\n", id));
        return msg::AccountSwitched{std::move(id)};
    }
    if (type == "ACCOUNT_METRICS") {
        auto b = read_body<AccountMetricsBody>(body, "[ws] Failed to parse ACCOUNT_METRICS body: ");
        if (!b || !b->allMetrics) return unhandled();
        return msg::AccountMetrics{std::move(*b->allMetrics), account};
    }
    if (type == "ORDERS") {
        raw_line(type, body);
        auto orders = read_body<std::vector<Order>>(body, "[ws] Failed to parse ORDERS body: ");
        if (!orders) return unhandled();
        for (auto& o : *orders) fix_up_order(o, account);
        return msg::Orders{account, std::move(*orders)};
    }
    if (type == "POSITIONS") {
        raw_line(type, body);
        auto positions = read_body<std::vector<Position>>(body, "[ws] Failed to parse POSITIONS body: ");
        if (!positions) return unhandled();
        return msg::Positions{account, std::move(*positions)};
    }
    if (type == "QUOTE") {
        auto wires = read_body<std::vector<QuoteWire>>(body, "[ws] Failed to parse QUOTE body: ");
        if (!wires) return unhandled();
        msg::Quotes m;
        for (auto& w : *wires)
            if (w.symbol) m.quotes.push_back(quote_of(std::move(w)));
        return m;
    }
    if (type == "TRADE") {
        auto wires = read_body<std::vector<TradeWire>>(body, "[ws] Failed to parse TRADE body: ");
        if (!wires) return unhandled();
        msg::Trades m;
        for (auto& w : *wires)
            if (w.symbol) m.quotes.push_back(quote_of(std::move(w)));
        return m;
    }
    if (type == "SUMMARY") {
        auto wires = read_body<std::vector<SummaryWire>>(body, "[ws] Failed to parse SUMMARY body: ");
        if (!wires) return unhandled();
        return msg::Summaries{};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto b = read_body<ShortLocateDestinationsBody>(body, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ");
        if (!b) return unhandled();
        return msg::ShortLocateDestinations{std::move(b->destinationCodes)};
    }
    if (type == "SHORT_LOCATE_ORDER") {
        raw_line(type, body);
        auto wires = read_body<std::vector<ShortLocateOrderWire>>(body, "[ws] Failed to parse SHORT_LOCATE_ORDER body: ");
        if (!wires) return unhandled();
        msg::ShortLocateOrders m;
        for (auto& w : *wires) m.requests.push_back(to_short_locate_request(std::move(w)));
        return m;
    }
    if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
        type == "SHORT_LOCATE_REQUEST") {
        raw_line(type, body);
        auto b = read_body<ShortLocateUpdateBody>(body, fmt::format("[ws] Failed to parse {} body: ", type));
        if (!b) return unhandled();
        auto request = to_short_locate_request(std::move(*b));
        if (!request) {
            debug_line(fmt::format("[ws] Failed to convert {} body to ShortLocateRequest\n", type));
            return unhandled();
        }
        return msg::ShortLocateUpdate{std::move(*request)};
    }
    if (type == "INSTRUMENTS") {
        auto list = read_body<std::vector<Instrument>>(body, "[ws] Failed to parse INSTRUMENTS body: ");
        if (!list) return unhandled();
        return msg::Instruments{std::move(*list)};
    }
    if (type == "ZEDA_DEFAULT_BROKERAGE_ROUTING") {
        auto b = read_body<DefaultRoutesBody>(body, "[ws] Failed to parse ZEDA_DEFAULT_BROKERAGE_ROUTING: ");
        if (!b) return unhandled();
        if (debug_enabled()) debug_line(fmt::format("[ws] DEFAULT_ROUTES: {}\n", debug::nested_text_map(b->defaultRoutes)));
        return msg::DefaultRoutes{std::move(b->defaultRoutes)};
    }
    if (type == "USER_SETTINGS") {
        auto b = read_body<UserSettingsBody>(body, "[ws] Failed to parse USER_SETTINGS: ");
        if (!b) return unhandled();
        debug_line(fmt::format("[ws] USER_SETTINGS: {} keys\n", b->settings.size()));
        return msg::UserSettings{std::move(b->settings)};
    }
    if (type == "LADDER") {
        auto books = read_body<std::vector<LadderBookWire>>(body, "[ws] Failed to parse LADDER body: ");
        if (!books) return unhandled();
        return msg::Ladder{std::move(*books)};
    }
    if (type == "TIME_AND_SALE") {
        auto list = read_body<std::vector<TimeAndSaleSymbolWire>>(body, "[ws] Failed to parse TIME_AND_SALE body: ");
        if (!list) return unhandled();
        return msg::TimeAndSales{std::move(*list)};
    }
    if (type == "MESSAGE") {
        auto rejections = scan_rejections(body);
        if (rejections.empty()) return unhandled();
        return msg::OrderRejections{std::move(rejections)};
    }
    return unhandled();
}

}  // namespace zelkora::dxtrade
