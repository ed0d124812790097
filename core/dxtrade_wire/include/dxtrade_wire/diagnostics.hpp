#pragma once
// The debug lines of the push side (decoder and mapping alike): written only
// while the debug switch is on, escaped so that the server's text cannot drive
// the terminal.

#include <cstddef>
#include <string_view>

namespace zelkora::dxtrade {

// Writes the text to stderr, escaped, when the debug switch is on.
void debug_line(std::string_view text);

}  // namespace zelkora::dxtrade
