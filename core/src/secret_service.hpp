#pragma once
// A small client of the freedesktop Secret Service (gnome-keyring and friends)
// over libdbus-1: store and look up one text secret by its attributes.
//
// Every call opens its own private bus connection and closes it again, so the
// store can be used from any thread and a daemon restart between calls is
// harmless. Every D-Bus round trip has a timeout and an unlock prompt is waited
// for only a bounded time, so nothing hangs when no desktop is around.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"  // StoreError

namespace zelkora::secret_service {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
    // One method call, including activating the daemon on the bus.
    std::chrono::milliseconds call{10000};
    // How long a user may take to answer an unlock prompt.
    std::chrono::milliseconds prompt{60000};
};

// Stores `secret` in the default collection under exactly these attributes,
// replacing what was stored under them before.
std::expected<void, StoreError> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                                      const Timeouts& timeouts = {});

// The secret of the first item carrying these attributes (unlocking it if needed).
std::expected<std::string, StoreError> lookup(const Attributes& attributes, const Timeouts& timeouts = {});

}  // namespace zelkora::secret_service
