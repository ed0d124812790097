#include "ibkr/connect.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "diagnostics.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace zelkora::ibkr {

std::atomic<std::uint32_t> CLIENT_ID_OFFSET{0};

namespace {

using ClientPtr = std::shared_ptr<tws::Client>;

void log_line(const std::string& line) { diagnostics::write(line); }

OpenOrderItem open_order_item(const tws::OpenOrder& o) {
    OpenOrderItem item;
    item.order_id = o.order_id;
    item.symbol = o.contract.symbol;
    item.action = o.order.action;
    item.total_quantity = o.order.total_quantity;
    item.order_type = o.order.order_type;
    item.limit_price = o.order.lmt_price;
    item.tif = o.order.tif;
    item.account = o.order.account;
    item.state_status = o.state.status;
    item.perm_id = o.order.perm_id;
    return item;
}

OrderStatusItem status_item(const tws::OrderStatus& s) {
    return OrderStatusItem{s.order_id, s.status, s.filled, s.remaining, s.avg_fill_price, s.perm_id};
}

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

// Whether the client's connection to TWS has ended (or the handle has let it go).
bool connection_gone(const IbkrHandle& handle) {
    Result<ClientPtr> client = handle.client();
    return !client || !(*client)->is_connected();
}

// The order stream thread: one event per order status or open order of a known order.
void stream_order_updates(tws::Subscription<tws::OrderUpdate> subscription, std::shared_ptr<const IbkrHandle> handle,
                          EventSender sender, std::shared_ptr<std::atomic<bool>> shutdown) {
    {
        auto updates = std::move(subscription);
        OrderTracker tracker;
        while (!shutdown->load()) {
            std::optional<tws::OrderUpdate> item = updates.try_next();
            if (!item) {
                // The stream ends only with the connection: nothing more will come.
                if (updates.done()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::optional<Order> order;
            std::string account;
            if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
                account = handle->active_account();
                order = tracker.on_status(status_item(*status), account);
            } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
                account = handle->active_account();
                order = tracker.on_open_order(open_order_item(*open), account);
            }
            if (order && !sender.send(events::OrdersSnapshot{account, {std::move(*order)}})) break;
            // Executions, commission reports and notices carry nothing we show.
        }
    }
    log_line("[ibkr] order stream thread exited\n");
}

void stream_pnl(tws::Subscription<tws::PnL> subscription, std::shared_ptr<const IbkrHandle> handle,
                EventSender sender) {
    {
        auto updates = std::move(subscription);
        // The account of the session's start, even after a switch.
        const std::string account = handle->active_account();
        while (std::optional<tws::PnL> pnl = updates.next()) {
            Result<ClientPtr> client = handle->client();
            if (!client) break;
            // Without the account's figures the update would blank them: wait for the next one.
            Result<std::optional<AccountMetrics>> summary = read_account_summary(**client, account);
            if (!summary) continue;
            AccountMetrics metrics = overlay_pnl(std::move(*summary), PnlItem{pnl->daily_pnl, pnl->unrealized_pnl,
                                                                             pnl->realized_pnl});
            if (!sender.send(events::MetricsUpdate{std::move(metrics), account})) break;
        }
    }
    log_line("[ibkr] P&L stream thread exited\n");
}

}  // namespace

struct IbkrStreamer::Subscriptions {
    tws::Subscription<tws::OrderUpdate> orders;
    tws::Subscription<tws::PnL> pnl;
};

// ---- Snapshots ----

namespace {

// An answer that stopped with an error (or with the connection) is incomplete: it is no data.
template <class T>
Status answer_complete(const tws::Subscription<T>& answer) {
    if (answer.state() != tws::StreamState::failed) return {};
    std::optional<tws::Error> why = answer.error();
    return fail(Error::config(why ? why->message : std::string("the answer stopped")));
}

}  // namespace

Result<std::optional<AccountMetrics>> read_account_summary(tws::Client& client, std::string_view account) {
    auto request = client.req_account_summary("All", kSummaryTags);
    if (!request) return fail(Error::config(request.error().message));
    SummaryCollector collector{std::string(account)};
    while (std::optional<tws::AccountSummaryItem> row = request->next()) {
        collector.add(SummaryRow{row->account, row->tag, row->value});
    }
    Status complete = answer_complete(*request);
    request->cancel();
    if (!complete) return fail(std::move(complete.error()));
    return collector.metrics();
}

Result<std::vector<Position>> read_positions(tws::Client& client, std::string_view account) {
    auto request = client.req_positions();
    if (!request) return fail(Error::config(request.error().message));
    std::vector<Position> positions;
    while (std::optional<tws::Position> row = request->next()) {
        PositionRow r{row->account, row->contract.con_id, row->contract.symbol, row->position, row->avg_cost};
        if (auto p = position_from_ibkr(r, account)) positions.push_back(std::move(*p));
    }
    Status complete = answer_complete(*request);
    request->cancel();
    if (!complete) return fail(std::move(complete.error()));
    return positions;
}

Result<std::vector<Order>> read_open_orders(tws::Client& client, std::string_view account) {
    auto request = client.req_all_open_orders();
    if (!request) return fail(Error::config(request.error().message));
    OpenOrdersCollector collector{std::string(account)};
    while (std::optional<tws::OrderUpdate> item = request->next()) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            collector.on_status(status_item(*status));
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            collector.on_open_order(open_order_item(*open));
        }
    }
    if (Status complete = answer_complete(*request); !complete) return fail(std::move(complete.error()));
    return collector.take();
}

// ---- Connect ----

namespace {

Error snapshot_failure(std::string_view what, const Error& why) {
    return Error::config(fmt::format("Failed to fetch {}: {}", what, why.message()));
}

// The client id of this connect: the configured base plus the process's offset.
Result<std::int32_t> next_client_id(const Config& config) {
    const std::uint32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
    const std::optional<std::int32_t> client_id = effective_client_id(config.broker.client_id, offset);
    if (!client_id) {
        return fail(Error::config(fmt::format("client_id {} + {} is beyond the largest client id",
                                              config.broker.client_id.value_or(kDefaultClientIdBase), offset)));
    }
    return *client_id;
}

Result<BrokerSession> open_session(const Config& config, ClientPtr client) {
    log_line(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

    auto managed = client->managed_accounts();
    if (!managed) return fail(Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().message)));
    if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS"));

    const std::string account = choose_account(*managed, config.account.id);
    std::vector<Account> accounts;
    accounts.reserve(managed->size());
    for (const auto& id : *managed) accounts.push_back(account_from_ibkr(id));

    AppState state;
    state.apply(events::AccountsUpdate{std::move(accounts), account_from_ibkr(account)});

    // Before anything else is asked of TWS: a refused live account sees no further request.
    if (Status guard = live_account_guard(state, config.account.allow_live); !guard) {
        return fail(std::move(guard.error()));
    }

    // A snapshot that could not be read fails the connect: a report built without
    // it would show no positions, no orders or no figures as if that were so.
    Result<std::vector<Position>> positions = read_positions(*client, account);
    if (!positions) return fail(snapshot_failure("positions", positions.error()));
    if (!positions->empty()) state.apply(events::PositionsSnapshot{account, std::move(*positions)});
    Result<std::vector<Order>> orders = read_open_orders(*client, account);
    if (!orders) return fail(snapshot_failure("open orders", orders.error()));
    if (!orders->empty()) state.apply(events::OrdersSnapshot{account, std::move(*orders)});
    Result<std::optional<AccountMetrics>> metrics = read_account_summary(*client, account);
    if (!metrics) return fail(snapshot_failure("account summary", metrics.error()));
    if (*metrics) state.apply(events::MetricsUpdate{std::move(**metrics), account});

    auto order_updates = client->order_updates();
    if (!order_updates) {
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
    }
    auto pnl = client->req_pnl(account, "");
    if (!pnl) return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message)));

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<const IbkrHandle>(shutdown, std::move(client), account);
    auto subscriptions = std::make_unique<IbkrStreamer::Subscriptions>(
        IbkrStreamer::Subscriptions{std::move(*order_updates), std::move(*pnl)});
    auto streamer = std::make_unique<IbkrStreamer>(std::move(subscriptions), handle, shutdown);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    Result<std::int32_t> client_id = next_client_id(config);
    if (!client_id) return fail(std::move(client_id.error()));

    log_line(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, *client_id));
    tws::Result<ClientPtr> connected = tws::Client::connect(address, *client_id);
    if (!connected) {
        return fail(Error::config(connection_failure_message(address, *client_id, connected.error().message)));
    }
    return open_session(config, std::move(*connected));
}

Result<BrokerSession> connect(const Config& config, std::unique_ptr<tws::ByteStream> stream) {
    Result<std::int32_t> client_id = next_client_id(config);
    if (!client_id) return fail(std::move(client_id.error()));
    tws::Result<ClientPtr> connected = tws::Client::connect(std::move(stream), *client_id);
    if (!connected) {
        return fail(Error::config(connection_failure_message("the given stream", *client_id, connected.error().message)));
    }
    return open_session(config, std::move(*connected));
}

// ---- Handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                       std::string account)
    : shutdown_(std::move(shutdown)), client_slot_(std::move(client)), active_account_(std::move(account)) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
    return client_slot_;
}

std::string IbkrHandle::active_account() const {
    std::shared_lock lock(account_mutex_);
    return active_account_;
}

Result<std::string> IbkrHandle::place_order(std::string_view symbol, std::string_view side, double quantity,
                                            std::string_view order_type, std::optional<double> limit_price,
                                            std::optional<double>, std::string_view tif,
                                            std::optional<std::string_view>,
                                            std::optional<std::string_view>) const {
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
    const int order_id = (*conn)->next_order_id();
    if (auto sent = (*conn)->place_order(order_id, contract, order); !sent) {
        return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().message)));
    }
    return fmt::format("Order {} submitted", order_id);
}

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
        switch (cancel_answer(*item)) {
            case CancelAnswer::confirmed: return fmt::format("Order {} cancelled", *order_id);
            case CancelAnswer::refused: {
                const auto& notice = std::get<tws::Notice>(*item);
                return fail(Error::config(
                    fmt::format("Failed to cancel order: TWS error {}: {}", notice.code, notice.message)));
            }
            case CancelAnswer::pending: break;
        }
    }
    const std::optional<tws::Error> why = answer->error();
    return fail(Error::config(fmt::format("Failed to cancel order: no confirmation from TWS ({})",
                                          why ? why->message : std::string("the answer ended"))));
}

Result<std::string> IbkrHandle::close_position(std::string_view, std::string_view symbol) const {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view text) const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto request = (*conn)->req_matching_symbols(text);
    if (!request) return fail(Error::config(fmt::format("Symbol search failed: {}", request.error().message)));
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
    if (answer->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details_item(answer->front()));
}

Status IbkrHandle::switch_account(std::string_view account_id) const {
    std::unique_lock lock(account_mutex_);
    active_account_ = std::string(account_id);
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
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

std::string IbkrHandle::broker_name() const { return "ibkr"; }

void IbkrHandle::disconnect() const {
    log_line("[ibkr] disconnect: setting shutdown flag\n");
    shutdown_->store(true);
    std::shared_ptr<tws::Client> taken;
    {
        std::lock_guard lock(client_mutex_);
        taken = std::move(client_slot_);
        client_slot_.reset();
    }
    // Dropped outside the lock: closing the connection may take a moment.
    if (taken) {
        taken.reset();
        log_line("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        log_line("[ibkr] disconnect: client already gone\n");
    }
}

// ---- Streamer ----

IbkrStreamer::IbkrStreamer(std::unique_ptr<Subscriptions> subscriptions, std::shared_ptr<const IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown)
    : subscriptions_(std::move(subscriptions)), shared_handle_(std::move(handle)), shutdown_(std::move(shutdown)) {}

IbkrStreamer::~IbkrStreamer() = default;

StreamStart IbkrStreamer::run() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::thread poller([sender = std::move(sender), subscriptions = std::move(subscriptions_),
                        handle = std::move(shared_handle_), shutdown = std::move(shutdown_)]() mutable {
        std::thread(stream_order_updates, std::move(subscriptions->orders), handle, sender, shutdown).detach();
        std::thread(stream_pnl, std::move(subscriptions->pnl), handle, sender).detach();
        subscriptions.reset();

        int counter = 0;
        for (;;) {
            if (counter < 10) {
                // A connection that has ended brings nothing more: stop, so the channel disconnects.
                if (shutdown->load() || connection_gone(*handle)) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ++counter;
                continue;
            }
            {
                Result<ClientPtr> client = handle->client();
                if (!client) break;
                const std::string account = handle->active_account();
                // A failed fetch is no news about the positions: nothing is sent for it.
                Result<std::vector<Position>> positions = read_positions(**client, account);
                if (positions && !sender.send(events::PositionsSnapshot{account, std::move(*positions)})) break;
            }  // our client reference goes before the next sleeps
            counter = 0;
        }
        log_line("[ibkr] position polling thread exited\n");
    });
    return StreamStart{std::move(receiver), std::move(poller)};
}

}  // namespace zelkora::ibkr
