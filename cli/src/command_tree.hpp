#pragma once
// A plain description of the parser's command tree: what the completion
// scripts and the full help are generated from, so both follow whatever
// commands and options the parser declares.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zelkora::cli {

struct OptionInfo {
    std::vector<std::string> short_names;  // without the dash, e.g. "o"
    std::vector<std::string> long_names;   // without the dashes, e.g. "output"
    std::string description;
    bool takes_value = false;
    std::vector<std::string> values;       // the fixed list, if any
};

struct PositionalInfo {
    std::string name;
    std::string description;
    bool repeats = false;
    std::vector<std::string> values;       // the fixed list, if any
};

struct CommandInfo {
    std::vector<std::string> path;         // names below the program; empty for the program itself
    std::string description;
    std::vector<OptionInfo> options;       // including -h/--help
    std::vector<PositionalInfo> positionals;
    std::vector<CommandInfo> subcommands;  // in declared order
};

// The visible part of the tree below (and including) `app`; hidden options and
// subcommands are left out.
CommandInfo describe_commands(const CLI::App& app);

}  // namespace zelkora::cli
