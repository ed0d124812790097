#pragma once
// A small client of the freedesktop Secret Service (gnome-keyring and friends)
// over libdbus-1: store and look up text secrets by their attributes.
//
// Every call opens its own private bus connection and closes it again, so the
// store can be used from any thread and a daemon restart between calls is
// harmless. Every D-Bus round trip has a timeout and an unlock prompt is waited
// for only a bounded time, so nothing hangs when no desktop is around.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkora::secret_service {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A failure, told apart by what a caller can do about it.
struct Failure {
    enum class Kind {
        NotFound,     // no item carries the attributes
        Unreachable,  // no bus, or no Secret Service on it
        Other,        // the service answered and refused, or a prompt failed
    };
    Kind kind;
    std::string text;
};

struct Timeouts {
    // One method call, including activating the daemon on the bus.
    std::chrono::milliseconds call{10000};
    // How long a user may take to answer an unlock prompt.
    std::chrono::milliseconds prompt{60000};
};

// Stores `secret` in the default collection under exactly these attributes,
// replacing what was stored under them before.
std::expected<void, Failure> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                                   const Timeouts& timeouts = {});

// The secret of the first item carrying these attributes (unlocking it if needed).
std::expected<std::string, Failure> lookup(const Attributes& attributes, const Timeouts& timeouts = {});

// A failure of lookup_all and the query it belongs to.
struct LookupFailure {
    std::size_t query;
    Failure failure;
};

// The secrets of several lookups, in query order, over one connection and one
// session: a search per query, then all secrets in a single GetSecrets call.
// Queries are worked through in order and the first failure ends the call; a
// failure that belongs to no query in particular (the bus, the session, the
// GetSecrets call itself) is reported against query 0. `reached`, when given,
// is called once the bus connection is up, before the first method call.
std::expected<std::vector<std::string>, LookupFailure> lookup_all(std::span<const Attributes> queries,
                                                                  const Timeouts& timeouts = {},
                                                                  const std::function<void()>& reached = {});

// Where the first item of a search stands.
enum class ItemState { Missing, Unlocked, Locked };

// The state of each query's items, in query order: searches only, so nothing is
// unlocked, no prompt is shown and no secret is read.
std::expected<std::vector<ItemState>, Failure> inspect(std::span<const Attributes> queries,
                                                        const Timeouts& timeouts = {});

}  // namespace zelkora::secret_service
