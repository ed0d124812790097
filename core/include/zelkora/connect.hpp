#pragma once
// The two calls a front end makes before it works with a broker: the
// process-wide set-up, then the connect that picks the connector the
// configuration names.

#include <zelkora/broker.hpp>
#include <zelkora/config.hpp>
#include <zelkora/error.hpp>

namespace zelkora {

// Process-wide set-up of the libraries the connectors share (libcurl's global
// state). Call once, from the main thread, before anything can start a thread
// that might use them; it is not thread-safe and loads OpenSSL, so a front end
// may do its cheap work (argument checks, --help) first.
void init_process();

// Connects to the broker the configuration names (DXtrade or IBKR) and returns
// the session: the request handle, the first state snapshot and the streamer.
Result<BrokerSession> connect(const Config& config);

}  // namespace zelkora
