#pragma once
// The parsed command line and the entry points of the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zelkora/config.hpp>

namespace zelkora::cli {

namespace cmd {
struct Status {};
struct Positions {};
struct Orders {};
struct Accounts {};
struct ProbeHistory {};
struct OrderHistory {
    std::optional<std::string> account;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
};
struct Lookup { std::vector<std::string> symbols; };
struct LocateDestinations {};
struct LocateList {};
struct LocateRequest {
    std::string symbol;
    std::int64_t quantity = 0;
    std::optional<std::string> destination;
};
struct LocateAccept { std::string locate_id; };
struct LocateDecline { std::string locate_id; };
struct Doctor { std::string output = "table"; };
}  // namespace cmd

using Command = std::variant<cmd::Status, cmd::Positions, cmd::Orders, cmd::Accounts, cmd::ProbeHistory,
                             cmd::OrderHistory, cmd::Lookup, cmd::LocateDestinations, cmd::LocateList,
                             cmd::LocateRequest, cmd::LocateAccept, cmd::LocateDecline, cmd::Doctor>;

struct Cli {
    std::optional<std::string> config_path;
    std::optional<std::string> broker_override;
    Command command;
};

// Connects to the configured broker, runs the command and returns the exit status.
int run_command(const Command& command, const Config& config);

}  // namespace zelkora::cli
