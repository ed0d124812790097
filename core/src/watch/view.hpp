#pragma once
// What a watch run knows of the account, and the differ that turns pushed data
// and re-read snapshots into the events worth showing. It keeps the latest
// record of each thing, never the history of events.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zelkora/events.hpp>
#include <zelkora/state.hpp>
#include <zelkora/watch.hpp>

namespace zelkora::watching {

using Clock = std::chrono::steady_clock;

struct ViewRules {
    // A growing filled quantity of an order is reported as a fill (brokers
    // whose executions do not come as records of their own).
    bool fills_from_orders = true;
    std::chrono::milliseconds metrics_interval{1000};
    // The symbols whose quotes are shown (as asked for, upper case); quotes of
    // any other symbol are not news for this run.
    std::vector<std::string> quotes;
    // How many final orders and locates are remembered after they were shown,
    // so that one coming again is not news.
    std::size_t finals_kept = 4096;
    // How many executions' ids are remembered (far more than a real account
    // makes in a day), so that the day's executions read at a reconnect show
    // only the ones not shown yet.
    std::size_t executions_kept = 100000;
};

// The keys of the last `capacity` things let go of, oldest forgotten first: a
// final order or locate that comes again (TWS repeats a fill's status, DXtrade
// pushes whole lists) is recognised without keeping every one of the day.
class RecentKeys {
public:
    explicit RecentKeys(std::size_t capacity) : capacity_(capacity) {}
    bool contains(const std::string& key) const { return keys_.contains(key); }
    void add(const std::string& key);
    std::size_t size() const { return keys_.size(); }

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> keys_;
};

// The status of an order that a reconnect found gone while it was working and
// whose end neither the broker's completed orders nor its history tell.
inline constexpr const char* kEndedUnknown = "ENDED_UNKNOWN";

class WatchView {
public:
    explicit WatchView(ViewRules rules) : rules_(std::move(rules)) {}

    // The account as the connect snapshot shows it: one order event per order,
    // one position per position, the account's metrics. Nothing else is shown;
    // the rest only primes the caches.
    void seed(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out);
    // A snapshot read again after a reconnect: only what differs from what was shown.
    void resync(const AppState& state, Clock::time_point now, std::vector<WatchEvent>& out);
    // One pushed event.
    void apply(const BrokerEvent& event, Clock::time_point now, std::vector<WatchEvent>& out);
    // One execution record; an execution already shown is not repeated.
    void apply_fill(const Fill& fill, std::vector<WatchEvent>& out);
    // The executions of the day as read at a connect. The first connect's only
    // make them known (the run starts with the account as it stands); after a
    // reconnect the ones not shown yet happened while the run was away.
    void known_fills(const std::vector<Fill>& fills, bool reconnected, std::vector<WatchEvent>& out);
    // Shows the metrics held back by the rate limit once their interval passed;
    // ends the wait for the order history (see await_history).
    void tick(Clock::time_point now, std::vector<WatchEvent>& out);

    // Orders that were working when the connection went and that the snapshot
    // read after the reconnect no longer lists: their end is still to be told.
    bool orders_to_resolve() const { return !gone_.empty(); }
    // The day's orders as the broker keeps them (Interactive Brokers: the open
    // and completed orders): each gone order is shown in the state they give it,
    // matched by permanent id (else by its key); one they do not name ended in a
    // way nobody can tell (kEndedUnknown).
    void resolve(const std::vector<Order>& todays, std::vector<WatchEvent>& out);
    // The gone orders whose end nobody can tell: each shown once as kEndedUnknown.
    void resolve_unknown(std::vector<WatchEvent>& out);
    // DXtrade pushes the day's history asked for as order lists: until `until`
    // they resolve the gone orders (with the fills their grown quantities tell),
    // and a final order this run never followed is history, not news. What is
    // still gone then ended unknown.
    void await_history(Clock::time_point until) { history_until_ = until; }

    const std::string& account() const { return account_; }
    // How many records and keys the view holds now: what its memory grows with.
    std::size_t held() const;

private:
    struct MetricsSlot {
        std::optional<AccountMetrics> shown;
        std::optional<AccountMetrics> held;
        Clock::time_point last{};
    };

    // While no account is current (a login with several and none chosen) every account's data counts.
    bool watched(const std::string& account) const {
        return account.empty() || account_.empty() || account == account_;
    }
    void take_account(const AppState& state);
    void order_changed(const std::string& push_account, const Order& order, std::vector<WatchEvent>& out);
    // Shows an order that differs from `before` (none: new), its fill when its
    // filled quantity grew, and keeps it while it works.
    void show_order(const std::string& key, const std::string& account, const Order* before, const Order& order,
                    std::vector<WatchEvent>& out);
    void history_orders(const events::OrdersSnapshot& pushed, std::vector<WatchEvent>& out);

    void positions_changed(const std::vector<Position>& positions, std::vector<WatchEvent>& out);
    void metrics_changed(const std::string& account, const AccountMetrics& metrics, Clock::time_point now,
                         std::vector<WatchEvent>& out);
    void locate_changed(const ShortLocateRequest& request, std::vector<WatchEvent>& out);
    bool quote_asked(const std::string& symbol) const;
    void quote_changed(const PriceQuote& quote, bool delayed, std::vector<WatchEvent>& out);
    void show_metrics(const std::string& account, MetricsSlot& slot, AccountMetrics metrics, Clock::time_point now,
                      std::vector<WatchEvent>& out);

    // What is kept, and what is let go of (the README's watch section says the same):
    // - orders while they work; a final one once shown (its key joins `finished_`);
    // - orders gone at a reconnect until their end is told (`gone_`);
    // - locates until they end, then as orders;
    // - the ids of the latest executions (`executions_kept`);
    // - the latest quote of each symbol asked for; other symbols' quotes are dropped;
    // - the latest positions list and each account's latest metrics.
    ViewRules rules_;
    std::string account_;
    std::map<std::string, Order> orders_;
    std::map<std::string, std::pair<std::string, Order>> gone_;  // key → (account, last record shown)
    std::optional<Clock::time_point> history_until_;
    RecentKeys finished_{rules_.finals_kept};
    std::map<std::string, Position> positions_;
    std::map<std::string, MetricsSlot> metrics_;
    std::map<std::string, ShortLocateRequest> locates_;
    std::map<std::string, PriceQuote> quotes_;
    RecentKeys executions_{rules_.executions_kept};
};

// The key an order is folded under: its account and id (or code).
std::string order_key(const std::string& push_account, const Order& order);
// The key of a position: its account and position code (or instrument, or uid).
std::string position_key(const Position& position);
// What an order's filled quantity growing from `before` (none: from nothing)
// says about the fill: the quantity that grew and the price it was done at, as
// far as the averages tell.
Fill fill_from_growth(const Order* before, const Order& order, const std::string& account);
// The most frequent time probe a watch of Interactive Brokers accepts.
inline constexpr std::chrono::milliseconds kShortestProbe{100};
// Refuses a time probe below that floor or not shorter than the silence bound
// (Interactive Brokers only), before anything connects.
Status check_probe(const Config& config);
// A refusal the server makes on purpose, which trying again cannot mend.
bool beyond_reconnecting(const Error& error);
// Whether only the profit-and-loss figures differ between the two.
bool only_pnl_differs(const AccountMetrics& a, const AccountMetrics& b);
// Whether the order will not change again: filled, cancelled, rejected, expired
// (or the broker says its status is final).
bool order_final(const Order& order);
// The figures of `update`, with those it does not carry (not there yet) as `known` has them.
AccountMetrics with_known_figures(AccountMetrics update, const AccountMetrics& known);
// A record read again after a reconnect, with the facts it lacks (TWS's open
// orders may come without their fill progress) as the last record shown had them.
Order with_known_facts(Order reread, const Order& known);
// What a closed position is shown as: nothing held, nothing it cost.
Position closed_position(const Position& last);

}  // namespace zelkora::watching
