// The short-locate commands: list what the connect snapshot holds, request a
// quote (the session waits for it), accept or decline.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "shown.hpp"
#include "stdout_writer.hpp"
#include "waiting.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli {

namespace {

void print_result(const ShortLocateRequest& request) {
    out::write("=== Short Locate Result ===\n");
    // Escaped once because the same text is printed three times: in the ID line and in both
    // command hints below.
    const std::string id = terminal_safe(request.id);
    out::print("ID:          {}\n", id);
    out::print("Symbol:      {}\n", terminal_safe(request.symbol));
    out::print("Requested:   {} shares\n", request.requestedQuantity);
    out::print("Status:      {}\n", to_string(request.status));
    // A request without a quote ends here, so the accept and decline hints appear only together
    // with a price.
    if (!request.quote) return;
    const ShortLocateQuote& quote = *request.quote;
    out::print("Available:   {} shares\n", quote.availableQuantity);
    // The rate keeps four decimals because a per-share price can be a fraction of a cent: 0.0125
    // prints as $0.0125, where the two decimals used for the total would show $0.01.
    out::print("Rate/Share:  ${:.4f}\n", quote.ratePerShare);
    out::print("Total Cost:  ${:.2f}\n", quote.totalCost);
    out::print("Expires:     {}\n", terminal_safe(quote.expiresAt));
    out::write("\n");
    out::print("To accept:  zelkora-cli locate accept {}\n", id);
    out::print("To decline: zelkora-cli locate decline {}\n", id);
}

}  // namespace

int run_locate_destinations(const AppState& state) {
    // An empty list still counts as a successful run: the message goes to standard output and the
    // exit code is 0.
    if (state.short_locate_destinations.empty()) {
        out::write("No short locate destinations available.\n");
        return 0;
    }
    out::write("=== Short Locate Destinations ===\n");
    for (const auto& destination : state.short_locate_destinations) out::print("  {}\n", terminal_safe(destination));
    return 0;
}

int run_locate_list(const AppState& state) {
    if (state.short_locates.empty()) {
        out::write("No short locate requests.\n");
        return 0;
    }
    // The header and the rows share this one format, so a width changed here moves both together.
    constexpr auto row = "{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n";
    out::print(row, "ID", "Symbol", "ReqQty", "Status", "AvailQty", "Rate/Share", "TotalCost");
    out::print("{}\n", std::string(76, '-'));
    for (const ShortLocateRequest& r : state.short_locates) {
        // The quote cells are built as text so that a request without a quote shows "--"; a zero
        // would read as a real quantity or price.
        std::string available = "--", rate = "--", total = "--";
        if (r.quote) {
            available = fmt::format("{}", r.quote->availableQuantity);
            rate = fmt::format("{:.4f}", r.quote->ratePerShare);
            total = fmt::format("{:.2f}", r.quote->totalCost);
        }
        // The id is cut for its 12-wide column before it is escaped, so the cut cannot split an
        // escape that terminal_safe wrote.
        out::print(row, terminal_safe(cut_bytes(r.id, 12)), terminal_safe(r.symbol), r.requestedQuantity,
                   to_string(r.status), available, rate, total);
    }
    return 0;
}

int run_locate_request(Session& session, const cmd::LocateRequest& command) {
    // Checked before the session is used: a quantity of 0 or -5 sends nothing and returns 1.
    if (command.quantity <= 0) {
        std::fputs("Quantity must be a positive number.\n", stderr);
        return 1;
    }
    const AppState& state = session.snapshot();
    std::string destination;
    // A destination named on the command line wins and is not compared with the snapshot's list.
    // Otherwise the first listed one is taken, so a list of A, B gives A, and the choice is
    // reported on standard error. With neither, nothing is sent.
    if (command.destination) {
        destination = *command.destination;
    } else if (!state.short_locate_destinations.empty()) {
        destination = state.short_locate_destinations.front();
        fmt::print(stderr, "Using destination: {}\n", terminal_safe(destination));
    } else {
        std::fputs("No short locate destinations available. Cannot submit request.\n", stderr);
        return 1;
    }
    // The upper-cased form is both announced and sent, so "abc" is requested as "ABC".
    const std::string symbol = upper_case(command.symbol);
    fmt::print(stderr, "Requesting short locate: {} x {} shares via {}...\n", symbol, command.quantity,
               terminal_safe(destination));

    // The lambda is called on the spot so that the countdown lives only as long as the wait; it is
    // destroyed before the result or error lines below are printed.
    auto answer = [&] {
        // The wait starts once the request went out: say so, then count it down.
        Countdown countdown("Waiting for quote:");
        bool announced = false;
        return session.locate_request(symbol, command.quantity, destination, [&](const WaitProgress& progress) {
            // The callback can run many times during one wait, and the flag limits the
            // announcement to its first call. The window's length comes with the progress value,
            // which is why the line is not printed earlier.
            if (!announced) {
                announced = true;
                fmt::print(stderr, "Waiting for quote (up to {}s)...\n", whole_seconds(progress.window));
            }
            countdown(progress);
        });
    }();
    if (!answer) {
        fmt::print(stderr, "Request failed: {}\n", shown(answer.error()));
        return 1;
    }
    // A request that went through can still end without a quote. Those ends are reported on
    // standard error and return 0, as a quote does; only an error from locate_request returns 1
    // here. The Quote case dereferences the request, so it relies on that end carrying one.
    switch (answer->end) {
        case LocateEnd::Quote: print_result(*answer->request); break;
        case LocateEnd::Disconnected: std::fputs("WS disconnected.\n", stderr); break;
        case LocateEnd::NoQuote: std::fputs("Timed out waiting for locate quote.\n", stderr); break;
    }
    return 0;
}

int run_locate_accept(Session& session, const cmd::LocateAccept& command) {
    // The id is passed on as typed, without looking it up in the snapshot. A failure goes to
    // standard error and returns 1; the confirmation on standard output is printed only after the
    // session reports success.
    if (auto accepted = session.locate_accept(command.locate_id); !accepted) {
        fmt::print(stderr, "Failed to accept locate {}: {}\n", command.locate_id, shown(accepted.error()));
        return 1;
    }
    out::print("Locate {} accepted.\n", command.locate_id);
    return 0;
}

int run_locate_decline(Session& session, const cmd::LocateDecline& command) {
    // Follows the same pattern as run_locate_accept, so a change to how ids or failures are
    // handled there most likely belongs here too.
    if (auto declined = session.locate_decline(command.locate_id); !declined) {
        fmt::print(stderr, "Failed to decline locate {}: {}\n", command.locate_id, shown(declined.error()));
        return 1;
    }
    out::print("Locate {} declined.\n", command.locate_id);
    return 0;
}

}  // namespace zelkora::cli
