#pragma once
// The network side: the listener, one thread per connection, the handshake, and the
// answer to every request the scenario scripts.

#include "scenario.hpp"

#include <string>

namespace twssim {

struct ServerOptions {
    int port = 0;          // 0: the system picks one
    std::string log_path;  // empty: no request log
    std::string record_path;  // empty: no recording of the bytes exchanged
};

// Listens on 127.0.0.1, prints "listening 127.0.0.1:PORT" and serves until killed.
// Returns a process exit status when it cannot start or stops accepting.
int run_server(Scenario scenario, const ServerOptions& options);

}  // namespace twssim
