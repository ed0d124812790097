/*
 * Runs the simulator as a child process and reads back what it received from the log it writes,
 * with scenario and log in one temporary folder. Construction blocks until the child prints its
 * listening line, which supplies the port. Each query then parses the whole log afresh, and
 * wait_for polls that until enough messages of one name are there.
 */
#include "tws_sim.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace zktest {

TwsSim::TwsSim(std::string_view scenario_json) {
    auto scenario = dir_.write("scenario.json", scenario_json);
    auto log = dir_.path() / "received.jsonl";
    proc_ = std::make_unique<Background>(std::vector<std::string>{
        bin("tws-sim"), "--scenario", scenario.string(), "--log", log.string()});
    auto line = proc_->read_line(std::chrono::seconds(10));
    const std::string prefix = "listening 127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "tws-sim did not start: " << line.value_or("<no output>");
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

// Members go in reverse order of declaration, so the process group is killed before dir_ removes
// the folder it logs into.
TwsSim::~TwsSim() = default;

std::vector<nlohmann::json> TwsSim::received() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_.path() / "received.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Parsing without exceptions drops a line caught half written; a later call reads it
        // whole.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> TwsSim::received(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& j : received()) {
        if (j.value("name", "") == name) out.push_back(std::move(j));
    }
    return out;
}

bool TwsSim::wait_for(std::string_view name, std::chrono::milliseconds timeout, std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The log is checked before the clock, so even a zero timeout gets one look.
        if (received(name).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zktest
