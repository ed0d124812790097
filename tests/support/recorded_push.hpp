#pragma once
// Recorded DXtrade push traffic (tests/data/dxtrade/*.jsonl: dxtrade-sim's
// --record output, made by tests/data/dxtrade/record.py) replayed in-process as the push side's frame
// source, through a socket's reassembler as the WebSocket would deliver it.
// Header-only: only test programs that link the core include it.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/session/streamer.hpp"

namespace zktest {

// The WebSocket text messages of a recording's first push socket, in order.
inline std::vector<std::string> recorded_push(const std::string& name) {
    const std::string path = std::string(ZELKORA_SOURCE_DIR) + "/tests/data/dxtrade/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no recording " + path);
    std::vector<std::string> messages;
    std::optional<int> socket;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto entry = nlohmann::json::parse(line);
        const int conn = entry.value("conn", 0);
        if (!socket) socket = conn;
        if (conn != *socket) continue;
        if (entry.at("opcode") == "text") messages.push_back(entry.at("body").get<std::string>());
    }
    return messages;
}

// Hands out the messages one read at a time, then reports the peer's close; or,
// held open, keeps the reader waiting (a read that timed out, each time) until
// it is interrupted.
struct ReplayedPushOptions {
    std::size_t timeouts_first = 0;  // reads that time out before the first message
    bool held_open = false;
};

class ReplayedPush final : public zelkora::dxtrade::ws::FrameSource {
public:
    using Options = ReplayedPushOptions;
    using Kind = zelkora::dxtrade::ws::ReadResult::Kind;

    explicit ReplayedPush(std::vector<std::string> messages, Options options = {})
        : messages_(messages.begin(), messages.end()), options_(options) {}

    zelkora::dxtrade::ws::ReadResult read(std::optional<std::chrono::steady_clock::time_point>) override {
        zelkora::dxtrade::ws::ReadResult result;
        if (interrupted_) {
            result.kind = Kind::Error;
        } else if (options_.timeouts_first > 0) {
            --options_.timeouts_first;
            result.kind = Kind::Timeout;
        } else if (!messages_.empty()) {
            result.kind = Kind::Text;
            result.frame = reassembler_.feed(messages_.front());
            messages_.pop_front();
        } else if (options_.held_open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result.kind = Kind::Timeout;
        } else {
            result.kind = Kind::Close;
        }
        return result;
    }
    void interrupt() override { interrupted_ = true; }
    void close() override { closed_->store(true); }

    // Shared with the test that handed the source over: whether the reader closed it.
    std::shared_ptr<std::atomic<bool>> closed_flag() const { return closed_; }

private:
    std::deque<std::string> messages_;
    Options options_;
    zelkora::dxtrade::FrameReassembler reassembler_;
    std::atomic<bool> interrupted_{false};
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zktest
