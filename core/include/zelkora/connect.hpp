#pragma once
// The two calls a front end makes before it works with a broker: the
// process-wide set-up, then the connect that picks the connector the
// configuration names.

#include <zelkora/broker.hpp>
#include <zelkora/config.hpp>
#include <zelkora/error.hpp>

namespace zelkora {

// Process-wide set-up, called once from the main thread before anything can
// start a thread. There is nothing to do at start today: libcurl and libdbus-1
// are opened, and libcurl's global state set up, on their first use (once,
// thread-safe), so runs that need neither never load them.
void init_process();

// Connects to the broker the configuration names (DXtrade or IBKR) and returns
// the session: the request handle, the first state snapshot and the streamer.
Result<BrokerSession> connect(const Config& config);

}  // namespace zelkora
