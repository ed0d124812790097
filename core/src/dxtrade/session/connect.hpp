#pragma once
// The DXtrade connector: connect sequence and the shared request handle.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/broker.hpp>
#include <zelkora/config.hpp>
#include <zelkora/session.hpp>
#include "dxtrade/session/auth.hpp"
#include "dxtrade/transport/http.hpp"

namespace zelkora::dxtrade {

class DxTradeHandle final : public BrokerHandle {
public:
    DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::optional<std::string> default_stock_route, std::shared_ptr<HttpClient> http,
                  CookieJar cookies, std::optional<std::string> account_id, bool allow_live);

    // The 16 request headers of every REST call, built fresh each time.
    HeaderList auth_headers() const;

    // Order entry (orders.cpp)
    Result<std::string> place_order(std::string_view symbol, std::string_view side, double quantity,
                                    std::string_view order_type, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view tif,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const override;
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
    // Instrument search and info (instruments.cpp)
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text) const override;
    Result<Instrument> get_instrument_info(std::string_view symbol) const override;
    // Market data subscriptions (subscriptions.cpp)
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override;
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    // Short locate, order history, account switching (requests.cpp)
    Status switch_account(std::string_view account_id) const override;
    std::string broker_name() const override;
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    Status request_short_locate(std::string_view symbol, std::int64_t quantity,
                                std::string_view destination) const override;
    Status accept_short_locate(std::string_view locate_id) const override;
    Status decline_short_locate(std::string_view locate_id) const override;

    // What connect() found, fixed for the handle's life, then the cookie jar and
    // the selected account, which later answers change, each behind its mutex.
    const std::string base_url;
    const std::string csrf_token;
    const std::string tracking_id;
    const std::optional<std::string> default_stock_route;
    const std::shared_ptr<HttpClient> http;
    mutable std::mutex cookies_mutex;
    mutable CookieJar cookies;  // guarded by cookies_mutex
    mutable std::mutex account_id_mutex;
    mutable std::optional<std::string> account_id;  // guarded by account_id_mutex
    const bool allow_live;

    // A copy of the account id the REST operations act for.
    std::optional<std::string> current_account() const;
};

// Logs in, opens the push socket, selects the configured account and returns
// the filled state, the shared handle and the (not yet started) streamer.
Result<BrokerSession> connect(const Config& config);

// Why a DXtrade session answers no fills.
Error no_fills();

// The session the front end reads through, over a connected one; `allow_live`
// judges the accounts it is switched to.
std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts, bool allow_live);

}  // namespace zelkora::dxtrade
