#pragma once
// An unbounded FIFO channel: many senders, one receiver. The receiver sees
// "disconnected" once every sender is gone and the queue is drained; a send
// fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zelkora {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool woken = false;  // a wait was ended early from outside (see Receiver::waker)
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) { detach(); core_ = other.core_; attach(); }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) { detach(); core_ = std::move(other.core_); }
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver has been dropped; the value is then discarded.
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return true;
    }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        core_->ready.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) { close(); core_ = std::move(other.core_); }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Non-blocking: Empty when nothing is queued but senders remain.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(core_->mutex);
        return take_locked(RecvError::Empty);
    }

    // Waits up to `timeout` for a value; a waker's call ends the wait early (as a Timeout).
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, timeout,
                              [&] { return !core_->queue.empty() || core_->senders == 0 || core_->woken; });
        core_->woken = false;
        return take_locked(RecvError::Timeout);
    }

    // A callable any thread may run to end the receiver's current (or next)
    // recv_timeout at once: a stop does not wait out a long poll interval.
    std::function<void()> waker() const {
        return [core = std::weak_ptr<detail::ChannelCore<T>>(core_)] {
            if (auto c = core.lock()) {
                {
                    std::lock_guard lock(c->mutex);
                    c->woken = true;
                }
                c->ready.notify_all();
            }
        };
    }

    // Blocks until a value arrives or every sender is gone.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take_locked(RecvError::Disconnected);
    }

private:
    std::expected<T, RecvError> take_locked(RecvError when_empty) {
        if (!core_->queue.empty()) {
            T value = std::move(core_->queue.front());
            core_->queue.pop_front();
            return value;
        }
        if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
        return std::unexpected(when_empty);
    }
    void close() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->queue.clear();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zelkora
