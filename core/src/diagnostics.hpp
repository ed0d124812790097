#pragma once
// The one way out for the core's progress and debug lines: to the sink the
// front end installed (<zelkora/log.hpp>), nowhere without one. A line may
// quote the server (an account id, a symbol, a settings key, an answer body),
// so every line is escaped for the terminal here (terminal_safe, its own line
// feeds kept) before any sink sees it.

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "debug_switch.hpp"

namespace zelkora::diagnostics {

// A progress line: always sent.
void write(std::string_view text);
// A debug line: sent only while the debug switch (ZELKORA_DEBUG) is on.
void debug(std::string_view text);

template <class... Args>
    requires(sizeof...(Args) > 0)
void write(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
}

// Formats only while the switch is on.
template <class... Args>
    requires(sizeof...(Args) > 0)
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (!debug_enabled()) return;
    debug(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zelkora::diagnostics
