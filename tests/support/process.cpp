/*
 * Starts child processes for tests, in two ways that share spawn(): run() feeds a command,
 * collects its output and waits for its end, while Background keeps a server alive and hands out
 * its output line by line. Each child leads its own process group, so a signal to the group also
 * reaches what it started in turn. Exit statuses pass through one decoder, and run() also checks
 * the output of the command-line tool against a process-wide list of secrets. Temporary folders,
 * file reading and port helpers complete the set.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace zktest {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the test's own environment, removes the names in unset, then applies env. A name in
// both lists therefore ends up set. The map keeps a single entry per name.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the given strings, so the vector must outlive the result and stay
// unchanged. exec needs the closing null pointer to find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Close-on-exec keeps these ends out of other children. A write end held open by an unrelated
// process would keep the reader from ever seeing the end of the output.
void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// fork + exec with the given pipe ends as stdin/stdout/stderr (-1 = inherit).
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int in_fd, int out_fd, int err_fd) {
    // The strings and pointer arrays are built before the fork, so the child has them ready for
    // exec.
    auto env_strings = child_environment(options);
    auto args = argv;
    auto env = c_strings(env_strings);
    auto cargs = c_strings(args);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Parent and child both set the group, since either may run first. Whichever does, the
        // group exists before the parent can signal it.
        setpgid(0, 0);
        // A test killed at its timeout must not leave servers behind that keep
        // its output pipes open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copies made by dup2 do not carry the close-on-exec flag, so they survive exec while
        // the original ends close.
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        // Status 126 means the folder could not be entered, 127 that the program could not be
        // started. A relative program path containing a slash is resolved from this folder.
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
        // The program is looked up in the PATH of the test process, not in the one passed in env.
        execvpe(cargs[0], cargs.data(), env.data());
        std::fprintf(stderr, "exec %s: %s\n", cargs[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Guards watched_secrets, which is shared by all tests in the process and only grows.
std::mutex watched_mutex;
std::vector<std::string> watched_secrets;

void expect_no_watched_secret(const std::vector<std::string>& argv, const RunResult& result) {
    // A wrapped run (e.g. under faketime) is the tool's run all the same.
    const bool runs_tool = std::any_of(argv.begin(), argv.end(),
                                       [](const std::string& a) { return std::string_view(a).ends_with("/zelkora-cli"); });
    if (!runs_tool) return;
    std::lock_guard lock(watched_mutex);
    for (const auto& secret : watched_secrets) {
        for (const auto& [stream, text] : {std::pair{"standard output", &result.out}, std::pair{"standard error", &result.err}}) {
            if (text->find(secret) != std::string::npos) {
                // Each argument brings its own leading space, which is why "of" in the message has
                // none after it.
                std::string command;
                for (const auto& a : argv) command += " " + a;
                ADD_FAILURE() << "a stored credential appeared on " << stream << " of" << command << ":\n" << *text;
            }
        }
    }
}

}  // namespace

void watch_secret(const std::string& value) {
    // Short values could turn up in ordinary output by chance, and an empty one would be found in
    // any text.
    if (value.size() < 6) return;
    std::lock_guard lock(watched_mutex);
    watched_secrets.push_back(value);
}

std::string bin(std::string_view name) {
    // The simulators are test peers, not code under test: sanitizer trees take
    // them from the normal build instead of building them again.
    const bool simulator = name.ends_with("-sim");
    // "dxtrade-sim" comes from the simulator folder, "zelkora-cli" from the folder of the build
    // under test.
    return std::string(simulator ? ZELKORA_SIM_BIN_DIR : ZELKORA_BIN_DIR) + "/" + std::string(name);
}

std::filesystem::path source_dir() { return ZELKORA_SOURCE_DIR; }

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The port stays 0, which makes the system pick a free one at bind; getsockname then tells
    // which. Once the socket is closed nothing listens there, but the number is not reserved
    // either.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("closed_port: ") + std::strerror(errno));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    pid_t pid = spawn(argv, options, in[0], out[1], err[1]);
    // The parent must drop its copies of the child's ends; with a write end still open here, the
    // reads below would never reach the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    // With no input the pipe is closed at once, so a child that reads standard input sees its end
    // instead of waiting.
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could hang both sides: the child stuck on a full output pipe, the test
        // stuck on a full input pipe.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // A child that exits without reading its input makes write fail, which the loop handles,
    // instead of ending the test process. The setting holds for the whole process and is not
    // restored.
    signal(SIGPIPE, SIG_IGN);

    auto deadline = Clock::now() + options.timeout;
    int open_outputs = 2;
    char buf[65536];
    // The loop ends when both outputs are closed, not when the child exits. A descendant that
    // keeps one of them open holds it up until the timeout.
    while (open_outputs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            // The negative number addresses the whole process group.
            kill(-pid, SIGKILL);
            break;
        }
        // poll ignores negative descriptors, so an output that has been closed can keep its place
        // in the array as -1.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int n = poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive with data still in the pipe. Reading goes on until read returns
            // 0, so the tail of the output is not lost.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
            // A long text goes in parts: if the first write takes 65536 of 100000 bytes, the next
            // one offers the remaining 34464. An error ends the input early without failing the
            // run.
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 || written == options.stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    int raw = 0;
    // Reaps the child, also after a timeout, and tries again if a signal interrupts the wait.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    expect_no_watched_secret(argv, result);
    return result;
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("zktest-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a name that already exists, so a clash leads to
        // another random name and a folder is never shared.
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, std::string_view text) const {
    // rel must be relative: an absolute path would replace path_ and land outside the folder.
    auto full = path_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream file(full, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    return full;
}

std::string TempDir::read(const std::string& rel) const { return read_file(path_ / rel); }

// A file that is missing or cannot be opened gives an empty string, not an error. Readers of logs
// rely on this before the first line is written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string test_data(const std::string& rel) {
    const std::filesystem::path path = std::filesystem::path(ZELKORA_SOURCE_DIR) / "tests" / "data" / rel;
    // Checked here because read_file would pass a missing fixture off as an empty one.
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no test fixture " + path.string());
    return read_file(path);
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
    int out[2];
    make_pipe(out);
    int in[2] = {-1, -1};
    if (!options.stdin_text.empty()) make_pipe(in);
    // Standard error is inherited, so a server's messages show up in the test's output. Without
    // stdin_text, standard input is inherited as well.
    pid_ = spawn(argv, options, in[0], out[1], -1);
    close(out[1]);
    out_fd_ = out[0];
    if (in[0] >= 0) {
        close(in[0]);
        signal(SIGPIPE, SIG_IGN);
        // One blocking write, so a text larger than the pipe waits for the child to read. The
        // close after it marks the end of the input.
        [[maybe_unused]] auto put = ::write(in[1], options.stdin_text.data(), options.stdin_text.size());
        close(in[1]);
    }
}

Background::~Background() {
    // A child already reaped must not be signalled, since its number may belong to another process
    // by then.
    if (!status_) stop();
    if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> Background::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        // The buffer is searched before anything is read: if "a\nb" arrives at once, "a" is
        // returned and "b" waits for its newline. Complete lines can still be fetched after the
        // output has closed, but a last line without a newline is never returned.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{out_fd_, POLLIN, 0};
        int n = poll(&fd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // Nothing arrived in time; the top of the loop checks the deadline again and gives up
        // there.
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(out_fd_, buf, sizeof buf);
        if (got > 0) {
            buffer_.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(out_fd_);
            out_fd_ = -1;
        }
    }
}

int Background::stop() {
    if (status_) return *status_;
    kill(-pid_, SIGTERM);
    // The group gets 3 seconds to end by itself before SIGKILL, which cannot be caught or ignored.
    // wait() has already stored the status if it returns one.
    if (auto s = wait(std::chrono::milliseconds(3000))) return *s;
    kill(-pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(raw);
    return *status_;
}

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the stored status answers later calls.
    if (status_) return status_;
    auto deadline = Clock::now() + timeout;
    while (true) {
        int raw = 0;
        // WNOHANG returns at once, and the check comes before the deadline, so a timeout of zero
        // still tries once. Output is not read meanwhile.
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        usleep(10000);
    }
}

}  // namespace zktest
