#pragma once
// The doctor's checks of a Flex setup ([ibkr.flex] in the configuration): the
// token is in the credential store (never shown), and the Flex Web Service
// accepts it for the configured query (one SendRequest, which reads nothing).

#include <zelkora/config.hpp>

#include "doctor/check_list.hpp"

namespace zelkora::ibkr::flex {

// Adds nothing when the configuration has no [ibkr.flex].
void probe(const LoadReport& loaded, doctor::CheckList& checks);

}  // namespace zelkora::ibkr::flex
