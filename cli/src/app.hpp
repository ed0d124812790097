#pragma once
// The parsed command line and the entry points of the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zelkora/config.hpp>

namespace zelkora::cli {

// What -o names: the text for a person, or a form for programs.
inline constexpr const char* kOutputTable = "table";
inline constexpr const char* kOutputCsv = "csv";
inline constexpr const char* kOutputJson = "json";

namespace cmd {
// `output` is what -o named: "table" (the text for a person), "json" or "csv".
struct Status { std::string output = "table"; };
struct Positions { std::string output = "table"; };
struct Orders { std::string output = "table"; };
struct Accounts { std::string output = "table"; };
struct ProbeHistory {};
// What order-history and fills are asked: the account, the US Eastern dates, the form.
struct HistoryArgs {
    std::optional<std::string> account;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
};
struct OrderHistory : HistoryArgs {};
struct Fills : HistoryArgs {};
struct Lookup {
    std::vector<std::string> symbols;
    std::string output = "table";
};
struct LocateDestinations { std::string output = "table"; };
struct LocateList { std::string output = "table"; };
struct LocateRequest {
    std::string symbol;
    std::int64_t quantity = 0;
    std::optional<std::string> destination;
};
struct LocateAccept { std::string locate_id; };
struct LocateDecline { std::string locate_id; };
struct Doctor { std::string output = "table"; };
struct Watch {
    std::vector<std::string> quotes;
    std::optional<std::string> duration;  // as typed; checked while parsing
    std::optional<std::string> account;
    std::string output = "table";
};
}  // namespace cmd

using Command = std::variant<cmd::Status, cmd::Positions, cmd::Orders, cmd::Accounts, cmd::ProbeHistory,
                             cmd::OrderHistory, cmd::Fills, cmd::Lookup, cmd::LocateDestinations, cmd::LocateList,
                             cmd::LocateRequest, cmd::LocateAccept, cmd::LocateDecline, cmd::Doctor,
                             cmd::Watch>;

struct Cli {
    std::optional<std::string> config_path;
    std::optional<std::string> broker_override;
    Command command;
};

// Connects to the configured broker, runs the command and returns the exit status.
int run_command(const Command& command, const Config& config);

// A command the configured broker cannot answer at all, refused before anything
// connects: its exit status (1, the reason said), or none when it may run.
std::optional<int> refuse_before_connecting(const Command& command, const Config& config);

}  // namespace zelkora::cli
