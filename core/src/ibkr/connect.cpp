// Connecting to TWS or IB Gateway: the client id, the managed accounts and the
// account choice, the live-account guard, the initial snapshots and the
// subscriptions the streamer will read.

#include "ibkr/connect.hpp"

#include <fmt/core.h>

#include <utility>

#include "ibkr/connector.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/streamer.hpp"

namespace zelkora::ibkr {

std::atomic<std::uint32_t> CLIENT_ID_OFFSET{0};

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
    diagnostics::write(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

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
        return fail(Error::config(fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
    }
    auto pnl = client->req_pnl(account, "");
    if (!pnl) return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message)));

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
    Result<std::int32_t> client_id = next_client_id(config);
    if (!client_id) return fail(std::move(client_id.error()));

    diagnostics::write(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, *client_id));
    tws::Result<ClientPtr> connected = tws::Client::connect(address, *client_id, config.timeouts.gateway_connect,
                                                             answer_bounds(config.timeouts));
    if (!connected) {
        return fail(Error::config(connection_failure_message(address, *client_id, connected.error().message)));
    }
    return open_session(config, std::move(*connected));
}

Result<BrokerSession> connect(const Config& config, std::unique_ptr<tws::ByteStream> stream) {
    Result<std::int32_t> client_id = next_client_id(config);
    if (!client_id) return fail(std::move(client_id.error()));
    tws::Result<ClientPtr> connected = tws::Client::connect(std::move(stream), *client_id, config.timeouts.gateway_connect,
                                                             answer_bounds(config.timeouts));
    if (!connected) {
        return fail(Error::config(connection_failure_message("the given stream", *client_id, connected.error().message)));
    }
    return open_session(config, std::move(*connected));
}

}  // namespace zelkora::ibkr
