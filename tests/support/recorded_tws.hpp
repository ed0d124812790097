#pragma once
// A recorded TWS API conversation (tests/data/tws/*.jsonl, tws-sim's --record
// output as tests/data/tws/record.py keeps it) replayed in-process as a
// tws::Client's byte stream: the gateway's bytes come out as they came in the
// recording, each part only once the client has sent the messages that preceded
// it there, and the gateway's end of the connection likewise. What the client
// sends is kept, message by message, to compare with the recording.
// Header-only: test programs that link the tws library include it.

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tws/byte_stream.hpp"

namespace zktest {

struct TwsRecording {
    struct Part {
        std::size_t after_client_messages = 0;  // released once the client sent this many
        std::string bytes;
        bool end = false;  // the gateway closed the connection here
    };
    std::vector<std::string> client_messages;
    std::vector<Part> server_parts;
};

// The conversation of connection `conn` (the first one the simulator accepted, by default).
inline TwsRecording recorded_tws(const std::string& name, int conn = 1) {
    const std::string path = std::string(ZELKORA_SOURCE_DIR) + "/tests/data/tws/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no recording " + path);
    auto unhex = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    TwsRecording r;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto entry = nlohmann::json::parse(line);
        if (!entry.contains("from")) continue;  // how the recording was made
        if (entry.value("conn", conn) != conn) continue;
        if (entry.value("end", false)) {
            r.server_parts.push_back({r.client_messages.size(), "", true});
            continue;
        }
        std::string bytes = unhex(entry.at("hex").get<std::string>());
        if (entry.at("from") == "client") r.client_messages.push_back(std::move(bytes));
        else r.server_parts.push_back({r.client_messages.size(), std::move(bytes)});
    }
    return r;
}

class ReplayedGateway final : public tws::ByteStream {
public:
    explicit ReplayedGateway(TwsRecording recording) : recording_(std::move(recording)) {}

    // The client's messages so far, split as the recording splits them.
    std::vector<std::string> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

    tws::Result<void> send_all(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        if (shut_) return std::unexpected(tws::Error{tws::Error::Kind::closed, "Broken pipe", 0});
        unsplit_.append(bytes);
        for (;;) {
            const std::size_t start = sent_.empty() && unsplit_.starts_with(std::string_view("API\0", 4)) ? 4 : 0;
            if (unsplit_.size() < start + 4) break;
            const auto* p = reinterpret_cast<const unsigned char*>(unsplit_.data() + start);
            const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            if (unsplit_.size() < start + 4 + length) break;
            sent_.push_back(unsplit_.substr(0, start + 4 + length));
            unsplit_.erase(0, start + 4 + length);
        }
        cv_.notify_all();
        return {};
    }

    tws::Result<std::size_t> read_some(char* buf, std::size_t n, Deadline deadline) override {
        std::unique_lock lock(mu_);
        auto ready = [&] { return shut_ || ended_ || (!pending_.empty()) || release(); };
        if (deadline) {
            if (!cv_.wait_until(lock, *deadline, ready))
                return std::unexpected(tws::Error{tws::Error::Kind::timeout, "timed out waiting for TWS", 0});
        } else {
            cv_.wait(lock, ready);
        }
        if (pending_.empty()) return 0;  // shut down, or the gateway's end: the end of the stream
        const std::size_t count = std::min(n, pending_.size());
        std::memcpy(buf, pending_.data(), count);
        pending_.erase(0, count);
        return count;
    }

    void shutdown() override {
        std::lock_guard lock(mu_);
        shut_ = true;
        cv_.notify_all();
    }
    void close() override { shutdown(); }

private:
    // Moves the next server part into pending_ when the client has got that far.
    bool release() {
        if (next_part_ >= recording_.server_parts.size()) return false;
        const auto& part = recording_.server_parts[next_part_];
        if (sent_.size() < part.after_client_messages) return false;
        pending_ += part.bytes;
        ended_ = ended_ || part.end;
        ++next_part_;
        return true;
    }

    TwsRecording recording_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> sent_;
    std::string unsplit_;
    std::string pending_;
    std::size_t next_part_ = 0;
    bool shut_ = false;
    bool ended_ = false;
};

// The client's stream over `gateway`, which the test keeps: what was sent stays
// readable after the client (and the stream it owns) is gone.
inline std::unique_ptr<tws::ByteStream> stream_over(std::shared_ptr<ReplayedGateway> gateway) {
    class Shared final : public tws::ByteStream {
    public:
        explicit Shared(std::shared_ptr<ReplayedGateway> g) : g_(std::move(g)) {}
        tws::Result<void> send_all(std::string_view bytes) override { return g_->send_all(bytes); }
        tws::Result<std::size_t> read_some(char* buf, std::size_t n, Deadline deadline) override {
            return g_->read_some(buf, n, deadline);
        }
        void shutdown() override { g_->shutdown(); }
        void close() override { g_->close(); }

    private:
        std::shared_ptr<ReplayedGateway> g_;
    };
    return std::make_unique<Shared>(std::move(gateway));
}

}  // namespace zktest
