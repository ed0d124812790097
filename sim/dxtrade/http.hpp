#pragma once
// The simulator's HTTP behaviour, free of any network code: a request in, an answer out.

#include "state.hpp"

#include <functional>

namespace dxsim {

struct HttpRequest {
    int conn = 0;
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    Pairs params;   // decoded query
    Pairs headers;  // as received, in order
    std::string body;
    bool websocket_upgrade = false;
};

struct HttpResponse {
    int status = 200;
    Pairs headers;  // in order; Set-Cookie may repeat
    std::string body;
    int delay_ms = 0;    // wait before answering
    bool drop = false;   // close without answering
    bool silent = false; // never answer; the connection stays open until the client leaves
    std::string silent_head;  // with silent: these bytes go out first, then nothing more
    int trickle_bytes = 0;  // > 0: the body goes out this many bytes at a time
    int trickle_ms = 0;     // pause between two pieces of a trickled body
    bool upgrade = false;  // accept the WebSocket upgrade and run `push`
    std::vector<WireOp> push;
    std::function<void()> after;  // run once the answer is written
};

HttpRequest make_request(int conn, std::string method, std::string target, Pairs headers, std::string body,
                         bool websocket_upgrade);

// Logs the request (unless it is a test-control request) and decides the answer.
HttpResponse handle_request(SimState& state, const HttpRequest& req);

// Logs one frame received on a push socket and applies what it asks for; returns the
// wire operations to send back on that socket.
std::vector<WireOp> handle_client_frame(SimState& state, int conn, const std::string& opcode,
                                        const std::string& payload);

}  // namespace dxsim
