// The event channel: order, emptiness, timeouts and disconnection both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zelkora/channel.hpp>

using namespace zelkora;
using namespace std::chrono_literals;

// The three senders may interleave in any way, so each value carries its sender's index and a
// sequence number, and order is checked per sender only.
TEST(Channel, EachSendersOrderIsKeptAcrossThreads) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int kPerSender = 500;
    std::vector<std::thread> threads;
    for (int s = 0; s < 3; ++s) {
        // Each thread owns a copy of the sender, which goes when the thread's function object is
        // destroyed.
        threads.emplace_back([s, sender = tx] {
            for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(sender.send({s, i}));
        });
    }
    { auto drop = std::move(tx); }
    int next[3] = {0, 0, 0};
    // Only disconnection ends this loop, which is why the original sender is given up first: while
    // it lived, recv() would block after the last of the 1500 values.
    for (;;) {
        auto got = rx.recv();
        if (!got) {
            EXPECT_EQ(got.error(), RecvError::Disconnected);
            break;
        }
        auto [s, i] = *got;
        EXPECT_EQ(i, next[s]) << "sender " << s;
        // Resuming from the value received reports a gap once: if 5 were lost, 6 fails against 5,
        // but 7 then matches.
        next[s] = i + 1;
    }
    for (auto& t : threads) t.join();
    // Catches values lost at the end of a sender's run, which leave no gap for the loop to see.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(next[s], kPerSender);
}

TEST(Channel, SingleSenderFifo) {
    auto [tx, rx] = make_channel<std::string>();
    tx.send("a");
    tx.send("b");
    // A copied sender feeds the same queue, so its value must come out behind the two already
    // sent.
    auto copy = tx;
    copy.send("c");
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
}

TEST(Channel, EmptyTimeoutThenDisconnectedAfterDrain) {
    auto [tx, rx] = make_channel<int>();
    auto empty = rx.try_recv();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), RecvError::Empty);

    const auto start = std::chrono::steady_clock::now();
    auto timed = rx.recv_timeout(50ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), RecvError::Timeout);
    // The bound is 5 ms below the requested wait, so one that ends marginally early still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    tx.send(7);
    // With two senders alive, both must go before the channel counts as disconnected.
    auto copy = tx;
    { auto drop = std::move(tx); }
    { auto drop = std::move(copy); }
    // Queued values are still delivered after the last sender is gone.
    EXPECT_EQ(rx.try_recv().value(), 7);
    auto after = rx.try_recv();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), RecvError::Disconnected);
    // Disconnection must be reported as such even by a timed wait, not as a timeout.
    auto timed_after = rx.recv_timeout(1s);
    ASSERT_FALSE(timed_after);
    EXPECT_EQ(timed_after.error(), RecvError::Disconnected);
}

TEST(Channel, RecvWakesWhenLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    // The sender is moved in, not copied, so none stays behind in the test body to keep the
    // channel connected. The lambda is mutable because it moves its capture out again.
    std::thread t([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        sender.send(1);
        auto gone = std::move(sender);
    });
    EXPECT_EQ(rx.recv_timeout(5s).value(), 1);
    // The sender may still be alive when this wait begins; its destruction has to end the wait.
    // The 5 s limit turns a missed wake-up into a failure instead of a hang.
    auto end = rx.recv_timeout(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    t.join();
}

TEST(Channel, SendFailsOnceReceiverIsDropped) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    // A copy made after the receiver has gone must fail too, so the state belongs to the channel
    // and not to one sender.
    auto copy = tx;
    EXPECT_FALSE(copy.send(3));
}

// A stop ends a long wait at once: the waker's call makes the wait report a
// timeout, before or during the wait, and the value sent later is still there.
TEST(Channel, AWakerEndsAWaitAtOnce) {
    auto [tx, rx] = make_channel<int>();
    const auto wake = rx.waker();
    wake();  // before the wait: the next wait returns at once
    const auto before = std::chrono::steady_clock::now();
    auto early = rx.recv_timeout(30s);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), RecvError::Timeout);
    std::thread waker([&wake] { wake(); });  // during (or just before) the wait
    auto during = rx.recv_timeout(30s);
    // Joined before the next assertion, because a failing ASSERT returns from the test and
    // destroying a joinable thread would terminate the program.
    waker.join();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), RecvError::Timeout);
    // Both waits allowed 30 s, so finishing within 5 s shows that the waker produced the timeouts,
    // not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    tx.send(7);
    EXPECT_EQ(rx.recv_timeout(1s).value(), 7);
}
