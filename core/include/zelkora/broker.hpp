#pragma once
// The contract between the front end and the broker connectors: events,
// the shared request handle, the streamer and the session a connect returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/events.hpp>
#include <zelkora/records.hpp>
#include <zelkora/state.hpp>

namespace zelkora {

// Request interface of a connected broker. Shared between the front end and the
// connector's threads; every operation may be called from any thread.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(std::string_view symbol, std::string_view side, double quantity,
                                            std::string_view order_type, std::optional<double> limit_price,
                                            std::optional<double> stop_price, std::string_view tif,
                                            std::optional<std::string_view> position_effect,
                                            std::optional<std::string_view> instrument_id) const = 0;
    virtual Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const = 0;
    virtual Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text) const = 0;
    virtual Result<Instrument> get_instrument_info(std::string_view symbol) const = 0;
    virtual Status switch_account(std::string_view account_id) const = 0;
    virtual Status subscribe_quotes(const std::vector<std::string>& symbols) const;
    virtual Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const;
    virtual Status subscribe_timeandsale(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const;
    virtual Result<std::vector<Position>> get_positions() const;
    virtual Result<std::vector<Order>> get_orders() const;
    virtual std::string broker_name() const = 0;
    virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const;
    // The account's executions of the broker's current trading day, each part of
    // the answer awaited up to `answer_bound`; brokers without execution records
    // answer that they are not available.
    virtual Result<std::vector<Fill>> todays_fills(std::chrono::milliseconds answer_bound) const;
    // The account's orders of the broker's current trading day as the broker
    // keeps them, those that ended (filled, cancelled, rejected) included, each
    // part of the answer awaited up to `answer_bound`. Brokers that push their
    // history instead (request_order_history) answer that it is not available.
    virtual Result<std::vector<Order>> todays_orders(std::chrono::milliseconds answer_bound) const;
    virtual Status request_short_locate(std::string_view symbol, std::int64_t quantity,
                                        std::string_view destination) const;
    virtual Status accept_short_locate(std::string_view locate_id) const;
    virtual Status decline_short_locate(std::string_view locate_id) const;
    virtual void disconnect() const;
};

// What starting a streamer yields: the events and the thread that feeds them.
struct StreamStart {
    EventReceiver events;
    std::thread thread;
    // Asks the thread to end (its connection is closed under it) and waits up to
    // the bound; true once the thread has finished its work, so that joining it
    // returns at once. Empty for a streamer whose thread cannot be ended early.
    std::function<bool(std::chrono::milliseconds)> stop;
};

// Turns the broker's pushed data into events once started; starting consumes it.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    static StreamStart start(std::unique_ptr<BrokerStreamer> streamer) { return streamer->run(); }

protected:
    // Moves the streamer's resources into a new thread; called once, by start().
    virtual StreamStart run() = 0;
};

struct BrokerSession {
    AppState state;
    std::shared_ptr<const BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace zelkora
