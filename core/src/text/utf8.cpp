/*
 * Checks and decodes UTF-8 one sequence at a time; valid() runs the check over a whole text,
 * stepping over ASCII itself.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace zelkora::utf8 {

std::size_t sequence_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    const std::size_t length = lead_length(lead);
    if (length == 0) return 0;
    // Keeps the payload bits of the lead; each following byte then adds six. The bytes E2 82 AC
    // give 0x2, 0x82, then 0x20AC.
    std::uint32_t cp = lead & kLeadBits[length];
    if (pos + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[pos + k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong two-byte forms need no test here, since lead_length() already refuses 0xC0 and
    // 0xC1.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Checks nothing: the caller must have got the length from sequence_length(), or pass 1 for an
// ASCII byte.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t length) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[pos]) & kLeadBits[length];
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    return cp;
}

bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace zelkora::utf8
