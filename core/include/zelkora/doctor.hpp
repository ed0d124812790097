#pragma once
// Checks of a setup, one after the other: the configuration file, the broker it
// names and everything a connect would need, without changing anything on the
// server (no account switch, no order, no locate). Plain values for a front end
// to print.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelkora {

struct CheckResult {
    enum class Outcome {
        Ok,
        Failed,
        Skipped,  // not run: a check it depends on failed
    };
    std::string name;
    Outcome outcome = Outcome::Ok;
    // What was found (a path, an address, a server version) or what went wrong.
    // Never a secret.
    std::string detail;
    // For a failure: what to do about it, in one line.
    std::optional<std::string> fix;
};

struct DiagnoseOptions {
    std::optional<std::filesystem::path> config_path;  // default path when absent
    std::optional<std::string> broker_override;        // the --broker text
};

// Runs the checks of the configured broker in order. Needs init_process() first.
std::vector<CheckResult> diagnose(const DiagnoseOptions& options);

// True when every check passed.
bool all_passed(const std::vector<CheckResult>& checks);

}  // namespace zelkora
