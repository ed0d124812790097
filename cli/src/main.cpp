// zelkora-cli: parse the command line, load the configuration, pick the broker,
// then hand over to the connect-and-dispatch step.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <zelkora/config.hpp>
#include <zelkora/connect.hpp>

#include "app.hpp"
#include "cli_args.hpp"

int main(int argc, char** argv) {
    auto parsed = zelkora::cli::parse_args(argc, argv, std::cout, std::cerr);
    std::cout.flush();
    if (!parsed.cli) return parsed.status;
    const zelkora::cli::Cli& cli = *parsed.cli;

    // Before anything can start a thread.
    zelkora::init_process();

    std::optional<std::filesystem::path> path;
    if (cli.config_path) path = std::filesystem::path(*cli.config_path);
    auto config = zelkora::Config::load(path);
    if (!config) {
        fmt::print(stderr, "Error loading config: {}\n", config.error().to_string());
        return 1;
    }

    if (cli.broker_override) {
        const std::string& name = *cli.broker_override;
        if (name == zelkora::file_text(zelkora::BrokerType::Dxtrade)) {
            config->broker.broker_type = zelkora::BrokerType::Dxtrade;
        } else if (name == zelkora::file_text(zelkora::BrokerType::Ibkr)) {
            config->broker.broker_type = zelkora::BrokerType::Ibkr;
        } else {
            fmt::print(stderr, "Unknown broker type '{}' (expected: dxtrade, ibkr)\n", name);
            return 1;
        }
    }

    fmt::print(stderr, "Connecting to {} ({})...\n", config->broker.base_url,
               zelkora::display_name(config->broker.broker_type));
    std::fflush(stderr);
    return zelkora::cli::run_command(cli.command, *config);
}
