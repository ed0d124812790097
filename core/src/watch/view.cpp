/*
 * Turns broker state and pushes into a stream of watch events that holds changes rather than
 * repeats. seed() shows what exists at the start, apply() compares each push with the record last
 * shown, and tick() releases what was held back for a time. After a reconnect, resync() compares a
 * fresh snapshot with the known records and sets missing orders aside in gone_; resolve(),
 * history_orders() or the deadline in tick() then settles how they ended. Order changes meet in
 * show_order(), which also moves ended orders from orders_ to finished_, so that a later repeat
 * stays silent.
 */
#include "watch/view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "numbers.hpp"
#include "text/ascii.hpp"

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

// The whole text must be a number that fits 64 bits: "12" gives 12, while "12a", " 12" and an
// overflowing value give nothing.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

// An order's filled quantity and average price: its own, else its first leg's
// (a DXtrade order may carry them only in its legs, as `orders` reads them).
std::optional<double> filled_of(const Order& order) {
    if (order.filledQuantity) return order.filledQuantity;
    if (order.legs && !order.legs->empty()) return order.legs->front().filledQuantity;
    return std::nullopt;
}

// No order counts as nothing filled, so an order seen for the first time compares against 0.
double filled(const Order* order) { return order ? filled_of(*order).value_or(0.0) : 0.0; }

std::optional<double> average_of(const Order* order) {
    if (!order) return std::nullopt;
    if (order->averagePrice) return order->averagePrice;
    if (order->legs && !order->legs->empty()) return order->legs->front().averagePrice;
    return std::nullopt;
}

// The account's length leads, so no account and id can run together into another pair.
std::string keyed(const std::string& account, const std::string& id) {
    // Account "AB" with id "C" gives "2:ABC", while "A" with "BC" gives "1:ABC".
    return std::to_string(account.size()) + ":" + account + id;
}

}  // namespace

std::string order_key(const std::string& push_account, const Order& order) {
    // The account named by the order itself goes before the one the push was for.
    const std::string& account = order.account ? *order.account : push_account;
    // Orders typed into the TWS window all carry order id 0 to the API: their
    // permanent id tells them apart, and without one what the order is.
    if (order.orderId == "0") {
        if (order.permId) return keyed(account, "perm " + std::to_string(*order.permId));
        // Without a permanent id the key is made of the order's own terms, so two such orders with
        // equal terms share a key, and a changed quantity or limit price makes a new one.
        return keyed(account, fmt::format("manual {} {} {} {} {}", order.instrument.value_or(""), order.side.value_or(""),
                                          order.type.value_or(""), format_shortest(order.quantity.value_or(0)),
                                          format_shortest(order.limitPrice.value_or(0))));
    }
    // The first identifier present decides. The word before it keeps an order id "7" apart from an
    // order code "7".
    if (order.orderId) return keyed(account, "id " + *order.orderId);
    if (order.orderCode) return keyed(account, "code " + *order.orderCode);
    return keyed(account, "chain " + order.orderChainId.value_or(""));
}

// Builds the key from the first identifier present, from position code down to symbol.
// closed_position() copies the fields read here, so a closing record gets the same key as the
// position it closes.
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
    // The caller must make sure this is above zero, as show_order() does; the price below is
    // divided by it.
    const double grown = filled(&order) - filled(before);
    Fill fill;
    fill.time = order.lastFillTime.value_or(order.modifiedTime.value_or(now_epoch_ms()));
    fill.account = order.account.value_or(account);
    fill.symbol = order.instrument.value_or("");
    fill.side = order.side.value_or("");
    fill.quantity = grown;
    // The average over all fills before and after tells this fill's price.
    const double old_filled = filled(before);
    const std::optional<double> old_average = average_of(before);
    const std::optional<double> average = average_of(&order);
    // Works back from the two averages: 100 filled at 10.00 and then 150 at 10.10 gives (1515 -
    // 1000) / 50 = 10.30 for the new 50. If something was filled before but its average is
    // unknown, this cannot be worked out, and the overall average is used instead, or the limit
    // price if there is no average either.
    if (average && (old_filled == 0 || old_average)) {
        const double price = (*average * filled(&order) - old_average.value_or(0) * old_filled) / grown;
        // The working magnifies the averages' rounding by the quantities over the fill's own.
        const double magnification = (filled(&order) + old_filled) / grown;
        fill.price = std::isfinite(price)
                         ? round_derived_price(price, {*average, old_average.value_or(0)}, magnification)
                         : *average;
    } else if (average) {
        fill.price = *average;
    } else {
        fill.price = order.limitPrice.value_or(0);
    }
    const std::string id = order.orderId.value_or(order.orderCode.value_or(""));
    // The total filled so far makes the id differ between the fills of one order: order 42 gives
    // "42/100" and then "42/150".
    fill.execId = id + "/" + format_shortest(filled(&order));
    // Stays empty when the order id is not a plain number.
    fill.orderId = whole_number(order.orderId);
    fill.orderRef = order.orderCode;
    return fill;
}

// Lays the four P&L figures of b over a copy of a; if the two are then equal, nothing else
// differed. Identical inputs give false.
bool only_pnl_differs(const AccountMetrics& a, const AccountMetrics& b) {
    AccountMetrics left = a;
    left.openPl = b.openPl;
    left.dayClosedPl = b.dayClosedPl;
    left.dayNetPl = b.dayNetPl;
    left.dayOpenPl = b.dayOpenPl;
    return left == b && a != b;
}

bool order_final(const Order& order) {
    // A true flag settles it. A false or absent flag does not mean the order is working: the
    // status is still looked at.
    if (order.finalStatus.value_or(false)) return true;
    // kEndedUnknown is in the list so that an order resolve() gave up on counts as ended.
    static constexpr std::string_view kFinal[] = {"FILLED", "CANCELED", "CANCELLED", "REJECTED", "EXPIRED", kEndedUnknown};
    if (!order.status) return false;
    return std::find(std::begin(kFinal), std::end(kFinal), std::string_view(*order.status)) != std::end(kFinal);
}

// Fills the gaps of an update from the figures known before. A figure that is left out of this
// list would look like a change whenever an update does not carry it.
AccountMetrics with_known_figures(AccountMetrics update, const AccountMetrics& known) {
    const auto keep = [](std::optional<double>& figure, const std::optional<double>& was) {
        if (!figure) figure = was;
    };
    keep(update.availableFunds, known.availableFunds);
    keep(update.openPl, known.openPl);
    keep(update.equity, known.equity);
    keep(update.initialMargin, known.initialMargin);
    keep(update.maintenanceMargin, known.maintenanceMargin);
    keep(update.netLiquidation, known.netLiquidation);
    keep(update.cashWithoutLoan, known.cashWithoutLoan);
    keep(update.stockBuyingPower, known.stockBuyingPower);
    keep(update.settledFunds, known.settledFunds);
    keep(update.dayClosedPl, known.dayClosedPl);
    keep(update.dayNetPl, known.dayNetPl);
    keep(update.dayOpenPl, known.dayOpenPl);
    return update;
}

// Fills in only the facts listed, so that a snapshot which does not carry them causes no false
// change. Anything else, status included, is taken as the new record has it.
Order with_known_facts(Order reread, const Order& known) {
    const auto keep = [](auto& fact, const auto& was) {
        if (!fact) fact = was;
    };
    keep(reread.filledQuantity, known.filledQuantity);
    keep(reread.remainingQuantity, known.remainingQuantity);
    keep(reread.averagePrice, known.averagePrice);
    keep(reread.limitPrice, known.limitPrice);
    keep(reread.legs, known.legs);
    keep(reread.issueTime, known.issueTime);
    keep(reread.permId, known.permId);
    return reread;
}

Position closed_position(const Position& last) {
    Position closed;
    closed.uid = last.uid;
    closed.accountId = last.accountId;
    closed.positionKey = last.positionKey;
    closed.symbol = last.symbol;
    // An explicit zero, not an absent quantity, tells the reader that nothing is left.
    closed.quantity = 0.0;
    closed.cost = 0.0;
    return closed;
}

namespace {

// The state a gone order ended in: the last record shown with the end's facts laid over it.
Order ended_as(const Order& last, const Order& end) {
    // Starts from the last record and overwrites only what the end record carries, so facts the
    // end leaves out, such as the limit price, survive.
    Order order = last;
    const auto take = [](auto& fact, const auto& told) {
        if (told) fact = told;
    };
    take(order.status, end.status);
    take(order.finalStatus, end.finalStatus);
    take(order.legs, end.legs);
    take(order.filledQuantity, end.filledQuantity);
    take(order.averagePrice, end.averagePrice);
    take(order.transactionTime, end.transactionTime);
    take(order.rejectReason, end.rejectReason);
    take(order.lastFillTime, end.lastFillTime);
    take(order.modifiedTime, end.modifiedTime);
    // If the end does not say what remained, it is worked out: quantity 100 with 60 filled leaves
    // 40. The sign of the quantity is ignored, and the result does not go below zero.
    if (end.remainingQuantity) {
        order.remainingQuantity = end.remainingQuantity;
    } else if (order.quantity && order.filledQuantity) {
        order.remainingQuantity = std::max(0.0, std::fabs(*order.quantity) - *order.filledQuantity);
    } else {
        // The remainder copied from the last record may no longer hold, so it is better absent.
        order.remainingQuantity.reset();
    }
    return order;
}

bool locate_final(ShortLocateStatus status) {
    return status == ShortLocateStatus::Accepted || status == ShortLocateStatus::Declined ||
           status == ShortLocateStatus::Expired || status == ShortLocateStatus::Failed;
}

// Locates and orders share finished_. Order keys start with a digit, the account's length, so this
// prefix keeps the two kinds apart.
std::string locate_key(const ShortLocateRequest& request) { return "locate " + request.id; }

}  // namespace

// The set answers lookups and the queue remembers age, and both must hold the same keys. Adding a
// known key does not renew its age. Beyond the capacity the oldest key is forgotten, and would
// count as new if it came again.
void RecentKeys::add(const std::string& key) {
    if (!keys_.insert(key).second) return;
    order_.push_back(key);
    while (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t WatchView::held() const {
    std::size_t count = orders_.size() + gone_.size() + finished_.size() + positions_.size() + metrics_.size() +
                        locates_.size() + quotes_.size() + executions_.size();
    return count;
}

// A state without a current account leaves the former one in place.
void WatchView::take_account(const AppState& state) {
    if (auto current = state.current_account_id()) account_ = *current;
}

// Shows orders and positions as they stand and remembers them for later comparison. Order events
// are pushed directly rather than through show_order(), so quantities filled before the start do
// not come out as new fills. Locates are remembered without being shown.
void WatchView::seed(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out) {
    take_account(state);
    for (const Order& order : state.orders) {
        const std::string key = order_key(account_, order);
        if (order_final(order)) {
            finished_.add(key);
        } else {
            orders_.insert_or_assign(key, order);
        }
        out.push_back(event_of(WatchType::Order, order));
    }
    for (const Position& position : state.positions) {
        positions_.insert_or_assign(position_key(position), position);
        out.push_back(event_of(WatchType::Position, position));
    }
    if (state.metrics) show_metrics(account_, metrics_[account_], *state.metrics, now, out);
    for (const ShortLocateRequest& request : state.short_locates) {
        if (locate_final(request.status)) {
            finished_.add(locate_key(request));
        } else {
            locates_.insert_or_assign(request.id, request);
        }
    }
}

void WatchView::resync(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out) {
    take_account(state);
    // The snapshot lists the working orders now: one it no longer lists ended
    // while the run was away, and how is still to be told (resolve, await_history).
    std::map<std::string, Order> known = std::move(orders_);
    // A moved-from map may still hold something, and the loop below relies on starting from an
    // empty one.
    orders_.clear();
    for (const Order& order : state.orders) {
        const std::string key = order_key(account_, order);
        auto it = known.find(key);
        if (it == known.end()) {
            order_changed(account_, order, out);
            continue;
        }
        // The snapshot may lack facts learned from earlier pushes; they are filled in so that
        // their absence is not shown as a change.
        Order reread = with_known_facts(order, it->second);
        // The old record has to be back in orders_ before order_changed() runs, or the order would
        // be taken for a new one and its whole filled quantity reported as a fresh fill.
        orders_.insert_or_assign(key, std::move(it->second));
        known.erase(it);
        order_changed(account_, reread, out);
    }
    // What is left in known was not in the snapshot. Nothing is shown for it yet.
    for (auto& [key, order] : known) gone_.insert_or_assign(key, std::pair{account_, std::move(order)});
    positions_changed(state.positions, out);
    if (state.metrics) metrics_changed(account_, *state.metrics, now, out);
    for (const ShortLocateRequest& request : state.short_locates) locate_changed(request, out);
}

void WatchView::resolve(const std::vector<Order>& todays, std::vector<WatchEvent>& out) {
    // gone_ is emptied before the loop because order_changed() looks in it, and would take an
    // entry still there for an order that was listed again.
    auto gone = std::move(gone_);
    gone_.clear();
    history_until_.reset();
    for (auto& [key, entry] : gone) {
        const auto& [account, last] = entry;
        const Order* end = nullptr;
        for (const Order& order : todays) {
            // Permanent ids are compared when both records have one, otherwise the keys. There is
            // no early exit, so the last matching record in the list is used.
            const bool same = last.permId && order.permId ? *last.permId == *order.permId
                                                          : order_key(account, order) == key;
            if (same) end = &order;
        }
        // The order is shown as ended with an unknown outcome rather than dropped without a word.
        if (!end) {
            Order unknown = last;
            unknown.status = kEndedUnknown;
            unknown.finalStatus = true;
            show_order(key, account, &last, unknown, out);
        } else if (order_final(*end)) {
            show_order(key, account, &last, ended_as(last, *end), out);
        } else {
            // Still working after all (the snapshot missed it): shown only if it changed.
            orders_.insert_or_assign(key, last);
            // order_changed() compares with the record just put back, so an unchanged order gives
            // no event.
            order_changed(account, with_known_facts(*end, last), out);
        }
    }
}

// With no orders to look in, each order still in gone_ ends as unknown.
void WatchView::resolve_unknown(std::vector<WatchEvent>& out) { resolve({}, out); }

void WatchView::apply(const BrokerEvent& event, Clock::time_point now, std::vector<WatchEvent>& out) {
    std::visit(
        [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, events::OrdersSnapshot>) {
                if (!watched(ev.account_id)) return;
                // While the end of missing orders is awaited, a pushed list may contain old
                // orders, which history_orders() sorts out from news.
                if (history_until_) {
                    history_orders(ev, out);
                    return;
                }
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
                // Here an account is adopted only while none is known, so a later AccountsUpdate
                // does not move the view to another one.
                if (account_.empty() && ev.current) account_ = ev.current->id;
            }
        },
        event);
}

void WatchView::history_orders(const events::OrdersSnapshot& pushed, std::vector<WatchEvent>& out) {
    const std::string account = pushed.account_id.empty() ? account_ : pushed.account_id;
    for (const Order& order : pushed.orders) {
        const std::string key = order_key(account, order);
        // A missing order whose final record arrives is settled here. One that turns up still
        // working, one already followed, or one not yet final goes the ordinary way through
        // order_changed().
        if (auto it = gone_.find(key); it != gone_.end() && order_final(order)) {
            // Moved out before the erase, since show_order() needs the last record to measure how
            // much was filled meanwhile.
            const Order last = std::move(it->second.second);
            gone_.erase(it);
            show_order(key, account, &last, ended_as(last, order), out);
        } else if (it != gone_.end() || orders_.contains(key) || !order_final(order)) {
            order_changed(pushed.account_id, order, out);
        }
        // A final order this run never followed (or already showed) is history, not news.
    }
    // Once nothing is missing, the wait ends early and later lists are handled as ordinary pushes.
    if (gone_.empty()) history_until_.reset();
}

void WatchView::apply_fill(const Fill& fill, std::vector<WatchEvent>& out) {
    // The same execution can come by push and again in a list of known fills; its id lets it
    // through once, as long as executions_ still remembers it.
    if (executions_.contains(fill.execId)) return;
    executions_.add(fill.execId);
    out.push_back(event_of(WatchType::Fill, fill));
}

void WatchView::known_fills(const std::vector<Fill>& fills, bool reconnected, std::vector<WatchEvent>& out) {
    for (const Fill& fill : fills) {
        if (!watched(fill.account)) continue;
        // Fills known at the first start are only remembered, so a repeat stays silent. After a
        // reconnect the ones not yet seen happened while away, and are shown.
        if (reconnected) {
            apply_fill(fill, out);
        } else {
            executions_.add(fill.execId);
        }
    }
}

void WatchView::tick(Clock::time_point now, std::vector<WatchEvent>& out) {
    for (auto& [account, slot] : metrics_) {
        // Releases held metrics once the interval since the last shown ones has passed. Showing
        // them sets slot.last, which starts a new interval.
        if (!slot.held || now - slot.last < rules_.metrics_interval) continue;
        AccountMetrics held = std::move(*slot.held);
        slot.held.reset();
        show_metrics(account, slot, std::move(held), now, out);
    }
    // The deadline has come without word of the remaining orders, so they are shown as ended
    // unknown.
    if (history_until_ && now >= *history_until_) resolve_unknown(out);
}

void WatchView::order_changed(const std::string& push_account, const Order& order, std::vector<WatchEvent>& out) {
    const std::string account = push_account.empty() ? account_ : push_account;
    const std::string key = order_key(account, order);
    if (auto it = gone_.find(key); it != gone_.end()) {
        // Listed again: it was not gone after all.
        orders_.insert_or_assign(key, std::move(it->second.second));
        gone_.erase(it);
    }
    auto it = orders_.find(key);
    if (it == orders_.end()) {
        // A final order shown before comes again (a repeated status, a whole list pushed again).
        if (order_final(order) && finished_.contains(key)) return;
        // With no earlier record, all that is filled counts as growth: an order first seen with 30
        // filled can yield a fill of 30.
        show_order(key, account, nullptr, order, out);
        return;
    }
    if (it->second == order) return;
    // Moved out because show_order() overwrites or erases this entry, while the fill is worked out
    // from the old record.
    const Order before = std::move(it->second);
    show_order(key, account, &before, order, out);
}

void WatchView::show_order(const std::string& key, const std::string& account, const Order* before,
                           const Order& order, std::vector<WatchEvent>& out) {
    out.push_back(event_of(WatchType::Order, order));
    // The order event goes out before its fill. An unchanged or smaller filled quantity gives no
    // fill.
    if (rules_.fills_from_orders && filled(&order) > filled(before))
        out.push_back(event_of(WatchType::Fill, fill_from_growth(before, order, account)));
    if (order_final(order)) {
        // An ended order moves from the followed ones to the remembered keys, which is what lets
        // order_changed() ignore its repeats.
        orders_.erase(key);
        finished_.add(key);
    } else {
        orders_.insert_or_assign(key, order);
    }
}

// Expects the complete list of positions: whatever is missing from it is reported as closed.
void WatchView::positions_changed(const std::vector<Position>& positions, std::vector<WatchEvent>& out) {
    std::map<std::string, Position> now;
    for (Position position : positions) {
        const std::string key = position_key(position);
        auto known = positions_.find(key);
        // A pushed list may not name the symbols the snapshot filled in.
        if (known != positions_.end() && !position.symbol) position.symbol = known->second.symbol;
        // Compared after the symbol has been filled in, otherwise a list without symbols would
        // make each known position look changed.
        if (known == positions_.end() || known->second != position) out.push_back(event_of(WatchType::Position, position));
        now.insert_or_assign(key, std::move(position));
    }
    // A position the list no longer holds was closed: shown once more with nothing left.
    for (auto& [key, position] : positions_) {
        if (now.contains(key)) continue;
        out.push_back(event_of(WatchType::Position, closed_position(position)));
    }
    // Replaced last, because the pass above still needs the old positions to find the closed ones.
    positions_ = std::move(now);
}

void WatchView::metrics_changed(const std::string& account, const AccountMetrics& pushed, Clock::time_point now,
                                std::vector<WatchEvent>& out) {
    // Creates an empty slot for an account seen for the first time; its first metrics are shown at
    // once.
    MetricsSlot& slot = metrics_[account];
    // A figure the update does not carry (TWS's P&L before its first message
    // after a reconnect, a realized P&L left unset) is not a change: it stays
    // as last known (held back, else shown).
    const AccountMetrics metrics = slot.held    ? with_known_figures(pushed, *slot.held)
                                   : slot.shown ? with_known_figures(pushed, *slot.shown)
                                                : pushed;
    if (slot.shown && *slot.shown == metrics) {
        slot.held.reset();  // back to what was shown: nothing to show
        return;
    }
    // Too soon after the last event: the figures wait in the slot, and a newer update takes their
    // place. With an interval of 5 s and events shown at 0 s, updates at 1 s and 3 s become one
    // event from the first tick at or after 5 s.
    if (slot.shown && now - slot.last < rules_.metrics_interval) {
        slot.held = metrics;
        return;
    }
    slot.held.reset();
    show_metrics(account, slot, metrics, now, out);
}

void WatchView::show_metrics(const std::string& account, MetricsSlot& slot, AccountMetrics metrics,
                             Clock::time_point now, std::vector<WatchEvent>& out) {
    // Has to be decided before slot.shown is overwritten, as it compares with the figures last
    // shown. The first metrics of an account come out as Metrics.
    const WatchType type = slot.shown && only_pnl_differs(*slot.shown, metrics) ? WatchType::Pnl : WatchType::Metrics;
    slot.shown = metrics;
    slot.last = now;
    out.push_back(event_of(type, std::move(metrics), account));
}

void WatchView::locate_changed(const ShortLocateRequest& request, std::vector<WatchEvent>& out) {
    const bool final = locate_final(request.status);
    auto it = locates_.find(request.id);
    if (it == locates_.end()) {
        // A locate that already ended and was shown or seeded stays silent when its final status
        // is repeated. An ended one not seen before is still shown.
        if (final && finished_.contains(locate_key(request))) return;
    } else if (it->second == request) {
        return;
    }
    out.push_back(event_of(WatchType::Locate, request));
    if (final) {
        if (it != locates_.end()) locates_.erase(it);
        finished_.add(locate_key(request));
    } else {
        locates_.insert_or_assign(request.id, request);
    }
}

bool WatchView::quote_asked(const std::string& symbol) const {
    for (const std::string& asked : rules_.quotes) {
        // Case is ignored, so a symbol asked for as "abc" matches quotes for "ABC".
        if (ascii::equal_ignoring_case(asked, symbol)) return true;
    }
    return false;
}

void WatchView::quote_changed(const PriceQuote& quote, bool delayed, std::vector<WatchEvent>& out) {
    // Only the symbols asked for are news; a feed of others costs nothing.
    if (!quote_asked(quote.symbol)) return;
    auto [it, added] = quotes_.try_emplace(quote.symbol, quote);
    // A new symbol is always shown; a known one only when the quote differs from the one last
    // shown. The delayed flag is not part of this comparison.
    if (!added && it->second == quote) return;
    it->second = quote;
    WatchEvent event = event_of(WatchType::Quote, quote);
    event.delayed = delayed;
    out.push_back(std::move(event));
}

}  // namespace zelkora::watching
