#pragma once
// What TWS sends and what we send it, as plain values. Field names follow the
// published TWS API names in snake case. Numbers TWS leaves unset (empty, or the
// maximum double/int) are std::nullopt where the difference matters.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tws {

struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;  // STK, OPT, FUT, ...
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;
    std::string right;       // real gateways send "?" for stocks in openOrder
    std::string multiplier;  // text; empty for stocks
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;

    // The usual stock contract: symbol, STK, SMART, USD.
    static Contract stock(std::string symbol) {
        Contract c;
        c.symbol = std::move(symbol);
        c.sec_type = "STK";
        c.exchange = "SMART";
        c.currency = "USD";
        return c;
    }
};

struct Order {
    std::string action;  // BUY, SELL, SSHORT
    double total_quantity = 0;
    std::string order_type;  // MKT, LMT, STP, ...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;  // DAY, GTC, IOC, ...
    std::string oca_group;
    std::string account;
    std::string open_close;
    int origin = 0;
    std::string order_ref;
    bool transmit = true;
    int parent_id = 0;
    bool outside_rth = false;
    bool hidden = false;
    std::string good_after_time;
    std::string good_till_date;
    // Filled in by TWS on openOrder only.
    int client_id = 0;
    std::int64_t perm_id = 0;
};

struct OrderState {
    std::string status;  // Submitted, PreSubmitted, Filled, Cancelled, ...
    std::optional<double> commission;
    std::optional<double> min_commission;
    std::optional<double> max_commission;
    std::string commission_currency;
    std::string warning_text;
};

// openOrder (id 5)
struct OpenOrder {
    int order_id = 0;
    Contract contract;
    Order order;
    OrderState state;
};

// orderStatus (id 3)
struct OrderStatus {
    int order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;
    int parent_id = 0;
    double last_fill_price = 0;
    int client_id = 0;
    std::string why_held;
    double mkt_cap_price = 0;
};

// execDetails (id 11). req_id is -1 when TWS pushes a fill of this session
// unasked. Quantities are decimal text on the wire; shares is always positive.
struct Execution {
    int req_id = -1;
    int order_id = 0;
    Contract contract;
    std::string exec_id;  // "0000e0d5.6576f0a2.01.01": a correction keeps the stem, raises the suffix
    std::string time;     // as TWS wrote it: "20261217 09:30:05 US/Eastern" or "20261217-14:30:05"
    std::string account;
    std::string exchange;
    std::string side;  // BOT or SLD
    double shares = 0;
    std::optional<double> price;  // none when TWS left it unset (or sent no finite number)
    std::int64_t perm_id = 0;
    int client_id = 0;
    int liquidation = 0;
    double cum_qty = 0;
    double avg_price = 0;
    std::string order_ref;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::string model_code;
    int last_liquidity = 0;
    bool pending_price_revision = false;
};

// What reqExecutions narrows the answer to; empty fields match everything.
struct ExecutionFilter {
    int client_id = 0;      // 0: every client
    std::string account;
    std::string time;       // "yyyymmdd-hh:mm:ss" in UTC: executions from then on
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string side;       // BUY or SELL
};

// commissionReport (id 59)
struct CommissionReport {
    std::string exec_id;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realized_pnl;
};

// error (id 4). id is -1 for connection-wide notices, else a request or order id.
struct Notice {
    int id = -1;
    int code = 0;
    std::string message;
    std::string advanced_order_reject_json;

    // Codes 2100-2169 are informational (farm connection status and the like).
    bool is_warning() const { return code >= 2100 && code <= 2169; }
    // Notices that tell about an order without answering a request on it: the
    // warning range 2100-2200 ("Order Event Warning: ...") and 399 ("Order Message: ... Warning: ...").
    bool is_informational() const { return code == 399 || (code >= 2100 && code <= 2200); }
};

// What the order-update stream, an open-orders fetch and a cancel answer carry.
using OrderUpdate = std::variant<OrderStatus, OpenOrder, Execution, CommissionReport, Notice>;

// completedOrder (id 101): an order that is over (filled, cancelled, inactive),
// as reqCompletedOrders lists it. TWS gives no order id here; perm_id is the key.
struct CompletedOrder {
    Contract contract;
    Order order;  // client_id stays 0: the message carries none
    std::string status;            // the order state's status, e.g. Filled, Cancelled
    std::optional<double> filled_quantity;
    std::int64_t parent_perm_id = 0;
    std::string completed_time;    // as TWS wrote it, e.g. "20261217 10:01:02 America/New_York"
    std::string completed_status;  // e.g. "Filled Size: 100", "Cancelled by Trader"
};

// What an executions request carries: its fills, and the commission reports
// (which name no request) of every execution reported while it is open.
using ExecutionUpdate = std::variant<Execution, CommissionReport>;

// Market data (reqMktData). Tick types are TWS's numbers: 1 bid, 2 ask, 4 last,
// 6 high, 7 low, 9 close, 14 open; 66.. are their delayed twins; 0/3/5/8 sizes.
struct TickPrice {
    int tick_type = 0;
    std::optional<double> price;  // absent when unset; TWS writes -1 for "no quote now"
    std::optional<double> size;
    int attributes = 0;  // bit 0 can auto-execute, bit 1 past limit, bit 2 pre-open
};
struct TickSize {
    int tick_type = 0;
    std::optional<double> size;
};
struct TickString {
    int tick_type = 0;
    std::string value;
};
struct TickGeneric {
    int tick_type = 0;
    std::optional<double> value;
};
// marketDataType (id 58): 1 live, 2 frozen, 3 delayed, 4 delayed frozen.
struct MarketDataType {
    int type = 0;
};
// Items of a market-data subscription. Notices are TWS's messages about the
// request that leave it running ("Displaying delayed market data", farm warnings).
using MarketDataUpdate = std::variant<TickPrice, TickSize, TickString, TickGeneric, MarketDataType, Notice>;

// accountSummary (id 63)
struct AccountSummaryItem {
    std::string account;
    std::string tag;
    std::string value;  // text; not every tag is a number (AccountType)
    std::string currency;
};

// position (id 61)
struct Position {
    std::string account;
    Contract contract;
    double position = 0;  // negative when short
    double avg_cost = 0;
};

// pnl (id 94). Unset figures are absent.
struct PnL {
    std::optional<double> daily_pnl;
    std::optional<double> unrealized_pnl;
    std::optional<double> realized_pnl;
};

// One entry of symbolSamples (id 79). The text protocol gives only the primary
// exchange; contract.exchange stays empty.
struct ContractDescription {
    Contract contract;  // con_id, symbol, sec_type, primary_exchange, currency
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
};

// contractData (id 10). The text protocol carries no contract description; long_name is the closest.
struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    int price_magnifier = 0;
    int under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;  // "20240101:0930-20240101:1600;20240102:CLOSED"
    std::string liquid_hours;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::vector<std::pair<std::string, std::string>> sec_id_list;
    int agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    std::string min_size;
    std::string size_increment;
    std::string suggested_size_increment;

    // trading_hours split on ';' with empty entries dropped.
    std::vector<std::string> trading_hours_entries() const;
};

}  // namespace tws
