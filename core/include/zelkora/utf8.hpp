#pragma once
// The one UTF-8 rule of the project, for the core and its front ends alike:
// overlong forms, surrogates and values past U+10FFFF are not UTF-8.

#include <string_view>

namespace zelkora::utf8 {

// Whether the whole text is valid UTF-8 (the empty text is).
bool valid(std::string_view text);

}  // namespace zelkora::utf8
