#include "debug_render.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace zelkora::debug {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

bool env_switch_on() {
    const char* value = std::getenv("ZELKORA_DEBUG");
    return value != nullptr && is_valid_utf8(value);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // A C1 control (U+0080..U+009F) acts on a terminal like ESC does.
        if (c == 0xC2 && i + 1 < text.size()) {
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

std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) return out + "0.0";

    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    if (value >= 1e-4 && value < 1e16) {
        const int length = static_cast<int>(digits.size());
        if (exp10 >= 0) {
            const int int_len = exp10 + 1;
            if (length <= int_len) {
                out += digits;
                out.append(static_cast<std::size_t>(int_len - length), '0');
                out += ".0";
            } else {
                out += digits.substr(0, static_cast<std::size_t>(int_len));
                out.push_back('.');
                out += digits.substr(static_cast<std::size_t>(int_len));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out += "e" + std::to_string(exp10);
    return out;
}

std::string opt_text(const std::optional<std::string>& value) {
    return value ? "Some(" + quoted(*value) + ")" : "None";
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
