#pragma once
// Connecting to TWS or IB Gateway over the TWS API: the client id of each
// connect, the account choice and live-account guard, the initial state and
// the session (handle and streamer) it hands back.
//
// The TWS client library's own types stay behind forward declarations here so
// that the front end does not compile them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <zelkora/broker.hpp>
#include <zelkora/config.hpp>
#include <zelkora/session.hpp>

namespace tws {
class ByteStream;
}

namespace zelkora::ibkr {

// Taken (and advanced) by every connect of the process and added to the base client
// id, so two sessions of one process never present the same id to TWS.
extern std::atomic<std::uint32_t> CLIENT_ID_OFFSET;

// Connects, picks the account, refuses live accounts unless allowed, fills the
// initial state and opens the order-update and P&L subscriptions.
Result<BrokerSession> connect(const Config& config);
// The same session over `stream` instead of a connection to the configured
// gateway address (recorded traffic replayed in-process, say).
Result<BrokerSession> connect(const Config& config, std::unique_ptr<tws::ByteStream> stream);

// The session the front end reads through, over a connected one; `flex` is the
// query that serves history older than TWS's day.
std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts,
                                      std::optional<IbkrFlexConfig> flex = std::nullopt);

}  // namespace zelkora::ibkr
