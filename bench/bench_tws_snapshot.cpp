// Fetches every open order and every position from a TWS gateway (tws-sim in
// scripts/bench) with our own client and prints how long each answer took, as
// one JSON line. tws_snapshot.js does the same with @stoqey/ib so the two can
// be compared on one simulator in one run.
//
//   bench_tws_snapshot --port P [--client-id N]
//
// Exit status 0 when both answers ended with their end markers; 1 otherwise.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "tws/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A stalled simulator must end the run, not hang it.
constexpr std::chrono::seconds kItemTimeout{60};

int usage() {
    std::fputs("usage: bench_tws_snapshot --port P [--client-id N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int client_id = 4101;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--port") port = std::atoi(argv[i + 1]);
        else if (name == "--client-id") client_id = std::atoi(argv[i + 1]);
        else return usage();
    }
    if (port <= 0 || port > 65535) return usage();

    const auto started = Clock::now();
    auto client = tws::Client::connect("127.0.0.1", static_cast<std::uint16_t>(port), client_id);
    if (!client) {
        fmt::print(stderr, "connect failed: {}\n", client.error().message);
        return 1;
    }
    const double connect_ms = ms_since(started);

    // Open orders: openOrder and orderStatus items until openOrderEnd.
    const auto orders_started = Clock::now();
    auto orders = (*client)->req_all_open_orders();
    if (!orders) {
        fmt::print(stderr, "reqAllOpenOrders failed: {}\n", orders.error().message);
        return 1;
    }
    std::size_t open_orders = 0;
    std::size_t statuses = 0;
    while (auto item = orders->next(kItemTimeout)) {
        if (std::holds_alternative<tws::OpenOrder>(*item)) ++open_orders;
        else if (std::holds_alternative<tws::OrderStatus>(*item)) ++statuses;
    }
    const double orders_ms = ms_since(orders_started);
    if (orders->state() != tws::StreamState::ended) {
        fmt::print(stderr, "open orders did not end: {}\n",
                   orders->error() ? orders->error()->message : std::string("timed out"));
        return 1;
    }

    // Positions until positionEnd.
    const auto positions_started = Clock::now();
    auto positions = (*client)->req_positions();
    if (!positions) {
        fmt::print(stderr, "reqPositions failed: {}\n", positions.error().message);
        return 1;
    }
    std::size_t position_count = 0;
    while (auto row = positions->next(kItemTimeout)) {
        if (!row->contract.symbol.empty()) ++position_count;
    }
    const double positions_ms = ms_since(positions_started);
    if (positions->state() != tws::StreamState::ended) {
        fmt::print(stderr, "positions did not end: {}\n",
                   positions->error() ? positions->error()->message : std::string("timed out"));
        return 1;
    }
    positions->cancel();

    fmt::print(
        "{{\"client\":\"zelkora tws\",\"connect_ms\":{:.3f},\"open_orders_ms\":{:.3f},\"open_orders\":{},"
        "\"order_statuses\":{},\"positions_ms\":{:.3f},\"positions\":{},\"total_ms\":{:.3f}}}\n",
        connect_ms, orders_ms, open_orders, statuses, positions_ms, position_count, ms_since(started));
    return 0;
}
