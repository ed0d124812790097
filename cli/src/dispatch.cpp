#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include <zelkora/connect.hpp>

#include "app.hpp"
#include "commands.hpp"
#include "reports.hpp"
#include "shown.hpp"
#include "waiting.hpp"

namespace zelkora::cli {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

int print_report(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_command(const Command& command, const Config& config) {
    auto connected = zelkora::connect(config);
    if (!connected) {
        fmt::print(stderr, "Connection failed: {}\n", shown(connected.error()));
        return 1;
    }
    // Held until the command is done; a stream thread the command started is
    // ended before the session goes.
    BrokerSession session = std::move(*connected);

    const int status = std::visit(
        Overloaded{
            [&](const cmd::Status&) { return print_report(report_status(session.state)); },
            [&](const cmd::Positions&) { return print_report(report_positions(session.state)); },
            [&](const cmd::Orders&) { return print_report(report_orders(session.state)); },
            [&](const cmd::Accounts&) { return print_report(report_accounts(session.state)); },
            [&](const cmd::ProbeHistory&) { return run_probe_history(session); },
            [&](const cmd::OrderHistory& c) { return run_order_history(session, c); },
            [&](const cmd::Lookup& c) { return run_lookup(session, c); },
            [&](const cmd::LocateDestinations&) { return run_locate_destinations(session.state); },
            [&](const cmd::LocateList&) { return run_locate_list(session.state); },
            [&](const cmd::LocateRequest& c) { return run_locate_request(session, c); },
            [&](const cmd::LocateAccept& c) { return run_locate_accept(session, c); },
            [&](const cmd::LocateDecline& c) { return run_locate_decline(session, c); },
            // Runs from main without a connect (see run_doctor); never reached here.
            [&](const cmd::Doctor&) { return 1; },
        },
        command);
    return end_run(status);
}

}  // namespace zelkora::cli
