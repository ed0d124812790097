// The watch engine under a steady flood: an in-process feed of pushed events
// (order updates with growing fills, metrics, quotes) at a fixed rate through
// the account view and the NDJSON writer to /dev/null. It reports the time per
// event and the peak resident size after the first seconds and at the end: the
// view keeps the account, not the history, so the peak must not grow.
//
// With --ever-new every order, execution and quoted symbol is one never seen
// before (each order works, fills and ends; the quotes are of symbols not asked
// for): the view lets go of what ended and what was not asked for, so the peak
// stays flat here too.
//
//   bench_watch [--rate EVENTS_PER_SECOND] [--seconds N] [--ever-new]   (defaults 10000, 60)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "watch.hpp"
#include "watch/view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace events = zelkora::events;

// Peak resident set size so far, in KiB (VmHWM of /proc/self/status).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The n-th pushed event: mostly order updates over a working set of orders
// whose fills grow, some metrics and quotes, as a busy account sends them.
zelkora::BrokerEvent nth_event(std::uint64_t n) {
    constexpr std::uint64_t kOrders = 2000;
    switch (n % 10) {
        case 0: {
            zelkora::AccountMetrics m;
            m.equity = 100000.0 + static_cast<double>(n % 977);
            m.openPl = static_cast<double>(n % 311);
            return events::MetricsUpdate{m, "A1"};
        }
        case 1:
        case 2: {
            zelkora::PriceQuote q{.symbol = n % 20 < 10 ? "AAPL" : "MSFT", .bid = 100.0 + static_cast<double>(n % 97) / 100};
            q.ask = *q.bid + 0.01;
            return events::PriceUpdate{q};
        }
        default: {
            zelkora::Order o;
            o.account = "A1";
            o.orderId = std::to_string(n % kOrders);
            o.instrument = "AAPL";
            o.side = "BUY";
            o.type = "LIMIT";
            o.quantity = 100;
            o.limitPrice = 190.5;
            // Each visit of an order fills one more share, up to the whole order, then it starts over.
            const double filled = static_cast<double>((n / kOrders) % 101);
            o.filledQuantity = filled;
            o.remainingQuantity = 100 - filled;
            o.averagePrice = 190.25;
            o.status = filled == 100 ? "FILLED" : "WORKING";
            return events::OrdersSnapshot{"A1", {std::move(o)}};
        }
    }
}

// The n-th event of a feed of ever-new ids: orders that work, fill and end,
// executions of their own ids, quotes of symbols nobody asked for.
zelkora::BrokerEvent nth_new_event(std::uint64_t n) {
    const std::uint64_t id = n / 4;
    switch (n % 4) {
        case 0:
        case 1: {
            zelkora::Order o;
            o.account = "A1";
            o.orderId = std::to_string(1000000000 + id);
            o.instrument = "AAPL";
            o.side = "BUY";
            o.type = "LIMIT";
            o.quantity = 100;
            o.limitPrice = 190.5;
            o.filledQuantity = n % 4 == 0 ? 0.0 : 100.0;
            o.averagePrice = 190.25;
            o.status = n % 4 == 0 ? "WORKING" : "FILLED";
            return events::OrdersSnapshot{"A1", {std::move(o)}};
        }
        case 2: {
            zelkora::Fill fill{.time = 1797336000000, .account = "A1", .symbol = "AAPL", .side = "BUY",
                               .quantity = 100, .price = 190.25};
            fill.execId = fmt::format("0000e0d5.{:08x}.01.01", id);
            return events::FillUpdate{std::move(fill)};
        }
        default: return events::PriceUpdate{zelkora::PriceQuote{.symbol = fmt::format("Q{}", id), .bid = 1.0}};
    }
}

}  // namespace

int main(int argc, char** argv) {
    long rate = 10000;
    long seconds = 60;
    bool ever_new = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--ever-new") ever_new = true;
        if (i + 1 >= argc) continue;
        if (flag == "--rate") rate = std::strtol(argv[++i], nullptr, 10);
        else if (flag == "--seconds") seconds = std::strtol(argv[++i], nullptr, 10);
    }
    if (rate <= 0 || seconds <= 0) {
        std::fputs("usage: bench_watch [--rate N] [--seconds N]\n", stderr);
        return 2;
    }
    const int sink = ::open("/dev/null", O_WRONLY);
    if (sink < 0) return 1;

    zelkora::watching::WatchView view(
        {.fills_from_orders = true, .metrics_interval = std::chrono::seconds(1), .quotes = {"AAPL", "MSFT"}});
    std::vector<zelkora::WatchEvent> out;
    // Batches of a millisecond's events; the pace is kept against the start.
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    Clock::duration busy{};
    std::uint64_t fed = 0, written = 0;
    long rss_early = -1;
    for (long tick = 0;; ++tick) {
        const auto due = start + std::chrono::milliseconds(tick);
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        const std::uint64_t target = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(tick + 1) / 1000;
        const auto work_start = Clock::now();
        for (; fed < target; ++fed) {
            view.apply(ever_new ? nth_new_event(fed) : nth_event(fed), work_start, out);
            view.tick(work_start, out);
            for (zelkora::WatchEvent& event : out) {
                event.time = std::chrono::system_clock::now();
                std::string line = zelkora::cli::watch_json_line(event);
                line += '\n';
                if (::write(sink, line.data(), line.size()) < 0) return 1;
                ++written;
            }
            out.clear();
        }
        busy += Clock::now() - work_start;
        if (rss_early < 0 && Clock::now() - start >= std::chrono::seconds(5)) rss_early = peak_rss_kib();
    }
    const long rss_end = peak_rss_kib();
    const double ns_per_event = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()) /
                                static_cast<double>(fed ? fed : 1);
    fmt::print("events fed {} ({} lines written) over {} s at {}/s\n", fed, written, seconds, rate);
    fmt::print("time per event: {:.0f} ns (view + NDJSON line + write)\n", ns_per_event);
    fmt::print("peak RSS: {} KiB at 5 s, {} KiB at {} s\n", rss_early, rss_end, seconds);
    fmt::print("records and keys the view holds at the end: {}\n", view.held());
    return 0;
}
