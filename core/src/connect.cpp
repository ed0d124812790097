#include <zelkora/connect.hpp>

#include "dxtrade/session/connect.hpp"
#include "ibkr/connect.hpp"

namespace zelkora {

// libcurl is opened and initialised on the first HTTP request instead (once,
// thread-safe: see libcurl.hpp), so a run that never speaks HTTP never loads it.
void init_process() {}

Result<BrokerSession> connect(const Config& config) {
    if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect(config);
    return dxtrade::connect(config);
}

}  // namespace zelkora
