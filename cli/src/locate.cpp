// The short-locate commands: list what the connect snapshot holds, request a
// quote and wait for it on the push stream, accept or decline.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "commands.hpp"
#include "shown.hpp"
#include "waiting.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A locate that was not known before the request, or whose status changed since.
bool is_news(const std::unordered_map<std::string, ShortLocateStatus>& known, const ShortLocateRequest& request) {
    const auto it = known.find(request.id);
    return it == known.end() || it->second != request.status;
}

void print_result(const ShortLocateRequest& request) {
    std::fputs("=== Short Locate Result ===\n", stdout);
    const std::string id = terminal_safe(request.id);
    fmt::print("ID:          {}\n", id);
    fmt::print("Symbol:      {}\n", terminal_safe(request.symbol));
    fmt::print("Requested:   {} shares\n", request.requestedQuantity);
    fmt::print("Status:      {}\n", to_string(request.status));
    if (!request.quote) return;
    const ShortLocateQuote& quote = *request.quote;
    fmt::print("Available:   {} shares\n", quote.availableQuantity);
    fmt::print("Rate/Share:  ${:.4f}\n", quote.ratePerShare);
    fmt::print("Total Cost:  ${:.2f}\n", quote.totalCost);
    fmt::print("Expires:     {}\n", terminal_safe(quote.expiresAt));
    std::fputs("\n", stdout);
    fmt::print("To accept:  zelkora-cli locate accept {}\n", id);
    fmt::print("To decline: zelkora-cli locate decline {}\n", id);
}

}  // namespace

int run_locate_destinations(const AppState& state) {
    if (state.short_locate_destinations.empty()) {
        std::fputs("No short locate destinations available.\n", stdout);
        return 0;
    }
    std::fputs("=== Short Locate Destinations ===\n", stdout);
    for (const auto& destination : state.short_locate_destinations) fmt::print("  {}\n", terminal_safe(destination));
    return 0;
}

int run_locate_list(const AppState& state) {
    if (state.short_locates.empty()) {
        std::fputs("No short locate requests.\n", stdout);
        return 0;
    }
    constexpr auto row = "{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n";
    fmt::print(row, "ID", "Symbol", "ReqQty", "Status", "AvailQty", "Rate/Share", "TotalCost");
    fmt::print("{}\n", std::string(76, '-'));
    for (const ShortLocateRequest& r : state.short_locates) {
        std::string available = "--", rate = "--", total = "--";
        if (r.quote) {
            available = fmt::format("{}", r.quote->availableQuantity);
            rate = fmt::format("{:.4f}", r.quote->ratePerShare);
            total = fmt::format("{:.2f}", r.quote->totalCost);
        }
        fmt::print(row, terminal_safe(cut_bytes(r.id, 12)), terminal_safe(r.symbol), r.requestedQuantity,
                   to_string(r.status), available, rate, total);
    }
    return 0;
}

int run_locate_request(BrokerSession& session, const cmd::LocateRequest& command) {
    if (command.quantity <= 0) {
        std::fputs("Quantity must be a positive number.\n", stderr);
        return 1;
    }
    std::string destination;
    if (command.destination) {
        destination = *command.destination;
    } else if (!session.state.short_locate_destinations.empty()) {
        destination = session.state.short_locate_destinations.front();
        fmt::print(stderr, "Using destination: {}\n", terminal_safe(destination));
    } else {
        std::fputs("No short locate destinations available. Cannot submit request.\n", stderr);
        return 1;
    }
    const std::string symbol = upper_case(command.symbol);
    fmt::print(stderr, "Requesting short locate: {} x {} shares via {}...\n", symbol, command.quantity,
               terminal_safe(destination));

    // The server pushes its whole list of locates, earlier ones for the same
    // symbol (expired, accepted, still pending) ahead of the new one: remember
    // what was known before the request, with the status it had then.
    std::unordered_map<std::string, ShortLocateStatus> known;
    for (const ShortLocateRequest& r : session.state.short_locates) known.insert_or_assign(r.id, r.status);

    auto events = start_stream(session);
    if (!events) return 1;
    drain(*events, [&](BrokerEvent& event) {
        if (const auto* update = std::get_if<events::ShortLocateUpdate>(&event))
            known.insert_or_assign(update->request.id, update->request.status);
    });

    if (auto requested = session.handle->request_short_locate(symbol, command.quantity, destination); !requested) {
        fmt::print(stderr, "Request failed: {}\n", shown(requested.error()));
        return 1;
    }
    std::fputs("Waiting for quote (up to 30s)...\n", stderr);

    // The first update for our symbol that is news ends the wait, whatever its status.
    std::optional<ShortLocateRequest> answer;
    const WaitEnd end = wait_events(*events, deadline_after(std::chrono::seconds{30}), [&](BrokerEvent& event) {
        auto* update = std::get_if<events::ShortLocateUpdate>(&event);
        if (!update || !equal_ignoring_ascii_case(update->request.symbol, symbol)) return true;
        if (!is_news(known, update->request)) return true;
        answer = std::move(update->request);
        return false;
    }, "Waiting for quote:");
    if (answer) {
        print_result(*answer);
    } else if (end == WaitEnd::Disconnected) {
        std::fputs("WS disconnected.\n", stderr);
    } else {
        std::fputs("Timed out waiting for locate quote.\n", stderr);
    }
    return 0;
}

int run_locate_accept(BrokerSession& session, const cmd::LocateAccept& command) {
    if (auto accepted = session.handle->accept_short_locate(command.locate_id); !accepted) {
        fmt::print(stderr, "Failed to accept locate {}: {}\n", command.locate_id, shown(accepted.error()));
        return 1;
    }
    fmt::print("Locate {} accepted.\n", command.locate_id);
    return 0;
}

int run_locate_decline(BrokerSession& session, const cmd::LocateDecline& command) {
    if (auto declined = session.handle->decline_short_locate(command.locate_id); !declined) {
        fmt::print(stderr, "Failed to decline locate {}: {}\n", command.locate_id, shown(declined.error()));
        return 1;
    }
    fmt::print("Locate {} declined.\n", command.locate_id);
    return 0;
}

}  // namespace zelkora::cli
