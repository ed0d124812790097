#pragma once
// Options whose value is one of a fixed list. The list travels with the option
// as a CLI11 check (an `IsMember`), so the parser, the completion scripts and the
// manual all read the one list the option carries.

#include <string>
#include <vector>

namespace CLI {
class Option;
}

namespace zelkora::cli {

// Attaches `values` to the option as the list to offer, without refusing other
// values: for options whose value is judged later, with its own message and status.
void offer_values(CLI::Option& option, const std::vector<std::string>& values);

// The values the option takes, in declared order, read from its set-membership
// checks (refusing or only offered); empty for free text. CLI11 keeps a set only
// in the check's description ("{a,b,c}"), so a check given another description
// offers nothing: relabel the option with option_text() instead.
std::vector<std::string> allowed_values(const CLI::Option& option);

}  // namespace zelkora::cli
