#pragma once
// Shell completion scripts generated from the command tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_tree.hpp"

namespace zelkora::cli {

// The shells a script can be made for, in the order offered.
const std::vector<std::string>& completion_shells();

// The completion script of `shell` (one of completion_shells()) for `program`,
// whose command tree is `tree`; absent for an unknown shell.
std::optional<std::string> completion_script(std::string_view shell, std::string_view program,
                                             const CommandInfo& tree);

}  // namespace zelkora::cli
