#pragma once
// The watch command: the account as a live stream of lines, for a person at a
// terminal or (NDJSON) for a program.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <zelkora/config.hpp>
#include <zelkora/watch.hpp>

#include "app.hpp"

namespace zelkora::cli {

// "90s", "10m", "2h", "500ms": a positive whole number and its unit.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

// The NDJSON line of an event (no line feed): {"time":..., "type":..., "<type>":{...}}.
std::string watch_json_line(const WatchEvent& event);
// The line for a person: the local time and the event's main figures, server texts escaped.
std::string watch_terminal_line(const WatchEvent& event);

// Runs until SIGINT/SIGTERM, the duration, a closed standard output or a
// failure reconnecting cannot mend; returns the exit status.
int run_watch(const cmd::Watch& command, const Config& config);

}  // namespace zelkora::cli
