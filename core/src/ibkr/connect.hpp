#pragma once
// Connecting to TWS or IB Gateway over the TWS API: the client id of each
// connect, the account choice and live-account guard, the initial state and
// the session (handle and streamer) it hands back.
//
// The TWS client library's own types stay behind forward declarations here so
// that the front end does not compile them.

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

// The offset from the configured client id that one connection of this process
// presents, held while that connection is open and given back when it closes: two
// connections of one process never present the same id to TWS, and a reconnect
// after the old connection closed presents the configured id again, so a long
// run does not walk through the gateway's client ids.
class ClientIdLease {
public:
    // The lowest offset no open connection of this process holds.
    static ClientIdLease take();
    ClientIdLease(ClientIdLease&& other) noexcept;
    ClientIdLease& operator=(ClientIdLease&&) = delete;
    ClientIdLease(const ClientIdLease&) = delete;
    ~ClientIdLease();
    std::uint32_t offset() const { return offset_; }

private:
    explicit ClientIdLease(std::uint32_t offset) : offset_(offset) {}
    std::uint32_t offset_ = 0;
    bool held_ = false;
};

// The offset the next connect of this process takes.
std::uint32_t next_client_id_offset();

// Connects, picks the account, refuses live accounts unless allowed, fills the
// initial state and opens the order-update and P&L subscriptions.
Result<BrokerSession> connect(const Config& config);
// The same session over `stream` instead of a connection to the configured
// gateway address (recorded traffic replayed in-process, say).
Result<BrokerSession> connect(const Config& config, std::unique_ptr<tws::ByteStream> stream);

// The session the front end reads through, over a connected one; `allow_live`
// judges the accounts it is switched to, `flex` is the query that serves history
// older than TWS's day.
std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts, bool allow_live,
                                      std::optional<IbkrFlexConfig> flex = std::nullopt);

}  // namespace zelkora::ibkr
