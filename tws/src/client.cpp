// The connection: handshake, the reader thread, and routing of every incoming
// message to the subscription it answers.

#include "tws/client.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "socket.hpp"
#include "tws/wire.hpp"

namespace tws {

namespace detail {

namespace {

// Request ids live far above order ids, so an error message's id says which of
// the two it names.
constexpr int kFirstRequestId = 0x40000000;

template <class T>
using StreamPtr = std::shared_ptr<Stream<T>>;

Error tws_error(const Notice& n) {
    return Error{Error::Kind::tws, "TWS error " + std::to_string(n.code) + ": " + n.message, n.code};
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Requests whose answers carry no request id (positions, open orders) go out one
// at a time: the answer between two end markers then belongs to exactly one fetch.
// Every request and cancel of such a queue is written while the queue's lock is
// held, so TWS sees them in the order the queue decided them; a fetch that leaves
// while its answer is coming keeps the queue busy until that answer's end, so its
// rows never reach the next fetch.
template <class T>
struct QueuedFetch {
    QueuedFetch(const char* what, std::string (*request)(), std::string (*cancel)())
        : what(what), request(request), cancel(cancel) {}

    const char* const what;            // names the request in a timeout error
    std::string (*const request)();    // null: each fetch brings its own (see own_request)
    std::string (*const cancel)();     // null: TWS has no message to stop the answer
    // The request of a waiting fetch whose request differs from fetch to fetch.
    std::map<const Stream<T>*, std::string> own_request;

    StreamPtr<T> active;  // the fetch whose answer is coming; null once it left
    std::deque<StreamPtr<T>> waiting;
    bool in_flight = false;   // a request went out and its end has not come
    bool subscribed = false;  // TWS streams to us: a request went out, no cancel since
    Clock::time_point due{};  // while in flight: when TWS's silence becomes an error
    Clock::time_point total_due{};  // while in flight: when the whole answer must have ended

    // Empties the queue (the connection is gone) and hands back every fetch in it,
    // the one being answered first.
    std::vector<StreamPtr<T>> take_all() {
        std::vector<StreamPtr<T>> all;
        if (active) all.push_back(active);
        all.insert(all.end(), waiting.begin(), waiting.end());
        active = nullptr;
        waiting.clear();
        own_request.clear();
        in_flight = false;
        subscribed = false;
        due = {};
        total_due = {};
        return all;
    }
};

// A request answered by request id, waiting for (the rest of) its answer.
struct Due {
    Clock::time_point at;
    Clock::time_point total_at;  // the whole answer's bound: `at` never passes it
    const char* what;
};

// An executions request. Commission reports name only the execution, and TWS may
// send one after the end marker: the request stays open for a short grace while
// an execution it reported still lacks its report.
struct ExecutionFetch {
    StreamPtr<ExecutionUpdate> stream;
    std::chrono::milliseconds grace{0};
    std::set<std::string> uncommissioned;  // executions reported without their commission so far
    std::set<std::string> commissioned;    // reports that came before their execution
    bool ended = false;                    // execDetailsEnd came
    Clock::time_point grace_until{};
};

}  // namespace

class Core {
public:
    std::unique_ptr<ByteStream> sock;
    int server_version = 0;
    std::string connection_time;
    int client_id = 0;
    std::atomic<int> next_order_id{0};
    std::atomic<int> next_req_id{kFirstRequestId};
    std::chrono::milliseconds answer_timeout = kDefaultAnswerTimeout;
    std::chrono::milliseconds answer_total = kDefaultAnswerTotal;
    std::size_t max_answer_items = kDefaultMaxAnswerItems;
    wire::FrameBuffer frames;

    // Held around every write and around closing the descriptor, so a writer
    // never uses a closed (or reused) descriptor. Taken after mu, never before.
    std::mutex write_mu;

    std::mutex mu;  // everything below
    bool closed = false;
    std::optional<Error> close_reason;
    std::map<int, StreamPtr<AccountSummaryItem>> summaries;
    std::map<int, StreamPtr<PnL>> pnls;
    std::map<int, StreamPtr<ContractDescription>> symbol_searches;
    std::map<int, StreamPtr<ContractDetails>> details;
    QueuedFetch<Position> positions{"positions", &wire::req_positions, &wire::cancel_positions};
    // reqAllOpenOrders has no cancel: its answer always ends with openOrderEnd.
    QueuedFetch<OrderUpdate> open_orders{"open orders", &wire::req_all_open_orders, nullptr};
    // Completed orders carry no request id either, and their request no cancel.
    QueuedFetch<CompletedOrder> completed_orders{"completed orders", nullptr, nullptr};
    std::map<int, ExecutionFetch> executions;
    std::map<int, StreamPtr<MarketDataUpdate>> market_data;
    std::map<std::uint64_t, StreamPtr<OrderUpdate>> order_subs;
    std::multimap<int, StreamPtr<OrderUpdate>> cancels;
    std::map<int, Due> answers_due;  // account summaries, symbol searches, contract details
    std::uint64_t next_key = 0;
    std::condition_variable accounts_cv;
    std::vector<std::string> accounts;
    std::uint64_t accounts_gen = 0;
    std::condition_variable clock_cv;
    long long clock_seconds = 0;  // TWS's last currentTime answer
    std::uint64_t clock_gen = 0;

    std::thread reader;

    ~Core() { close(Error{Error::Kind::closed, "No connection: the client was closed", 0}); }

    Result<void> send(std::string_view payload) {
        {
            std::lock_guard lock(mu);
            if (closed) return std::unexpected(close_error());
        }
        std::lock_guard lock(write_mu);
        return sock->send_all(wire::frame(payload));
    }

    // With mu held: the write keeps its place among the decisions taken under mu.
    Result<void> send_locked(std::string_view payload) {
        if (closed) return std::unexpected(close_error());
        std::lock_guard lock(write_mu);
        return sock->send_all(wire::frame(payload));
    }

    Clock::time_point answer_due() const { return Clock::now() + answer_timeout; }
    // The next part's bound, never past the whole answer's.
    Clock::time_point part_due(Clock::time_point total_due) const { return std::min(answer_due(), total_due); }

    // Why an answer due at `due_at` (whole answer by `total_at`) was given up at `now`.
    Error no_answer(const char* what, Clock::time_point total_at, Clock::time_point now) const {
        if (total_at <= now) {
            return Error{Error::Kind::timeout,
                         std::string("TWS did not end its answer to the ") + what + " request within " +
                             duration_text(answer_total) + " (it kept the answer going without its end)",
                         0};
        }
        return Error{Error::Kind::timeout,
                     std::string("TWS did not answer the ") + what + " request within " + duration_text(answer_timeout),
                     0};
    }

    // An answer stream of this connection: its items are bounded in number.
    template <class T>
    StreamPtr<T> answer_stream(const char* what) const {
        auto s = std::make_shared<Stream<T>>();
        s->limit(max_answer_items, what);
        return s;
    }

    Error close_error() const {
        if (close_reason) {
            return Error{Error::Kind::closed, "No connection to TWS (" + close_reason->message + ")", 0};
        }
        return Error{Error::Kind::closed, "No connection to TWS", 0};
    }

    int new_req_id() { return next_req_id.fetch_add(1); }

    void start_reader() {
        reader = std::thread([this] { read_loop(); });
    }

    void close(const Error& why) {
        // Wakes the reader, and fails any write in progress, before anything is released.
        sock->shutdown();
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
        stop_all(why);
        std::lock_guard lock(write_mu);
        sock->close();
    }

    // Ends every subscription with `why`; later requests fail.
    void stop_all(const Error& why) {
        std::vector<std::function<void()>> stops;
        {
            std::lock_guard lock(mu);
            if (!closed) {
                closed = true;
                close_reason = why;
            }
            auto add = [&](auto& stream) {
                if (stream) stops.push_back([s = stream, why] { s->fail(why); });
            };
            for (auto& [k, s] : summaries) add(s);
            for (auto& [k, s] : pnls) add(s);
            for (auto& [k, s] : symbol_searches) add(s);
            for (auto& [k, s] : details) add(s);
            for (auto& [k, s] : order_subs) add(s);
            for (auto& [k, s] : cancels) add(s);
            for (auto& [k, f] : executions) add(f.stream);
            for (auto& [k, s] : market_data) add(s);
            for (auto& s : positions.take_all()) add(s);
            for (auto& s : open_orders.take_all()) add(s);
            for (auto& s : completed_orders.take_all()) add(s);
            summaries.clear();
            answers_due.clear();
            pnls.clear();
            symbol_searches.clear();
            details.clear();
            order_subs.clear();
            cancels.clear();
            executions.clear();
            market_data.clear();
        }
        accounts_cv.notify_all();
        clock_cv.notify_all();
        for (auto& f : stops) f();
    }

    // How often the reader looks for requests TWS has left unanswered.
    std::chrono::milliseconds expiry_tick() const {
        return std::clamp(answer_timeout / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    }

    void read_loop() {
        char buf[65536];
        for (;;) {
            // Every complete frame already buffered is handled before the next read:
            // what came in one segment with nextValidId must not wait for more bytes.
            // Owners waiting for items are woken once the whole buffer is routed.
            {
                WakeBatch wakes;
                for (;;) {
                    auto payload = frames.next();
                    if (!payload) {
                        stop_all(payload.error());
                        sock->shutdown();
                        return;
                    }
                    if (!*payload) break;
                    dispatch(**payload);
                }
            }
            expire_overdue();
            auto n = sock->read_some(buf, sizeof buf, next_wake());
            if (!n) {
                if (n.error().kind == Error::Kind::timeout) continue;
                stop_all(n.error());
                return;
            }
            if (*n == 0) {
                stop_all(frames.partial()
                             ? Error{Error::Kind::closed,
                                     "failed to fill whole buffer: TWS closed the connection in the middle of a message",
                                     0}
                             : Error{Error::Kind::closed, "connection closed by TWS", 0});
                return;
            }
            frames.append(buf, *n);
        }
    }

    // When the reader must look up from the socket: the next tick, or sooner when
    // an executions request's grace runs out before it.
    Clock::time_point next_wake() {
        auto wake = Clock::now() + expiry_tick();
        std::lock_guard lock(mu);
        for (const auto& [id, f] : executions) {
            if (f.ended && f.grace_until < wake) wake = f.grace_until;
        }
        return wake;
    }

    // Fails every request whose answer TWS has left unfinished for the whole bound.
    void expire_overdue() {
        auto now = Clock::now();
        std::lock_guard lock(mu);
        if (closed) return;
        for (auto it = answers_due.begin(); it != answers_due.end();) {
            if (it->second.at > now) {
                ++it;
                continue;
            }
            Error e = no_answer(it->second.what, it->second.total_at, now);
            int id = it->first;
            auto fail_in = [&](auto& map) {
                if (auto f = map.find(id); f != map.end()) {
                    f->second->fail(e);
                    map.erase(f);
                }
            };
            fail_in(summaries);
            fail_in(symbol_searches);
            fail_in(details);
            fail_in(market_data);
            if (auto f = executions.find(id); f != executions.end()) {
                f->second.stream->fail(e);
                executions.erase(f);
            }
            it = answers_due.erase(it);
        }
        // Commission reports that did not come within the grace are given up.
        for (auto it = executions.begin(); it != executions.end();) {
            if (it->second.ended && it->second.grace_until <= now) {
                it->second.stream->finish();
                it = executions.erase(it);
            } else {
                ++it;
            }
        }
        expire_queue(positions, now);
        expire_queue(open_orders, now);
        expire_queue(completed_orders, now);
    }

    // A request answered by id: the answer (or more of it) is expected within the bound.
    void expect_answer(int req_id, const char* what) {
        const Clock::time_point total_at = Clock::now() + answer_total;
        answers_due[req_id] = Due{part_due(total_at), total_at, what};
    }
    void answered(int req_id) { answers_due.erase(req_id); }
    void answer_progressed(int req_id) {
        if (auto it = answers_due.find(req_id); it != answers_due.end()) it->second.at = part_due(it->second.total_at);
    }

    // A message that did not decode: fail whatever was waiting for it, if that can be told.
    void undecodable(std::string_view payload, const Error& e) {
        auto id = wire::message_id(payload);
        if (!id) return;
        auto field = [&](std::size_t i) -> std::optional<int> {
            auto f = wire::split_fields(payload);
            if (!f || f->size() <= i) return std::nullopt;
            int v = 0;
            auto s = (*f)[i];
            auto r = std::from_chars(s.data(), s.data() + s.size(), v);
            if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
            return v;
        };
        std::vector<std::function<void()>> fails;
        std::lock_guard lock(mu);
        auto fail_req = [&](auto& map, std::optional<int> req) {
            if (!req) return;
            auto it = map.find(*req);
            if (it == map.end()) return;
            it->second->fail(e);
            map.erase(it);
            answered(*req);
        };
        switch (*id) {
            case wire::in::account_summary:
            case wire::in::account_summary_end: fail_req(summaries, field(2)); break;
            case wire::in::pnl: fail_req(pnls, field(1)); break;
            case wire::in::symbol_samples: fail_req(symbol_searches, field(1)); break;
            case wire::in::contract_data: fail_req(details, field(1)); break;
            case wire::in::contract_data_end: fail_req(details, field(2)); break;
            case wire::in::position: fail_answer(positions, e); break;
            case wire::in::open_order:
            case wire::in::order_status: fail_answer(open_orders, e); break;
            case wire::in::completed_order: fail_answer(completed_orders, e); break;
            case wire::in::exec_details:
            case wire::in::exec_details_end:
                if (auto req = field(*id == wire::in::exec_details ? 1 : 2)) {
                    if (auto it = executions.find(*req); it != executions.end()) {
                        it->second.stream->fail(e);
                        executions.erase(it);
                        answered(*req);
                    }
                }
                break;
            case wire::in::tick_price:
            case wire::in::tick_size:
            case wire::in::tick_string:
            case wire::in::tick_generic:
            case wire::in::market_data_type:
            case wire::in::tick_snapshot_end: fail_req(market_data, field(2)); break;
            default: break;
        }
    }

    // The queue functions below run with mu held and write with send_locked.

    // Sends the request of the first waiting fetch, if nothing is in flight.
    template <class T>
    void start_next(QueuedFetch<T>& q) {
        while (!q.in_flight && !q.waiting.empty()) {
            auto s = q.waiting.front();
            q.waiting.pop_front();
            if (!s->is_open()) continue;
            std::string request;
            if (auto own = q.own_request.find(s.get()); own != q.own_request.end()) {
                request = std::move(own->second);
                q.own_request.erase(own);
            } else if (q.request) {
                request = q.request();
            } else {
                s->fail(Error{Error::Kind::invalid_argument, std::string("no ") + q.what + " request to send", 0});
                continue;
            }
            if (auto ok = send_locked(request); !ok) {
                s->fail(ok.error());
                continue;
            }
            q.active = s;
            q.in_flight = true;
            q.subscribed = true;
            q.total_due = Clock::now() + answer_total;
            q.due = part_due(q.total_due);
        }
    }

    // Nobody wants the stream any more: TWS is told to stop it.
    template <class T>
    void unsubscribe_if_unused(QueuedFetch<T>& q) {
        if (!q.cancel || q.in_flight || !q.waiting.empty() || !q.subscribed) return;
        q.subscribed = false;
        (void)send_locked(q.cancel());
    }

    template <class T>
    void answer_item(QueuedFetch<T>& q, const T& item) {
        if (!q.in_flight) return;  // a stream update between answers belongs to no fetch
        q.due = part_due(q.total_due);
        if (q.active) q.active->push(item);
    }

    // An answer that did not decode fails the fetch it was for.
    template <class T>
    void fail_answer(QueuedFetch<T>& q, const Error& e) {
        if (q.active) q.active->fail(e);
    }

    template <class T>
    void answer_end(QueuedFetch<T>& q) {
        if (!q.in_flight) return;
        bool abandoned = q.active == nullptr;
        if (q.active) q.active->finish();
        q.active = nullptr;
        q.in_flight = false;
        start_next(q);
        // A fetch that finished is cancelled by its owner; one that left cannot be.
        if (abandoned) unsubscribe_if_unused(q);
    }

    template <class T>
    void expire_queue(QueuedFetch<T>& q, Clock::time_point now) {
        if (!q.in_flight || q.due > now) return;
        if (q.active) q.active->fail(no_answer(q.what, q.total_due, now));
        q.active = nullptr;
        q.in_flight = false;
        // The silent answer is given up: TWS stops it before the next fetch asks afresh.
        if (q.cancel && q.subscribed) {
            q.subscribed = false;
            (void)send_locked(q.cancel());
        }
        start_next(q);
    }

    template <class T>
    Result<void> join_queue(QueuedFetch<T>& q, const StreamPtr<T>& s, std::optional<std::string> request = {}) {
        if (closed) return std::unexpected(close_error());
        if (request) q.own_request[s.get()] = std::move(*request);
        q.waiting.push_back(s);
        start_next(q);
        if (auto e = s->error()) return std::unexpected(*e);
        return {};
    }

    void to_order_subs(const OrderUpdate& u) {
        for (auto& [k, s] : order_subs) s->push(u);
    }

    void dispatch(std::string_view payload) {
        auto msg = wire::decode(payload, server_version);
        if (!msg) {
            undecodable(payload, msg.error());
            return;
        }
        std::lock_guard lock(mu);
        std::visit(
            [&](auto&& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, wire::NextValidId>) {
                    int cur = next_order_id.load();
                    while (m.order_id > cur && !next_order_id.compare_exchange_weak(cur, m.order_id)) {
                    }
                } else if constexpr (std::is_same_v<M, wire::ManagedAccounts>) {
                    accounts = m.accounts;
                    ++accounts_gen;
                    accounts_cv.notify_all();
                } else if constexpr (std::is_same_v<M, wire::AccountSummaryMsg>) {
                    if (auto it = summaries.find(m.req_id); it != summaries.end()) it->second->push(m.item);
                    answer_progressed(m.req_id);
                } else if constexpr (std::is_same_v<M, wire::AccountSummaryEnd>) {
                    if (auto it = summaries.find(m.req_id); it != summaries.end()) it->second->finish();
                    answered(m.req_id);
                } else if constexpr (std::is_same_v<M, Position>) {
                    answer_item(positions, m);
                } else if constexpr (std::is_same_v<M, wire::PositionEnd>) {
                    answer_end(positions);
                } else if constexpr (std::is_same_v<M, OpenOrder>) {
                    OrderUpdate u(m);
                    answer_item(open_orders, u);
                    to_order_subs(u);
                } else if constexpr (std::is_same_v<M, wire::OpenOrderEnd>) {
                    answer_end(open_orders);
                } else if constexpr (std::is_same_v<M, OrderStatus>) {
                    OrderUpdate u(m);
                    answer_item(open_orders, u);
                    to_order_subs(u);
                    auto [lo, hi] = cancels.equal_range(m.order_id);
                    bool final_state = m.status == "Cancelled" || m.status == "ApiCancelled";
                    for (auto it = lo; it != hi; ++it) {
                        it->second->push(u);
                        if (final_state) it->second->finish();
                    }
                    if (final_state) cancels.erase(lo, hi);
                } else if constexpr (std::is_same_v<M, Notice>) {
                    route_notice(m);
                } else if constexpr (std::is_same_v<M, Execution>) {
                    on_execution(m);
                } else if constexpr (std::is_same_v<M, CommissionReport>) {
                    on_commission(m);
                    to_order_subs(OrderUpdate(m));
                } else if constexpr (std::is_same_v<M, wire::ExecutionEnd>) {
                    on_execution_end(m.req_id);
                } else if constexpr (std::is_same_v<M, CompletedOrder>) {
                    answer_item(completed_orders, m);
                } else if constexpr (std::is_same_v<M, wire::CompletedOrdersEnd>) {
                    answer_end(completed_orders);
                } else if constexpr (std::is_same_v<M, wire::MarketDataMsg>) {
                    if (auto it = market_data.find(m.req_id); it != market_data.end()) it->second->push(m.update);
                    answer_progressed(m.req_id);
                } else if constexpr (std::is_same_v<M, wire::TickSnapshotEnd>) {
                    if (auto it = market_data.find(m.req_id); it != market_data.end()) {
                        it->second->finish();
                        market_data.erase(it);
                    }
                    answered(m.req_id);
                } else if constexpr (std::is_same_v<M, wire::CurrentTime>) {
                    clock_seconds = m.epoch_seconds;
                    ++clock_gen;
                    clock_cv.notify_all();
                } else if constexpr (std::is_same_v<M, wire::PnLMsg>) {
                    if (auto it = pnls.find(m.req_id); it != pnls.end()) it->second->push(m.pnl);
                } else if constexpr (std::is_same_v<M, wire::SymbolSamples>) {
                    if (auto it = symbol_searches.find(m.req_id); it != symbol_searches.end()) {
                        for (const auto& d : m.descriptions) it->second->push(d);
                        it->second->finish();
                        symbol_searches.erase(it);
                    }
                    answered(m.req_id);
                } else if constexpr (std::is_same_v<M, wire::ContractDataMsg>) {
                    if (auto it = details.find(m.req_id); it != details.end()) it->second->push(m.details);
                    answer_progressed(m.req_id);
                } else if constexpr (std::is_same_v<M, wire::ContractDataEnd>) {
                    if (auto it = details.find(m.req_id); it != details.end()) {
                        it->second->finish();
                        details.erase(it);
                    }
                    answered(m.req_id);
                } else {
                    // Message kinds we do not read are skipped whole.
                }
            },
            *msg);
    }

    // The executions functions below run with mu held.

    // An execution answering one of our requests goes to it alone; one TWS pushes
    // (request id -1) or whose request has gone goes to the order-update stream.
    void on_execution(const Execution& e) {
        auto it = e.req_id >= 0 ? executions.find(e.req_id) : executions.end();
        if (it == executions.end()) {
            to_order_subs(OrderUpdate(e));
            return;
        }
        ExecutionFetch& f = it->second;
        f.stream->push(e);
        if (!f.stream->is_open()) {
            // Given up (too many items): the rest of this answer goes nowhere.
            executions.erase(it);
            answered(e.req_id);
            return;
        }
        if (!f.commissioned.erase(e.exec_id)) f.uncommissioned.insert(e.exec_id);
        answer_progressed(e.req_id);
    }

    // A commission report names no request: every open executions request hears it.
    void on_commission(const CommissionReport& c) {
        for (auto it = executions.begin(); it != executions.end();) {
            ExecutionFetch& f = it->second;
            f.stream->push(c);
            if (!f.uncommissioned.erase(c.exec_id) && !f.ended) f.commissioned.insert(c.exec_id);
            if (!f.stream->is_open()) {
                answered(it->first);
                it = executions.erase(it);
            } else if (f.ended && f.uncommissioned.empty()) {
                f.stream->finish();
                it = executions.erase(it);
            } else {
                ++it;
            }
        }
    }

    void on_execution_end(int req_id) {
        auto it = executions.find(req_id);
        answered(req_id);
        if (it == executions.end()) return;
        ExecutionFetch& f = it->second;
        if (f.uncommissioned.empty() || f.grace.count() <= 0) {
            f.stream->finish();
            executions.erase(it);
            return;
        }
        f.ended = true;
        f.commissioned.clear();
        f.grace_until = Clock::now() + f.grace;
    }

    // Errors that leave a market-data request running: TWS says what it shows
    // instead (10167 "Displaying delayed market data", 10090 part of the data not
    // subscribed) or warns about a data farm.
    static bool market_data_continues(const Notice& n) {
        return n.is_warning() || n.code == 10167 || n.code == 10090;
    }

    // Called with mu held.
    void route_notice(const Notice& n) {
        auto fail_req = [&](auto& map) {
            auto it = map.find(n.id);
            if (it == map.end()) return false;
            if (!n.is_warning()) {
                it->second->fail(tws_error(n));
                map.erase(it);
                answered(n.id);
            }
            return true;
        };
        // An executions request may carry an id its caller chose, in any range.
        if (auto it = n.id != -1 ? executions.find(n.id) : executions.end(); it != executions.end()) {
            if (!n.is_warning()) {
                it->second.stream->fail(tws_error(n));
                executions.erase(it);
                answered(n.id);
            }
            return;
        }
        if (n.id >= kFirstRequestId) {
            if (fail_req(summaries) || fail_req(pnls) || fail_req(symbol_searches) || fail_req(details)) return;
            if (auto it = market_data.find(n.id); it != market_data.end()) {
                if (market_data_continues(n)) {
                    it->second->push(n);
                } else {
                    it->second->fail(tws_error(n));
                    market_data.erase(it);
                    answered(n.id);
                }
                return;
            }
        }
        to_order_subs(OrderUpdate(n));
        // -1 marks connection-wide notices; any other id may be an order being
        // cancelled, negative ones included, and its waiter must hear the answer.
        // A warning about the order is passed on but answers nothing.
        if (n.id != -1) {
            auto [lo, hi] = cancels.equal_range(n.id);
            for (auto it = lo; it != hi; ++it) {
                it->second->push(OrderUpdate(n));
                if (!n.is_informational()) it->second->fail(tws_error(n));
            }
            if (!n.is_informational()) cancels.erase(lo, hi);
        }
    }

    template <class T, class Map>
    std::function<void()> unregister_req(std::weak_ptr<Core> weak, Map Core::*map, int req_id,
                                         std::string (*cancel_msg)(int)) {
        return [weak, map, req_id, cancel_msg] {
            auto core = weak.lock();
            if (!core) return;
            bool open;
            {
                std::lock_guard lock(core->mu);
                (core.get()->*map).erase(req_id);
                core->answered(req_id);
                open = !core->closed;
            }
            if (open && cancel_msg) (void)core->send(cancel_msg(req_id));
        };
    }

    template <class T>
    std::function<void()> leave_queue(std::weak_ptr<Core> weak, QueuedFetch<T> Core::*q, StreamPtr<T> s) {
        return [weak, q, s] {
            auto core = weak.lock();
            if (!core) return;
            {
                std::lock_guard lock(core->mu);
                auto& queue = core.get()->*q;
                std::erase(queue.waiting, s);
                queue.own_request.erase(s.get());
                // Its answer is still coming: the queue waits for that end, dropping the rows.
                if (queue.active == s) queue.active = nullptr;
                if (!core->closed) core->unsubscribe_if_unused(queue);
            }
            s->finish();
        };
    }

    // A fetch through one of the queues: it waits its turn, and leaving it (dropping
    // the subscription) takes it out of the queue.
    template <class T>
    static Result<Subscription<T>> queued_fetch(const std::shared_ptr<Core>& core, QueuedFetch<T> Core::*q,
                                                std::optional<std::string> request = {}) {
        auto s = core->answer_stream<T>((core.get()->*q).what);
        {
            std::lock_guard lock(core->mu);
            if (auto joined = core->join_queue(core.get()->*q, s, std::move(request)); !joined) {
                return std::unexpected(joined.error());
            }
        }
        return Subscription<T>(s, core->leave_queue<T>(core, q, s));
    }
};

}  // namespace detail

using detail::Core;

namespace {

Result<std::pair<std::string, std::uint16_t>> parse_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
        return fail(Error::Kind::invalid_argument,
                    "invalid address '" + std::string(address) + "': expected host:port");
    }
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port_text = address.substr(colon + 1);
    unsigned port = 0;
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
        return fail(Error::Kind::invalid_argument, "invalid port in address '" + std::string(address) + "'");
    }
    return std::pair{host, static_cast<std::uint16_t>(port)};
}

// Reads one payload during the handshake, bounded by the deadline.
Result<std::string> read_payload(Core& core, detail::Clock::time_point deadline, const char* waiting_for) {
    char buf[16384];
    for (;;) {
        auto p = core.frames.next();
        if (!p) return std::unexpected(p.error());
        if (*p) return std::move(**p);
        auto n = core.sock->read_some(buf, sizeof buf, deadline);
        if (!n) {
            if (n.error().kind == Error::Kind::timeout) {
                return fail(Error::Kind::timeout, std::string("timed out waiting for ") + waiting_for);
            }
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return fail(Error::Kind::closed,
                        std::string("failed to fill whole buffer: TWS closed the connection while we waited for ") +
                            waiting_for);
        }
        core.frames.append(buf, *n);
    }
}

}  // namespace

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Client::~Client() {
    if (core_) core_->close(Error{Error::Kind::closed, "No connection: the client was closed", 0});
}

Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                std::chrono::milliseconds timeout,
                                                AnswerBounds answer_timeout) {
    auto hp = parse_address(address);
    if (!hp) return std::unexpected(hp.error());
    return connect(hp->first, hp->second, client_id, timeout, answer_timeout);
}

namespace {

// The handshake, startApi and the wait for nextValidId over an open stream.
Result<std::shared_ptr<Core>> start_session(std::unique_ptr<ByteStream> stream, int client_id,
                                            detail::Clock::time_point deadline,
                                            AnswerBounds answer_timeout) {
    auto core = std::make_shared<Core>();
    core->sock = std::move(stream);
    core->client_id = client_id;
    core->answer_timeout = std::max(answer_timeout.part, std::chrono::milliseconds(1));
    core->answer_total = std::max(answer_timeout.total, std::chrono::milliseconds(1));
    core->max_answer_items = answer_timeout.max_items;

    if (auto ok = core->sock->send_all(wire::handshake_request()); !ok) return std::unexpected(ok.error());

    // The reply is the first message with two fields; anything before it is skipped.
    for (;;) {
        auto payload = read_payload(*core, deadline, "the handshake reply");
        if (!payload) return std::unexpected(payload.error());
        auto fields = wire::split_fields(*payload);
        if (fields && fields->size() != 2) continue;
        auto hello = wire::decode_server_hello(*payload);
        if (!hello) return std::unexpected(hello.error());
        core->server_version = hello->server_version;
        core->connection_time = hello->connection_time;
        break;
    }

    if (auto ok = core->sock->send_all(wire::frame(wire::start_api(client_id))); !ok) {
        return std::unexpected(ok.error());
    }

    // TWS answers startApi with the accounts, nextValidId and farm notices; requests
    // sent before nextValidId may be dropped, so nothing is ready until it arrives.
    for (;;) {
        auto payload = read_payload(*core, deadline, "nextValidId");
        if (!payload) return std::unexpected(payload.error());
        auto msg = wire::decode(*payload, core->server_version);
        if (!msg) continue;
        if (auto* id = std::get_if<wire::NextValidId>(&*msg)) {
            core->next_order_id = id->order_id;
            break;
        }
        if (auto* acc = std::get_if<wire::ManagedAccounts>(&*msg)) {
            core->accounts = acc->accounts;
            ++core->accounts_gen;
            continue;
        }
        if (auto* n = std::get_if<Notice>(&*msg)) {
            // 326: client id in use; 5xx: TWS refuses or cannot serve the connection.
            if (n->code == 326 || (n->code >= 500 && n->code < 600)) {
                return fail(Error::Kind::connect, "connection reset by TWS: TWS error " + std::to_string(n->code) +
                                                      ": " + n->message,
                            n->code);
            }
        }
    }
    core->start_reader();
    return core;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::connect(const std::string& host, std::uint16_t port, int client_id,
                                                std::chrono::milliseconds timeout,
                                                AnswerBounds answer_timeout) {
    auto deadline = detail::Clock::now() + timeout;
    auto sock = detail::Socket::connect(host, port, deadline);
    if (!sock) return std::unexpected(sock.error());
    auto core = start_session(std::make_unique<detail::Socket>(std::move(*sock)), client_id, deadline, answer_timeout);
    if (!core) return std::unexpected(core.error());
    return std::shared_ptr<Client>(new Client(std::move(*core)));
}

Result<std::shared_ptr<Client>> Client::connect(std::unique_ptr<ByteStream> stream, int client_id,
                                                std::chrono::milliseconds timeout,
                                                AnswerBounds answer_timeout) {
    if (!stream) return fail(Error::Kind::invalid_argument, "No connection: no stream to speak over");
    auto core = start_session(std::move(stream), client_id, detail::Clock::now() + timeout, answer_timeout);
    if (!core) return std::unexpected(core.error());
    return std::shared_ptr<Client>(new Client(std::move(*core)));
}

int Client::server_version() const { return core_->server_version; }
std::string Client::connection_time() const { return core_->connection_time; }
int Client::client_id() const { return core_->client_id; }
bool Client::is_connected() const {
    std::lock_guard lock(core_->mu);
    return !core_->closed;
}

int Client::next_order_id() { return core_->next_order_id.fetch_add(1); }

Result<std::vector<std::string>> Client::managed_accounts(std::chrono::milliseconds timeout) {
    std::uint64_t gen;
    {
        std::lock_guard lock(core_->mu);
        gen = core_->accounts_gen;
    }
    if (auto ok = core_->send(wire::req_managed_accts()); !ok) return std::unexpected(ok.error());
    std::unique_lock lock(core_->mu);
    bool answered = core_->accounts_cv.wait_for(lock, timeout, [&] { return core_->closed || core_->accounts_gen > gen; });
    if (core_->accounts_gen > gen) return core_->accounts;
    if (core_->closed) return std::unexpected(core_->close_error());
    (void)answered;
    // TWS sends the list on connect too; when the explicit request goes unanswered, that one stands.
    if (core_->accounts_gen > 0) return core_->accounts;
    return fail(Error::Kind::timeout,
                "TWS did not answer the managed accounts request within " + detail::duration_text(timeout));
}

Result<long long> Client::current_time(std::chrono::milliseconds timeout) {
    std::uint64_t gen;
    {
        std::lock_guard lock(core_->mu);
        gen = core_->clock_gen;
    }
    if (auto ok = core_->send(wire::req_current_time()); !ok) return std::unexpected(ok.error());
    std::unique_lock lock(core_->mu);
    core_->clock_cv.wait_for(lock, timeout, [&] { return core_->closed || core_->clock_gen > gen; });
    if (core_->clock_gen > gen) return core_->clock_seconds;
    if (core_->closed) return std::unexpected(core_->close_error());
    return fail(Error::Kind::timeout, "TWS did not answer the current time request within " +
                                          detail::duration_text(timeout));
}

Result<Subscription<AccountSummaryItem>> Client::req_account_summary(std::string_view group, std::string_view tags) {
    int id = core_->new_req_id();
    auto msg = wire::req_account_summary(id, group, tags);
    if (!msg) return std::unexpected(msg.error());
    auto s = core_->answer_stream<AccountSummaryItem>("account summary");
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->summaries[id] = s;
        core_->expect_answer(id, "account summary");
    }
    auto cancel = core_->unregister_req<AccountSummaryItem>(core_, &Core::summaries, id, &wire::cancel_account_summary);
    if (auto ok = core_->send(*msg); !ok) {
        std::lock_guard lock(core_->mu);
        core_->summaries.erase(id);
        core_->answered(id);
        return std::unexpected(ok.error());
    }
    return Subscription<AccountSummaryItem>(s, std::move(cancel));
}

Result<Subscription<Position>> Client::req_positions() { return Core::queued_fetch(core_, &Core::positions); }

Result<Subscription<OrderUpdate>> Client::req_all_open_orders() {
    return Core::queued_fetch(core_, &Core::open_orders);
}

Result<Subscription<OrderUpdate>> Client::order_updates() {
    auto s = std::make_shared<detail::Stream<OrderUpdate>>();
    std::uint64_t key;
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        key = core_->next_key++;
        core_->order_subs[key] = s;
    }
    std::weak_ptr<Core> weak = core_;
    return Subscription<OrderUpdate>(s, [weak, key] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            core->order_subs.erase(key);
        }
    });
}

Result<Subscription<PnL>> Client::req_pnl(std::string_view account, std::string_view model_code) {
    int id = core_->new_req_id();
    auto msg = wire::req_pnl(id, account, model_code);
    if (!msg) return std::unexpected(msg.error());
    auto s = std::make_shared<detail::Stream<PnL>>();
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->pnls[id] = s;
    }
    auto cancel = core_->unregister_req<PnL>(core_, &Core::pnls, id, &wire::cancel_pnl);
    if (auto ok = core_->send(*msg); !ok) {
        std::lock_guard lock(core_->mu);
        core_->pnls.erase(id);
        return std::unexpected(ok.error());
    }
    return Subscription<PnL>(s, std::move(cancel));
}

Result<void> Client::place_order(int order_id, const Contract& contract, const Order& order) {
    auto msg = wire::place_order(order_id, contract, order, core_->server_version);
    if (!msg) return std::unexpected(msg.error());
    return core_->send(*msg);
}

Result<Subscription<OrderUpdate>> Client::cancel_order(int order_id, std::string_view manual_order_cancel_time) {
    auto msg = wire::cancel_order(order_id, manual_order_cancel_time);
    if (!msg) return std::unexpected(msg.error());
    auto s = std::make_shared<detail::Stream<OrderUpdate>>();
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->cancels.emplace(order_id, s);
    }
    std::weak_ptr<Core> weak = core_;
    auto unregister = [weak, order_id, s] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            auto [lo, hi] = core->cancels.equal_range(order_id);
            for (auto it = lo; it != hi; ++it) {
                if (it->second == s) {
                    core->cancels.erase(it);
                    break;
                }
            }
        }
    };
    if (auto ok = core_->send(*msg); !ok) {
        unregister();
        return std::unexpected(ok.error());
    }
    return Subscription<OrderUpdate>(s, std::move(unregister));
}

Result<Subscription<ContractDescription>> Client::req_matching_symbols(std::string_view pattern) {
    int id = core_->new_req_id();
    auto msg = wire::req_matching_symbols(id, pattern);
    if (!msg) return std::unexpected(msg.error());
    auto s = core_->answer_stream<ContractDescription>("symbol search");
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->symbol_searches[id] = s;
        core_->expect_answer(id, "symbol search");
    }
    auto cancel = core_->unregister_req<ContractDescription>(core_, &Core::symbol_searches, id, nullptr);
    if (auto ok = core_->send(*msg); !ok) {
        std::lock_guard lock(core_->mu);
        core_->symbol_searches.erase(id);
        core_->answered(id);
        return std::unexpected(ok.error());
    }
    return Subscription<ContractDescription>(s, std::move(cancel));
}

Result<Subscription<ContractDetails>> Client::req_contract_details(const Contract& contract) {
    int id = core_->new_req_id();
    auto msg = wire::req_contract_details(id, contract, core_->server_version);
    if (!msg) return std::unexpected(msg.error());
    auto s = core_->answer_stream<ContractDetails>("contract details");
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->details[id] = s;
        core_->expect_answer(id, "contract details");
    }
    auto cancel = core_->unregister_req<ContractDetails>(core_, &Core::details, id, nullptr);
    if (auto ok = core_->send(*msg); !ok) {
        std::lock_guard lock(core_->mu);
        core_->details.erase(id);
        core_->answered(id);
        return std::unexpected(ok.error());
    }
    return Subscription<ContractDetails>(s, std::move(cancel));
}

Result<Subscription<CompletedOrder>> Client::req_completed_orders(bool api_only) {
    return Core::queued_fetch(core_, &Core::completed_orders, wire::req_completed_orders(api_only));
}

Result<Subscription<ExecutionUpdate>> Client::req_executions(const ExecutionFilter& filter,
                                                              std::chrono::milliseconds commission_grace,
                                                              std::optional<int> req_id) {
    int id = req_id ? *req_id : core_->new_req_id();
    auto msg = wire::req_executions(id, filter);
    if (!msg) return std::unexpected(msg.error());
    auto s = core_->answer_stream<ExecutionUpdate>("executions");
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        if (core_->executions.contains(id)) {
            return fail(Error::Kind::invalid_argument, "request id " + std::to_string(id) + " is in use");
        }
        auto& fetch = core_->executions[id];
        fetch.stream = s;
        fetch.grace = commission_grace;
        core_->expect_answer(id, "executions");
    }
    std::weak_ptr<Core> weak = core_;
    auto unregister = [weak, id, s] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            if (auto it = core->executions.find(id); it != core->executions.end() && it->second.stream == s) {
                core->executions.erase(it);
                core->answered(id);
            }
        }
    };
    if (auto ok = core_->send(*msg); !ok) {
        unregister();
        return std::unexpected(ok.error());
    }
    return Subscription<ExecutionUpdate>(s, std::move(unregister));
}

Result<void> Client::req_market_data_type(int type) { return core_->send(wire::req_market_data_type(type)); }

Result<Subscription<MarketDataUpdate>> Client::req_mkt_data(const Contract& contract, std::string_view generic_ticks,
                                                            bool snapshot) {
    int id = core_->new_req_id();
    auto msg = wire::req_mkt_data(id, contract, generic_ticks, snapshot);
    if (!msg) return std::unexpected(msg.error());
    auto s = std::make_shared<detail::Stream<MarketDataUpdate>>();
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return std::unexpected(core_->close_error());
        core_->market_data[id] = s;
        // A snapshot ends with tickSnapshotEnd; a stream has no end to wait for.
        if (snapshot) core_->expect_answer(id, "market data snapshot");
    }
    std::weak_ptr<Core> weak = core_;
    // cancelMktData goes out only while TWS still streams for the request.
    auto unregister = [weak, id] {
        auto core = weak.lock();
        if (!core) return;
        {
            std::lock_guard lock(core->mu);
            core->answered(id);
            if (core->closed || core->market_data.erase(id) == 0) return;
        }
        (void)core->send(wire::cancel_mkt_data(id));
    };
    if (auto ok = core_->send(*msg); !ok) {
        std::lock_guard lock(core_->mu);
        core_->market_data.erase(id);
        core_->answered(id);
        return std::unexpected(ok.error());
    }
    return Subscription<MarketDataUpdate>(s, std::move(unregister));
}

}  // namespace tws
