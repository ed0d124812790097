/*
 * Rewrites text so that a terminal shows control characters instead of acting on them, and
 * shortens text without splitting a UTF-8 character. terminal_safe() first scans for anything to
 * escape and returns a plain copy if there is nothing; otherwise it rebuilds the text piece by
 * piece. The cutting functions return views into the caller's text, which must outlive them.
 */
#include <zelkora/terminal_text.hpp>

#include <cstdint>

#include "text/utf8.hpp"

namespace zelkora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// High half first: 0x1B gives '1' then 'b', so with the prefix "\x" the output is \x1b.
void append_hex_byte(std::string& out, const char* prefix, unsigned char byte) {
    out += prefix;
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
}

// \uHHHH of a code point of the first plane.
void append_code_point_escape(std::string& out, char32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Must stay in agreement with the loop in terminal_safe(): a character missed here is returned
// unescaped, as that loop is then never reached.
bool needs_escape(std::string_view text, LineFeeds line_feeds) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n' && line_feeds == LineFeeds::Keep) continue;
            return true;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8::sequence_length(text, i);
            if (length == 0 || utf8::drives_terminal(utf8::code_point(text, i, length))) return true;
            // The loop's own ++i steps over the last byte of the sequence.
            i += length - 1;
        }
    }
    return false;
}

}  // namespace

std::string terminal_safe(std::string_view text, LineFeeds line_feeds) {
    if (!needs_escape(text, line_feeds)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(c == '\n' && line_feeds == LineFeeds::Keep)) || c == 0x7F) {
                append_hex_byte(out, "\\x", c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8::sequence_length(text, i);
        // Only the one bad byte is escaped and reading resumes right after it, so a valid
        // character that follows is kept.
        if (length == 0) {
            append_hex_byte(out, "\\x", c);
            ++i;
            continue;
        }
        if (const char32_t cp = utf8::code_point(text, i, length); utf8::drives_terminal(cp)) {
            append_code_point_escape(out, cp);  // U+009B as \u009b, U+202E as \u202e
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size() && chars < count; ++chars) {
        ++pos;
        // Continuation bytes belong to the character just started.
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return text.substr(0, pos);
}

// Continuation bytes at the front belong to a character that began before this text. They are kept
// but not counted, so count applies to the characters that start here.
std::string_view cut_chars(std::string_view text, std::size_t count) {
    std::size_t strays = 0;
    while (strays < text.size() && (static_cast<unsigned char>(text[strays]) & 0xC0) == 0x80) ++strays;
    return text.substr(0, strays + first_chars(text.substr(strays), count).size());
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is within bounds because the text is longer than max_bytes. For "a" plus a
    // two-byte character and a limit of 2, text[2] is a continuation byte, so the cut moves back
    // to 1 and leaves "a".
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut falls on a character start.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace zelkora
