/*
 * Walks the declared commands depth-first and copies their names, texts and value lists into plain
 * structs, so the result does not depend on the parser's lifetime.
 */
#include "command_tree.hpp"

#include <CLI/CLI.hpp>

#include "choices.hpp"

namespace zelkora::cli {
namespace {

// CLI11 hides an option or subcommand by putting it in the unnamed group.
bool visible(const CLI::Option* option) { return !option->get_group().empty(); }

// A flag expects at most 0 items, so `takes_value` is false for it.
OptionInfo describe_option(const CLI::Option& option) {
    return {
        .short_names = option.get_snames(),
        .long_names = option.get_lnames(),
        .description = option.get_description(),
        .takes_value = option.get_items_expected_max() > 0,
        .values = allowed_values(option),
    };
}

// An option bound to a vector, such as lookup's SYMBOLS, has a maximum above 1 and so repeats.
PositionalInfo describe_positional(const CLI::Option& option) {
    return {
        .name = option.get_name(),
        .description = option.get_description(),
        .repeats = option.get_items_expected_max() > 1,
        .values = allowed_values(option),
    };
}

CommandInfo describe(const CLI::App& app, std::vector<std::string> path) {
    CommandInfo info{.path = path, .description = app.get_description()};
    for (const CLI::Option* option : app.get_options()) {
        if (!visible(option)) continue;
        if (option->nonpositional()) {
            info.options.push_back(describe_option(*option));
        } else {
            info.positionals.push_back(describe_positional(*option));
        }
    }
    // Without a filter CLI11 returns only the subcommands that were parsed, not the declared ones.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        // Each child extends its own copy, so siblings stay apart: {"locate"} gives {"locate",
        // "list"}, then {"locate", "request"}.
        auto sub_path = path;
        sub_path.push_back(sub->get_name());
        info.subcommands.push_back(describe(*sub, std::move(sub_path)));
    }
    return info;
}

}  // namespace

CommandInfo describe_commands(const CLI::App& app) { return describe(app, {}); }

}  // namespace zelkora::cli
