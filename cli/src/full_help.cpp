#include "full_help.hpp"

#include <CLI/CLI.hpp>

namespace zelkora::cli {
namespace {

bool visible(const CLI::App* app) { return !app->get_group().empty(); }

std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

// One command: "zelkora-cli locate request [OPTIONS] SYMBOL QUANTITY:" as a
// subsection heading, its description, then its arguments and options as
// tagged paragraphs. Group headings are left out: help2man would read an
// "Options:" line as the start of its OPTIONS section.
void add_command(const CLI::App* app, std::string& out) {
    CLI::Formatter formatter;
    std::string usage = formatter.make_usage(app, command_path(app));
    if (usage.starts_with("Usage: ")) usage.erase(0, 7);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    out += usage + ":\n  " + app->get_description() + "\n\n";
    for (const CLI::Option* option : app->get_options()) {
        if (option->get_group().empty()) continue;
        out += formatter.make_option(option, !option->nonpositional());
    }
    out += "\n";
    for (const CLI::App* sub : app->get_subcommands(visible)) add_command(sub, out);
}

}  // namespace

std::string full_help(const CLI::App& app) {
    std::string out = app.help();
    out += "\n*Commands*\n";
    for (const CLI::App* sub : app.get_subcommands(visible)) add_command(sub, out);
    return out;
}

}  // namespace zelkora::cli
