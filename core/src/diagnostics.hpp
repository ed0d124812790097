#pragma once
// Diagnostic lines on standard error, the one way out for the core's
// progress and debug lines. A line may quote the server (an account id, a
// symbol, a settings key, an answer body), so every line is escaped for the
// terminal (terminal_safe, its own line feeds kept) and written in one piece,
// so that lines of concurrent threads do not interleave mid-line.

#include <string_view>

namespace zelkora::diagnostics {

// Always written.
void write(std::string_view text);
// Written only while the debug switch (ZELKORA_DEBUG) is on.
void debug(std::string_view text);

}  // namespace zelkora::diagnostics
