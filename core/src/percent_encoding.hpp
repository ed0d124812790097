#pragma once
// The one percent-encoder of URL query values, for every layer that builds an
// address: the DXtrade REST calls and the Flex Web Service requests.

#include <string>
#include <string_view>

namespace zelkora {

// Percent-encodes a URL query value: ASCII letters, digits and "-._~" stay,
// every other byte becomes %XX (so a blank or "&" cannot split the value).
std::string encode_query_value(std::string_view value);

}  // namespace zelkora
