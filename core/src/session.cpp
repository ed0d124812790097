// The read operations every connector shares, and the waiting on the stream
// thread under them.

#include <zelkora/session.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "account_choice.hpp"
#include "session_parts.hpp"
#include "text/ascii.hpp"

namespace zelkora {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// When the whole seconds left of a wait next change: a progress report then
// lets a countdown show every second.
Clock::time_point next_whole_second(Clock::time_point now, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now);
    return deadline - (left - std::chrono::seconds{1});
}

void report(const ProgressFn& progress, std::string_view label, std::chrono::milliseconds window,
            Clock::time_point deadline, bool ended) {
    if (progress) progress(WaitProgress{label, window, deadline, ended});
}

}  // namespace

SessionParts::SessionParts(BrokerSession session, const Timeouts& bounds, bool allow_live_accounts)
    : broker(std::move(session)), timeouts(bounds), allow_live(allow_live_accounts) {}

SessionParts::~SessionParts() { end_stream(); }

EventReceiver& SessionParts::events() {
    if (!events_) {
        StreamStart started = BrokerStreamer::start(std::move(broker.streamer));
        thread_ = std::move(started.thread);
        stop_ = std::move(started.stop);
        events_ = std::move(started.events);
    }
    return *events_;
}

void SessionParts::end_stream() {
    if (!thread_.joinable()) return;
    // Without the receiver the thread's next send fails, which ends it too.
    events_.reset();
    if (stop_ && stop_(timeouts.stream_stop)) {
        thread_.join();
        return;
    }
    // A thread that cannot be ended now holds only what was moved into it; it
    // ends with the process.
    thread_.detach();
}

void SessionParts::drain(const std::function<void(BrokerEvent&)>& on_event) {
    EventReceiver& receiver = events();
    for (;;) {
        auto event = receiver.try_recv();
        if (!event) return;  // empty or disconnected
        if (on_event) on_event(*event);
    }
}

WaitEnd SessionParts::wait(std::chrono::milliseconds window, const std::function<bool(BrokerEvent&)>& on_event,
                           std::string_view label, const ProgressFn& progress) {
    EventReceiver& receiver = events();
    const auto deadline = Clock::now() + window;
    report(progress, label, window, deadline, false);
    const auto ended = [&](WaitEnd end) {
        report(progress, label, window, deadline, true);
        return end;
    };
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return ended(WaitEnd::Deadline);
        report(progress, label, window, deadline, false);
        auto event = receiver.recv_timeout(std::min(deadline, next_whole_second(now, deadline)) - now);
        if (!event) {
            if (event.error() == RecvError::Disconnected) return ended(WaitEnd::Disconnected);
            // A timed-out receive ends at the deadline or at the next whole
            // second; the clock is read again, so an early wake-up never cuts
            // the wait short.
            continue;
        }
        if (!on_event(*event)) return ended(WaitEnd::Stopped);
    }
}

Result<std::vector<Order>> collect_pushed_history(SessionParts& parts, const PushedHistoryAsk& ask,
                                                  const ProgressFn& progress) {
    OrderCollector collector(ask.rule);
    // The orders the session already knows of the account (the connect's list, and
    // the lists pushed since) are part of its history too: the platform's answer
    // may leave out the orders still working. What the answer brings replaces them.
    const auto of_account = [&](const Order& order) {
        return ask.account && order.account && *order.account == *ask.account;
    };
    for (const Order& order : ask.known)
        if (of_account(order)) collector.add(*ask.account, order);
    parts.drain([&](BrokerEvent& event) {
        if (auto* snapshot = std::get_if<events::OrdersSnapshot>(&event)) {
            for (auto& order : snapshot->orders)
                if (of_account(order)) collector.add(snapshot->account_id, std::move(order));
        }
    });
    if (auto requested = parts.broker.handle->request_order_history(ask.from_ms, ask.to_ms); !requested)
        return fail(std::move(requested.error()));
    const auto started = std::chrono::steady_clock::now();
    std::size_t pushed = 0;
    const WaitEnd waited = parts.wait(parts.timeouts.history_window, [&](BrokerEvent& event) {
        // The server pushes whole lists; every list counts, whatever account it names.
        if (auto* snapshot = std::get_if<events::OrdersSnapshot>(&event)) {
            pushed += snapshot->orders.size();
            for (auto& order : snapshot->orders) collector.add(snapshot->account_id, std::move(order));
        }
        return true;
    }, "order-history", progress);
    if (waited == WaitEnd::Disconnected) {
        // The answer comes in batches with no end marker: a stream that ends
        // within the window may have ended between two of them.
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return fail(Error::websocket(fmt::format(
            "the push connection closed {:.1f} s into the {:.0f} s history window, after {} pushed orders: "
            "the order history may be incomplete",
            static_cast<double>(after.count()) / 1000.0,
            std::ceil(static_cast<double>(parts.timeouts.history_window.count()) / 1000.0), pushed)));
    }
    std::vector<Order> orders;
    for (Order& order : collector.take())
        if (in_history_range(order, ask.from_ms, ask.to_ms)) orders.push_back(std::move(order));
    sort_orders(orders);
    return orders;
}

}  // namespace detail

Session::Session(std::unique_ptr<detail::SessionParts> parts) : parts_(std::move(parts)) {}

Session::~Session() = default;

const AppState& Session::snapshot() const { return parts_->broker.state; }

const Timeouts& Session::timeouts() const { return parts_->timeouts; }

std::optional<std::string> Session::history_gap_note(std::int64_t) const { return std::nullopt; }

Status Session::switch_account(std::string_view account_id) {
    // Judged as the connect judged its account, before the switch is sent: a
    // refused account leaves the broker on the account it was on.
    if (Status chosen = check_account_choice(parts_->broker.state, account_id, parts_->allow_live); !chosen)
        return chosen;
    return parts_->broker.handle->switch_account(account_id);
}

Result<std::vector<SymbolSuggest>> Session::search_symbol(std::string_view text) {
    return parts_->broker.handle->search_symbol(text);
}

Result<Instrument> Session::instrument_info(std::string_view symbol) {
    return parts_->broker.handle->get_instrument_info(symbol);
}

Result<HistoryProbeEnd> Session::probe_history(std::int64_t from_ms, std::int64_t to_ms,
                                               const HistoryProbeHooks& hooks, const ProgressFn& progress) {
    detail::SessionParts& p = *parts_;
    p.drain([&](BrokerEvent& event) {
        if (const auto* snapshot = std::get_if<events::OrdersSnapshot>(&event)) {
            if (hooks.before_request) hooks.before_request(snapshot->orders);
        }
    });
    if (hooks.sending) hooks.sending();
    if (auto requested = p.broker.handle->request_order_history(from_ms, to_ms); !requested)
        return fail(std::move(requested.error()));
    if (hooks.sent) hooks.sent();

    HistoryProbeEnd end;
    const detail::WaitEnd waited = p.wait(p.timeouts.probe_window, [&](BrokerEvent& event) {
        if (const auto* snapshot = std::get_if<events::OrdersSnapshot>(&event)) {
            end.orders += snapshot->orders.size();
            if (hooks.orders) hooks.orders(snapshot->account_id, snapshot->orders);
        } else if (!std::holds_alternative<events::Heartbeat>(event)) {
            if (hooks.other) hooks.other(event_kind(event));
        }
        return true;
    }, "probe-history", progress);
    end.disconnected = waited == detail::WaitEnd::Disconnected;
    return end;
}

Result<LocateAnswer> Session::locate_request(std::string_view symbol, std::int64_t quantity,
                                             std::string_view destination, const ProgressFn& progress) {
    detail::SessionParts& p = *parts_;
    // The server pushes its whole list of locates, earlier ones for the same
    // symbol (expired, accepted, still pending) ahead of the new one: remember
    // what was known before the request, with the status it had then.
    std::unordered_map<std::string, ShortLocateStatus> known;
    for (const ShortLocateRequest& r : p.broker.state.short_locates) known.insert_or_assign(r.id, r.status);
    p.drain([&](BrokerEvent& event) {
        if (const auto* update = std::get_if<events::ShortLocateUpdate>(&event))
            known.insert_or_assign(update->request.id, update->request.status);
    });
    if (auto requested = p.broker.handle->request_short_locate(symbol, quantity, destination); !requested)
        return fail(std::move(requested.error()));

    // The first update for the symbol that is news ends the wait, whatever its status.
    LocateAnswer answer;
    const detail::WaitEnd waited = p.wait(p.timeouts.locate_window, [&](BrokerEvent& event) {
        auto* update = std::get_if<events::ShortLocateUpdate>(&event);
        if (!update || !ascii::equal_ignoring_case(update->request.symbol, symbol)) return true;
        const auto it = known.find(update->request.id);
        if (it != known.end() && it->second == update->request.status) return true;
        answer.request = std::move(update->request);
        return false;
    }, "locate-request", progress);
    if (answer.request) {
        answer.end = LocateEnd::Quote;
    } else if (waited == detail::WaitEnd::Disconnected) {
        answer.end = LocateEnd::Disconnected;
    }
    return answer;
}

Status Session::locate_accept(std::string_view locate_id) { return parts_->broker.handle->accept_short_locate(locate_id); }

Status Session::locate_decline(std::string_view locate_id) {
    return parts_->broker.handle->decline_short_locate(locate_id);
}

}  // namespace zelkora
