#pragma once
// The Interactive Brokers connector over the TWS API.

#include "broker.hpp"
#include "config.hpp"

namespace zelkora::ibkr {

// Added to the configured client id base on each connection attempt of a process.
// (See the connector for the exact rule.)
Result<BrokerSession> connect(const Config& config);

}  // namespace zelkora::ibkr
