#include "diagnostics.hpp"

#include <cstdio>
#include <string>

#include "debug_switch.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::diagnostics {

void write(std::string_view text) {
    const std::string shown = terminal_safe(text, LineFeeds::Keep);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

void debug(std::string_view text) {
    if (debug_enabled()) write(text);
}

}  // namespace zelkora::diagnostics
