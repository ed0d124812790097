#pragma once
// Readers of the REST answers whose outcome the handle reports: the symbol
// search, the order pre-check and the short-locate calls. They take the body
// of a 2xx answer; sending and status checks stay with the operations.

#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/records.hpp>

namespace zelkora::dxtrade::rest {

// The suggestions of a symbol search; a missing or null root or list is none.
Result<std::vector<SymbolSuggest>> read_search_answer(std::string_view body);

// The line shown for a pre-check answer: its buying-power figures, or the
// answer's first characters when it holds no resulting buying power.
std::string pre_check_line(std::string_view body);

// A short-locate answer whose "status" is exactly FAILED or ERROR is a
// rejection ("Short locate <action> rejected: <message>"); anything else (also
// a body that is not JSON) counts as accepted.
Status read_locate_answer(std::string_view body, std::string_view action);

}  // namespace zelkora::dxtrade::rest
