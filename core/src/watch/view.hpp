#pragma once
// What a watch run knows of the account, and the differ that turns pushed data
// and re-read snapshots into the events worth showing. It keeps the latest
// record of each thing, never the history of events.

#include <chrono>
#include <map>
#include <set>
#include <string>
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
};

class WatchView {
public:
    explicit WatchView(ViewRules rules) : rules_(rules) {}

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
    // Shows the metrics held back by the rate limit once their interval passed.
    void tick(Clock::time_point now, std::vector<WatchEvent>& out);

    const std::string& account() const { return account_; }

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
    void positions_changed(const std::vector<Position>& positions, std::vector<WatchEvent>& out);
    void metrics_changed(const std::string& account, const AccountMetrics& metrics, Clock::time_point now,
                         std::vector<WatchEvent>& out);
    void locate_changed(const ShortLocateRequest& request, std::vector<WatchEvent>& out);
    void quote_changed(const PriceQuote& quote, bool delayed, std::vector<WatchEvent>& out);
    void show_metrics(const std::string& account, MetricsSlot& slot, AccountMetrics metrics, Clock::time_point now,
                      std::vector<WatchEvent>& out);

    ViewRules rules_;
    std::string account_;
    std::map<std::string, Order> orders_;
    std::map<std::string, Position> positions_;
    std::map<std::string, MetricsSlot> metrics_;
    std::map<std::string, ShortLocateRequest> locates_;
    std::map<std::string, PriceQuote> quotes_;
    std::set<std::string> executions_;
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

}  // namespace zelkora::watching
