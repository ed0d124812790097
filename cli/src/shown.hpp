#pragma once
// What the broker sent, on its way to the terminal (rules in terminal_text.hpp).

#include <string>

#include <zelkora/error.hpp>
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli {

// An error's text for an error line. It may quote the server (a reject reason, an
// answer) and may span lines of its own (a pretty-printed answer), so line feeds stay.
inline std::string shown(const Error& error) { return terminal_safe(error.to_string(), LineFeeds::Keep); }

}  // namespace zelkora::cli
