#pragma once
// A stream of answers to one request (or to no request: the order-update stream).
//
// The reader thread pushes items; the owner takes them without blocking
// (try_next) or waits (next). Every stream ends: with the answer's end marker,
// with a TWS error for its request, with a timeout error when TWS leaves the
// answer unfinished for the client's answer bound (streams without an end
// marker, P&L and order updates, have no such bound), or when the connection
// goes away. Items queued before the end can still be taken afterwards.
//
// Dropping (or cancel()ing) a subscription tells TWS to stop sending, where the
// request has a cancel message, and stops routing items to it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tws/error.hpp"

namespace tws {

enum class StreamState {
    open,    // more items may come
    ended,   // the answer is complete
    failed,  // stopped by an error (see error())
};

namespace detail {

// The wake-ups of the items pushed while one is alive on a thread (the client's
// reader, while it routes the messages of one read), sent when it ends: an owner
// woken per item of a snapshot's burst would hand every item across on its own.
// Ends, failures and pushes from other threads wake at once.
class WakeBatch {
public:
    WakeBatch() : outer_(current_) { current_ = this; }
    ~WakeBatch() {
        current_ = outer_;
        for (auto& wake : wakes_) wake();
    }
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    static WakeBatch* current() { return current_; }
    // `key` tells repeated pushes to the same stream apart from the others.
    void add(const void* key, std::function<void()> wake) {
        if (key == last_key_) return;
        last_key_ = key;
        wakes_.push_back(std::move(wake));
    }

private:
    static inline thread_local WakeBatch* current_ = nullptr;
    WakeBatch* outer_;
    const void* last_key_ = nullptr;
    std::vector<std::function<void()>> wakes_;
};

// Shared between the subscription and the client's router.
template <class T>
class Stream : public std::enable_shared_from_this<Stream<T>> {
public:
    void push(T item) {
        bool someone_waits = false;
        {
            std::lock_guard lock(mutex_);
            if (state_ != StreamState::open) return;
            if (limit_ && ++pushed_ > limit_) {
                // An answer past its bound is given up whole: what came is no answer.
                state_ = StreamState::failed;
                error_ = Error{Error::Kind::protocol,
                               "TWS sent more than " + std::to_string(limit_) + " items in its answer to the " +
                                   limit_what_ + " request without ending it: the answer was given up",
                               0};
                items_.clear();
                someone_waits = true;
            } else {
                items_.push_back(std::move(item));
                someone_waits = waiting_ > 0;
            }
        }
        // An owner busy with earlier items needs no wake-up: it takes this one
        // before it waits again.
        if (!someone_waits) return;
        WakeBatch* batch = WakeBatch::current();
        std::shared_ptr<Stream> self = batch ? this->weak_from_this().lock() : nullptr;
        if (!self) return cv_.notify_all();
        batch->add(this, [self] { self->cv_.notify_all(); });
    }
    // At most `items` pushes over the stream's life (0: no bound); the next one
    // fails it, naming the request (`what`).
    void limit(std::size_t items, std::string what) {
        std::lock_guard lock(mutex_);
        limit_ = items;
        limit_what_ = std::move(what);
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (state_ != StreamState::open) return;
            state_ = StreamState::ended;
        }
        cv_.notify_all();
    }
    void fail(Error e) {
        {
            std::lock_guard lock(mutex_);
            if (state_ != StreamState::open) return;
            state_ = StreamState::failed;
            error_ = std::move(e);
        }
        cv_.notify_all();
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return state_ == StreamState::open;
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }
    // Waits until an item is queued or the stream stops; deadline absent = no limit.
    std::optional<T> pop_wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || state_ != StreamState::open; };
        ++waiting_;
        if (deadline) {
            cv_.wait_until(lock, *deadline, ready);
        } else {
            cv_.wait(lock, ready);
        }
        --waiting_;
        return pop_locked();
    }
    StreamState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::optional<Error> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    bool drained() const {
        std::lock_guard lock(mutex_);
        return items_.empty() && state_ != StreamState::open;
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
    int waiting_ = 0;  // owners inside pop_wait
    std::size_t limit_ = 0;  // see limit()
    std::size_t pushed_ = 0;
    std::string limit_what_;
    StreamState state_ = StreamState::open;
    std::optional<Error> error_;
};

}  // namespace detail

template <class T>
class Subscription {
public:
    // An empty subscription: already ended, yields nothing.
    Subscription() : stream_(std::make_shared<detail::Stream<T>>()) { stream_->finish(); }
    Subscription(std::shared_ptr<detail::Stream<T>> stream, std::function<void()> on_cancel)
        : stream_(std::move(stream)), on_cancel_(std::move(on_cancel)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            stream_ = std::move(other.stream_);
            on_cancel_ = std::move(other.on_cancel_);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    // An item if one is queued now; never waits.
    std::optional<T> try_next() { return stream_ ? stream_->try_pop() : std::nullopt; }
    // Waits without limit: the next item, or nothing once the stream has stopped
    // and every item was taken.
    std::optional<T> next() { return stream_ ? stream_->pop_wait(std::nullopt) : std::nullopt; }
    // Waits at most `timeout`: nothing on timeout or when the stream has stopped.
    std::optional<T> next(std::chrono::milliseconds timeout) {
        return stream_ ? stream_->pop_wait(std::chrono::steady_clock::now() + timeout) : std::nullopt;
    }

    StreamState state() const { return stream_ ? stream_->state() : StreamState::ended; }
    // Why the stream failed (state() == failed).
    std::optional<Error> error() const { return stream_ ? stream_->error() : std::nullopt; }
    // Stopped and every item taken: next() would return nothing at once.
    bool done() const { return !stream_ || stream_->drained(); }

    // Waits for the end and returns every remaining item; the error if the stream
    // failed or the timeout ran out (absent timeout = no limit).
    Result<std::vector<T>> collect(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        std::vector<T> out;
        if (!stream_) return out;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
        for (;;) {
            auto item = stream_->pop_wait(deadline);
            if (item) {
                out.push_back(std::move(*item));
                continue;
            }
            if (stream_->state() == StreamState::open) {
                return std::unexpected(Error{Error::Kind::timeout, "timed out waiting for the end of the answer", 0});
            }
            if (auto e = stream_->error()) return std::unexpected(*e);
            return out;
        }
    }

    // Stops the request at TWS (where it has a cancel message) and stops routing
    // to this subscription. Items already queued stay readable. Idempotent.
    void cancel() {
        if (on_cancel_) {
            auto f = std::move(on_cancel_);
            on_cancel_ = nullptr;
            f();
        }
        // Nothing more will be routed here: release anyone waiting.
        if (stream_) stream_->finish();
    }

private:
    std::shared_ptr<detail::Stream<T>> stream_;
    std::function<void()> on_cancel_;
};

}  // namespace tws
