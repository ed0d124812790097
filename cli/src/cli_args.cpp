#include "cli_args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <ostream>
#include <string_view>
#include <vector>

#include <zelkora/nearest_name.hpp>
#include <zelkora/terminal_text.hpp>
#include <zelkora/utf8.hpp>

#include "choices.hpp"
#include "command_tree.hpp"
#include "completions.hpp"
#include "full_help.hpp"
#include "history.hpp"
#include "watch.hpp"

namespace zelkora::cli {
namespace {

// A decimal signed 64-bit integer and nothing else: no octal or hex reading, no
// clamping of overflow, no fraction. A leading '+' is accepted like a '-'.
std::optional<std::int64_t> parse_quantity(std::string_view text) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars reads '-' but not '+'
    const std::size_t first = digits.starts_with('-') ? 1 : 0;
    if (digits.size() <= first || !is_digit(digits[first])) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// -o/--output with the forms `command` can print; any other value is a
// command-line error that names them.
CLI::Option* add_output_option(CLI::App* command, std::string& output, std::vector<std::string> forms) {
    std::string listed;
    for (const auto& form : forms) listed += (listed.empty() ? "" : ", ") + form;
    std::string description = "Output format: " + forms.front() + " (default)";
    for (std::size_t i = 1; i < forms.size(); ++i) description += ", " + forms[i];
    auto* option = command->add_option("-o,--output", output, description);
    option->type_name("OUTPUT")
        ->capture_default_str()
        ->check(CLI::Validator(
            [forms, listed](std::string& text) -> std::string {
                for (const auto& form : forms) {
                    if (text == form) return {};
                }
                return "invalid value '" + text + "': expected one of " + listed;
            },
            "", "OUTPUT"));
    // The check above words its own refusal; the completions read the forms from here.
    offer_values(*option, forms);
    return option;
}

// The options order-history and fills share; the values stay here until read.
class HistoryOptions {
public:
    explicit HistoryOptions(CLI::App* command) {
        account_ = command->add_option("-a,--account", account_text_,
                                       "Account ID (if omitted, uses the default from config)")
                       ->type_name("ACCOUNT");
        from_ = command->add_option("-f,--from", from_text_, "Start date (YYYY-MM-DD). Defaults to today")
                    ->type_name("FROM");
        to_ = command->add_option("-t,--to", to_text_, "End date (YYYY-MM-DD). Defaults to today")->type_name("TO");
        add_output_option(command, output_, {kOutputTable, kOutputCsv, kOutputJson});
    }
    HistoryOptions(const HistoryOptions&) = delete;
    HistoryOptions& operator=(const HistoryOptions&) = delete;

    void read(cmd::HistoryArgs& args) const {
        if (account_->count() > 0) args.account = account_text_;
        if (from_->count() > 0) args.from = from_text_;
        if (to_->count() > 0) args.to = to_text_;
        args.output = output_;
    }

private:
    std::string account_text_, from_text_, to_text_, output_ = kOutputTable;
    CLI::Option* account_ = nullptr;
    CLI::Option* from_ = nullptr;
    CLI::Option* to_ = nullptr;
};

// A range whose first day comes after its last asks for nothing: the two dates
// were swapped. Dates that are no dates are the command's own message (after
// the connect, as ever), not this one.
std::optional<std::string> reversed_range(const cmd::HistoryArgs& args) {
    if (!args.from || !args.to) return std::nullopt;
    const auto from = history::parse_date(*args.from);
    const auto to = history::parse_date(*args.to);
    if (!from || !to) return std::nullopt;
    if (std::tie(from->year, from->month, from->day) <= std::tie(to->year, to->month, to->day)) return std::nullopt;
    return "--from " + *args.from + " is after --to " + *args.to + " (the range would be empty)";
}

// The full command path of a subcommand, e.g. "zelkora-cli locate request".
std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

// The deepest subcommand the parser entered.
const CLI::App* deepest(const CLI::App* app) {
    for (;;) {
        auto subs = app->get_subcommands();
        if (subs.empty()) return app;
        app = subs.front();
    }
}

// The parser's path from the top level down to the deepest subcommand it entered.
std::vector<const CLI::App*> command_chain(const CLI::App* app) {
    std::vector<const CLI::App*> chain{app};
    while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
    return chain;
}

std::string help_text(const CLI::App* app) {
    return app->get_formatter()->make_help(app, command_path(app), CLI::AppFormatMode::Normal);
}

// Every refusal of the command line passes the escaper here: most of them quote
// what was typed (a value, a stray word, a shell name), and a typed ESC or NUL
// must not reach the terminal as it is.
int usage_error(const CLI::App* where, std::string_view message, std::ostream& err) {
    err << "error: " << terminal_safe(message) << "\n\n"
        << CLI::Formatter().make_usage(where, command_path(where)) << "\n"
        << "For more information, try '--help'.\n";
    return 2;
}

// The subcommand of `level` that `typed` most likely meant.
std::optional<std::string> closest_command(const CLI::App* level, std::string_view typed) {
    std::vector<std::string_view> names;
    for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    return nearest_name(typed, names);
}

// A word where `level` expects one of its subcommands, and none of them.
int unknown_command_error(const CLI::App* level, std::string_view typed, std::ostream& err) {
    std::string message = "'" + terminal_safe(typed) + "' is not a " + command_path(level) + " command";
    if (auto meant = closest_command(level, typed)) message += "; did you mean '" + *meant + "'?";
    return usage_error(level, message, err);
}

// A `help` subcommand: prints the help of the named subcommand path below `parent`.
// Listed in the help like any subcommand; its arguments are read before CLI11
// parses (see find_help_command), because CLI11 would run `help locate request`
// as the locate request subcommand.
CLI::App* add_help_command(CLI::App* parent) {
    return parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
}

struct HelpCommand {
    bool inside_locate = false;
    std::vector<std::string> names;
};

// Finds `help` where a subcommand is expected: after the top-level options, or
// right after `locate`.
std::optional<HelpCommand> find_help_command(int argc, const char* const* argv) {
    int i = 1;
    while (i < argc) {
        std::string_view a = argv[i];
        if (a == "-c" || a == "--config" || a == "-b" || a == "--broker") {
            i += 2;
        } else if (a.starts_with("--config=") || a.starts_with("--broker=") ||
                   ((a.starts_with("-c") || a.starts_with("-b")) && a.size() > 2)) {
            i += 1;
        } else {
            break;
        }
    }
    if (i >= argc) return std::nullopt;
    HelpCommand found;
    if (std::string_view(argv[i]) == "locate" && i + 1 < argc && std::string_view(argv[i + 1]) == "help") {
        found.inside_locate = true;
        i += 2;
    } else if (std::string_view(argv[i]) == "help") {
        i += 1;
    } else {
        return std::nullopt;
    }
    for (; i < argc; ++i) found.names.emplace_back(argv[i]);
    return found;
}

int run_help_command(const CLI::App* parent, const std::vector<std::string>& names, std::ostream& out,
                     std::ostream& err) {
    const CLI::App* target = parent;
    for (const auto& name : names) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->get_name() == name) next = sub;
        }
        if (!next) return unknown_command_error(target, name, err);
        target = next;
    }
    out << help_text(target);
    return 0;
}

}  // namespace

ParseOutcome parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Zelkora Trader CLI", kProgramName};
    app.set_version_flag("-V,--version", kVersionLine);

    std::string config_path, broker;
    auto* config_opt = app.add_option("-c,--config", config_path, "Path to config file")->type_name("CONFIG");
    auto* broker_opt =
        app.add_option("-b,--broker", broker, "Override broker type (dxtrade or ibkr)")->type_name("BROKER");
    // An unknown broker is refused after the configuration is read, so the list is only offered.
    offer_values(*broker_opt, {file_text(BrokerType::Dxtrade), file_text(BrokerType::Ibkr)});
    // The help of every command at once, for the manual page.
    bool help_all = false;
    app.add_flag("--help-all", help_all)->group("");

    auto* status = app.add_subcommand("status", "Connect and show account status");
    auto* positions = app.add_subcommand("positions", "Connect and show open positions");
    auto* orders = app.add_subcommand("orders", "Connect and show pending orders");
    auto* accounts = app.add_subcommand("accounts", "Show accounts");
    // The read commands' -o; each command has its own, parsed only after its name.
    std::string status_output = kOutputTable, positions_output = kOutputTable, orders_output = kOutputTable,
                accounts_output = kOutputTable, lookup_output = kOutputTable, dest_output = kOutputTable,
                list_output = kOutputTable;
    add_output_option(status, status_output, {kOutputTable, kOutputJson});
    add_output_option(positions, positions_output, {kOutputTable, kOutputCsv, kOutputJson});
    add_output_option(orders, orders_output, {kOutputTable, kOutputCsv, kOutputJson});
    add_output_option(accounts, accounts_output, {kOutputTable, kOutputJson});
    auto* probe = app.add_subcommand("probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)");

    auto* history = app.add_subcommand("order-history", "Dump order history for a date range");
    HistoryOptions history_options(history);
    auto* fills = app.add_subcommand("fills", "Dump fills (executions) for a date range");
    HistoryOptions fills_options(fills);

    auto* lookup =
        app.add_subcommand("lookup", "Look up a symbol and show instrument info (including ETB/HTB borrow status)");
    std::vector<std::string> symbols;
    lookup->add_option("SYMBOLS", symbols, "Symbol(s) to look up")->required()->type_name("");
    add_output_option(lookup, lookup_output, {kOutputTable, kOutputJson});

    auto* locate = app.add_subcommand("locate", "Short locate operations");
    auto* l_dest = locate->add_subcommand("destinations", "Show available short locate destinations");
    auto* l_list = locate->add_subcommand("list", "Show current short locate requests");
    add_output_option(l_dest, dest_output, {kOutputTable, kOutputJson});
    add_output_option(l_list, list_output, {kOutputTable, kOutputJson});
    auto* l_request = locate->add_subcommand("request", "Request a short locate quote");
    std::string r_symbol, r_quantity, r_destination;
    l_request->add_option("SYMBOL", r_symbol, "Symbol to locate")->required()->type_name("");
    l_request->add_option("QUANTITY", r_quantity, "Quantity of shares")
        ->required()
        ->type_name("")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (parse_quantity(text)) return {};
                return "invalid value '" + text + "': expected a signed 64-bit integer";
            },
            "", "QUANTITY"));
    auto* r_destination_opt =
        l_request
            ->add_option("-d,--destination", r_destination,
                         "Destination (use 'locate destinations' to see options). If omitted, uses first available")
            ->type_name("DESTINATION");
    auto* l_accept = locate->add_subcommand("accept", "Accept a quoted short locate");
    std::string accept_id;
    l_accept->add_option("LOCATE_ID", accept_id, "Locate request ID")->required()->type_name("");
    auto* l_decline = locate->add_subcommand("decline", "Decline a quoted short locate");
    std::string decline_id;
    l_decline->add_option("LOCATE_ID", decline_id, "Locate request ID")->required()->type_name("");
    auto* watch = app.add_subcommand("watch", "Stream order updates, fills, positions, account metrics and "
                                              "short-locate updates until stopped");
    std::vector<std::string> w_quotes;
    std::string w_for, w_account, w_output = kOutputTable;
    auto* w_quotes_opt = watch->add_option("--quotes", w_quotes, "Also stream quotes of these symbols (SYM,SYM)")
                             ->delimiter(',')
                             ->type_name("SYMBOLS");
    auto* w_for_opt = watch->add_option("--for", w_for, "End after this long, e.g. 90s or 10m")
                          ->type_name("DURATION")
                          ->check(CLI::Validator(
                              [](std::string& text) -> std::string {
                                  if (parse_duration(text)) return {};
                                  return "invalid duration '" + text + "': expected e.g. 90s, 10m or 2h";
                              },
                              "", "DURATION"));
    auto* w_account_opt = watch->add_option("-a,--account", w_account,
                                            "Account ID (if omitted, uses the default from config)")
                              ->type_name("ACCOUNT");
    add_output_option(watch, w_output, {kOutputTable, kOutputJson});
    auto* doctor = app.add_subcommand("doctor", "Check the configuration, credentials and broker connection "
                                                "without changing anything on the server");
    std::string d_output = "table";
    add_output_option(doctor, d_output, {kOutputTable, kOutputJson});
    auto* locate_help = add_help_command(locate);
    auto* completions = app.add_subcommand("completions", "Print the shell completion script (bash, zsh or fish)");
    std::string shell;
    completions->add_option("SHELL", shell, "Shell to complete for")
        ->required()
        ->check(CLI::IsMember(completion_shells()))
        // The check's own label would read " :{bash,zsh,fish}".
        ->option_text("{" + CLI::detail::join(completion_shells(), ",") + "} REQUIRED");
    auto* help = add_help_command(&app);

    for (int i = 1; i < argc; ++i) {
        if (!utf8::valid(argv[i])) return {std::nullopt, usage_error(&app, "invalid UTF-8 was detected in one or more arguments", err)};
    }

    // One command per run: a second subcommand name is an unexpected argument.
    app.require_subcommand(0, 1);
    locate->require_subcommand(0, 1);

    if (auto asked = find_help_command(argc, argv)) {
        (void)help;
        (void)locate_help;
        return {std::nullopt, run_help_command(asked->inside_locate ? locate : &app, asked->names, out, err)};
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError&) {
        // CLI11 lists the extras last-first; name them in the order they were typed.
        // An unknown option before the command is left over at the top level, one
        // after it at the command: each level of the path keeps its own. The usage
        // shown is that of the innermost level that has any.
        const CLI::App* where = nullptr;
        std::string list;
        std::vector<std::string> extras;
        for (const CLI::App* level : command_chain(&app)) {
            const auto left = level->remaining();
            if (left.empty()) continue;
            where = level;
            for (const auto& a : left) list += (list.empty() ? "'" : " '") + a + "'";
            extras.insert(extras.end(), left.begin(), left.end());
        }
        if (!where) where = deepest(&app);
        // A word where a command is expected (the innermost level given has
        // commands, and none of them was given) is a mistyped command rather
        // than a stray argument.
        const CLI::App* innermost = deepest(&app);
        const bool expects_command = !innermost->get_subcommands([](const CLI::App*) { return true; }).empty();
        if (expects_command && !extras.empty() && !extras.front().starts_with('-'))
            return {std::nullopt, unknown_command_error(innermost, extras.front(), err)};
        return {std::nullopt, usage_error(where, "unexpected argument(s): " + list, err)};
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // Help and version are answers, not errors.
            app.exit(e, out, err);
            return {std::nullopt, 0};
        }
        return {std::nullopt, usage_error(deepest(&app), e.what(), err)};
    }

    if (help_all) {
        out << full_help(app);
        return {std::nullopt, 0};
    }
    if (completions->parsed()) {
        out << *completion_script(shell, kProgramName, describe_commands(app));
        return {std::nullopt, 0};
    }

    const CLI::App* chosen = deepest(&app);
    if (chosen == &app || chosen == locate) {
        // No command given at this level: show what the choices are.
        err << help_text(chosen);
        return {std::nullopt, 2};
    }

    Cli cli{};
    if (config_opt->count() > 0) cli.config_path = config_path;
    if (broker_opt->count() > 0) cli.broker_override = broker;

    if (status->parsed()) {
        cli.command = cmd::Status{status_output};
    } else if (positions->parsed()) {
        cli.command = cmd::Positions{positions_output};
    } else if (orders->parsed()) {
        cli.command = cmd::Orders{orders_output};
    } else if (accounts->parsed()) {
        cli.command = cmd::Accounts{accounts_output};
    } else if (probe->parsed()) {
        cli.command = cmd::ProbeHistory{};
    } else if (history->parsed()) {
        cmd::OrderHistory c;
        history_options.read(c);
        if (auto reversed = reversed_range(c)) return {std::nullopt, usage_error(history, *reversed, err)};
        cli.command = std::move(c);
    } else if (fills->parsed()) {
        cmd::Fills c;
        fills_options.read(c);
        if (auto reversed = reversed_range(c)) return {std::nullopt, usage_error(fills, *reversed, err)};
        cli.command = std::move(c);
    } else if (lookup->parsed()) {
        cli.command = cmd::Lookup{symbols, lookup_output};
    } else if (l_dest->parsed()) {
        cli.command = cmd::LocateDestinations{dest_output};
    } else if (l_list->parsed()) {
        cli.command = cmd::LocateList{list_output};
    } else if (l_request->parsed()) {
        cmd::LocateRequest c;
        c.symbol = r_symbol;
        c.quantity = *parse_quantity(r_quantity);  // the validator already accepted it
        if (r_destination_opt->count() > 0) c.destination = r_destination;
        cli.command = std::move(c);
    } else if (l_accept->parsed()) {
        cli.command = cmd::LocateAccept{accept_id};
    } else if (l_decline->parsed()) {
        cli.command = cmd::LocateDecline{decline_id};
    } else if (watch->parsed()) {
        cmd::Watch c;
        for (const auto& symbol : w_quotes) {
            if (!symbol.empty()) c.quotes.push_back(symbol);
        }
        if (w_for_opt->count() > 0) c.duration = w_for;
        if (w_account_opt->count() > 0) c.account = w_account;
        c.output = w_output;
        (void)w_quotes_opt;
        cli.command = std::move(c);
    } else if (doctor->parsed()) {
        cli.command = cmd::Doctor{d_output};
    } else {
        err << help_text(&app);
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
}

}  // namespace zelkora::cli
