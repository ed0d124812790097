#pragma once
// What the simulator remembers while it runs: the scenario, the server's current account
// and user settings, the session values it has issued, the open push sockets and the log.

#include "scenario.hpp"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace dxsim {

// A push socket as the HTTP side sees it: somewhere to queue wire operations.
class PushSink {
public:
    virtual ~PushSink() = default;
    virtual void enqueue(std::vector<WireOp> ops) = 0;
};

class SimState {
public:
    SimState(Scenario scenario, const std::string& log_path);

    const Scenario& scenario() const { return scenario_; }

    std::optional<std::string> current_account();
    void set_current_account(std::optional<std::string> id);
    ojson user_settings();
    ojson merge_user_settings(const ojson& settings);  // returns the merged settings

    // Remembers session values from Set-Cookie headers the server sends.
    void note_issued_cookies(const std::vector<std::string>& set_cookies);
    bool valid_session(const std::string& value);

    // The index of the next answer of rule `rule`; the last one repeats.
    const Answer& next_answer(std::size_t rule);

    int next_connection_id() { return ++connections_; }
    int next_upgrade_index() { return upgrades_++; }
    int next_redirect_index() { return redirects_++; }
    int upgrades() const { return upgrades_; }

    void add_sink(const std::shared_ptr<PushSink>& sink);
    void remove_sink(const PushSink* sink);
    // Sends to every open push socket; returns how many got it.
    std::size_t broadcast(const std::vector<WireOp>& ops);
    std::size_t open_sockets();

    // Writes one log line (adds "seq") and flushes it.
    void log(ojson line);

    // The recording (--record): what the push sockets send, one line per message.
    void open_recording(const std::string& path);
    void record(const ojson& line);

private:
    Scenario scenario_;
    std::mutex mu_;
    std::optional<std::string> current_;
    ojson settings_;
    std::set<std::string> sessions_;
    std::vector<std::size_t> rule_next_;
    std::vector<std::shared_ptr<PushSink>> sinks_;
    std::atomic<int> connections_{0};
    std::atomic<int> upgrades_{0};
    std::atomic<int> redirects_{0};

    std::mutex log_mu_;
    std::ofstream log_;
    long seq_ = 0;

    std::mutex record_mu_;
    std::ofstream record_;
};

}  // namespace dxsim
