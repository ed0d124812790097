/*
 * Escapes a query value byte by byte, so a multi-byte UTF-8 character becomes several %XX groups.
 */
#include "percent_encoding.hpp"

namespace zelkora {

std::string encode_query_value(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Unsigned, so that byte >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xC3 becomes
        // "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace zelkora
