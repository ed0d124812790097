// tws-sim: a TWS / IB Gateway stand-in speaking the text protocol at version 178,
// driven by a scenario file. See README.md in this folder for the scenario format
// and the request log.

#include "messages.hpp"
#include "server.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

int main(int argc, char** argv) {
    std::string scenario_path;
    twssim::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "tws-sim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario") {
            scenario_path = value();
        } else if (a == "--port") {
            options.port = std::atoi(value().c_str());
        } else if (a == "--log") {
            options.log_path = value();
        } else if (a == "--record") {
            options.record_path = value();
        } else if (a == "-h" || a == "--help") {
            std::cout << "usage: tws-sim [--scenario FILE] [--port N] [--log FILE] [--record FILE]\n";
            return 0;
        } else {
            std::cerr << "tws-sim: unknown argument " << a << "\n";
            return 2;
        }
    }
    twssim::Scenario scenario;
    try {
        scenario = twssim::load_scenario(scenario_path);
    } catch (const std::exception& e) {
        std::cerr << "tws-sim: " << e.what() << "\n";
        return 2;
    }
    twssim::set_latin1_texts(scenario.j.value("latin1_texts", false));
    return twssim::run_server(std::move(scenario), options);
}
