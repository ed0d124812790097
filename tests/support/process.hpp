#pragma once
// Running the real programs from tests: one-shot runs with captured output,
// long-lived servers in the background, and throw-away folders.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zktest {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Full path of a program built into build/bin.
std::string bin(std::string_view name);
// The repository root.
std::filesystem::path source_dir();
// A loopback port on which nothing listens (bound once, then closed), so
// connecting to it is refused.
std::uint16_t closed_port();

struct RunOptions {
    EnvList env;                      // set (or replace) in the child's environment
    std::vector<std::string> unset;   // removed from the child's environment
    std::string stdin_text;
    std::chrono::milliseconds timeout{120000};
    std::optional<std::filesystem::path> cwd;
};

struct RunResult {
    int status = -1;         // exit status; 128+signal when killed by a signal
    std::string out;
    std::string err;
    bool timed_out = false;  // the child was killed at the timeout
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Credentials a test has handed to the tool (stored in its keyring or written
// into its configuration). Every run() of zelkora-cli fails the test if one of
// them shows up on its standard output or standard error. Values shorter than
// six characters are not watched: they cannot be told apart from ordinary text.
void watch_secret(const std::string& value);

// A folder under /tmp removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to path()/rel (creating folders) and returns the full path.
    std::filesystem::path write(const std::string& rel, std::string_view text) const;
    std::string read(const std::string& rel) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// A fixture under tests/data/ (e.g. "tws/accounts.json"), shared by the test
// programs that need the same scenario. A missing one throws, so the
// test program fails at start.
std::string test_data(const std::string& rel);

// A server process: its stdout is readable line by line; stderr is inherited.
// The whole process group is killed when the object goes.
class Background {
public:
    Background(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of the child's stdout, without the newline; absent at EOF or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Sends SIGTERM to the group and waits; returns the exit status (or 128+signal).
    int stop();
    // Waits for the child to exit on its own; absent on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace zktest
