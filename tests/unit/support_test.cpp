// The test harness itself: if these fail, every end-to-end result is suspect.
#include <gtest/gtest.h>

#include "keyring.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

// The child echoes what it read, so "out:hello" proves that stdin reached it and that stdout and
// stderr stay apart.
TEST(Process, CapturesOutputStatusAndStdin) {
    auto r = zktest::run({"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"}, {.stdin_text = "hello\n"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out:hello\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
}

// The shell's ${A-unset} prints "unset" only for an absent variable; a HOME that was merely
// emptied would fail here.
TEST(Process, EnvironmentIsSetAndUnset) {
    auto r = zktest::run({"sh", "-c", "echo ${A-unset} ${HOME-unset}"}, {.env = {{"A", "1"}}, .unset = {"HOME"}});
    EXPECT_EQ(r.out, "1 unset\n");
}

TEST(Process, TimeoutKillsTheChild) {
    auto r = zktest::run({"sleep", "30"}, {.timeout = 200ms});
    EXPECT_TRUE(r.timed_out);
    // A caller that looks only at the status must also see the failure.
    EXPECT_NE(r.status, 0);
}

TEST(Keyring, StoresAndLooksUpInAPrivateSession) {
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", "trader-1"));
    EXPECT_EQ(keyring.lookup("username"), "trader-1");
    EXPECT_FALSE(keyring.lookup("password").has_value());
}
