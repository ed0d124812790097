// The request handle of an IBKR session: each operation takes its own
// reference to the client, so disconnect() can let the client go while a
// request is still being answered.

#include "ibkr/handle.hpp"

#include <fmt/core.h>

#include <limits>
#include <utility>
#include <variant>

#include "ibkr/connector.hpp"
#include "ibkr/history.hpp"
#include "ibkr/snapshots.hpp"

namespace zelkora::ibkr {

namespace {

ContractDescriptionItem description_item(const tws::ContractDescription& d) {
    ContractDescriptionItem item;
    item.con_id = d.contract.con_id;
    item.symbol = d.contract.symbol;
    item.sec_type = d.contract.sec_type;
    // Symbol samples name only the primary exchange.
    item.exchange = d.contract.exchange.empty() ? d.contract.primary_exchange : d.contract.exchange;
    item.description = d.description;
    return item;
}

ContractDetailsItem details_item(const tws::ContractDetails& d) {
    ContractDetailsItem item;
    item.con_id = d.contract.con_id;
    item.symbol = d.contract.symbol;
    item.sec_type = d.contract.sec_type;
    item.currency = d.contract.currency;
    item.multiplier = d.contract.multiplier;
    // The text protocol carries no separate description; the long name stands in.
    item.long_name = d.long_name;
    item.min_tick = d.min_tick;
    item.trading_hours = d.trading_hours_entries();
    return item;
}

// How TWS answered a cancel, as far as one item of the answer tells.
enum class CancelAnswer { pending, confirmed, refused };

// Judges one item by itself and leaves the reading to cancel_order(). A status such as "Submitted"
// is pending, because the order may still be cancelled by a later item. Code 202 is tested before
// is_informational(), so the cancellation notice counts as confirmation however that method would
// class it.
CancelAnswer cancel_answer(const tws::OrderUpdate& update) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&update)) {
        const bool confirmed = status->status == "PendingCancel" || status->status == "Cancelled" ||
                               status->status == "ApiCancelled";
        return confirmed ? CancelAnswer::confirmed : CancelAnswer::pending;
    }
    if (const auto* notice = std::get_if<tws::Notice>(&update)) {
        if (notice->code == 202) return CancelAnswer::confirmed;  // "Order Canceled - reason:"
        return notice->is_informational() ? CancelAnswer::pending : CancelAnswer::refused;
    }
    return CancelAnswer::pending;
}

}  // namespace

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                       std::string account)
    : shutdown_(std::move(shutdown)), client_slot_(std::move(client)), active_account_(std::move(account)) {}

// The copy is made under client_mutex_ because disconnect() empties the same slot under it. The
// lock ends with the return, so no request runs while holding it, and the caller's copy keeps the
// client alive until that request is done.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
    return client_slot_;
}

// Returns a copy rather than a reference, since switch_account() may replace the string as soon as
// the shared lock is released.
std::string IbkrHandle::active_account() const {
    std::shared_lock lock(account_mutex_);
    return active_account_;
}

Result<std::string> IbkrHandle::place_order(std::string_view symbol, std::string_view side, double quantity,
                                            std::string_view order_type, std::optional<double> limit_price,
                                            std::optional<double>, std::string_view tif,
                                            std::optional<std::string_view>,
                                            std::optional<std::string_view>) const {
    // The symbol is always taken as a stock. The order is built from what order_spec() makes of
    // side, type, limit and time in force, and a combination it rejects returns here, before the
    // client is touched or an order id is drawn.
    tws::Contract contract = tws::Contract::stock(std::string(symbol));
    Result<TwsOrderSpec> spec = order_spec(side, order_type, limit_price, tif);
    if (!spec) return fail(std::move(spec.error()));

    tws::Order order;
    order.action = spec->action;
    order.total_quantity = quantity;
    order.order_type = spec->order_type;
    order.lmt_price = spec->limit_price;
    order.tif = spec->tif;
    order.account = active_account();

    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    // The id in the returned text is the one drawn here. Success means only that the client
    // reported no error in sending; the method does not wait for TWS to accept the order, hence
    // "submitted".
    const int order_id = (*conn)->next_order_id();
    if (auto sent = (*conn)->place_order(order_id, contract, order); !sent) {
        return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().message)));
    }
    return fmt::format("Order {} submitted", order_id);
}

// Only the chain id matters here: it must parse as a TWS order id. An id that does not parse fails
// before the client is asked for anything.
Result<std::string> IbkrHandle::cancel_order(std::string_view, std::string_view order_chain_id) const {
    std::optional<std::int32_t> order_id = parse_order_id(order_chain_id);
    if (!order_id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_chain_id)));
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto answer = (*conn)->cancel_order(*order_id, "");
    if (!answer) return fail(Error::config(fmt::format("Failed to cancel order: {}", answer.error().message)));
    // Done only when TWS confirms; TWS refuses with an error naming the order, and
    // its warnings about the order are no answer.
    while (std::optional<tws::OrderUpdate> item = answer->next()) {
        // The first decisive item ends the loop. With the answers "Submitted" and then
        // "PendingCancel", the first is pending and the loop reads on, and the second returns
        // success without waiting for "Cancelled".
        switch (cancel_answer(*item)) {
            case CancelAnswer::confirmed: return fmt::format("Order {} cancelled", *order_id);
            case CancelAnswer::refused: {
                // std::get cannot throw here: cancel_answer() gives refused only for an item that
                // holds a Notice.
                const auto& notice = std::get<tws::Notice>(*item);
                return fail(Error::config(
                    fmt::format("Failed to cancel order: TWS error {}: {}", notice.code, notice.message)));
            }
            case CancelAnswer::pending: break;
        }
    }
    // Reached when the answer ends with no decisive item. That is reported as a failure, with the
    // stream's error if it has one, so the caller does not take an order that may still be working
    // for a cancelled one.
    const std::optional<tws::Error> why = answer->error();
    return fail(Error::config(fmt::format("Failed to cancel order: no confirmation from TWS ({})",
                                          why ? why->message : std::string("the answer ended"))));
}

// Sends nothing and fails on each call; the error text names the call to use in its place.
Result<std::string> IbkrHandle::close_position(std::string_view, std::string_view symbol) const {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view text) const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto request = (*conn)->req_matching_symbols(text);
    if (!request) return fail(Error::config(fmt::format("Symbol search failed: {}", request.error().message)));
    // Sending the request and collecting its answer can fail separately, and both failures carry
    // the same prefix. An answer without matches is no failure: the caller gets an empty list,
    // unlike in get_instrument_info().
    auto answer = request->collect();
    if (!answer) return fail(Error::config(fmt::format("Symbol search failed: {}", answer.error().message)));
    std::vector<SymbolSuggest> out;
    out.reserve(answer->size());
    for (const auto& d : *answer) out.push_back(symbol_suggest_from_ibkr(description_item(d)));
    return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(std::string_view symbol) const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto request = (*conn)->req_contract_details(tws::Contract::stock(std::string(symbol)));
    if (!request) return fail(Error::config(fmt::format("Contract details failed: {}", request.error().message)));
    auto answer = request->collect();
    if (!answer) return fail(Error::config(fmt::format("Contract details failed: {}", answer.error().message)));
    // This check must stay ahead of front(), which needs at least one element. When several
    // contracts match the symbol, the first one TWS sent is used.
    if (answer->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details_item(answer->front()));
}

Status IbkrHandle::switch_account(std::string_view account_id) const {
    // The exclusive lock waits for readers in active_account() to finish. Requests that read the
    // account later use the new one; a request that already took its copy goes on with the old
    // one.
    std::unique_lock lock(account_mutex_);
    active_account_ = std::string(account_id);
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    // conn holds a shared pointer inside a Result, hence the double dereference. It stays in scope
    // for the whole read, so a disconnect() meanwhile cannot destroy the client under it.
    Result<std::vector<Position>> positions = read_positions(**conn, active_account());
    if (!positions) {
        return fail(Error::config(fmt::format("Failed to fetch positions: {}", positions.error().message())));
    }
    return positions;
}

Result<std::vector<Order>> IbkrHandle::get_orders() const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    Result<std::vector<Order>> orders = read_open_orders(**conn, active_account());
    if (!orders) {
        return fail(Error::config(fmt::format("Failed to fetch open orders: {}", orders.error().message())));
    }
    return orders;
}

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) const {
    std::lock_guard lock(quote_asks_->mutex);
    // Appends to what the streamer has not taken yet, so a second call before that adds to the
    // first, and a symbol asked for twice is listed twice. Success means the symbols are queued,
    // not that quotes are flowing.
    quote_asks_->symbols.insert(quote_asks_->symbols.end(), symbols.begin(), symbols.end());
    return {};
}

std::string IbkrHandle::broker_name() const { return "ibkr"; }

namespace {

// This machine's time and the start of TWS's trading day it falls in.
struct TodayStart {
    std::int64_t now = 0;
    std::int64_t day_start = 0;
};

// The clock is read once, so the day start and the present belong together even when the call
// falls right at midnight. A missing day start becomes an error here, so callers can use both
// values without a check.
Result<TodayStart> today_start() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::optional<std::int64_t> day_start = tws_day_start(now);
    if (!day_start) return fail(Error::config("No time zone data for America/New_York"));
    return TodayStart{now, *day_start};
}

}  // namespace

Result<std::vector<Fill>> IbkrHandle::todays_fills(std::chrono::milliseconds answer_bound) const {
    Result<std::shared_ptr<tws::Client>> tws = client();
    if (!tws) return fail(std::move(tws.error()));
    const Result<TodayStart> today = today_start();
    if (!today) return fail(today.error());
    FillBounds bounds;
    // Only the wait for the answer is set by the caller; the other bounds keep the defaults of
    // FillBounds.
    bounds.answer = answer_bound;
    // Up to the present by TWS's clock, which may run ahead of this machine's.
    return ibkr_fills(*tws, active_account(), today->day_start, std::numeric_limits<std::int64_t>::max(), bounds);
}

Result<std::vector<Order>> IbkrHandle::todays_orders(std::chrono::milliseconds answer_bound) const {
    Result<std::shared_ptr<tws::Client>> tws = client();
    if (!tws) return fail(std::move(tws.error()));
    const Result<TodayStart> today = today_start();
    if (!today) return fail(today.error());
    // No upper bound: an order TWS completed is today's whatever this machine's clock says.
    return ibkr_order_history(*tws, active_account(), today->day_start, std::numeric_limits<std::int64_t>::max(),
                              answer_bound, today->now);
}

void IbkrHandle::disconnect() const {
    diagnostics::debug("[ibkr] disconnect: setting shutdown flag\n");
    // The flag is set before the client is let go, so whoever shares it and is woken by the
    // closing connection can already see that the end was asked for.
    shutdown_->store(true);
    std::shared_ptr<tws::Client> taken;
    {
        // Emptying the slot under the lock makes client() fail from here on. A second disconnect()
        // finds the slot empty and only logs.
        std::lock_guard lock(client_mutex_);
        taken = std::move(client_slot_);
        client_slot_.reset();
    }
    // Dropped outside the lock: closing the connection may take a moment.
    if (taken) {
        // Gives up this handle's reference only. If a request still holds its own copy from
        // client(), the client is destroyed when the last such copy goes.
        taken.reset();
        diagnostics::debug("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        diagnostics::debug("[ibkr] disconnect: client already gone\n");
    }
}

}  // namespace zelkora::ibkr
