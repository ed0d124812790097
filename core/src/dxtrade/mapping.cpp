// Conversions of decoded push messages: normalised accounts and the broker
// events of each message.

#include "dxtrade/mapping.hpp"

#include <fmt/format.h>

#include <optional>

#include "diagnostics.hpp"
#include "debug_switch.hpp"
#include "json_reader.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

// The id as text: a string itself, a number's digits, nothing for null, the
// JSON text of anything else; text that is not JSON stays as it is.
std::string id_text(const std::string& id_json) {
    json::Document doc;
    json::Cursor root;
    std::optional<std::string> text;
    // A set result means an error, so each step runs only if the ones before it succeeded, and the
    // first failure leads to the return of the unchanged input.
    json::ReadResult e = doc.open(id_json);
    if (!e) e = doc.root(root);
    if (!e) e = root.read_string_or_number(text);
    if (!e) e = doc.finish();
    if (e) return id_json;
    // A JSON null is read without error but leaves the optional empty, which gives an empty id:
    // "A1" in quotes gives A1, 42 gives 42, null gives "".
    return text.value_or(std::string{});
}

}  // namespace

// Takes the account by value so that its strings and lists can be moved; callers hand over
// accounts they no longer need.
Account into_normalized(DxTradeAccount account) {
    Account out;
    out.id = id_text(account.id.text);
    out.accountCode = std::move(account.accountCode);
    out.cashType = std::move(account.cashType);
    out.tradeAssetTypes = std::move(account.tradeAssetTypes);
    out.currency = std::move(account.currency);
    out.paperMoney = account.paperMoney;
    return out;
}

namespace {

// Moves the exchange codes out of the level, so a level can be converted only once. The order of
// the exchanges is kept.
DepthLevel depth_level(LadderLevelWire level) {
    DepthLevel d;
    d.price = level.price;
    d.size = level.size;
    d.exchanges.reserve(level.marketMakerTOs.size());
    for (auto& e : level.marketMakerTOs) d.exchanges.push_back(DepthExchange{std::move(e.exchangeCode), e.size});
    return d;
}

// Visitor with one overload per message type, appending to the caller's vector, which must outlive
// it. The handlers take the message by mutable reference and move its contents out, so a message
// may be visited only once.
struct EventsOf {
    std::vector<BrokerEvent>& out;

    void operator()(msg::Accounts& m) {
        events::AccountsUpdate e;
        e.available.reserve(m.available.size());
        for (auto& a : m.available) e.available.push_back(into_normalized(std::move(a)));
        // The current account is optional: without one the event leaves it unset and still carries
        // the available accounts.
        if (m.current) e.current = into_normalized(std::move(*m.current));
        out.emplace_back(std::move(e));
    }
    void operator()(msg::AccountSwitched& m) { out.emplace_back(events::AccountSwitched{std::move(m.account_id)}); }
    void operator()(msg::AccountMetrics& m) {
        out.emplace_back(events::MetricsUpdate{std::move(m.metrics), std::move(m.account_id)});
    }
    // The list is passed on whole, even when empty, so an account without orders still yields a
    // snapshot. Positions work the same way.
    void operator()(msg::Orders& m) {
        out.emplace_back(events::OrdersSnapshot{std::move(m.account_id), std::move(m.orders)});
    }
    void operator()(msg::Positions& m) {
        out.emplace_back(events::PositionsSnapshot{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(msg::Instruments& m) { out.emplace_back(events::InstrumentsUpdate{std::move(m.instruments)}); }
    // Shared by quotes, trades and summaries: each entry becomes its own price event, so three
    // quotes give three events and an empty list gives none.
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
    // Each request in the list becomes the same event as a single update, so consumers need no
    // separate case for lists.
    void operator()(msg::ShortLocateOrders& m) {
        for (auto& r : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(r)});
    }
    void operator()(msg::DefaultRoutes& m) { out.emplace_back(events::DefaultRoutes{std::move(m.routes)}); }
    void operator()(msg::UserSettings& m) { out.emplace_back(events::UserSettings{std::move(m.settings)}); }
    void operator()(msg::Ladder& m) {
        for (auto& book : m.books) {
            // Only books whose filter is exactly "ORDER" become depth events; other books in the
            // same message are passed over.
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            events::DepthUpdate e;
            e.symbol = std::move(book.orderBookSymbol.symbol);
            for (auto& l : book.bids) e.bids.push_back(depth_level(std::move(l)));
            for (auto& l : book.asks) e.asks.push_back(depth_level(std::move(l)));
            // Sent even when both sides are empty, so consumers also hear of a book that has no
            // levels left.
            out.emplace_back(std::move(e));
        }
    }
    void operator()(msg::TimeAndSales& m) {
        for (auto& sym : m.symbols) {
            for (auto& entry : sym.list) {
                // The symbol is copied, not moved, because every entry of this list needs it; a
                // move would leave the second entry without one. A missing exchange code becomes
                // an empty string.
                out.emplace_back(events::TimeAndSale{sym.symbol, entry.exchangeCode.value_or(""), entry.time,
                                                     entry.price, entry.size});
            }
        }
    }
    void operator()(msg::OrderRejections& m) {
        for (auto& r : m.rejections)
            out.emplace_back(events::OrderRejected{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
    }
    // Adds no event. The early return also saves cutting and formatting the body when debugging is
    // off.
    void operator()(msg::Unhandled& m) {
        if (!debug_enabled()) return;
        diagnostics::debug("[ws] Unhandled message type={} body={}\n", m.type, cut_chars(m.body.text, 200));
    }
};

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> out;
    // The message is passed as an lvalue on purpose: the handlers take non-const references, which
    // would not bind to a moved message.
    std::visit(EventsOf{out}, message);
    return out;
}

void apply_message(AppState& state, DxTradeMessage message) {
    // This must run before the message is moved in the loop below, since the pointer leads into
    // it. An unhandled message yields no events, so for a list that could not be read this mark is
    // the only trace left in the state. Types other than ORDERS and POSITIONS leave the state
    // untouched.
    if (const auto* lost = std::get_if<msg::Unhandled>(&message); lost && lost->unreadable) {
        if (lost->type == "ORDERS" || lost->type == "POSITIONS") {
            state.mark_unreadable(lost->type == "ORDERS" ? AppState::AccountList::Orders
                                                         : AppState::AccountList::Positions,
                                  lost->account_id, *lost->unreadable);
        }
    }
    for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

}  // namespace zelkora::dxtrade
