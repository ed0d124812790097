#pragma once
// The events that broker connectors push to the front end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zelkora/channel.hpp>
#include <zelkora/records.hpp>

namespace zelkora {

struct DepthExchange {
    std::string exchange_code;
    std::int64_t size = 0;
    bool operator==(const DepthExchange&) const = default;
};

struct DepthLevel {
    double price = 0;
    std::int64_t size = 0;
    std::vector<DepthExchange> exchanges;
    bool operator==(const DepthLevel&) const = default;
};

namespace events {
struct AccountsUpdate { std::vector<Account> available; std::optional<Account> current; bool operator==(const AccountsUpdate&) const = default; };
struct AccountSwitched { std::string account_id; bool operator==(const AccountSwitched&) const = default; };
struct MetricsUpdate { AccountMetrics metrics; std::string account_id; bool operator==(const MetricsUpdate&) const = default; };
struct OrdersSnapshot { std::string account_id; std::vector<Order> orders; bool operator==(const OrdersSnapshot&) const = default; };
struct PositionsSnapshot { std::string account_id; std::vector<Position> positions; bool operator==(const PositionsSnapshot&) const = default; };
struct InstrumentsUpdate { std::vector<Instrument> instruments; bool operator==(const InstrumentsUpdate&) const = default; };
// `delayed`: from delayed market data (a market-data permission the account lacks).
struct PriceUpdate { PriceQuote quote; bool delayed = false; bool operator==(const PriceUpdate&) const = default; };
struct ShortLocateDestinations { std::vector<std::string> destinations; bool operator==(const ShortLocateDestinations&) const = default; };
struct ShortLocateUpdate { ShortLocateRequest request; bool operator==(const ShortLocateUpdate&) const = default; };
struct OrderRejected { std::string order_code; std::string symbol; std::string reason; bool operator==(const OrderRejected&) const = default; };
struct DepthUpdate { std::string symbol; std::vector<DepthLevel> bids; std::vector<DepthLevel> asks; bool operator==(const DepthUpdate&) const = default; };
struct TimeAndSale { std::string symbol; std::string exchange; std::int64_t time = 0; double price = 0; double size = 0; bool operator==(const TimeAndSale&) const = default; };
struct DefaultRoutes { std::map<std::string, TextMap> routes; bool operator==(const DefaultRoutes&) const = default; };
struct UserSettings { TextMap settings; bool operator==(const UserSettings&) const = default; };
// The stream is alive. `from_server`: a frame came from the server (its own
// heartbeat, a ping, a message carrying nothing we show) since the last event;
// false: only the stream's read timeout passed, so the server may have gone quiet.
struct Heartbeat { bool from_server = false; bool operator==(const Heartbeat&) const = default; };
// One execution of the account, its commission joined where known.
struct FillUpdate { Fill fill; bool operator==(const FillUpdate&) const = default; };
}  // namespace events

// The variant order is part of the contract: BrokerEvent::index() is the kind's
// number printed in diagnostics.
using BrokerEvent = std::variant<
    events::AccountsUpdate, events::AccountSwitched, events::MetricsUpdate, events::OrdersSnapshot,
    events::PositionsSnapshot, events::InstrumentsUpdate, events::PriceUpdate,
    events::ShortLocateDestinations, events::ShortLocateUpdate, events::OrderRejected,
    events::DepthUpdate, events::TimeAndSale, events::DefaultRoutes, events::UserSettings,
    events::Heartbeat, events::FillUpdate>;

// Position of the event's variant in the list above (0..15).
inline std::size_t event_kind(const BrokerEvent& event) { return event.index(); }

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

}  // namespace zelkora
