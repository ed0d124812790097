#include "watch/view.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "numbers.hpp"

namespace zelkora::watching {

namespace {

WatchEvent event_of(WatchType type, WatchEvent::Record record, std::string account = {}) {
    WatchEvent event;
    event.type = type;
    event.account = std::move(account);
    event.record = std::move(record);
    return event;
}

std::int64_t now_epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

double filled(const Order* order) { return order && order->filledQuantity ? *order->filledQuantity : 0.0; }

// The account's length leads, so no account and id can run together into another pair.
std::string keyed(const std::string& account, const std::string& id) {
    return std::to_string(account.size()) + ":" + account + id;
}

}  // namespace

std::string order_key(const std::string& push_account, const Order& order) {
    const std::string& account = order.account ? *order.account : push_account;
    // Orders typed into the TWS window all carry order id 0 to the API, and the
    // record has no permanent id: what the order is stands in for it.
    if (order.orderId == "0") {
        return keyed(account, fmt::format("manual {} {} {} {} {}", order.instrument.value_or(""), order.side.value_or(""),
                                          order.type.value_or(""), format_shortest(order.quantity.value_or(0)),
                                          format_shortest(order.limitPrice.value_or(0))));
    }
    if (order.orderId) return keyed(account, "id " + *order.orderId);
    if (order.orderCode) return keyed(account, "code " + *order.orderCode);
    return keyed(account, "chain " + order.orderChainId.value_or(""));
}

std::string position_key(const Position& position) {
    const std::string account = position.accountId.value_or("");
    if (position.positionKey) {
        if (position.positionKey->positionCode) return keyed(account, "code " + *position.positionKey->positionCode);
        if (position.positionKey->instrumentId) return keyed(account, "instrument " + *position.positionKey->instrumentId);
    }
    if (position.uid) return keyed(account, "uid " + *position.uid);
    return keyed(account, "symbol " + position.symbol.value_or(""));
}

Fill fill_from_growth(const Order* before, const Order& order, const std::string& account) {
    const double grown = filled(&order) - filled(before);
    Fill fill;
    fill.time = order.lastFillTime.value_or(order.modifiedTime.value_or(now_epoch_ms()));
    fill.account = order.account.value_or(account);
    fill.symbol = order.instrument.value_or("");
    fill.side = order.side.value_or("");
    fill.quantity = grown;
    // The average over all fills before and after tells this fill's price.
    const double old_filled = filled(before);
    const std::optional<double> old_average = before ? before->averagePrice : std::nullopt;
    if (order.averagePrice && (old_filled == 0 || old_average)) {
        const double price = (*order.averagePrice * filled(&order) - old_average.value_or(0) * old_filled) / grown;
        // The working magnifies the averages' rounding by the quantities over the fill's own.
        const double magnification = (filled(&order) + old_filled) / grown;
        fill.price = std::isfinite(price)
                         ? round_derived_price(price, {*order.averagePrice, old_average.value_or(0)}, magnification)
                         : *order.averagePrice;
    } else if (order.averagePrice) {
        fill.price = *order.averagePrice;
    } else {
        fill.price = order.limitPrice.value_or(0);
    }
    const std::string id = order.orderId.value_or(order.orderCode.value_or(""));
    fill.execId = id + "/" + format_shortest(filled(&order));
    fill.orderId = whole_number(order.orderId);
    fill.orderRef = order.orderCode;
    return fill;
}

bool only_pnl_differs(const AccountMetrics& a, const AccountMetrics& b) {
    AccountMetrics left = a;
    left.openPl = b.openPl;
    left.dayClosedPl = b.dayClosedPl;
    left.dayNetPl = b.dayNetPl;
    left.dayOpenPl = b.dayOpenPl;
    return left == b && a != b;
}

void WatchView::take_account(const AppState& state) {
    if (auto current = state.current_account_id()) account_ = *current;
}

void WatchView::seed(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out) {
    take_account(state);
    for (const Order& order : state.orders) {
        orders_.insert_or_assign(order_key(account_, order), order);
        out.push_back(event_of(WatchType::Order, order));
    }
    for (const Position& position : state.positions) {
        positions_.insert_or_assign(position_key(position), position);
        out.push_back(event_of(WatchType::Position, position));
    }
    if (state.metrics) show_metrics(account_, metrics_[account_], *state.metrics, now, out);
    for (const ShortLocateRequest& request : state.short_locates) locates_.insert_or_assign(request.id, request);
}

void WatchView::resync(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out) {
    take_account(state);
    // The snapshot is the account now: what it no longer lists is gone.
    std::map<std::string, Order> known = std::move(orders_);
    orders_.clear();
    for (const Order& order : state.orders) {
        const std::string key = order_key(account_, order);
        if (auto it = known.find(key); it != known.end()) orders_.insert_or_assign(key, std::move(it->second));
        order_changed(account_, order, out);
    }
    positions_changed(state.positions, out);
    if (state.metrics) metrics_changed(account_, *state.metrics, now, out);
    for (const ShortLocateRequest& request : state.short_locates) locate_changed(request, out);
}

void WatchView::apply(const BrokerEvent& event, Clock::time_point now, std::vector<WatchEvent>& out) {
    std::visit(
        [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, events::OrdersSnapshot>) {
                if (!watched(ev.account_id)) return;
                for (const Order& order : ev.orders) order_changed(ev.account_id, order, out);
            } else if constexpr (std::is_same_v<E, events::PositionsSnapshot>) {
                if (!watched(ev.account_id)) return;
                positions_changed(ev.positions, out);
            } else if constexpr (std::is_same_v<E, events::MetricsUpdate>) {
                if (!watched(ev.account_id)) return;
                metrics_changed(ev.account_id.empty() ? account_ : ev.account_id, ev.metrics, now, out);
            } else if constexpr (std::is_same_v<E, events::ShortLocateUpdate>) {
                locate_changed(ev.request, out);
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                quote_changed(ev.quote, ev.delayed, out);
            } else if constexpr (std::is_same_v<E, events::FillUpdate>) {
                if (watched(ev.fill.account)) apply_fill(ev.fill, out);
            } else if constexpr (std::is_same_v<E, events::AccountsUpdate>) {
                if (account_.empty() && ev.current) account_ = ev.current->id;
            }
        },
        event);
}

void WatchView::apply_fill(const Fill& fill, std::vector<WatchEvent>& out) {
    if (!executions_.insert(fill.execId).second) return;
    out.push_back(event_of(WatchType::Fill, fill));
}

void WatchView::known_fills(const std::vector<Fill>& fills, bool reconnected, std::vector<WatchEvent>& out) {
    for (const Fill& fill : fills) {
        if (!watched(fill.account)) continue;
        if (reconnected) {
            apply_fill(fill, out);
        } else {
            executions_.insert(fill.execId);
        }
    }
}

void WatchView::tick(Clock::time_point now, std::vector<WatchEvent>& out) {
    for (auto& [account, slot] : metrics_) {
        if (!slot.held || now - slot.last < rules_.metrics_interval) continue;
        AccountMetrics held = std::move(*slot.held);
        slot.held.reset();
        show_metrics(account, slot, std::move(held), now, out);
    }
}

void WatchView::order_changed(const std::string& push_account, const Order& order, std::vector<WatchEvent>& out) {
    const std::string account = push_account.empty() ? account_ : push_account;
    auto [it, added] = orders_.try_emplace(order_key(account, order), order);
    if (!added && it->second == order) return;
    out.push_back(event_of(WatchType::Order, order));
    const Order* before = added ? nullptr : &it->second;
    if (rules_.fills_from_orders && filled(&order) > filled(before))
        out.push_back(event_of(WatchType::Fill, fill_from_growth(before, order, account)));
    if (!added) it->second = order;
}

void WatchView::positions_changed(const std::vector<Position>& positions, std::vector<WatchEvent>& out) {
    std::map<std::string, Position> now;
    for (Position position : positions) {
        const std::string key = position_key(position);
        auto known = positions_.find(key);
        // A pushed list may not name the symbols the snapshot filled in.
        if (known != positions_.end() && !position.symbol) position.symbol = known->second.symbol;
        if (known == positions_.end() || known->second != position) out.push_back(event_of(WatchType::Position, position));
        now.insert_or_assign(key, std::move(position));
    }
    // A position the list no longer holds was closed: shown once more with nothing left.
    for (auto& [key, position] : positions_) {
        if (now.contains(key)) continue;
        Position closed = std::move(position);
        closed.quantity = 0.0;
        out.push_back(event_of(WatchType::Position, std::move(closed)));
    }
    positions_ = std::move(now);
}

void WatchView::metrics_changed(const std::string& account, const AccountMetrics& metrics, Clock::time_point now,
                                std::vector<WatchEvent>& out) {
    MetricsSlot& slot = metrics_[account];
    if (slot.shown && *slot.shown == metrics) {
        slot.held.reset();  // back to what was shown: nothing to show
        return;
    }
    if (slot.shown && now - slot.last < rules_.metrics_interval) {
        slot.held = metrics;
        return;
    }
    slot.held.reset();
    show_metrics(account, slot, metrics, now, out);
}

void WatchView::show_metrics(const std::string& account, MetricsSlot& slot, AccountMetrics metrics,
                             Clock::time_point now, std::vector<WatchEvent>& out) {
    const WatchType type = slot.shown && only_pnl_differs(*slot.shown, metrics) ? WatchType::Pnl : WatchType::Metrics;
    slot.shown = metrics;
    slot.last = now;
    out.push_back(event_of(type, std::move(metrics), account));
}

void WatchView::locate_changed(const ShortLocateRequest& request, std::vector<WatchEvent>& out) {
    auto [it, added] = locates_.try_emplace(request.id, request);
    if (!added && it->second == request) return;
    it->second = request;
    out.push_back(event_of(WatchType::Locate, request));
}

void WatchView::quote_changed(const PriceQuote& quote, bool delayed, std::vector<WatchEvent>& out) {
    auto [it, added] = quotes_.try_emplace(quote.symbol, quote);
    if (!added && it->second == quote) return;
    it->second = quote;
    WatchEvent event = event_of(WatchType::Quote, quote);
    event.delayed = delayed;
    out.push_back(std::move(event));
}

}  // namespace zelkora::watching
