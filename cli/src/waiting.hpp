#pragma once
// The drawing of a wait the session reports: the seconds left after a text, on
// one line of standard error that is redrawn in place and cleared when the wait
// ends. Only for a person at a terminal: a log or a pipe gets nothing but one
// line naming a wait on IB's Flex service.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <zelkora/session.hpp>

namespace zelkora::cli {

class Countdown {
public:
    // Draws nothing with an empty text or when standard error is no terminal.
    explicit Countdown(std::string_view text);
    ~Countdown();
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;

    // The session's report of the wait: redraws the line when the whole seconds
    // left changed, clears it when the wait ended.
    void operator()(const WaitProgress& progress);

private:
    void clear();

    std::string text_;
    bool shown_;
    bool announced_ = false;  // the Flex wait was named (no terminal)
    std::chrono::seconds last_{-1};
    std::size_t width_ = 0;
};

// The whole seconds of a window, rounded up, as the messages name it.
long long whole_seconds(std::chrono::milliseconds window);

}  // namespace zelkora::cli
