/*
 * Sends the core's log text to stderr unchanged, whatever its level.
 */
#include "stderr_log.hpp"

#include <cstdio>
#include <string_view>

#include <zelkora/log.hpp>

namespace zelkora::cli {

void install_stderr_log() {
    set_log_sink([](LogLevel, std::string_view lines) {
        // Written by length, since a string_view need not end in a null.
        std::fwrite(lines.data(), 1, lines.size(), stderr);
        std::fflush(stderr);
    });
}

}  // namespace zelkora::cli
