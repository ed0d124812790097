#pragma once
// flex-sim in the background for tests: started from a scenario text, on a port
// the system picks; the requests it received are read back from its log.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace zktest {

class FlexSim {
public:
    // Starts build/bin/flex-sim with `scenario_json` (a JSON object text). A start
    // failure is a test failure; port() is 0 then.
    explicit FlexSim(std::string_view scenario_json = "{}");
    ~FlexSim();
    FlexSim(const FlexSim&) = delete;
    FlexSim& operator=(const FlexSim&) = delete;

    std::uint16_t port() const { return port_; }
    // The base address a client is configured with ("/SendRequest" is added to it).
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/AccountManagement/FlexWebService"; }

    // Every request so far, one JSON object each ({"path", "params"}), in arrival order.
    std::vector<nlohmann::json> received() const;

private:
    TempDir dir_;
    std::unique_ptr<Background> proc_;
    std::uint16_t port_ = 0;
};

}  // namespace zktest
