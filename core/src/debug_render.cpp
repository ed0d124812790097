/*
 * Builds the text forms of values for diagnostic lines. The optional, list and map renderers are
 * layered on quoted and number, so escaping is decided in one place, and nested_text_map reuses
 * text_map for its inner maps. The functions share no state and return new strings.
 */
#include "debug_render.hpp"

#include "numbers.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zelkora::debug {

// Works byte by byte on UTF-8. Bytes from 0x80 up that are not part of an escaped C1 control are
// copied unchanged, so multi-byte characters survive.
std::string quoted(std::string_view text, C1Controls c1) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // Unsigned, because a plain char may be signed, and a byte from 0x80 up would then be
        // negative and pass the c < 0x20 test below.
        const auto c = static_cast<unsigned char>(ch);
        // A C1 control (U+0080..U+009F) acts on a terminal like ESC does.
        if (c1 == C1Controls::Escape && c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next < 0xA0) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string number(double value) { return shortest_number(value, -4); }

// A present but empty text gives Some("") and so stays distinct from None.
std::string opt_text(const std::optional<std::string>& value, C1Controls c1) {
    return value ? "Some(" + quoted(*value, c1) + ")" : "None";
}

std::string opt_number(const std::optional<double>& value) {
    return value ? "Some(" + number(*value) + ")" : "None";
}

std::string opt_integer(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string text_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += quoted(list[i]);
    }
    return out + "]";
}

// std::map iterates in key order, so equal maps give equal text. An empty map gives {}.
std::string text_map(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + quoted(v);
    }
    return out + "}";
}

std::string opt_text_map(const std::optional<std::map<std::string, std::string>>& map) {
    return map ? "Some(" + text_map(*map) + ")" : "None";
}

// For example {"a": {"k": "v"}, "b": {}}.
std::string nested_text_map(const std::map<std::string, std::map<std::string, std::string>>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + text_map(v);
    }
    return out + "}";
}

}  // namespace zelkora::debug
