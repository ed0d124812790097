#include "waiting.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

namespace zelkora::cli {

Countdown::Countdown(std::string_view text) : text_(text), shown_(!text.empty() && isatty(STDERR_FILENO) == 1) {}

Countdown::~Countdown() { clear(); }

void Countdown::clear() {
    if (!shown_ || width_ == 0) return;
    fmt::print(stderr, "\r{}\r", std::string(width_, ' '));
    std::fflush(stderr);
    width_ = 0;
    last_ = std::chrono::seconds{-1};
}

void Countdown::operator()(const WaitProgress& progress) {
    if (!shown_) {
        // A log or a pipe gets no countdown, but a wait on IB's Flex service can
        // take minutes: it hears once what the run waits for.
        if (progress.label == "flex" && !progress.ended && !announced_) {
            announced_ = true;
            fmt::print(stderr, "Waiting for the Flex statement from IB (up to {}s)...\n", whole_seconds(progress.window));
            std::fflush(stderr);
        }
        return;
    }
    if (progress.ended) {
        clear();
        return;
    }
    const auto left = progress.deadline - std::chrono::steady_clock::now();
    // Rounded up: the line reads 15 at the start and 1 in the last second.
    const auto seconds = std::max(std::chrono::ceil<std::chrono::seconds>(left), std::chrono::seconds{1});
    if (seconds == last_) return;
    last_ = seconds;
    const std::string line = fmt::format("{} {}s left", text_, seconds.count());
    // Spaces over what a longer earlier line left behind.
    const std::size_t pad = width_ > line.size() ? width_ - line.size() : 0;
    fmt::print(stderr, "\r{}{}", line, std::string(pad, ' '));
    std::fflush(stderr);
    width_ = std::max(width_, line.size());
}

long long whole_seconds(std::chrono::milliseconds window) {
    return std::chrono::ceil<std::chrono::seconds>(window).count();
}

}  // namespace zelkora::cli
