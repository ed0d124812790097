#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include <zelkora/session.hpp>

#include "app.hpp"
#include "commands.hpp"
#include "machine_output.hpp"
#include "reports.hpp"
#include "shown.hpp"
#include "stdout_writer.hpp"
#include "watch.hpp"

namespace zelkora::cli {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

int print_report(const std::string& text) {
    out::write(text);
    return 0;
}

// A JSON document ends its line like every other output.
int print_document(const std::string& json) { return print_report(json + "\n"); }

// A report that may also be asked for as JSON, and for some as CSV.
using StateReport = std::string (*)(const AppState&);
int print_state_report(const AppState& state, const std::string& output, StateReport table, StateReport json,
                       StateReport csv = nullptr) {
    if (output == kOutputJson) return print_document(json(state));
    if (output == kOutputCsv && csv) return print_report(csv(state));
    return print_report(table(state));
}

// A list the broker pushed for the account but that could not be read: the
// account's real list is unknown, so no report stands in for it.
int refuse_unread_list(const char* what, const std::string& reason) {
    fmt::print(stderr, "Cannot show the {}: the {} the server pushed for the account could not be read: {}\n", what,
               what, terminal_safe(reason));
    return 1;
}

}  // namespace

std::optional<int> refuse_before_connecting(const Command& command, const Config& config) {
    if (std::holds_alternative<cmd::Fills>(command)) {
        if (Status available = fills_available(config.broker.broker_type); !available) {
            fmt::print(stderr, "{}\n", shown(available.error()));
            return 1;
        }
    }
    return std::nullopt;
}

int run_command(const Command& command, const Config& config) {
    // The watch connects itself, again after every lost connection.
    if (const auto* watch = std::get_if<cmd::Watch>(&command)) return run_watch(*watch, config);
    auto connected = zelkora::open_session(config);
    if (!connected) {
        fmt::print(stderr, "Connection failed: {}\n", shown(connected.error()));
        return 1;
    }
    // Held until the command is done; going, it ends whatever it started.
    Session& session = **connected;
    const AppState& state = session.snapshot();

    const int status = std::visit(
        Overloaded{
            [&](const cmd::Status& c) {
                // The account and its figures are still worth showing; the run fails all the same.
                int shown_status = print_state_report(state, c.output, report_status, machine::status_json);
                if (state.positions_unreadable)
                    shown_status = refuse_unread_list("positions", *state.positions_unreadable);
                if (state.orders_unreadable)
                    shown_status = refuse_unread_list("orders", *state.orders_unreadable);
                return shown_status;
            },
            [&](const cmd::Positions& c) {
                if (state.positions_unreadable)
                    return refuse_unread_list("positions", *state.positions_unreadable);
                return print_state_report(state, c.output, report_positions, machine::positions_json,
                                          machine::positions_csv);
            },
            [&](const cmd::Orders& c) {
                if (state.orders_unreadable) return refuse_unread_list("orders", *state.orders_unreadable);
                return print_state_report(state, c.output, report_orders, machine::orders_json,
                                          machine::orders_csv);
            },
            [&](const cmd::Accounts& c) {
                return print_state_report(state, c.output, report_accounts, machine::accounts_json);
            },
            [&](const cmd::ProbeHistory&) { return run_probe_history(session); },
            [&](const cmd::OrderHistory& c) { return run_order_history(session, c); },
            [&](const cmd::Fills& c) { return run_fills(session, c); },
            [&](const cmd::Lookup& c) { return run_lookup(session, c); },
            [&](const cmd::LocateDestinations& c) {
                if (c.output == kOutputJson) return print_document(machine::locate_destinations_json(state));
                return run_locate_destinations(state);
            },
            [&](const cmd::LocateList& c) {
                if (c.output == kOutputJson) return print_document(machine::locate_list_json(state));
                return run_locate_list(state);
            },
            [&](const cmd::LocateRequest& c) { return run_locate_request(session, c); },
            [&](const cmd::LocateAccept& c) { return run_locate_accept(session, c); },
            [&](const cmd::LocateDecline& c) { return run_locate_decline(session, c); },
            // Runs from main without a connect (see run_doctor); never reached here.
            [&](const cmd::Doctor&) { return 1; },
            [&](const cmd::Watch&) { return 1; },  // handled above
        },
        command);
    return status;
}

}  // namespace zelkora::cli
