#pragma once
// The one UTF-8 rule of the core: what counts as a valid sequence. The
// whole-text check is public (zelkora/utf8.hpp); front ends use it too.

#include <cstddef>
#include <string_view>

#include <zelkora/utf8.hpp>

namespace zelkora::utf8 {

// Length (2..4) of the multi-byte sequence a byte announces as its lead, or 0
// for a byte that leads none: ASCII, a continuation byte, and the bytes UTF-8
// never uses (0xC0, 0xC1, 0xF5–0xFF). What follows it is not looked at, so a
// text cut inside a sequence can still tell how much of it is to come.
constexpr std::size_t lead_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Length (2..4) of the valid multi-byte sequence starting at `pos`, or 0 when the
// byte there starts none (an ASCII byte included). Overlong forms, surrogates and
// values past U+10FFFF are not UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t pos);

// The code point of the valid sequence of `length` bytes (1..4) at `pos`.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t length);

// The bidirectional embeddings, overrides and isolates (U+202A–U+202E,
// U+2066–U+2069): they reorder the text after them on screen, so a symbol can
// show as another one and a line can hide its own end. Whatever writes server
// text for a reader escapes them like the C1 controls.
constexpr bool is_bidi_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// A character beyond ASCII that a terminal acts on or that reorders the
// screen: a C1 control (U+0080–U+009F) or a bidi control.
constexpr bool drives_terminal(char32_t cp) { return (cp >= 0x80 && cp < 0xA0) || is_bidi_control(cp); }

}  // namespace zelkora::utf8
