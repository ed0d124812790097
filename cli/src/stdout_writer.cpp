#include "stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelkora::cli::out {
namespace {

// The first failed write of the run; later ones say nothing new.
WriteOutcome g_first_failure;

void remember(const WriteOutcome& outcome) {
    if (!outcome.written() && g_first_failure.written()) g_first_failure = outcome;
}

WriteOutcome failure(int error) {
    return {error == EPIPE ? WriteOutcome::Kind::ReaderGone : WriteOutcome::Kind::Failed, error};
}

// What stdio holds for standard output (text written through it, by a library
// or before this writer took over) goes first, so the order stays as written.
void flush_stdio() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // stdio keeps no reason of its own; errno is the flush's, or unknown.
        remember(failure(errno != 0 ? errno : EIO));
        std::clearerr(stdout);
    }
}

}  // namespace

WriteOutcome write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void write(std::string_view text) {
    flush_stdio();
    if (!g_first_failure.written()) return;
    remember(write_all(STDOUT_FILENO, text));
}

void say_write_failed(int error) {
    std::fprintf(stderr, "cannot write the output: %s\n", std::strerror(error));
    std::fflush(stderr);
}

int finish(int status) {
    flush_stdio();
    // A file system may report a lost write only when the file is closed.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) remember(failure(errno));
    if (g_first_failure.kind != WriteOutcome::Kind::Failed) return status;
    say_write_failed(g_first_failure.error);
    return 1;
}

}  // namespace zelkora::cli::out
