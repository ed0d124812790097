#pragma once
// The request handle of an IBKR session: orders, cancels, symbol search,
// instrument info, the account switch and the snapshots asked for on demand.
// It owns the session's TWS client until disconnect() lets it go.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/broker.hpp>

namespace tws {
class Client;
}

namespace zelkora::ibkr {

// Symbols whose quotes were asked for, handed from the handle to the streamer,
// which owns the market-data subscriptions and the channel their ticks go on.
struct QuoteAsks {
    std::mutex mutex;
    std::vector<std::string> symbols;  // not yet taken by the streamer
};

class IbkrHandle final : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
               std::string account);

    // A reference of the caller's own; fails once disconnect() has taken the client.
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string active_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
    const std::shared_ptr<QuoteAsks>& quote_asks() const { return quote_asks_; }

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
    // Hands the symbols to the streamer; its ticks come as price updates.
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Result<std::vector<Position>> get_positions() const override;
    Result<std::vector<Order>> get_orders() const override;
    std::string broker_name() const override;
    // From TWS's day start to now.
    Result<std::vector<Fill>> todays_fills(std::chrono::milliseconds answer_bound) const override;
    // The open orders and the completed ones (every client's) from TWS's day start on.
    Result<std::vector<Order>> todays_orders(std::chrono::milliseconds answer_bound) const override;
    void disconnect() const override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::shared_ptr<QuoteAsks> quote_asks_ = std::make_shared<QuoteAsks>();
    mutable std::mutex client_mutex_;
    mutable std::shared_ptr<tws::Client> client_slot_;  // empty once disconnected
    mutable std::shared_mutex account_mutex_;
    mutable std::string active_account_;
};

}  // namespace zelkora::ibkr
