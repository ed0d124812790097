#include "watch.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/core.h>

#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>

#include "commands.hpp"
#include "reports.hpp"
#include "shown.hpp"

namespace zelkora::cli {

namespace {

// Set by SIGINT and SIGTERM; the watch loop looks at it between events.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop.store(true); }

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A write in progress completes: no line is cut by the signal.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away shows as EPIPE on the write, which ends the run quietly.
    signal(SIGPIPE, SIG_IGN);
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// UTC ISO-8601 with milliseconds: events can come many a second.
std::string utc_time(std::chrono::system_clock::time_point time) {
    const std::int64_t ms = epoch_ms(time);
    std::string text = epoch_ms_to_iso(ms);
    if (text.empty()) return text;
    text.pop_back();  // the Z
    return fmt::format("{}.{:03}Z", text, ((ms % 1000) + 1000) % 1000);
}

std::string local_clock(std::chrono::system_clock::time_point time) {
    const std::int64_t ms = epoch_ms(time);
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "--:--:--";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string safe(const std::optional<std::string>& text) { return terminal_safe(text.value_or("-")); }

std::string number(std::optional<double> value) { return value ? fmt::format("{}", *value) : "-"; }

std::string order_text(const Order& o) {
    // What `orders` shows: the first leg's quantity, price and fill progress where the order has legs.
    const auto [quantity, price] = order_quantity_and_price(o);
    std::optional<double> filled = o.filledQuantity;
    std::optional<double> average = o.averagePrice;
    if (o.legs && !o.legs->empty()) {
        if (!filled) filled = o.legs->front().filledQuantity;
        if (!average) average = o.legs->front().averagePrice;
    }
    std::string text = fmt::format("order {} {} {} {} {}", safe(o.orderId), safe(o.instrument), safe(o.side),
                                   number(quantity), safe(o.type));
    if (price) text += fmt::format(" @ {}", *price);
    text += fmt::format(" {} filled {}/{}", safe(o.status), number(filled), number(quantity));
    if (average) text += fmt::format(" avg {}", *average);
    if (o.rejectReason) text += fmt::format(" ({})", safe(o.rejectReason));
    return text;
}

std::string fill_text(const Fill& f) {
    std::string text = fmt::format("fill {} {} {} @ {}", terminal_safe(f.symbol), terminal_safe(f.side), f.quantity,
                                   f.price);
    if (f.commission)
        text += fmt::format(" commission {} {}", *f.commission, safe(f.commissionCurrency));
    if (f.realizedPnl) text += fmt::format(" realized {}", *f.realizedPnl);
    text += fmt::format(" exec {}", terminal_safe(f.execId));
    return text;
}

std::string position_text(const Position& p) {
    std::optional<std::string> name = p.symbol;
    if (!name && p.positionKey) name = p.positionKey->instrumentId;
    return fmt::format("position {} {} cost {}", safe(name), number(p.quantity), number(p.cost));
}

std::string metrics_text(const char* type, const std::string& account, const AccountMetrics& m) {
    std::string text = fmt::format("{} {}", type, terminal_safe(account));
    const std::pair<const char*, std::optional<double>> figures[] = {
        {"equity", m.equity},         {"available", m.availableFunds}, {"buying power", m.stockBuyingPower},
        {"open P&L", m.openPl},       {"day P&L", m.dayNetPl},         {"day closed P&L", m.dayClosedPl}};
    for (const auto& [name, value] : figures) {
        if (value) text += fmt::format(" {} {}", name, *value);
    }
    return text;
}

std::string locate_text(const ShortLocateRequest& l) {
    std::string text = fmt::format("locate {} {} {} {}", terminal_safe(l.id), terminal_safe(l.symbol),
                                   l.requestedQuantity, to_string(l.status));
    if (l.quote) text += fmt::format(" available {} rate {}", l.quote->availableQuantity, l.quote->ratePerShare);
    return text;
}

std::string quote_text(const PriceQuote& q, bool delayed) {
    return fmt::format("quote {} bid {} ask {} last {}{}", terminal_safe(q.symbol), number(q.bid), number(q.ask),
                       number(q.last), delayed ? " (delayed)" : "");
}

std::string connection_text(const ConnectionChange& c) {
    if (!c.lost) return "connection restored";
    return fmt::format("connection lost: {}", terminal_safe(c.reason));
}

std::string record_json(const WatchEvent& event) {
    return std::visit(
        [&](const auto& record) -> std::string {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, Order>) return json::write_order(record);
            else if constexpr (std::is_same_v<R, Fill>) return json::write_fill(record);
            else if constexpr (std::is_same_v<R, Position>) return json::write_position(record);
            else if constexpr (std::is_same_v<R, AccountMetrics>) return json::write_metrics(record);
            else if constexpr (std::is_same_v<R, ShortLocateRequest>) return json::write_short_locate(record);
            else if constexpr (std::is_same_v<R, PriceQuote>) return json::write_quote(record);
            else return fmt::format(R"({{"state":"{}","reason":{}}})", record.lost ? "lost" : "restored",
                                    json::write_string(record.reason));
        },
        event.record);
}

// Writes the whole line or reports the reader gone.
bool write_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class LineSink final : public WatchSink {
public:
    explicit LineSink(bool json) : json_(json) {}

    bool emit(const WatchEvent& event) override {
        if (const auto* change = std::get_if<ConnectionChange>(&event.record)) report(*change);
        std::string line = json_ ? watch_json_line(event) : watch_terminal_line(event);
        line += '\n';
        return write_line(line);
    }

    // A pipe whose reader has gone reports an error condition on its writing
    // end (`watch -o json | head -1` on a quiet account).
    bool open() const override {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&out, 1, 0) != 1) return true;
        return (out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

private:
    static void report(const ConnectionChange& change) {
        if (change.lost) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(
                change.retry_in.value_or(std::chrono::milliseconds{0}));
            fmt::print(stderr, "connection lost: {}; reconnecting in {} s\n", terminal_safe(change.reason),
                       seconds.count());
        } else {
            fmt::print(stderr, "connection restored\n");
        }
        std::fflush(stderr);
    }

    bool json_;
};

}  // namespace

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    std::int64_t amount = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, amount);
    if (ec != std::errc() || at == text.data() || amount <= 0) return std::nullopt;
    const std::string_view unit(at, static_cast<std::size_t>(end - at));
    // Kept well inside the clock's range: a week is the longest watch anyone types.
    constexpr std::int64_t kMaxMs = 7LL * 24 * 3600 * 1000;
    std::int64_t scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    if (scale == 0 || amount > kMaxMs / scale) return std::nullopt;
    return std::chrono::milliseconds{amount * scale};
}

std::string watch_json_line(const WatchEvent& event) {
    const char* type = to_string(event.type);
    std::string line = fmt::format(R"({{"time":"{}","type":"{}",)", utc_time(event.time), type);
    if (event.type == WatchType::Metrics || event.type == WatchType::Pnl)
        line += fmt::format(R"("account":{},)", json::write_string(event.account));
    if (event.type == WatchType::Quote) line += fmt::format(R"("delayed":{},)", event.delayed);
    line += fmt::format(R"("{}":{}}})", type, record_json(event));
    return line;
}

std::string watch_terminal_line(const WatchEvent& event) {
    const std::string what = std::visit(
        [&](const auto& record) -> std::string {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, Order>) return order_text(record);
            else if constexpr (std::is_same_v<R, Fill>) return fill_text(record);
            else if constexpr (std::is_same_v<R, Position>) return position_text(record);
            else if constexpr (std::is_same_v<R, AccountMetrics>)
                return metrics_text(to_string(event.type), event.account, record);
            else if constexpr (std::is_same_v<R, ShortLocateRequest>) return locate_text(record);
            else if constexpr (std::is_same_v<R, PriceQuote>) return quote_text(record, event.delayed);
            else return connection_text(record);
        },
        event.record);
    return local_clock(event.time) + "  " + what;
}

int run_watch(const cmd::Watch& command, const Config& config) {
    install_signal_handlers();
    WatchOptions options;
    // Symbols are sent upper-cased, as everywhere.
    for (const auto& symbol : command.quotes) options.quotes.push_back(upper_case(symbol));
    if (command.duration) options.duration = parse_duration(*command.duration);
    Config watched = config;
    if (command.account) watched.account.id = command.account;

    LineSink sink(command.output == kOutputJson);
    const Status done = watch(watched, options, sink, g_stop);
    int status = 0;
    if (!done) {
        fmt::print(stderr, "Connection failed: {}\n", shown(done.error()));
        status = 1;
    }
    return status;
}

}  // namespace zelkora::cli
