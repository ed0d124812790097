#pragma once
// The network side: listener, HTTP connections and Atmosphere push sockets.

#include "state.hpp"

#include <string>

namespace dxsim {

struct ServerOptions {
    int port = 0;
    std::string cert_file;  // both set: TLS on every connection
    std::string key_file;
};

// Listens on 127.0.0.1, prints "listening 127.0.0.1:PORT" and serves until killed.
// Returns a process exit status when it cannot start.
int run_server(SimState& state, const ServerOptions& options);

}  // namespace dxsim
