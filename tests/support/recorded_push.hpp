#pragma once
// Recorded DXtrade push traffic (tests/data/dxtrade/*.jsonl, written by
// tests/data/dxtrade/record-push.js) replayed in-process as the push side's frame
// source, through a socket's reassembler as the WebSocket would deliver it.
// Header-only: only test programs that link the core include it.

#include <deque>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/session/streamer.hpp"

namespace zktest {

// The WebSocket text messages of a recording, in order.
inline std::vector<std::string> recorded_push(const std::string& name) {
    const std::string path = std::string(ZELKORA_SOURCE_DIR) + "/tests/data/dxtrade/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no recording " + path);
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto entry = nlohmann::json::parse(line);
        if (entry.at("opcode") == "text") messages.push_back(entry.at("body").get<std::string>());
    }
    return messages;
}

// Hands out the messages one read at a time, then reports the peer's close.
class ReplayedPush final : public zelkora::dxtrade::ws::FrameSource {
public:
    explicit ReplayedPush(std::vector<std::string> messages) : messages_(messages.begin(), messages.end()) {}

    zelkora::dxtrade::ws::ReadResult read() override {
        zelkora::dxtrade::ws::ReadResult result;
        if (messages_.empty()) {
            result.kind = zelkora::dxtrade::ws::ReadResult::Kind::Close;
            return result;
        }
        result.kind = zelkora::dxtrade::ws::ReadResult::Kind::Text;
        result.frame = reassembler_.feed(messages_.front());
        messages_.pop_front();
        return result;
    }

private:
    std::deque<std::string> messages_;
    zelkora::dxtrade::FrameReassembler reassembler_;
};

}  // namespace zktest
