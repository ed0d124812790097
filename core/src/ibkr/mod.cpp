/*
 * Connects to TWS or IB Gateway and turns its messages into the program's own accounts, positions,
 * orders and metrics. Connecting first builds a complete starting state from one-time reads and
 * only then opens the order and P&L streams. The handle and the streamer share one shutdown flag,
 * and the handle's client slot is the one place the threads get the connection from. Running the
 * streamer starts three threads that feed one channel: order updates, P&L, and a periodic position
 * read. Disconnecting sets the flag and empties the slot, and each thread ends when it next meets
 * either of these or a send that fails.
 */
#include "ibkr/mod.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace zelkora::ibkr {

// Raised by one on each connect, also one that fails later, so that sessions of one process ask
// for different client ids. TWS refuses a second connection under an id already in use.
std::atomic<std::uint32_t> CLIENT_ID_OFFSET{0};

namespace {

using ClientPtr = std::shared_ptr<tws::Client>;

// One write per line so lines of concurrent threads do not interleave.
void log_line(const std::string& line) {
    // The newline is part of the text the caller passes; none is added here.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The snapshot reads and the order stream both convert through this function and status_item, so
// an order has the same fields whichever way it arrives.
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
    return item;
}

OrderStatusItem status_item(const tws::OrderStatus& s) {
    return OrderStatusItem{s.order_id, s.status, s.filled, s.remaining, s.avg_fill_price};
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

// The update is a variant: get_if gives null for anything but a status, so open orders and notices
// count as not cancelled. The status text must match exactly.
bool is_cancelled(const tws::OrderUpdate& update) {
    const auto* status = std::get_if<tws::OrderStatus>(&update);
    return status && (status->status == "Cancelled" || status->status == "ApiCancelled");
}

// The order stream thread: one event per order status or open order of a known order.
void stream_order_updates(tws::Subscription<tws::OrderUpdate> subscription, std::shared_ptr<const IbkrHandle> handle,
                          EventSender sender, std::shared_ptr<std::atomic<bool>> shutdown) {
    {
        // The subscription moves into this inner block so that it is destroyed before the exit
        // line is logged. The tracker lives as long as the loop because a status alone does not
        // describe an order; it is joined with what earlier messages told.
        auto updates = std::move(subscription);
        OrderTracker tracker;
        while (!shutdown->load()) {
            // Does not block, so the shutdown flag is looked at again after at most one 100 ms
            // sleep when nothing arrives. Having no item does not end the loop; only the flag or a
            // failed send does.
            std::optional<tws::OrderUpdate> item = updates.try_next();
            if (!item) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::optional<Order> order;
            if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
                const std::string account = handle->active_account();
                order = tracker.on_status(status_item(*status));
                // A status of an order the tracker does not know gives no order and sends nothing,
                // yet the loop goes on. Only a failed send ends it.
                if (order && !sender.send(events::OrdersSnapshot{account, {std::move(*order)}})) break;
            } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
                const std::string account = handle->active_account();
                order = tracker.on_open_order(open_order_item(*open));
                // The order is used without a test, so the tracker must give one for every open
                // order it is handed.
                if (!sender.send(events::OrdersSnapshot{account, {std::move(*order)}})) break;
            }
            // Executions, commission reports and notices carry nothing we show.
        }
    }
    log_line("[ibkr] order stream thread exited\n");
}

// Each P&L message triggers a fresh account summary, and the P&L numbers are laid over it, so one
// event carries both. A summary that could not be read is passed on as none and the event is still
// sent.
void stream_pnl(tws::Subscription<tws::PnL> subscription, std::shared_ptr<const IbkrHandle> handle,
                EventSender sender) {
    {
        auto updates = std::move(subscription);
        // The account of the session's start, even after a switch.
        const std::string account = handle->active_account();
        // Blocks until the next message and ends the loop when the stream ends. There is no
        // shutdown flag here: the end comes from the stream, from the emptied client slot or from
        // a failed send.
        while (std::optional<tws::PnL> pnl = updates.next()) {
            // Taken anew on each pass and released at its end, so this thread holds no client
            // reference while it waits in next(). A reference kept across the wait would keep the
            // connection open after a disconnect.
            Result<ClientPtr> client = handle->client();
            if (!client) break;
            std::optional<AccountMetrics> summary = fetch_account_summary(**client, account);
            AccountMetrics metrics = overlay_pnl(summary, PnlItem{pnl->daily_pnl, pnl->unrealized_pnl,
                                                                  pnl->realized_pnl});
            if (!sender.send(events::MetricsUpdate{std::move(metrics), account})) break;
        }
    }
    log_line("[ibkr] P&L stream thread exited\n");
}

}  // namespace

// Holds both streams between connect, which opens them, and run, which moves each into its own
// thread.
struct IbkrStreamer::Subscriptions {
    tws::Subscription<tws::OrderUpdate> orders;
    tws::Subscription<tws::PnL> pnl;
};

// ---- Snapshots ----

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account) {
    // The group "All" brings rows of every account the login can see, so the collector is told
    // which account is wanted.
    auto request = client.req_account_summary("All", kSummaryTags);
    if (!request) return std::nullopt;
    SummaryCollector collector{std::string(account)};
    while (std::optional<tws::AccountSummaryItem> row = request->next()) {
        collector.add(SummaryRow{row->account, row->tag, row->value});
    }
    // TWS keeps sending summary changes until told to stop; the rows needed here are in by now.
    request->cancel();
    return collector.metrics();
}

// A request that cannot be made is logged and gives an empty list, just as an account without
// positions does.
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account) {
    auto request = client.req_positions();
    if (!request) {
        log_line(fmt::format("[ibkr] failed to fetch positions: {}\n", request.error().message));
        return {};
    }
    std::vector<Position> positions;
    while (std::optional<tws::Position> row = request->next()) {
        PositionRow r{row->account, row->contract.con_id, row->contract.symbol, row->position, row->avg_cost};
        // Rows arrive for all accounts; the conversion is given the wanted one, and a row for
        // which it returns none is left out.
        if (auto p = position_from_ibkr(r, account)) positions.push_back(std::move(*p));
    }
    // Like the summary, a positions request stays live in TWS until it is cancelled.
    request->cancel();
    return positions;
}

// TWS sends open orders and their statuses as separate messages, so the collector takes in both
// kinds and gives the joined orders only once the answer has ended. Other kinds of update are
// passed over.
std::vector<Order> fetch_open_orders(tws::Client& client) {
    auto request = client.req_all_open_orders();
    if (!request) {
        log_line(fmt::format("[ibkr] failed to fetch open orders: {}\n", request.error().message));
        return {};
    }
    OpenOrdersCollector collector;
    while (std::optional<tws::OrderUpdate> item = request->next()) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            collector.on_status(status_item(*status));
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            collector.on_open_order(open_order_item(*open));
        }
    }
    // No cancel is needed: this request is answered once and leaves no subscription behind.
    return collector.take();
}

// ---- Connect ----

Result<BrokerSession> connect(const Config& config) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    // fetch_add returns the value before the increase: the first connect adds 0 to the base id,
    // the second adds 1. With a configured id of 5 these are 5 and 6.
    const std::uint32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
    const std::optional<std::int32_t> client_id = effective_client_id(config.broker.client_id, offset);
    if (!client_id) {
        return fail(Error::config(fmt::format("client_id {} + {} is beyond the largest client id",
                                              config.broker.client_id.value_or(kDefaultClientIdBase), offset)));
    }

    log_line(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, *client_id));
    tws::Result<ClientPtr> connected = tws::Client::connect(address, *client_id);
    if (!connected) {
        return fail(Error::config(connection_failure_message(address, *client_id, connected.error().message)));
    }
    ClientPtr client = std::move(*connected);
    log_line(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

    auto managed = client->managed_accounts();
    if (!managed) return fail(Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().message)));
    // Must come before the account is chosen, since the steps below need an account to work with.
    if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS"));

    const std::string account = choose_account(*managed, config.account.id);
    std::vector<Account> accounts;
    accounts.reserve(managed->size());
    for (const auto& id : *managed) accounts.push_back(account_from_ibkr(id));

    AppState state;
    // The guard below judges the state, so the accounts and the chosen one have to be applied
    // first.
    state.apply(events::AccountsUpdate{std::move(accounts), account_from_ibkr(account)});

    // Before anything else is asked of TWS: a refused live account sees no further request.
    if (Status guard = live_account_guard(state, config.account.allow_live); !guard) {
        return fail(std::move(guard.error()));
    }

    // The three reads from here on are optional: an empty or failed one leaves that part of the
    // state as it was and does not stop the connect. The two streams after them are required, and
    // a failure there fails the whole connect.
    if (std::vector<Position> positions = fetch_positions(*client, account); !positions.empty()) {
        state.apply(events::PositionsSnapshot{account, std::move(positions)});
    }
    if (std::vector<Order> orders = fetch_open_orders(*client); !orders.empty()) {
        state.apply(events::OrdersSnapshot{account, std::move(orders)});
    }
    if (std::optional<AccountMetrics> metrics = fetch_account_summary(*client, account)) {
        state.apply(events::MetricsUpdate{std::move(*metrics), account});
    }

    auto order_updates = client->order_updates();
    if (!order_updates) {
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
    }
    auto pnl = client->req_pnl(account, "");
    if (!pnl) return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message)));

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    // The client is moved, so from here on connect holds no reference of its own and both streams
    // must already be open. The handle and the streamer get the same flag, which is how a
    // disconnect reaches the threads.
    auto handle = std::make_shared<const IbkrHandle>(shutdown, std::move(client), account);
    auto subscriptions = std::make_unique<IbkrStreamer::Subscriptions>(
        IbkrStreamer::Subscriptions{std::move(*order_updates), std::move(*pnl)});
    auto streamer = std::make_unique<IbkrStreamer>(std::move(subscriptions), handle, shutdown);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

// ---- Handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                       std::string account)
    : shutdown_(std::move(shutdown)), client_slot_(std::move(client)), active_account_(std::move(account)) {}

// Hands out a shared reference copied under the lock. The connection stays open for as long as a
// caller keeps its copy, even if disconnect runs meanwhile, so long-running threads should hold it
// only for one piece of work.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
    return client_slot_;
}

// Returns a copy, because a reference would be read after the lock is gone while switch_account
// may be writing.
std::string IbkrHandle::active_account() const {
    std::shared_lock lock(account_mutex_);
    return active_account_;
}

// The unnamed parameters are ignored. Side, order type, limit price and time in force are checked
// by order_spec before the client is taken, so a bad combination fails without anything being
// sent.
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
    // The account active at this moment is written into the order, so a later switch does not move
    // it.
    order.account = active_account();

    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    const int order_id = (*conn)->next_order_id();
    if (auto sent = (*conn)->place_order(order_id, contract, order); !sent) {
        return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().message)));
    }
    // Says only that the order was sent; its status is not read here and reaches the program
    // through the order stream.
    return fmt::format("Order {} submitted", order_id);
}

// Only the second argument counts: it must hold the numeric TWS order id. Text that does not parse
// fails before the connection is touched.
Result<std::string> IbkrHandle::cancel_order(std::string_view, std::string_view order_chain_id) const {
    std::optional<std::int32_t> order_id = parse_order_id(order_chain_id);
    if (!order_id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_chain_id)));
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto answer = (*conn)->cancel_order(*order_id, "");
    if (!answer) return fail(Error::config(fmt::format("Failed to cancel order: {}", answer.error().message)));
    // The cancel counts as done at its confirmation, or when the answer ends otherwise.
    while (std::optional<tws::OrderUpdate> item = answer->next()) {
        if (is_cancelled(*item)) break;
    }
    return fmt::format("Order {} cancelled", *order_id);
}

// Always fails and points the caller to the call that closes by symbol.
Result<std::string> IbkrHandle::close_position(std::string_view, std::string_view symbol) const {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view text) const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    auto request = (*conn)->req_matching_symbols(text);
    // Two failures are possible, one in sending the request and one while its answer is collected;
    // both get the same prefix.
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
    // Keeps front() below from reading an empty list. When several contracts match, the first one
    // TWS sent is used.
    if (answer->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details_item(answer->front()));
}

// The id is stored as given, so it should be one of the managed accounts. Orders placed later, the
// order stream and the position poll use it from their next read on; the P&L stream keeps the
// account it started with.
Status IbkrHandle::switch_account(std::string_view account_id) const {
    std::unique_lock lock(account_mutex_);
    active_account_ = std::string(account_id);
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    return fetch_positions(**conn, active_account());
}

Result<std::vector<Order>> IbkrHandle::get_orders() const {
    Result<ClientPtr> conn = client();
    if (!conn) return fail(std::move(conn.error()));
    return fetch_open_orders(**conn);
}

std::string IbkrHandle::broker_name() const { return "ibkr"; }

// May be called again: a second call finds the slot empty and only logs that.
void IbkrHandle::disconnect() const {
    log_line("[ibkr] disconnect: setting shutdown flag\n");
    // Set before the client goes, so that the polling loops can already see it while the
    // connection is closing.
    shutdown_->store(true);
    std::shared_ptr<tws::Client> taken;
    {
        std::lock_guard lock(client_mutex_);
        taken = std::move(client_slot_);
        client_slot_.reset();
    }
    // Dropped outside the lock: closing the connection may take a moment.
    if (taken) {
        // Gives up only this reference. If another thread is in the middle of a request with its
        // own copy, the connection closes when that copy is released.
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

// Defined here because the unique_ptr to Subscriptions needs the complete type to delete it.
IbkrStreamer::~IbkrStreamer() = default;

// Can be called only once, since it moves the streamer's members into the thread. The thread it
// returns is still joinable, so the receiver of the result must join or detach it.
StreamStart IbkrStreamer::run() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::thread poller([sender = std::move(sender), subscriptions = std::move(subscriptions_),
                        handle = std::move(shared_handle_), shutdown = std::move(shutdown_)]() mutable {
        // Both stream threads are detached, so joining the poller does not wait for them. Each
        // gets its own copy of the sender and of the handle, which keeps these alive until it
        // ends.
        std::thread(stream_order_updates, std::move(subscriptions->orders), handle, sender, shutdown).detach();
        std::thread(stream_pnl, std::move(subscriptions->pnl), handle, sender).detach();
        // std::thread has moved both streams into its own storage by the time its constructor
        // returns, so only the emptied struct goes here.
        subscriptions.reset();

        int counter = 0;
        for (;;) {
            // Waits ten times one second instead of ten seconds at once, so a shutdown is noticed
            // within about a second. The counter runs from 0 to 9 while sleeping; at 10 the
            // positions are read and it returns to 0. The first read therefore comes some ten
            // seconds after the start, connect having already supplied the opening positions.
            if (counter < 10) {
                if (shutdown->load()) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ++counter;
                continue;
            }
            {
                Result<ClientPtr> client = handle->client();
                // After a disconnect the slot is empty, which ends the thread even if the flag was
                // set just after the last look at it.
                if (!client) break;
                const std::string account = handle->active_account();
                std::vector<Position> positions = fetch_positions(**client, account);
                // Unlike in connect, an empty list is sent too.
                if (!sender.send(events::PositionsSnapshot{account, std::move(positions)})) break;
            }  // our client reference goes before the next sleeps
            counter = 0;
        }
        log_line("[ibkr] position polling thread exited\n");
    });
    return StreamStart{std::move(receiver), std::move(poller)};
}

}  // namespace zelkora::ibkr
