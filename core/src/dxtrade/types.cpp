// Conversions of decoded push messages: identifiers, accounts, short-locate
// requests and the broker events of each message.

#include "dxtrade/types.hpp"

#include <chrono>

#include "debug_switch.hpp"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/decode_wire.hpp"
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade {

// Turns a JSON scalar into plain text: strings lose their quotes and null becomes empty. Booleans,
// arrays and objects fall through to compact JSON.
std::string value_to_string(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return {};
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case because values above the int64 maximum, such as
        // 18446744073709551615, would come out negative there.
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return format_shortest(value.get<double>());
        default: return json::dump_compact(value);
    }
}

Account into_normalized(DxTradeAccount account) {
    Account out;
    // The id arrives as raw JSON text, so "A1" in quotes becomes A1 and 42 stays 42. Parsing runs
    // with exceptions off; text that is not valid JSON is marked discarded and used as it stands.
    auto id = nlohmann::json::parse(account.id.text, nullptr, false);
    out.id = id.is_discarded() ? account.id.text : value_to_string(id);
    out.accountCode = std::move(account.accountCode);
    out.cashType = std::move(account.cashType);
    out.tradeAssetTypes = std::move(account.tradeAssetTypes);
    out.currency = std::move(account.currency);
    out.paperMoney = account.paperMoney;
    return out;
}

namespace {

std::string now_iso() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return epoch_ms_to_iso(ms);
}

// Time stamps of update bodies: negative ones cannot be represented and give empty text.
std::string stamp_text(std::int64_t ms) { return ms < 0 ? std::string() : epoch_ms_to_iso(ms); }

// A state not listed here counts as Pending, so an unfamiliar one leaves the request open instead
// of ending it.
ShortLocateStatus status_of_state(const std::string& state) {
    if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;
}

// Matches exactly and with case. REJECTED is a failure, whereas REJECTED_BY_USER counts as the
// user declining; an absent or unfamiliar status is Pending. The words differ from those of
// status_of_state, so the two tables are not interchangeable.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string& s = *status;
    if (s == "PENDING" || s == "SUBMITTED" || s == "PROCESSING") return ShortLocateStatus::Pending;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

}  // namespace

ShortLocateRequest to_short_locate_request(ShortLocateOrderWire wire) {
    ShortLocateRequest r;
    r.id = std::to_string(wire.orderId);
    r.symbol = std::move(wire.symbol);
    r.destination = std::move(wire.provider);
    // Zero or a negative time counts as not given, and the moment of conversion stands in for it.
    r.createdTime = wire.createdTime >= 1 ? epoch_ms_to_iso(wire.createdTime) : now_iso();
    // Without an offered quantity of at least 1 there is no offer yet, and the request goes out
    // with quote unset whatever the price fields hold.
    if (wire.offerQuantity >= 1) {
        ShortLocateQuote q;
        // Converted as a point in time in epoch milliseconds, not as a remaining duration,
        // whatever the field name suggests. Below 1 the expiry text is empty.
        q.expiresAt = wire.expiresIn >= 1 ? epoch_ms_to_iso(wire.expiresIn) : std::string();
        q.availableQuantity = wire.offerQuantity;
        q.ratePerShare = wire.offerPrice;
        q.totalCost = wire.totalPrice;
        r.quote = std::move(q);
    }
    r.requestedQuantity = wire.requestedQuantity;
    r.status = status_of_state(wire.state);
    return r;
}

std::optional<ShortLocateRequest> to_short_locate_request(ShortLocateUpdateBody body) {
    // id takes precedence and requestId is the fallback. With neither, the update cannot be tied
    // to a request and nothing is returned.
    std::optional<std::string> id = body.id ? std::move(body.id) : std::move(body.requestId);
    if (!id) return std::nullopt;
    ShortLocateRequest r;
    r.id = std::move(*id);
    r.symbol = body.symbol.value_or("");
    r.destination = body.destination.value_or("");
    r.requestedQuantity = body.requestedQuantity ? *body.requestedQuantity : body.quantity.value_or(0);
    r.status = status_of_update(body.status);
    // Any one of these fields is enough to form a quote; a total or an expiry alone is not.
    if (body.availableQuantity || body.rate || body.ratePerShare) {
        ShortLocateQuote q;
        q.ratePerShare = body.ratePerShare ? *body.ratePerShare : body.rate.value_or(0.0);
        // Falls back to the requested quantity, which must therefore be set on r beforehand.
        q.availableQuantity = body.availableQuantity.value_or(r.requestedQuantity);
        // A total sent with the update wins over the computed one. With a rate of 0.05, no total
        // and no available quantity on a request for 200, the quantity becomes 200 and the total
        // 10.
        q.totalCost = body.totalCost ? *body.totalCost : q.ratePerShare * static_cast<double>(q.availableQuantity);
        // Ready-made expiry text is taken unchanged; only without it is the millisecond stamp
        // converted. With neither, the expiry stays empty.
        if (body.expiresAt) q.expiresAt = *body.expiresAt;
        else if (body.expirationTime) q.expiresAt = stamp_text(*body.expirationTime);
        r.quote = std::move(q);
    }
    // An absent time becomes the current one, but a negative time gives empty text through
    // stamp_text, unlike in the order conversion above.
    r.createdTime = body.createdTime ? stamp_text(*body.createdTime) : now_iso();
    return r;
}

namespace {

DepthLevel depth_level(LadderLevelWire level) {
    DepthLevel d;
    d.price = level.price;
    d.size = level.size;
    d.exchanges.reserve(level.marketMakerTOs.size());
    for (auto& e : level.marketMakerTOs) d.exchanges.push_back(DepthExchange{std::move(e.exchangeCode), e.size});
    return d;
}

// Visitor that appends the events of one decoded message to out. std::visit needs a matching
// overload for each alternative, so a new message type fails to compile until it is handled here.
// The overloads move fields out of the message, which is spent afterwards.
struct EventsOf {
    std::vector<BrokerEvent>& out;

    void operator()(msg::Accounts& m) {
        events::AccountsUpdate e;
        e.available.reserve(m.available.size());
        for (auto& a : m.available) e.available.push_back(into_normalized(std::move(a)));
        // current stays unset when the message names no current account, so a receiver can tell
        // that from a change of account.
        if (m.current) e.current = into_normalized(std::move(*m.current));
        out.emplace_back(std::move(e));
    }
    void operator()(msg::AccountSwitched& m) { out.emplace_back(events::AccountSwitched{std::move(m.account_id)}); }
    void operator()(msg::AccountMetrics& m) {
        out.emplace_back(events::MetricsUpdate{std::move(m.metrics), std::move(m.account_id)});
    }
    void operator()(msg::Orders& m) {
        out.emplace_back(events::OrdersSnapshot{std::move(m.account_id), std::move(m.orders)});
    }
    void operator()(msg::Positions& m) {
        out.emplace_back(events::PositionsSnapshot{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(msg::Instruments& m) { out.emplace_back(events::InstrumentsUpdate{std::move(m.instruments)}); }
    // Quotes, trades and summaries all end as price updates, one event per entry and in the order
    // received.
    void prices(std::vector<PriceQuote>& quotes) {
        for (auto& q : quotes) out.emplace_back(events::PriceUpdate{std::move(q)});
    }
    void operator()(msg::Quotes& m) { prices(m.quotes); }
    void operator()(msg::Trades& m) { prices(m.quotes); }
    void operator()(msg::Summaries& m) { prices(m.quotes); }
    void operator()(msg::ShortLocateDestinations& m) {
        out.emplace_back(events::ShortLocateDestinations{std::move(m.codes)});
    }
    void operator()(msg::ShortLocateUpdate& m) { out.emplace_back(events::ShortLocateUpdate{std::move(m.request)}); }
    void operator()(msg::ShortLocateOrders& m) {
        for (auto& r : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(r)});
    }
    void operator()(msg::DefaultRoutes& m) { out.emplace_back(events::DefaultRoutes{std::move(m.routes)}); }
    void operator()(msg::UserSettings& m) { out.emplace_back(events::UserSettings{std::move(m.settings)}); }
    void operator()(msg::Ladder& m) {
        for (auto& book : m.books) {
            // Only books with the ORDER filter become depth events; the others in the same message
            // are skipped without a trace. The filter is read before the symbol is moved out.
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            events::DepthUpdate e;
            e.symbol = std::move(book.orderBookSymbol.symbol);
            for (auto& l : book.bids) e.bids.push_back(depth_level(std::move(l)));
            for (auto& l : book.asks) e.asks.push_back(depth_level(std::move(l)));
            out.emplace_back(std::move(e));
        }
    }
    void operator()(msg::TimeAndSales& m) {
        for (auto& sym : m.symbols) {
            for (auto& entry : sym.list) {
                // The symbol is copied, not moved, because each further entry in the list needs it
                // again. A symbol with an empty list yields no event.
                out.emplace_back(events::TimeAndSale{sym.symbol, entry.exchangeCode.value_or(""), entry.time,
                                                     entry.price, entry.size});
            }
        }
    }
    void operator()(msg::OrderRejections& m) {
        for (auto& r : m.rejections)
            out.emplace_back(events::OrderRejected{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
    }
    void operator()(msg::Unhandled& m) {
        // Produces no event. Leaving early spares the formatting when debugging is off; otherwise
        // the body is cut to 200 characters to keep the line readable.
        if (!debug_enabled()) return;
        detail::debug_line(fmt::format("[ws] Unhandled message type={} body={}\n", m.type,
                                       detail::cut_chars(m.body.text, 200)));
    }
};

}  // namespace

// Takes the message by value so that its contents can be moved into the events. The result may be
// empty, as for an unhandled message or an empty list.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> out;
    std::visit(EventsOf{out}, message);
    return out;
}

}  // namespace zelkora::dxtrade
