#pragma once
// A handwritten TWS conversation for our client: the handshake a gateway at
// version 178 gives, then, after each request the client sends, the answer
// written as '|'-separated fields. Replayed through zktest::ReplayedGateway.
// Header-only: test programs that link the tws library include it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recorded_tws.hpp"
#include "tws/client.hpp"
#include "tws/wire.hpp"

namespace zktest {

// The client's first request id (request ids live above order ids).
inline constexpr int kFirstTwsRequestId = 0x40000000;

inline std::string tws_framed(std::string_view fields) {
    std::string p;
    for (char c : fields) p.push_back(c == '|' ? '\0' : c);
    p.push_back('\0');
    return tws::wire::frame(p);
}

class TwsScript {
public:
    explicit TwsScript(int client_id = 4101, std::string accounts = "DU111,DU222") : client_id_(client_id) {
        recording_.client_messages.push_back(tws::wire::handshake_request());
        answer({"178|20261217 09:00:00 EST"});
        client("71|2|" + std::to_string(client_id) + "|");
        answer({"15|1|" + accounts, "9|1|40"});
    }
    // The next message the client sends.
    TwsScript& client(std::string_view fields) {
        recording_.client_messages.push_back(tws_framed(fields));
        return *this;
    }
    // What the gateway sends once the client has sent everything scripted so far.
    TwsScript& answer(const std::vector<std::string>& messages) {
        std::string bytes;
        for (const auto& m : messages) bytes += tws_framed(m);
        recording_.server_parts.push_back({recording_.client_messages.size(), bytes});
        return *this;
    }
    // Our client over the script; `gateway` keeps what the client sent.
    std::shared_ptr<tws::Client> connect(std::shared_ptr<ReplayedGateway>& gateway,
                                         std::chrono::milliseconds answer_timeout = tws::kDefaultAnswerTimeout) const {
        gateway = std::make_shared<ReplayedGateway>(recording_);
        auto c = tws::Client::connect(stream_over(gateway), client_id_, std::chrono::seconds(10), answer_timeout);
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        return c ? *c : nullptr;
    }
    const std::vector<std::string>& expected_requests() const { return recording_.client_messages; }

private:
    int client_id_;
    TwsRecording recording_;
};

}  // namespace zktest
