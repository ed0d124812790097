#pragma once
// Broker-neutral records. Field names of the records read from DXtrade JSON are
// the server's keys, so the readers and writers can name them one to one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelkora {

// An arbitrary JSON value kept as it came, stored as its compact text so this
// header stays free of the JSON library.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

using TextMap = std::map<std::string, std::string>;

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;
    std::optional<double> legRatio;
    std::optional<double> quantity;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<double> averagePrice;
    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;
    std::optional<double> quantity;
    std::optional<double> limitPrice;
    std::optional<double> averagePrice;
    std::optional<double> filledQuantity;
    std::optional<double> remainingQuantity;
    std::optional<std::string> rejectReason;
    std::optional<std::string> timeInForce;
    // Read only so the push decoder can fill in missing fields; never written.
    std::optional<JsonText> instruments;
    std::optional<std::int64_t> createdTime;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::int64_t> lastFillTime;
    // Interactive Brokers' permanent id: what tells an order apart across
    // connections and in the completed orders, which carry no order id. Never written.
    std::optional<std::int64_t> permId;
    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;
    std::optional<std::string> positionCode;
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    std::optional<JsonText> takeProfit;
    std::optional<JsonText> stopLoss;
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<TextMap> additionalFields;
    bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;
    bool operator==(const AccountMetrics&) const = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> volume;
    bool operator==(const PriceQuote&) const = default;
};

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    std::optional<bool> paperMoney;
    bool operator==(const Account&) const = default;
};

struct SymbolSuggest {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> exchange;
    std::optional<double> tickSize;
    bool operator==(const SymbolSuggest&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ...: the value's name.
const char* to_string(ShortLocateStatus status);

struct ShortLocateQuote {
    std::string expiresAt;
    std::int64_t availableQuantity = 0;
    double ratePerShare = 0;
    double totalCost = 0;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::string destination;
    std::optional<ShortLocateQuote> quote;
    std::string createdTime;
    std::int64_t requestedQuantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    bool operator==(const ShortLocateRequest&) const = default;
};

// One execution of an order, with what its commission report said. Quantities
// are positive whatever the side; the commission is a positive cost.
struct Fill {
    std::int64_t time = 0;  // epoch milliseconds, UTC
    std::string account;
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    double quantity = 0;
    double price = 0;
    std::optional<double> commission;
    std::optional<std::string> commissionCurrency;
    std::optional<double> realizedPnl;
    std::string execId;
    std::optional<std::int64_t> permId;
    std::optional<std::int64_t> orderId;
    std::optional<std::string> orderRef;
    std::optional<std::string> exchange;
    bool operator==(const Fill&) const = default;
};

// UTC "%Y-%m-%dT%H:%M:%SZ" of epoch milliseconds (floor division); empty when out of range.
std::string epoch_ms_to_iso(std::int64_t ms);
// The same with the milliseconds when there are any: "2026-12-17T14:30:05.250Z".
std::string epoch_ms_to_iso_millis(std::int64_t ms);

// Shortest round-trip text of a double: the fewest digits that read back as the
// same value, plain decimal when 1e-5 <= |value| < 1e16 (and for zero), with
// ".0" on whole numbers ("100.0", "0.25", "0.00001"), else "<digits>e<exponent>"
// without "+" or leading zeros ("1e21", "1e-6", "1.5e-7"). Non-finite values
// give "NaN", "inf", "-inf".
std::string format_shortest(double value);

}  // namespace zelkora
