// dxtrade-sim: a DXtrade platform simulator on 127.0.0.1 driven by a scenario file.
// See README.md in this folder for the scenario format and the request log.

#include "server.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

int usage() {
    std::fputs("usage: dxtrade-sim --scenario FILE [--log FILE] [--record FILE] [--port N] [--cert PEM --key PEM]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string scenario_path, log_path, record_path;
    dxsim::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--scenario" && (v = value())) scenario_path = v;
        else if (arg == "--log" && (v = value())) log_path = v;
        else if (arg == "--record" && (v = value())) record_path = v;
        else if (arg == "--port" && (v = value())) options.port = std::atoi(v);
        else if (arg == "--cert" && (v = value())) options.cert_file = v;
        else if (arg == "--key" && (v = value())) options.key_file = v;
        else return usage();
    }
    if (scenario_path.empty() || options.cert_file.empty() != options.key_file.empty()) return usage();

    std::ifstream in(scenario_path, std::ios::binary);
    if (!in) {
        fmt::print(stderr, "dxtrade-sim: cannot read {}\n", scenario_path);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        dxsim::SimState state(dxsim::parse_scenario(text.str()), log_path);
        if (!record_path.empty()) state.open_recording(record_path);
        return dxsim::run_server(state, options);
    } catch (const std::exception& e) {
        fmt::print(stderr, "dxtrade-sim: {}\n", e.what());
        return 1;
    }
}
