// Connecting to TWS or IB Gateway: the client id, the managed accounts and the
// account choice, the live-account guard, the initial snapshots and the
// subscriptions the streamer will read.

#include "ibkr/connect.hpp"

#include <fmt/core.h>

#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "account_choice.hpp"
#include "ibkr/connector.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/streamer.hpp"

namespace zelkora::ibkr {

namespace {

// The offsets held by the open connections of this process.
std::mutex leases_mutex;
std::set<std::uint32_t> leased_offsets;

std::uint32_t lowest_free_offset() {
    std::uint32_t offset = 0;
    for (const std::uint32_t held : leased_offsets) {
        if (held != offset) break;
        ++offset;
    }
    return offset;
}

}  // namespace

ClientIdLease ClientIdLease::take() {
    std::lock_guard lock(leases_mutex);
    ClientIdLease lease(lowest_free_offset());
    leased_offsets.insert(lease.offset_);
    lease.held_ = true;
    return lease;
}

ClientIdLease::ClientIdLease(ClientIdLease&& other) noexcept : offset_(other.offset_), held_(other.held_) {
    other.held_ = false;
}

ClientIdLease::~ClientIdLease() {
    if (!held_) return;
    std::lock_guard lock(leases_mutex);
    leased_offsets.erase(offset_);
}

std::uint32_t next_client_id_offset() {
    std::lock_guard lock(leases_mutex);
    return lowest_free_offset();
}

namespace {

// How often a client id the gateway calls in use is presented before the connect
// gives up: enough for a gateway to notice that an earlier run left.
constexpr int kClientIdAttempts = 4;

// The gateway did not give what a connect reads (it stopped answering, or went
// away): a later connect may get it.
Error snapshot_failure(std::string_view what, const Error& why) {
    return Error::config(fmt::format("Failed to fetch {}: {}", what, why.message())).mark_unreachable();
}

// The client id of this connect: the configured base plus the lease's offset.
Result<std::int32_t> client_id_of(const Config& config, const ClientIdLease& lease) {
    const std::optional<std::int32_t> client_id = effective_client_id(config.broker.client_id, lease.offset());
    if (!client_id) {
        return fail(Error::config(fmt::format("client_id {} + {} is beyond the largest client id",
                                              config.broker.client_id.value_or(kDefaultClientIdBase), lease.offset())));
    }
    return *client_id;
}

// TWS's refusal of a client id another connection holds.
bool client_id_in_use(const tws::Error& error) { return error.code == 326; }

// The connection with the lease of its client id: the id is given back once the
// last reference to the client is gone and the connection closed.
ClientPtr holding_its_id(ClientPtr client, ClientIdLease lease) {
    struct Held {
        ClientIdLease lease;  // declared first, so given back after the client closed
        ClientPtr client;
    };
    auto held = std::make_shared<Held>(Held{std::move(lease), std::move(client)});
    tws::Client* raw = held->client.get();
    return ClientPtr(std::move(held), raw);
}

// Connects presenting `client_id`. A gateway that still holds a connection that
// just left (an earlier run's, or this run's before a reconnect) refuses the id
// until it notices; the same id is presented again after a pause rather than the
// next one, because orders placed through an id stay bound to it and a gateway's
// master client id is one fixed number.
tws::Result<ClientPtr> connect_presenting(const std::string& address, std::int32_t client_id, const Timeouts& timeouts,
                                          int& attempts) {
    for (attempts = 1;; ++attempts) {
        tws::Result<ClientPtr> connected =
            tws::Client::connect(address, client_id, timeouts.gateway_connect, answer_bounds(timeouts));
        if (connected || !client_id_in_use(connected.error()) || attempts == kClientIdAttempts) return connected;
        diagnostics::write(fmt::format("[ibkr] client_id={} is in use at the gateway; presenting it again in {} ms\n",
                                       client_id, timeouts.client_id_retry.count()));
        std::this_thread::sleep_for(timeouts.client_id_retry);
    }
}

// The refusal that outlasted every attempt: another client holds the id.
std::string client_id_in_use_message(std::string_view address, std::int32_t client_id, std::string_view error,
                                     int attempts, const Timeouts& timeouts) {
    return fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {} \u2014 client_id {} was still in use "
                       "after {} attempts {} ms apart; another API client of this gateway holds it: set client_id "
                       "in [broker] to an id no other client uses",
                       address, client_id, error, client_id, attempts, timeouts.client_id_retry.count());
}

Result<BrokerSession> open_session(const Config& config, ClientPtr client) {
    diagnostics::write(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

    auto managed = client->managed_accounts();
    if (!managed)
        return fail(Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().message))
                        .mark_unreachable());
    if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS"));

    const std::string account = config.account.id.value_or(managed->front());
    std::vector<Account> accounts;
    accounts.reserve(managed->size());
    for (const auto& id : *managed) accounts.push_back(account_from_ibkr(id));

    // Before anything else is asked of TWS: an account it does not list, or a
    // refused live account, sees no further request.
    AppState state;
    state.accounts = accounts;
    if (Status chosen = check_account_choice(state, account, config.account.allow_live); !chosen) {
        return fail(std::move(chosen.error()));
    }
    state.apply(events::AccountsUpdate{std::move(accounts), account_from_ibkr(account)});

    // A snapshot that could not be read fails the connect: a report built without
    // it would show no positions, no orders or no figures as if that were so.
    Result<std::vector<Position>> positions = read_positions(*client, account);
    if (!positions) return fail(snapshot_failure("positions", positions.error()));
    if (!positions->empty()) state.apply(events::PositionsSnapshot{account, std::move(*positions)});
    // The order stream starts from the orders read here, so that a status of
    // one of them alone is reported.
    OrderTracker known_orders;
    Result<std::vector<Order>> orders = read_open_orders(*client, account, &known_orders);
    if (!orders) return fail(snapshot_failure("open orders", orders.error()));
    if (!orders->empty()) state.apply(events::OrdersSnapshot{account, std::move(*orders)});
    Result<std::optional<AccountMetrics>> metrics = read_account_summary(*client, account);
    if (!metrics) return fail(snapshot_failure("account summary", metrics.error()));
    if (*metrics) state.apply(events::MetricsUpdate{std::move(**metrics), account});

    auto order_updates = client->order_updates();
    if (!order_updates) {
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", order_updates.error().message))
                        .mark_unreachable());
    }
    auto pnl = client->req_pnl(account, "");
    if (!pnl)
        return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message)).mark_unreachable());

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<const IbkrHandle>(shutdown, std::move(client), account);
    auto subscriptions = std::make_unique<IbkrStreamer::Subscriptions>(
        IbkrStreamer::Subscriptions{std::move(*order_updates), std::move(*pnl), std::move(known_orders)});
    auto streamer = std::make_unique<IbkrStreamer>(std::move(subscriptions), handle, shutdown,
                                                   config.timeouts.positions_poll, config.timeouts.watch_probe);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    ClientIdLease lease = ClientIdLease::take();
    Result<std::int32_t> client_id = client_id_of(config, lease);
    if (!client_id) return fail(std::move(client_id.error()));

    diagnostics::write(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, *client_id));
    int attempts = 0;
    tws::Result<ClientPtr> connected = connect_presenting(address, *client_id, config.timeouts, attempts);
    if (!connected) {
        const std::string& why = connected.error().message;
        // A gateway that is down or restarting, or still holding the client id of
        // a connection it has not noticed leave: shown as a configuration problem
        // (the address or client id may be wrong), but a later attempt may succeed.
        if (client_id_in_use(connected.error()))
            return fail(Error::config(client_id_in_use_message(address, *client_id, why, attempts, config.timeouts))
                            .mark_unreachable());
        return fail(Error::config(connection_failure_message(address, *client_id, why)).mark_unreachable());
    }
    return open_session(config, holding_its_id(std::move(*connected), std::move(lease)));
}

Result<BrokerSession> connect(const Config& config, std::unique_ptr<tws::ByteStream> stream) {
    ClientIdLease lease = ClientIdLease::take();
    Result<std::int32_t> client_id = client_id_of(config, lease);
    if (!client_id) return fail(std::move(client_id.error()));
    tws::Result<ClientPtr> connected = tws::Client::connect(std::move(stream), *client_id, config.timeouts.gateway_connect,
                                                             answer_bounds(config.timeouts));
    if (!connected) {
        return fail(Error::config(connection_failure_message("the given stream", *client_id, connected.error().message))
                        .mark_unreachable());
    }
    return open_session(config, holding_its_id(std::move(*connected), std::move(lease)));
}

}  // namespace zelkora::ibkr
