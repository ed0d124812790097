#pragma once
// The Interactive Brokers connector: a session with TWS or IB Gateway over the
// TWS API, its request handle and its streamer.
//
// The TWS client library's own types stay behind forward declarations here so
// that the front end does not compile them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/broker.hpp>
#include <zelkora/config.hpp>

namespace tws {
class ByteStream;
class Client;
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

// Snapshots. A request that cannot be sent, or an answer cut short by an error or
// by the end of the connection, is an error rather than a shorter list. Open
// orders are those of `account`: TWS answers with every managed account's.
Result<std::optional<AccountMetrics>> read_account_summary(tws::Client& client, std::string_view account);
Result<std::vector<Position>> read_positions(tws::Client& client, std::string_view account);
Result<std::vector<Order>> read_open_orders(tws::Client& client, std::string_view account);

class IbkrHandle final : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
               std::string account);

    // A reference of the caller's own; fails once disconnect() has taken the client.
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string active_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

    Result<std::string> place_order(std::string_view symbol, std::string_view side, double quantity,
                                    std::string_view order_type, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view tif,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const override;
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text) const override;
    Result<Instrument> get_instrument_info(std::string_view symbol) const override;
    Status switch_account(std::string_view account_id) const override;
    Result<std::vector<Position>> get_positions() const override;
    Result<std::vector<Order>> get_orders() const override;
    std::string broker_name() const override;
    void disconnect() const override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    mutable std::mutex client_mutex_;
    mutable std::shared_ptr<tws::Client> client_slot_;  // empty once disconnected
    mutable std::shared_mutex account_mutex_;
    mutable std::string active_account_;
};

class IbkrStreamer final : public BrokerStreamer {
public:
    struct Subscriptions;  // the order-update and P&L subscriptions

    IbkrStreamer(std::unique_ptr<Subscriptions> subscriptions, std::shared_ptr<const IbkrHandle> handle,
                 std::shared_ptr<std::atomic<bool>> shutdown);
    ~IbkrStreamer() override;

protected:
    // Starts the position polling thread, which starts the order and P&L threads.
    StreamStart run() override;

private:
    std::unique_ptr<Subscriptions> subscriptions_;
    std::shared_ptr<const IbkrHandle> shared_handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
};

}  // namespace zelkora::ibkr
