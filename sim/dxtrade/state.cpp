/*
 * Keeps the simulator's changing state behind locks so that threads can share it. The scenario
 * seeds the account, settings and answer positions, and later calls change those copies, not the
 * scenario itself. One mutex covers this state, the sessions and the push sinks; the log and the
 * recording have a mutex each, so a slow file write does not hold up the rest.
 */
#include "state.hpp"

#include <algorithm>
#include <stdexcept>

namespace dxsim {

// scenario_ is declared first in the class, so it is filled before the members that copy from it.
// An empty log path leaves log_ closed, and log() then writes nothing.
SimState::SimState(Scenario scenario, const std::string& log_path)
    : scenario_(std::move(scenario)),
      current_(scenario_.current_account),
      settings_(scenario_.user_settings),
      rule_next_(scenario_.rules.size(), 0) {
    if (!log_path.empty()) {
        log_.open(log_path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!log_) throw std::runtime_error("cannot open the log file " + log_path);
    }
}

std::optional<std::string> SimState::current_account() {
    std::lock_guard lock(mu_);
    return current_;
}

void SimState::set_current_account(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    current_ = std::move(id);
}

ojson SimState::user_settings() {
    std::lock_guard lock(mu_);
    return settings_;
}

// The merge is shallow: {"a":{"x":1,"y":2}} merged with {"a":{"x":3}} leaves a as {"x":3}.
ojson SimState::merge_user_settings(const ojson& settings) {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : settings.items()) settings_[k] = v;
    return settings_;
}

void SimState::note_issued_cookies(const std::vector<std::string>& set_cookies) {
    std::lock_guard lock(mu_);
    for (const auto& c : set_cookies)
        if (auto kv = set_cookie_pair(c); kv && kv->first == scenario_.session_name) sessions_.insert(kv->second);
}

bool SimState::valid_session(const std::string& value) {
    std::lock_guard lock(mu_);
    return sessions_.count(value) > 0;
}

// With two answers, successive calls get index 0, 1, 1, 1. The rule needs at least one answer. The
// reference outlives the lock because scenario_ is not changed after construction.
const Answer& SimState::next_answer(std::size_t rule) {
    std::lock_guard lock(mu_);
    const auto& answers = scenario_.rules.at(rule).answers;
    std::size_t i = std::min(rule_next_[rule], answers.size() - 1);
    ++rule_next_[rule];
    return answers[i];
}

void SimState::add_sink(const std::shared_ptr<PushSink>& sink) {
    std::lock_guard lock(mu_);
    sinks_.push_back(sink);
}

void SimState::remove_sink(const PushSink* sink) {
    std::lock_guard lock(mu_);
    std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
}

// Enqueues outside the lock, so a sink may call back into this class without deadlock. The copied
// shared pointers keep a sink alive if it is removed meanwhile.
std::size_t SimState::broadcast(const std::vector<WireOp>& ops) {
    std::vector<std::shared_ptr<PushSink>> targets;
    {
        std::lock_guard lock(mu_);
        targets = sinks_;
    }
    for (const auto& s : targets) s->enqueue(ops);
    return targets.size();
}

std::size_t SimState::open_sockets() {
    std::lock_guard lock(mu_);
    return sinks_.size();
}

void SimState::open_recording(const std::string& path) {
    record_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!record_) throw std::runtime_error("cannot open the recording file " + path);
}

void SimState::record(const ojson& line) {
    std::lock_guard lock(record_mu_);
    if (!record_.is_open()) return;
    // The replace handler writes U+FFFD for invalid UTF-8, where dump would otherwise throw.
    record_ << line.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
    record_.flush();
}

void SimState::log(ojson line) {
    // Numbering and writing happen under one lock, so lines reach the file in seq order.
    std::lock_guard lock(log_mu_);
    ++seq_;
    if (!log_.is_open()) return;
    ojson out = ojson::object();
    out["kind"] = line["kind"];
    out["seq"] = seq_;
    for (const auto& [k, v] : line.items())
        if (k != "kind") out[k] = v;
    log_ << out.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
    log_.flush();
}

}  // namespace dxsim
