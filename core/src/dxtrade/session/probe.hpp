#pragma once
// The doctor's checks of a DXtrade setup: the credential store and its two
// entries, then the platform one layer at a time (address, TCP, TLS, start page,
// login, push socket). The only requests sent are those of a login; the session
// it opens is left to expire.

#include <zelkora/config.hpp>

#include "doctor/check_list.hpp"

namespace zelkora::dxtrade {

void probe(const LoadReport& loaded, doctor::CheckList& checks);

}  // namespace zelkora::dxtrade
