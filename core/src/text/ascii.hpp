#pragma once
// ASCII case folding for protocol names (schemes, host names), where only
// A–Z fold and every other byte stays as it is.

#include <string>
#include <string_view>

namespace zelkora::ascii {

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace zelkora::ascii
