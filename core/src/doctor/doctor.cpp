/*
 * Runs the diagnosis of a configuration and collects the outcome of each step in a CheckList. The
 * config file is loaded first, then the broker kind and address are settled, and then the probes
 * of that broker add their own results. A step that leaves nothing to build on ends the run early,
 * with the results gathered so far. The order matters, since the probes work on the configuration
 * as check_broker left it.
 */
#include <zelkora/doctor.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <zelkora/config.hpp>

#include "doctor/check_list.hpp"
#include "doctor/net_probe.hpp"
#include "dxtrade/session/probe.hpp"
#include "ibkr/flex/probe.hpp"
#include "ibkr/probe.hpp"
#include "ibkr/types.hpp"

namespace zelkora {
namespace {

// The path a config file is expected at, for use in advice: the given one wins over the default,
// and a fixed text stands in when there is no default.
std::string shown_path(const std::optional<std::filesystem::path>& given) {
    if (given) return given->string();
    auto def = default_config_path();
    return def ? def->string() : std::string("(no default path)");
}

// The example configuration an install put beside the program, else its name
// and where installs keep it.
std::string example_config() {
    std::error_code ec;
    // On Linux this link names the running executable, so the example is looked for relative to
    // the program and not to the working directory. The error_code overloads keep a failure from
    // throwing; the general text below is used instead.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = (program.parent_path() / ZELKORA_EXAMPLE_CONFIG).lexically_normal();
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
    return "config.example.toml (in share/doc/zelkora-cli/ of an install, or the source tree)";
}

// The broker kind after --broker, and where it is reached. False when the kind is
// unknown; an unusable address is a failure the broker's own checks skip over.
bool check_broker(Config& config, const std::optional<std::string>& override_text, doctor::CheckList& checks) {
    // The override is written into the config before the address is checked, so the check below
    // and the later probes see the overriding broker and not the one in the file.
    if (override_text) {
        if (*override_text == file_text(BrokerType::Dxtrade)) {
            config.broker.broker_type = BrokerType::Dxtrade;
        } else if (*override_text == file_text(BrokerType::Ibkr)) {
            config.broker.broker_type = BrokerType::Ibkr;
        } else {
            checks.failed("broker", fmt::format("unknown broker type '{}' given with --broker", *override_text),
                          "use --broker dxtrade or --broker ibkr");
            return false;
        }
    }
    const BrokerType kind = config.broker.broker_type;
    if (kind == BrokerType::Dxtrade) {
        if (auto problem = base_url_problem(config)) {
            checks.failed("broker", problem->finding, problem->fix);
            return true;
        }
        checks.ok("broker", "dxtrade at " + config.broker.base_url);
        return true;
    }
    const std::string address = config.broker.gateway_address.value_or(std::string(ibkr::kDefaultGatewayAddress));
    if (auto endpoint = doctor::endpoint_of_address(address); !endpoint) {
        checks.failed("broker", fmt::format("ibkr at '{}': {}", address, endpoint.error()),
                      "set broker.gateway_address to host:port of the TWS or IB Gateway API, e.g. 127.0.0.1:4002");
        return true;
    }
    // The suffix tells the user that the address came from the built-in default and not from their
    // file.
    checks.ok("broker", fmt::format("ibkr at {}{}", address, config.broker.gateway_address ? "" : " (default)"));
    return true;
}

}  // namespace

std::vector<CheckResult> diagnose(const DiagnoseOptions& options) {
    doctor::CheckList checks;
    // Read only: plain-text credentials stay where they are; the store check says so.
    auto loaded = Config::load_report(options.config_path, CredentialImport::LeaveInFile);
    if (!loaded) {
        const std::string& message = loaded.error().message();
        // The missing file is recognised by the wording of the error, so this prefix has to match
        // the message that load_report produces. Otherwise the advice would be to correct a file
        // that does not exist.
        const bool missing = message.starts_with("Config file not found");
        checks.failed("config file", message,
                      missing ? fmt::format("copy {} to {}, or name a file with --config", example_config(),
                                            shown_path(options.config_path))
                              : std::string("correct the file at the place named; config.example.toml shows every key"));
        checks.skip({"broker"}, "config file");
        return checks.take();
    }
    checks.ok("config file", loaded->path.string());

    // With an unknown broker kind there are no probes to choose, so the run ends with the failed
    // broker entry as its last result.
    if (!check_broker(loaded->config, options.broker_override, checks)) return checks.take();
    // Read after check_broker, which may have changed the type. With a dxtrade file and --broker
    // ibkr, the two ibkr probes run.
    if (loaded->config.broker.broker_type == BrokerType::Ibkr) {
        ibkr::probe(loaded->config, checks);
        ibkr::flex::probe(*loaded, checks);
    } else {
        dxtrade::probe(*loaded, checks);
    }
    return checks.take();
}

// A skipped check counts as not passed, so a run cut short by a failure cannot pass. An empty list
// gives true.
bool all_passed(const std::vector<CheckResult>& checks) {
    return std::all_of(checks.begin(), checks.end(),
                       [](const CheckResult& c) { return c.outcome == CheckResult::Outcome::Ok; });
}

}  // namespace zelkora
