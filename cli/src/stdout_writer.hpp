#pragma once
// Standard output with every write's result kept. A report lost to a full disk
// or a broken file must not pass for one that was printed: each write is
// checked, the first failure is remembered, and the run's end (flush and close
// of standard output) turns it into one line on standard error and status 1.
// A reader that went away (EPIPE) is no failure of ours: it stays quiet.

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zelkora::cli::out {

// What one write came to: written whole, the reader gone (EPIPE), or another
// failure with its errno.
struct WriteOutcome {
    enum class Kind { Written, ReaderGone, Failed } kind = Kind::Written;
    int error = 0;
    bool written() const { return kind == Kind::Written; }
};

// All of `text` to `fd`, retrying an interrupted or short write. Shared by every
// writer of standard output (the reports here, a stream's lines).
WriteOutcome write_all(int fd, std::string_view text);

// The one line on standard error saying why the output could not be written.
void say_write_failed(int error);

// Report text to standard output, after whatever stdio still holds for it. After
// a failure nothing more is written; the failure is kept for finish().
void write(std::string_view text);

template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
}

// The run's last step: flushes and closes standard output and returns `status`,
// or 1 after the line "cannot write the output: <reason>" on standard error when
// any write failed for a reason other than a reader that went away.
int finish(int status);

}  // namespace zelkora::cli::out
