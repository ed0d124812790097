#pragma once
// The command tree of zelkora-cli: parsing argv into a Cli.

#include <iosfwd>
#include <optional>

#include "app.hpp"

namespace zelkora::cli {

inline constexpr const char* kProgramName = "zelkora-cli";
inline constexpr const char* kVersionLine = "zelkora-cli 0.9.296 (1f9a92f5)";

struct ParseOutcome {
    // Set when a command should run; otherwise the run ends with `status`
    // (0 after help or version, 2 after a command-line error).
    std::optional<Cli> cli;
    int status = 0;
};

// Parses the arguments; help and version go to `out`, errors and usage to `err`.
ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zelkora::cli
