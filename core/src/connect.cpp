#include <zelkora/connect.hpp>

#include <curl/curl.h>

#include "dxtrade/session/mod.hpp"
#include "ibkr/mod.hpp"

namespace zelkora {

void init_process() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<BrokerSession> connect(const Config& config) {
    if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect(config);
    return dxtrade::connect(config);
}

}  // namespace zelkora
