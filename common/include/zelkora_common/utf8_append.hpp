#pragma once
// The one UTF-8 encoder of the project. It sits apart from the core's text
// module (core/src/text/utf8.*) because the TWS client library, which must not
// depend on the core, needs it as much as the front end does: header-only, the
// standard library alone, so every library may include it and none links more.

#include <string>

namespace zelkora::utf8 {

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; a surrogate is
// written as the three bytes it would take, so the caller replaces lone ones).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace zelkora::utf8
