#pragma once
// The doctor's checks of an Interactive Brokers setup: the gateway port, the API
// handshake and its server version, the managed accounts, the account a connect
// would use and whether it may be used (paper, or live with allow_live). Sends
// the handshake and a managed-accounts request, nothing else.

#include <zelkora/config.hpp>

#include "doctor/check_list.hpp"

namespace zelkora::ibkr {

void probe(const Config& config, doctor::CheckList& checks);

}  // namespace zelkora::ibkr
