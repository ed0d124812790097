#include "watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>

#include "commands.hpp"
#include "reports.hpp"
#include "shown.hpp"
#include "stdout_writer.hpp"

namespace zelkora::cli {

namespace {

// The writing end of the self-pipe SIGINT and SIGTERM write to; -1 before the run.
std::atomic<int> g_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Hands SIGINT and SIGTERM to the run: a handler may only write to a pipe, so a
// thread of its own reads the pipe and requests the stop, which wakes whatever
// the run waits in at once.
class StopSignals {
public:
    StopSignals(WatchStop& stop, std::function<void()> also) {
        // A reader that went away shows as EPIPE on the write, which ends the run quietly.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        g_signal_pipe.store(write_fd_);
        thread_ = std::thread([this, &stop, also = std::move(also)] {
            char byte = 0;
            for (;;) {
                const ssize_t n = ::read(read_fd_, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || done_.load()) return;
                stop.request();
                also();
            }
        });
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~StopSignals() {
        if (!thread_.joinable()) return;
        done_.store(true);
        g_signal_pipe.store(-1);
        const char byte = 'e';
        [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
        thread_.join();
        ::close(read_fd_);
        ::close(write_fd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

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
    std::string text = fmt::format("connection lost: {}", terminal_safe(c.reason));
    if (c.retry_in)
        text += fmt::format("; reconnecting in {} s", std::chrono::ceil<std::chrono::seconds>(*c.retry_in).count());
    return text;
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

// The lines a reader has not taken yet, at most this many bytes: a reader that
// stopped reading ends the run instead of making it grow.
constexpr std::size_t kQueuedOutputBytes = 1 << 20;

// Standard output written by a thread of its own from a bounded queue, so that
// the run (and a stop signal) never waits on a reader that does not read.
class OutputQueue {
public:
    enum class State { Open, Failed, NotRead };

    static std::shared_ptr<OutputQueue> start() {
        auto queue = std::shared_ptr<OutputQueue>(new OutputQueue());
        // The thread holds its own share: it may still be blocked in a write when the run ends.
        std::thread([queue] { queue->write_all(); }).detach();
        return queue;
    }

    // Queues a line, waiting up to `stall` for room; false when the output is
    // gone (a failed write, a reader that does not read, or a stop while waiting).
    bool put(std::string line, std::chrono::milliseconds stall) {
        std::unique_lock lock(mutex_);
        const auto room = [&] { return state_ != State::Open || interrupted_ || bytes_ + line.size() <= kQueuedOutputBytes || lines_.empty(); };
        if (!changed_.wait_for(lock, stall, room)) {
            state_ = State::NotRead;
            changed_.notify_all();
            return false;
        }
        if (state_ != State::Open || interrupted_) return false;
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        changed_.notify_all();
        return true;
    }

    // Ends a wait for room at once (a stop signal).
    void interrupt() {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }

    // Waits up to `bound` for what is queued to be written; a writer that is
    // blocked is left behind (the process ends with it).
    void finish(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return lines_.empty() || state_ != State::Open; });
    }

    State state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    int error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    OutputQueue() = default;

    void write_all() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !lines_.empty() || state_ != State::Open; });
            if (state_ != State::Open) return;
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            lock.unlock();
            const out::WriteOutcome written = out::write_all(STDOUT_FILENO, line);
            lock.lock();
            bytes_ -= line.size();
            if (!written.written()) {
                state_ = State::Failed;
                error_ = written.error;
                lines_.clear();
            }
            changed_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;  // queued, and the line being written
    State state_ = State::Open;
    int error_ = 0;
    bool interrupted_ = false;
};

class LineSink final : public WatchSink {
public:
    LineSink(bool json, std::shared_ptr<OutputQueue> out, std::chrono::milliseconds stall)
        : json_(json), terminal_(isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1), out_(std::move(out)), stall_(stall) {}

    bool emit(const WatchEvent& event) override {
        // A person at a terminal reads the change in the stream itself; standard
        // error says it for a program's reader (on one terminal it would show twice).
        if (const auto* change = std::get_if<ConnectionChange>(&event.record); change && !terminal_) report(*change);
        std::string line = json_ ? watch_json_line(event) : watch_terminal_line(event);
        line += '\n';
        return out_->put(std::move(line), stall_);
    }

    // A pipe whose reader has gone reports an error condition on its writing
    // end (`watch -o json | head -1` on a quiet account).
    bool open() const override {
        if (out_->state() != OutputQueue::State::Open) return false;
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
    bool terminal_;
    std::shared_ptr<OutputQueue> out_;
    std::chrono::milliseconds stall_;
};

// How the run's output ended: quietly (a reader that left), or with the line
// saying why and status 1.
int output_status(const OutputQueue& out) {
    switch (out.state()) {
        case OutputQueue::State::Open: return 0;
        case OutputQueue::State::NotRead:
            fmt::print(stderr, "the output is not being read\n");
            return 1;
        case OutputQueue::State::Failed:
            if (out.error() == EPIPE) return 0;
            cli::out::say_write_failed(out.error());
            return 1;
    }
    return 0;
}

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
    WatchOptions options;
    // Symbols are sent upper-cased, as everywhere.
    for (const auto& symbol : command.quotes) options.quotes.push_back(upper_case(symbol));
    if (command.duration) options.duration = parse_duration(*command.duration);
    Config watched = config;
    if (command.account) watched.account.id = command.account;

    const Timeouts& waits = config.timeouts;
    std::shared_ptr<OutputQueue> out = OutputQueue::start();
    WatchStop stop;
    const Status done = [&] {
        const StopSignals signals(stop, [out] { out->interrupt(); });
        LineSink sink(command.output == kOutputJson, out, waits.watch_output_stall);
        return watch(watched, options, sink, stop);
    }();
    // What is queued still goes out, unless the reader does not take it.
    out->finish(waits.watch_stream_stop);
    int status = output_status(*out);
    if (!done) {
        fmt::print(stderr, "Connection failed: {}\n", shown(done.error()));
        status = 1;
    }
    return status;
}

}  // namespace zelkora::cli
