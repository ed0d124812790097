/*
 * Turns the account, order, position, P&L and contract values read from TWS into broker-neutral
 * records, and turns an order request into TWS terms. Most of it is free functions that depend on
 * their arguments alone; state lives in two collectors, which are fed the rows of an answer and
 * then asked for the result, and in a tracker that turns each live order update into at most one
 * order. The snapshot collector can seed that tracker, and both find orders by the same key and
 * convert them with the same function, so a snapshot and the updates after it describe an order
 * alike. Nothing here locks, so an object shared between threads needs locking by its owner.
 */
#include "ibkr/types.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelkora::ibkr {

// TWS gives only the id here: the currency is set to USD whatever the account holds, and the paper
// flag comes from the "DU" prefix alone.
Account account_from_ibkr(std::string_view id) {
    Account account;
    account.id = std::string(id);
    account.accountCode = std::string(id);
    account.currency = "USD";
    account.paperMoney = id.starts_with("DU");
    return account;
}

// Matching is exact and case-sensitive. A status outside the list is passed on in capitals rather
// than dropped, so "PendingCancel" becomes "PENDINGCANCEL".
std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    std::string upper(status);
    for (char& c : upper) {
        // Only ASCII letters change, whatever the process locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Types without a neutral name keep their TWS spelling, so "TRAIL" stays "TRAIL".
std::string order_type_from_ibkr(std::string_view tws_type) {
    if (tws_type == "MKT") return "MARKET";
    if (tws_type == "LMT") return "LIMIT";
    if (tws_type == "STP") return "STOP";
    if (tws_type == "STP LMT") return "STOP_LIMIT";
    return std::string(tws_type);
}

// Everything outside these three, an empty text included, is reported as DAY.
std::string tif_from_ibkr(std::string_view tws_tif) {
    if (tws_tif == "GTC" || tws_tif == "IOC" || tws_tif == "GTD") return std::string(tws_tif);
    return "DAY";
}

std::optional<double> limit_price_from_ibkr(std::string_view tws_type, std::optional<double> price) {
    // The limit price is part of what these orders ask for.
    static constexpr std::string_view kLimited[] = {"LMT", "STP LMT", "LIT", "LOC", "LOO", "TRAIL LIMIT",
                                                    "TRAIL LIT", "REL + LMT", "LMT + MKT"};
    // Here it is an optional price cap; 0 means none was given.
    static constexpr std::string_view kCapped[] = {"REL", "PEG MID", "PEG BEST", "PASSV REL", "MIDPRICE"};
    // A limit of 0 or below is passed on for these types, since here it is a real price: LMT at 0
    // gives 0, while REL at 0 gives none.
    if (std::find(std::begin(kLimited), std::end(kLimited), tws_type) != std::end(kLimited)) return price;
    if (std::find(std::begin(kCapped), std::end(kCapped), tws_type) != std::end(kCapped)) {
        if (price && *price != 0) return price;
    }
    return std::nullopt;
}

// The order id is zeroed when there is a permanent id, so items that disagree on the order id
// still meet: (0, 777) and (12, 777) both give {777, 0}. Without a permanent id, (12, 0) gives {0,
// 12}, which cannot collide with the first kind because its perm_id is 0.
OrderKey order_key(std::int32_t order_id, std::int64_t perm_id) {
    if (perm_id != 0) return OrderKey{perm_id, 0};
    return OrderKey{0, order_id};
}

// `status` may be null: the open order's own state then supplies the status, and the filled and
// remaining quantities and the average price are not set. When both are there, the separate status
// wins.
Order order_from_ibkr(const OpenOrderItem& item, const OrderStatusItem* status) {
    Order order;
    const std::string id = std::to_string(item.order_id);
    order.account = item.account;
    order.orderId = id;
    // The permanent id is the order's one identity in every TWS answer (open,
    // completed, executions) and in the Flex statements; the order id, which
    // completed orders lack and orders typed into TWS share (0), stands in only
    // without one.
    order.orderChainId = item.perm_id != 0 ? std::to_string(item.perm_id) : id;
    order.type = order_type_from_ibkr(item.order_type);
    order.instrument = item.symbol;
    order.status = normalize_order_status(status ? std::string_view(status->status)
                                                 : std::string_view(item.state_status));
    // Whatever is not BUY counts as a sale, so SSHORT and SLONG both become SELL.
    order.side = item.action == "BUY" ? "BUY" : "SELL";
    order.tif = tif_from_ibkr(item.tif);
    order.timeInForce = order.tif;
    order.quantity = item.total_quantity;
    order.limitPrice = limit_price_from_ibkr(item.order_type, item.limit_price);
    if (item.perm_id != 0) order.permId = item.perm_id;
    if (status) {
        // An average of 0 means nothing has filled yet, so the price is left unset instead of
        // being shown as 0.
        if (status->avg_fill_price > 0) order.averagePrice = status->avg_fill_price;
        order.filledQuantity = status->filled;
        order.remainingQuantity = status->remaining;
    }
    return order;
}

std::optional<double> parse_number(std::string_view text) {
    // std::from_chars takes a leading '-' but not a '+', so the plus is removed by hand.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // "+-1" is not a number.
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12abc" stops after "12" and gives none, as does "1e999",
    // which is out of range for a double.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void SummaryCollector::add(const SummaryRow& row) {
    if (row.account != account_) return;
    auto value = parse_number(row.value);
    if (!value) return;
    // Ledger rows come once per currency: the last one received wins.
    values_.insert_or_assign(row.tag, *value);
}

// The result exists as soon as one numeric row was kept, even if its tag is none of those read
// below; each figure whose tag did not arrive is absent on its own.
std::optional<AccountMetrics> SummaryCollector::metrics() const {
    if (values_.empty()) return std::nullopt;
    auto get = [&](std::string_view tag) -> std::optional<double> {
        auto it = values_.find(tag);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    };
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    return m;
}

std::optional<Position> position_from_ibkr(const PositionRow& row, std::string_view account) {
    if (row.account != account) return std::nullopt;
    // A NaN size compares unequal to 0 and is kept.
    if (row.size == 0) return std::nullopt;
    const std::string con_id = std::to_string(row.con_id);
    Position p;
    p.uid = fmt::format("{}-{}", row.account, con_id);
    p.accountId = row.account;
    p.positionKey = PositionKey{con_id, row.symbol};
    p.quantity = row.size;
    // Size is negative for a short position, so its magnitude is used: -100 at an average of 12.5
    // gives a quantity of -100 and a cost of 1250. A NaN size makes the cost NaN too.
    p.cost = row.avg_cost * std::fabs(row.size);
    p.costBasis = row.avg_cost;
    p.symbol = row.symbol;
    return p;
}

// A status row names no account, so the statuses of all accounts are kept; the account is checked
// on the open order instead.
void OpenOrdersCollector::on_status(const OrderStatusItem& status) {
    statuses_.insert_or_assign(order_key(status), status);
}

void OpenOrdersCollector::on_open_order(const OpenOrderItem& order) {
    open_items_.push_back(order);
    if (order.account != account_) return;
    const OrderKey key = order_key(order);
    // A repeated order replaces the stored form but keeps its first place: A, B, then a newer A
    // yields the newer A followed by B.
    auto [at, added] = ours_.insert_or_assign(key, order);
    (void)at;
    if (added) arrival_.push_back(key);
}

std::vector<Order> OpenOrdersCollector::take() {
    // TWS sends an order's status right after its open form: each order takes the
    // latest status of the whole answer, whenever it came.
    std::vector<Order> orders;
    orders.reserve(arrival_.size());
    for (const OrderKey& key : arrival_) {
        auto status = statuses_.find(key);
        // at() finds every key, because a key enters arrival_ only together with its entry in
        // ours_ and both are cleared together.
        orders.push_back(order_from_ibkr(ours_.at(key), status == statuses_.end() ? nullptr : &status->second));
    }
    // The statuses and open_items_ are left alone, so seed() still works after take(). A second
    // take() with no new open orders returns an empty list.
    arrival_.clear();
    ours_.clear();
    return orders;
}

void OpenOrdersCollector::seed(OrderTracker& tracker) const {
    // Repeats are replayed in the order they came, so the tracker ends up with the latest form of
    // each order.
    for (const OpenOrderItem& order : open_items_) {
        auto it = statuses_.find(order_key(order));
        tracker.seed(order, it == statuses_.end() ? nullptr : &it->second);
    }
}

void OrderTracker::seed(const OpenOrderItem& order, const OrderStatusItem* status) {
    const OrderKey key = order_key(order);
    open_orders_.insert_or_assign(key, order);
    // A null status leaves a status already cached for this order in place.
    if (status) statuses_.insert_or_assign(key, *status);
}

// Expects the raw TWS spelling, not the result of normalize_order_status: "Filled" is final,
// "FILLED" is not.
bool final_order_status(std::string_view status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

// Pass a key that does not live inside these maps: the first erase would destroy it while the next
// two still need it. Erasing an absent key does nothing.
void OrderTracker::forget(const OrderKey& key) {
    open_orders_.erase(key);
    statuses_.erase(key);
    early_statuses_.erase(key);
}

std::optional<Order> OrderTracker::on_status(const OrderStatusItem& status, std::string_view account) {
    const OrderKey key = order_key(status);
    auto open = open_orders_.find(key);
    if (open == open_orders_.end()) {
        // A status ahead of its open order, or of an order this stream never saw
        // (TWS repeats the last status of an order that ended): kept, within bounds.
        if (early_statuses_.size() >= kMaxEarlyStatuses) early_statuses_.clear();
        // With 1000 statuses held, the next one empties the map first and is then the only one in
        // it. An order whose early status was dropped is reported with its open order's own state
        // until another status comes.
        early_statuses_.insert_or_assign(key, status);
        return std::nullopt;
    }
    auto& stored = statuses_.insert_or_assign(key, status).first->second;
    if (open->second.account != account) return std::nullopt;
    // The order has to be built before forget(), which erases the entries that `open` and `stored`
    // refer to.
    Order order = order_from_ibkr(open->second, &stored);
    if (final_order_status(status.status)) forget(key);
    return order;
}

std::optional<Order> OrderTracker::on_open_order(const OpenOrderItem& order, std::string_view account) {
    const OrderKey key = order_key(order);
    open_orders_.insert_or_assign(key, order);
    // The early status moves over before the account check, so orders of other accounts are
    // completed in the cache as well.
    if (auto early = early_statuses_.find(key); early != early_statuses_.end()) {
        statuses_.insert_or_assign(key, early->second);
        early_statuses_.erase(early);
    }
    if (order.account != account) return std::nullopt;
    auto it = statuses_.find(key);
    // Converted before the cleanup below, since forget() would invalidate `it`. For example, an
    // open order in state "Submitted" with a cached "Filled" goes out as FILLED and is then let
    // go.
    Order sent = order_from_ibkr(order, it == statuses_.end() ? nullptr : &it->second);
    // An order that ended (TWS sends its open order once more with the final state) is not kept.
    if (final_order_status(order.state_status) || (it != statuses_.end() && final_order_status(it->second.status)))
        forget(key);
    return sent;
}

PnlItem latest_pnl(const PnlItem& earlier, const PnlItem& later) {
    // The tests ask whether a figure is present, not whether it is nonzero: {5, 10, none} followed
    // by {7, none, 0} gives {7, 10, 0}.
    return PnlItem{later.daily ? later.daily : earlier.daily, later.unrealized ? later.unrealized : earlier.unrealized,
                   later.realized ? later.realized : earlier.realized};
}

AccountMetrics overlay_pnl(std::optional<AccountMetrics> summary, const PnlItem& pnl) {
    AccountMetrics m = summary.value_or(AccountMetrics{});
    // Assigned even when unset, so the summary's own figure never shows through as if it came from
    // this update.
    m.openPl = pnl.unrealized;
    // TWS leaves a figure it does not have unset: absent, never a made-up 0.
    m.dayClosedPl = pnl.realized;
    m.dayNetPl = pnl.daily;
    m.settledFunds.reset();
    m.dayOpenPl.reset();
    return m;
}

// The match is exact; a configured id that is not managed falls back to the first account without
// any error.
std::string choose_account(const std::vector<std::string>& managed, const std::optional<std::string>& configured) {
    if (configured) {
        for (const auto& id : managed) {
            if (id == *configured) return id;
        }
    }
    return managed.front();
}

std::optional<std::int32_t> effective_client_id(std::optional<std::int32_t> configured, std::uint32_t offset) {
    // Added in 64 bits so the sum cannot overflow before the check: 2001 + 3 gives 2004, while
    // 2147483647 + 1 gives none. The offset is unsigned, so the lower bound needs no check.
    const std::int64_t id = static_cast<std::int64_t>(configured.value_or(kDefaultClientIdBase)) + offset;
    if (id > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(id);
}

std::string connection_failure_message(std::string_view address, std::int32_t client_id, std::string_view error) {
    std::string_view hint;
    // Matching is by substring and case-sensitive, and the first group wins. An error that fits
    // neither group leaves the hint empty, so the message ends with the error text itself.
    if (error.find("fill whole buffer") != std::string_view::npos ||
        error.find("connection reset") != std::string_view::npos) {
        hint = " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    } else if (error.find("Connection refused") != std::string_view::npos ||
               error.find("No connection") != std::string_view::npos) {
        hint = " \u2014 is TWS/Gateway running and accepting API connections?";
    }
    return fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address, client_id, error,
                       hint);
}

Result<TwsOrderSpec> order_spec(std::string_view side, std::string_view order_type,
                                std::optional<double> limit_price, std::string_view tif) {
    TwsOrderSpec spec;
    if (order_type == "MARKET") {
        // A limit price passed along with a market order is ignored, and spec.limit_price stays
        // empty.
        spec.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        spec.order_type = "LMT";
        spec.limit_price = limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    spec.action = side == "BUY" ? "BUY" : "SELL";
    // Anything but GTC or IOC goes out as DAY, GTD included.
    spec.tif = (tif == "GTC" || tif == "IOC") ? std::string(tif) : "DAY";
    return spec;
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The accumulator may reach 2147483648, one past the maximum, so that "-2147483648" gets
        // through; without the minus sign the same digits are turned down by the range check after
        // the loop.
        value = value * 10 + (c - '0');
        // Past the range already: stop before the accumulator itself can overflow.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::string sec_type_label(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},  {"WAR", "Warrant"},
        {"BOND", "Bond"},      {"CMDTY", "Commodity"}, {"NEWS", "News"},     {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},  {"CFD", "CFD"},
    };
    for (const auto& [c, label] : kLabels) {
        if (c == code) return std::string(label);
    }
    // An unknown code stays visible in the label: XYZ becomes Other("XYZ").
    return fmt::format("Other(\"{}\")", code);
}

// An empty description or exchange is left unset rather than passed on as an empty text.
SymbolSuggest symbol_suggest_from_ibkr(const ContractDescriptionItem& item) {
    SymbolSuggest s;
    s.id = std::to_string(item.con_id);
    s.name = item.symbol;
    if (!item.description.empty()) s.description = item.description;
    s.type = sec_type_label(item.sec_type);
    if (!item.exchange.empty()) s.exchange = item.exchange;
    return s;
}

Instrument instrument_from_ibkr(const ContractDetailsItem& item) {
    Instrument i;
    i.id = std::to_string(item.con_id);
    i.symbol = item.symbol;
    // The long name stands in only when the description is empty.
    i.description = item.description.empty() ? item.long_name : item.description;
    i.type = sec_type_label(item.sec_type);
    i.currency = item.currency;
    // A tick of 0 or below leaves the price increment unset.
    if (item.min_tick > 0) i.priceIncrement = item.min_tick;
    // A multiplier that is not wholly a number ends up absent, the same as an empty one.
    if (!item.multiplier.empty()) i.multiplier = parse_number(item.multiplier);
    if (!item.trading_hours.empty()) {
        std::string joined;
        for (std::size_t n = 0; n < item.trading_hours.size(); ++n) {
            // The separator goes between entries only: two sessions A and B give "A; B", a single
            // one stays as it is.
            if (n > 0) joined += "; ";
            joined += item.trading_hours[n];
        }
        i.tradingHours = std::move(joined);
    }
    return i;
}

}  // namespace zelkora::ibkr
