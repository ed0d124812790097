// zelkora-cli: parse the command line, load the configuration, pick the broker,
// then hand over to the connect-and-dispatch step.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <variant>

#include <zelkora/config.hpp>
#include <zelkora/connect.hpp>
#include <zelkora/terminal_text.hpp>

#include "app.hpp"
#include "cli_args.hpp"
#include "doctor.hpp"
#include "stderr_log.hpp"
#include "stdout_writer.hpp"

namespace {

int run(int argc, char** argv) {
    // First of all: the doctor's checks and every later step report through it.
    zelkora::cli::install_stderr_log();
    // Help, version and completion scripts are output too: written by the checked writer.
    std::ostringstream help;
    auto parsed = zelkora::cli::parse_args(argc, argv, help, std::cerr);
    zelkora::cli::out::write(help.view());
    if (!parsed.cli) return parsed.status;
    const zelkora::cli::Cli& cli = *parsed.cli;

    // The checks load the configuration themselves: a missing or broken file is one of their findings.
    if (const auto* doctor = std::get_if<zelkora::cli::cmd::Doctor>(&cli.command))
        return zelkora::cli::run_doctor(cli, *doctor);

    // Before anything can start a thread.
    zelkora::init_process();

    std::optional<std::filesystem::path> path;
    if (cli.config_path) path = std::filesystem::path(*cli.config_path);
    auto loaded = zelkora::Config::load_report(path);
    if (!loaded) {
        fmt::print(stderr, "Error loading config: {}\n", zelkora::terminal_safe(loaded.error().to_string()));
        return 1;
    }
    zelkora::Config& config = loaded->config;

    if (cli.broker_override) {
        const std::string& name = *cli.broker_override;
        if (name == zelkora::file_text(zelkora::BrokerType::Dxtrade)) {
            config.broker.broker_type = zelkora::BrokerType::Dxtrade;
        } else if (name == zelkora::file_text(zelkora::BrokerType::Ibkr)) {
            config.broker.broker_type = zelkora::BrokerType::Ibkr;
        } else {
            fmt::print(stderr, "Unknown broker type '{}' (expected: dxtrade, ibkr)\n", zelkora::terminal_safe(name));
            return 1;
        }
    }
    // Before any request: the login sends the password to this address.
    if (auto usable = zelkora::check_base_url(config); !usable) {
        fmt::print(stderr, "Error loading config: {}\n", zelkora::terminal_safe(usable.error().to_string()));
        return 1;
    }

    if (const auto refused = zelkora::cli::refuse_before_connecting(cli.command, config)) return *refused;
    fmt::print(stderr, "Connecting to {} ({})...\n", zelkora::terminal_safe(config.broker.base_url),
               zelkora::display_name(config.broker.broker_type));
    std::fflush(stderr);
    return zelkora::cli::run_command(cli.command, config);
}

}  // namespace

// Every way out passes the output's check: a report that could not be written fails the run.
int main(int argc, char** argv) { return zelkora::cli::out::finish(run(argc, argv)); }
