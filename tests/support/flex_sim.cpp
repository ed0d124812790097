/*
 * Starts the flex-sim program on a scenario file in a temporary folder and takes the port from the
 * first line it prints. The requests are read back from the log it writes in the same folder.
 */
#include "flex_sim.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zktest {

FlexSim::FlexSim(std::string_view scenario_json) {
    auto scenario = dir_.write("scenario.json", scenario_json);
    auto log = dir_.path() / "received.jsonl";
    proc_ = std::make_unique<Background>(
        std::vector<std::string>{bin("flex-sim"), "--scenario", scenario.string(), "--log", log.string()});
    auto line = proc_->read_line(std::chrono::seconds(10));
    const std::string prefix = "listening 127.0.0.1:";
    // rfind with position 0 matches only at the start of the line.
    if (!line || line->rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "flex-sim did not start: " << line.value_or("<no output>");
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

FlexSim::~FlexSim() = default;

std::vector<nlohmann::json> FlexSim::received() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_.path() / "received.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A last line still being written does not parse; it is skipped now and picked up by a
        // later call.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace zktest
