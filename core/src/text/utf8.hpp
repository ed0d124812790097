#pragma once
// The one UTF-8 rule of the core: what counts as a valid sequence. The
// whole-text check is public (zelkora/utf8.hpp); front ends use it too.

#include <cstddef>
#include <string_view>

#include <zelkora/utf8.hpp>

namespace zelkora::utf8 {

// Length (2..4) of the valid multi-byte sequence starting at `pos`, or 0 when the
// byte there starts none (an ASCII byte included). Overlong forms, surrogates and
// values past U+10FFFF are not UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t pos);

}  // namespace zelkora::utf8
