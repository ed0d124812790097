#pragma once
// Push messages of the DXtrade Atmosphere socket: the envelope and the decoded
// message variants with their wire bodies. Their meaning for the broker (events,
// accounts) is the connector's mapping, not the wire's.
// nlohmann stays out of this header (json_fwd only): JSON values that must be
// kept as they came are held as compact text (JsonText).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/records.hpp>

namespace zelkora::dxtrade {

// ---------------------------------------------------------------------------
// Wire records read from message bodies. Keys are the server's JSON keys.

// The server's account record; "id" may be a string or a number.
struct DxTradeAccount {
    JsonText id;  // required; any JSON value, kept as compact JSON text
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    bool operator==(const DxTradeAccount&) const = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> currentAccount;
    std::vector<DxTradeAccount> availableAccounts;
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> allMetrics;
};

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> markPrice;
    std::optional<std::int64_t> date;
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> lastDirection;
};

struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> dayHigh;
    std::optional<double> dayLow;
    std::optional<double> dayOpen;
    std::optional<double> dayClosePrice;
    std::optional<double> prevDayClose;
    std::optional<std::int64_t> openInterest;
    std::optional<std::int64_t> quantity;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destinationCodes;
};

struct ShortLocateOrderWire {
    std::int64_t orderId = 0;  // required
    std::string accountId;
    std::string accountCode;
    std::int64_t createdTime = 0;
    std::string state;
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::int64_t offerQuantity = 0;
    std::int64_t filledQuantity = 0;
    double offerPrice = 0;
    double fillPrice = 0;
    double totalPrice = 0;
    std::string provider;
    std::int64_t expiresIn = 0;
    std::optional<std::string> rejectReason;
};

struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> requestId;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requestedQuantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> availableQuantity;
    std::optional<double> rate;
    std::optional<double> ratePerShare;
    std::optional<double> totalCost;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> expirationTime;
    std::optional<std::int64_t> createdTime;
    std::optional<std::string> message;
};

struct DefaultRoutesBody {
    std::map<std::string, TextMap> defaultRoutes;
};

struct UserSettingsBody {
    TextMap settings;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;
    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderExchangeWire {
    std::string exchangeCode;
    std::int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;
    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;
    std::optional<std::string> exchangeCode;
    double price = 0;
    double size = 0;
    std::optional<std::string> type;
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// A rejected order found in a MESSAGE trade log (built, not read).
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

// ---------------------------------------------------------------------------
// Decoded messages. The variant order is fixed (index = position below).

namespace msg {
struct Accounts { std::vector<DxTradeAccount> available; std::optional<DxTradeAccount> current; bool operator==(const Accounts&) const = default; };
struct AccountSwitched { std::string account_id; bool operator==(const AccountSwitched&) const = default; };
struct AccountMetrics { ::zelkora::AccountMetrics metrics; std::string account_id; bool operator==(const AccountMetrics&) const = default; };
struct Orders { std::string account_id; std::vector<Order> orders; bool operator==(const Orders&) const = default; };
struct Positions { std::string account_id; std::vector<Position> positions; bool operator==(const Positions&) const = default; };
struct Instruments { std::vector<Instrument> instruments; bool operator==(const Instruments&) const = default; };
struct Quotes { std::vector<PriceQuote> quotes; bool operator==(const Quotes&) const = default; };
struct Trades { std::vector<PriceQuote> quotes; bool operator==(const Trades&) const = default; };
struct Summaries { std::vector<PriceQuote> quotes; bool operator==(const Summaries&) const = default; };
struct ShortLocateDestinations { std::vector<std::string> codes; bool operator==(const ShortLocateDestinations&) const = default; };
struct ShortLocateUpdate { ShortLocateRequest request; bool operator==(const ShortLocateUpdate&) const = default; };
struct ShortLocateOrders { std::vector<ShortLocateRequest> requests; bool operator==(const ShortLocateOrders&) const = default; };
struct DefaultRoutes { std::map<std::string, TextMap> routes; bool operator==(const DefaultRoutes&) const = default; };
struct UserSettings { TextMap settings; bool operator==(const UserSettings&) const = default; };
struct Ladder { std::vector<LadderBookWire> books; bool operator==(const Ladder&) const = default; };
struct TimeAndSales { std::vector<TimeAndSaleSymbolWire> symbols; bool operator==(const TimeAndSales&) const = default; };
struct OrderRejections { std::vector<OrderRejection> rejections; bool operator==(const OrderRejections&) const = default; };
// A message nobody decodes: the envelope's type and its body as compact JSON.
// For a type that is decoded whose body could not be read, `unreadable` says
// why, and `account_id` is the envelope's account (as text, empty when none):
// an ORDERS or POSITIONS list lost that way is not an empty list.
struct Unhandled {
    std::string type;
    JsonText body;
    std::string account_id;
    std::optional<std::string> unreadable;
    bool operator==(const Unhandled&) const = default;
};
}  // namespace msg

using DxTradeMessage = std::variant<
    msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders, msg::Positions, msg::Instruments,
    msg::Quotes, msg::Trades, msg::Summaries, msg::ShortLocateDestinations, msg::ShortLocateUpdate,
    msg::ShortLocateOrders, msg::DefaultRoutes, msg::UserSettings, msg::Ladder, msg::TimeAndSales,
    msg::OrderRejections, msg::Unhandled>;

// What one WebSocket text message yields.
struct AtmosphereFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;
};

// Splits one frame at every "|" and decodes each part on its own: empty and
// digit-only parts are skipped, the first UUID-shaped part is the tracking id,
// every other part must be one envelope. Pure: nothing carries over between
// frames (the socket's FrameReassembler in reassembly.hpp does that).
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// ---------------------------------------------------------------------------
// Conversions the decoder applies.

// null → "", string → itself, number → decimal text (shortest round trip,
// whole floats with ".0"), anything else → compact JSON.
std::string value_to_string(const nlohmann::json& value);

// SHORT_LOCATE_ORDER element → request.
ShortLocateRequest to_short_locate_request(ShortLocateOrderWire wire);
// SHORT_LOCATE_UPDATE/QUOTE/STATUS/REQUEST body → request; absent without "id" and "requestId".
std::optional<ShortLocateRequest> to_short_locate_request(ShortLocateUpdateBody body);

}  // namespace zelkora::dxtrade
