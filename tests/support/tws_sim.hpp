#pragma once
// tws-sim in the background for tests: started from a scenario text, on a port
// the system picks; the messages it received are read back from its log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace zktest {

class TwsSim {
public:
    // Starts build/bin/tws-sim with `scenario_json` (a JSON object text). A start
    // failure is a test failure; port() is 0 then.
    explicit TwsSim(std::string_view scenario_json = "{}");
    ~TwsSim();
    TwsSim(const TwsSim&) = delete;
    TwsSim& operator=(const TwsSim&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Every message received so far, one JSON object each ({"conn","name","id","fields"}).
    std::vector<nlohmann::json> received() const;
    // Only those with this name ("placeOrder", "reqPositions", "handshake", ...).
    std::vector<nlohmann::json> received(std::string_view name) const;
    // Waits until at least `count` messages named `name` arrived; true if they did.
    bool wait_for(std::string_view name, std::chrono::milliseconds timeout, std::size_t count = 1) const;

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<Background> proc_;
    std::uint16_t port_ = 0;
};

}  // namespace zktest
