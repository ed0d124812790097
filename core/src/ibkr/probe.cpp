/*
 * Checks the broker setup in stages that build on each other: address, TCP reach, API handshake,
 * managed accounts, chosen account, live guard. Up to the managed accounts, a stage that cannot
 * succeed ends the run, and the checks after it are marked skipped under the name of what stopped
 * them. A mismatched account is recorded as failed, yet the live guard still runs. The TCP stage
 * and the handshake use the same address, and the account picked from the managed list feeds the
 * last two checks.
 */
#include "ibkr/probe.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "doctor/net_probe.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace zelkora::ibkr {
namespace {

using namespace std::chrono_literals;

// The separator depends on whether anything has been written yet, so ids A and B give "A, B" and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

std::string handshake_fix(const tws::Error& error) {
    switch (error.kind) {
    case tws::Error::Kind::version:
        return fmt::format("use a TWS or IB Gateway release that speaks API server versions {}..{}",
                           tws::kMinServerVersion, tws::kMaxClientVersion);
    case tws::Error::Kind::tws:
        // Code 326 gets its own advice because the client id is taken; for other codes the caller
        // already prints the gateway's message as the failure text.
        return error.code == 326 ? "set broker.client_id to an id no other API client of this gateway uses"
                                 : "see the gateway's message above";
    default: break;
    }
    // Reached for error kinds without a case above.
    return "enable the API in TWS or IB Gateway (Configure > API > Settings > Enable ActiveX and Socket Clients) "
           "and allow connections from this host";
}

}  // namespace

void probe(const Config& config, doctor::CheckList& checks) {
    const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    auto endpoint = doctor::endpoint_of_address(address);
    if (!endpoint) {
        // These names must match the ones reported below, so a new check belongs in the skip list
        // of each earlier exit.
        checks.skip({"gateway port", "api handshake", "managed accounts", "account", "live guard"}, "broker");
        return;
    }
    // Only connected and closed again: the API handshake below opens its own connection.
    auto reach = [&]() -> std::expected<std::string, std::string> {
        // A failed lookup and a connect that fails within its 10 s limit both come back as text
        // and are reported as the same check.
        auto addresses = doctor::resolve(*endpoint);
        if (!addresses) return std::unexpected(addresses.error());
        auto tcp = doctor::connect_tcp(*addresses, endpoint->port, 10s);
        if (!tcp) return std::unexpected(tcp.error());
        return tcp->peer();
    };
    auto peer = reach();
    if (!peer) {
        checks.failed("gateway port", peer.error(),
                      fmt::format("start TWS or IB Gateway and check that its API port is the one in "
                                  "broker.gateway_address ({})",
                                  address));
        checks.skip({"api handshake", "managed accounts", "account", "live guard"}, "gateway port");
        return;
    }
    checks.ok("gateway port", "connected to " + *peer);

    // Held until the check's connection closed, when the function returns.
    const ClientIdLease lease = ClientIdLease::take();
    // The lease's offset is combined with the configured id; an empty result stops here, before
    // any handshake.
    const std::optional<std::int32_t> client_id = effective_client_id(config.broker.client_id, lease.offset());
    if (!client_id) {
        checks.failed("api handshake", "broker.client_id is beyond the largest client id",
                      "set broker.client_id to a smaller number");
        checks.skip({"managed accounts", "account", "live guard"}, "api handshake");
        return;
    }
    // Declared after the lease, so it is destroyed first and the lease outlives the connection.
    auto client = tws::Client::connect(address, *client_id);
    if (!client) {
        checks.failed("api handshake", client.error().message, handshake_fix(client.error()));
        checks.skip({"managed accounts", "account", "live guard"}, "api handshake");
        return;
    }
    checks.ok("api handshake",
              fmt::format("server version {} (supported {}..{}), client_id {}", (*client)->server_version(),
                          tws::kMinServerVersion, tws::kMaxClientVersion, *client_id));

    auto managed = (*client)->managed_accounts();
    // A failed request and an empty list share this exit; past it the list has at least one
    // account to choose from.
    if (!managed || managed->empty()) {
        checks.failed("managed accounts", managed ? "TWS returned no managed accounts" : managed.error().message,
                      "log in to TWS or IB Gateway with a user that has an account");
        checks.skip({"account", "live guard"}, "managed accounts");
        return;
    }
    checks.ok("managed accounts", joined(*managed));

    const std::string account = choose_account(*managed, config.account.id);
    // Without account.id there is nothing to compare. On a mismatch there is no return, so the
    // live guard below judges the account chosen, not the one configured.
    if (config.account.id && *config.account.id != account) {
        checks.failed("account",
                      fmt::format("account.id {} is not among the managed accounts ({}); a connect refuses it",
                                  *config.account.id, joined(*managed)),
                      fmt::format("set id in [account] to one of: {}", joined(*managed)));
    } else {
        checks.ok("account", config.account.id ? account + " (account.id)" : account + " (first managed account)");
    }

    // An account not known to be paper counts as live, so it passes only with allow_live.
    const bool paper = account_from_ibkr(account).paperMoney.value_or(false);
    if (paper) {
        checks.ok("live guard", account + " is a paper account");
    } else if (config.account.allow_live) {
        checks.ok("live guard", account + " is a live account and allow_live = true");
    } else {
        checks.failed("live guard", account + " is a live account and allow_live = false",
                      "choose a paper account (id DU...) or set allow_live = true in [account]");
    }
}

}  // namespace zelkora::ibkr
