#pragma once
// Text that came from a server, made safe to write to a terminal: a server must
// not be able to move the cursor, retitle the window or recolour the trader's
// screen by putting control sequences into a symbol or an error body.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkora {

enum class LineFeeds {
    Escape,  // a field on one line of a report: a line feed in it is data too
    Keep,    // a message of several lines (e.g. a pretty-printed answer): line feeds stay
};

// Escapes what a terminal would act on, and leaves every other character as it is:
//   - C0 controls (U+0000–U+001F) and DEL (U+007F) become \xHH (two lower-case hex digits),
//     e.g. ESC → \x1b; with LineFeeds::Keep the line feed stays;
//   - C1 controls (U+0080–U+009F, in UTF-8 the bytes C2 80–C2 9F) become \u00HH, e.g. CSI → \u009b;
//   - the bidirectional embeddings, overrides and isolates (U+202A–U+202E, U+2066–U+2069),
//     which reorder the text after them on screen, become \uHHHH, e.g. \u202e;
//   - a byte that is not part of valid UTF-8 becomes \xHH of that byte (some terminals read
//     a lone byte 80–9F as a C1 control).
// Text without such characters comes back unchanged, so column widths of normal text
// stay as they were; the backslash itself is not escaped.
std::string terminal_safe(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

// ---- cutting text ------------------------------------------------------------
// The one home of cutting server text short for a line or a column. A cut never
// falls inside a UTF-8 character, so escaping the piece shows no broken byte.

// At most the first `count` characters of a text (UTF-8 characters; a byte that starts
// none counts as one), never cutting a character.
std::string_view first_chars(std::string_view text, std::size_t count);

// The first `count` characters as first_chars gives them, with any continuation bytes
// the text starts with kept in front and not counted (a piece of a message cut
// mid-character shows its stray bytes, and still `count` characters after them).
std::string_view cut_chars(std::string_view text, std::size_t count);

// The text up to `max_bytes` long, shortened to end on a whole UTF-8 character: for a
// column of fixed width in bytes.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace zelkora
