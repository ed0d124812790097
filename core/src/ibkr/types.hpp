#pragma once
// Conversions between what TWS reports and the broker-neutral records.
//
// The items below are our own plain copies of the few TWS values the connector
// reads; the connector's files fill them from the client library, so this header (and its
// tests) stay free of the wire types.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/error.hpp>
#include <zelkora/state.hpp>
#include <zelkora/records.hpp>

namespace zelkora::ibkr {

inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientIdBase = 2001;

// The account summary tags we ask for. The ledger group brings the P&L rows.
inline constexpr std::string_view kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// ---- TWS items as the connector sees them ----

struct SummaryRow {
    std::string account;
    std::string tag;
    std::string value;
};

struct PositionRow {
    std::string account;
    std::int64_t con_id = 0;
    std::string symbol;
    double size = 0;  // NaN when TWS sent something that is not a number
    double avg_cost = 0;
};

struct OpenOrderItem {
    std::int32_t order_id = 0;
    std::string symbol;
    std::string action;  // BUY, SELL, SSHORT, SLONG
    double total_quantity = 0;
    std::string order_type;
    std::optional<double> limit_price;
    std::string tif;
    std::string account;
    std::string state_status;  // the order state's status
    std::int64_t perm_id = 0;  // 0 when TWS sent none
    bool operator==(const OpenOrderItem&) const = default;
};

struct OrderStatusItem {
    std::int32_t order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;  // 0 when TWS sent none
    bool operator==(const OrderStatusItem&) const = default;
};

// What tells one order from another. TWS does not keep order ids unique: orders
// entered in the TWS window all come back as order 0, and other API clients reuse
// ids. The permanent id is unique per account; the order id stands in only where
// TWS sends no permanent id.
struct OrderKey {
    std::int64_t perm_id = 0;
    std::int32_t order_id = 0;  // used only when perm_id is 0
    auto operator<=>(const OrderKey&) const = default;
};
OrderKey order_key(std::int32_t order_id, std::int64_t perm_id);
inline OrderKey order_key(const OpenOrderItem& o) { return order_key(o.order_id, o.perm_id); }
inline OrderKey order_key(const OrderStatusItem& s) { return order_key(s.order_id, s.perm_id); }

struct PnlItem {
    std::optional<double> daily;  // TWS sends it with every update; absent only when left unset
    std::optional<double> unrealized;
    std::optional<double> realized;
};

struct ContractDescriptionItem {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string exchange;  // primary exchange code; may be empty
    std::string description;
};

struct ContractDetailsItem {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string currency;
    std::string multiplier;
    std::string description;
    std::string long_name;
    double min_tick = 0;
    std::vector<std::string> trading_hours;  // one entry per session text
};

// ---- Conversions ----

Account account_from_ibkr(std::string_view id);
std::string normalize_order_status(std::string_view status);
std::string order_type_from_ibkr(std::string_view tws_type);
std::string tif_from_ibkr(std::string_view tws_tif);
// The limit price of an order of this TWS type, or none when the type has no limit.
// TWS writes 0 into the limit price of market, stop and the other unlimited types,
// and of the relative and pegged types that were given no price cap.
std::optional<double> limit_price_from_ibkr(std::string_view tws_type, std::optional<double> price);
Order order_from_ibkr(const OpenOrderItem& order, const OrderStatusItem* status);

// A decimal number as TWS writes it; also accepts a leading '+', "inf" and "nan".
std::optional<double> parse_number(std::string_view text);

// Folds summary rows of one answer; rows of other accounts and non-numeric values are skipped.
class SummaryCollector {
public:
    explicit SummaryCollector(std::string account) : account_(std::move(account)) {}
    void add(const SummaryRow& row);
    // Absent when no usable row arrived.
    std::optional<AccountMetrics> metrics() const;

private:
    std::string account_;
    std::map<std::string, double, std::less<>> values_;
};

// The kept position of a row for `account`, or none (other account, size 0).
std::optional<Position> position_from_ibkr(const PositionRow& row, std::string_view account);

// The open orders of `account` in an open-orders answer, in the order they came,
// each converted with the latest status of the answer (TWS sends it before or
// after the open order). TWS answers with the orders of every managed account.
class OrderTracker;

class OpenOrdersCollector {
public:
    explicit OpenOrdersCollector(std::string account) : account_(std::move(account)) {}
    void on_status(const OrderStatusItem& status);
    void on_open_order(const OpenOrderItem& order);
    std::vector<Order> take();
    // Hands every order read (of any account) to the order stream's caches.
    void seed(OrderTracker& tracker) const;

private:
    std::string account_;
    std::map<OrderKey, OrderStatusItem> statuses_;
    std::vector<OpenOrderItem> open_items_;
    std::map<OrderKey, OpenOrderItem> ours_;  // the account's, the latest form of each
    std::vector<OrderKey> arrival_;           // the account's orders, first arrival first
};

// The order stream's caches: an update yields the order to send, if any. Orders
// of accounts other than `account` (the current one when the item arrives) are
// cached but not sent. An order is let go of once its final state was sent, and
// statuses of orders not known (yet) are kept up to a bound: a day of ever-new
// orders costs nothing once they ended.
class OrderTracker {
public:
    std::optional<Order> on_status(const OrderStatusItem& status, std::string_view account);
    std::optional<Order> on_open_order(const OpenOrderItem& order, std::string_view account);
    // An order known from the connect snapshot, so that a later status of it
    // alone (without its open order again) yields the order.
    void seed(const OpenOrderItem& order, const OrderStatusItem* status);
    // How many orders and statuses are held.
    std::size_t held() const { return statuses_.size() + open_orders_.size() + early_statuses_.size(); }

    // How many statuses of orders not known are kept for their orders.
    static constexpr std::size_t kMaxEarlyStatuses = 1000;

private:
    void forget(const OrderKey& key);

    std::map<OrderKey, OrderStatusItem> statuses_;
    std::map<OrderKey, OpenOrderItem> open_orders_;
    std::map<OrderKey, OrderStatusItem> early_statuses_;  // ahead of their open orders
};

// Whether a TWS status is an order's last: Filled, Cancelled, ApiCancelled, Inactive.
bool final_order_status(std::string_view status);

// Two P&L updates of a burst as one: the later figures, the earlier where the later leaves one unset.
PnlItem latest_pnl(const PnlItem& earlier, const PnlItem& later);

// The summary's metrics with a P&L update laid over them; an unset figure is absent.
AccountMetrics overlay_pnl(std::optional<AccountMetrics> summary, const PnlItem& pnl);

// ---- Connection ----

// The configured id when it is managed, else the first managed account. `managed` is not empty.
std::string choose_account(const std::vector<std::string>& managed, const std::optional<std::string>& configured);

// Base id plus the process's offset; none when the sum leaves the 32-bit range.
std::optional<std::int32_t> effective_client_id(std::optional<std::int32_t> configured, std::uint32_t offset);

// "Failed to connect to TWS/Gateway at ..." with a hint picked from the library's text.
std::string connection_failure_message(std::string_view address, std::int32_t client_id, std::string_view error);

// ---- Orders and contracts ----

struct TwsOrderSpec {
    std::string action;      // BUY or SELL
    std::string order_type;  // MKT or LMT
    std::optional<double> limit_price;
    std::string tif;  // DAY, GTC, IOC
    bool operator==(const TwsOrderSpec&) const = default;
};

// Checks the order type and fills what TWS needs; fails before any contact with TWS.
Result<TwsOrderSpec> order_spec(std::string_view side, std::string_view order_type,
                                std::optional<double> limit_price, std::string_view tif);

// A signed 32-bit decimal: optional sign, digits only.
std::optional<std::int32_t> parse_order_id(std::string_view text);

std::string sec_type_label(std::string_view code);
SymbolSuggest symbol_suggest_from_ibkr(const ContractDescriptionItem& item);
Instrument instrument_from_ibkr(const ContractDetailsItem& item);

}  // namespace zelkora::ibkr
