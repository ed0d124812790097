// Order history and fills read from TWS.

#include "ibkr/history.hpp"

#include <zelkora/eastern_time.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "diagnostics.hpp"
#include "ibkr/connector.hpp"

namespace zelkora::ibkr {

namespace {

// The whole text must be used up: "09" gives 9, while "1a" stops after the 1 and gives nothing, as
// does an empty text.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A calendar day and a clock time without a zone. Whoever reads one decides what it means:
// utc_ms() takes it as UTC, zoned_ms() as local time in a given zone.
struct Civil {
    date::year_month_day day;
    std::chrono::seconds time_of_day;
};

// "yyyymmdd" and "hh:mm:ss".
std::optional<Civil> read_civil(std::string_view ymd, std::string_view hms) {
    // The lengths are checked first because the indexing and the substr() calls below rely on
    // exactly eight characters each.
    if (ymd.size() != 8 || hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
    auto y = digits(ymd.substr(0, 4)), mo = digits(ymd.substr(4, 2)), d = digits(ymd.substr(6, 2));
    auto h = digits(hms.substr(0, 2)), mi = digits(hms.substr(3, 2)), s = digits(hms.substr(6, 2));
    // Second 60 is let through for leap seconds. As the parts are simply added up, 23:59:60
    // becomes 24 hours, that is midnight of the next day.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    date::year_month_day day{date::year{*y}, date::month{static_cast<unsigned>(*mo)}, date::day{static_cast<unsigned>(*d)}};
    // The month and day numbers are checked here as a date, so 20240230 gives nothing instead of
    // rolling over into March.
    if (!day.ok()) return std::nullopt;
    return Civil{day, std::chrono::hours{*h} + std::chrono::minutes{*mi} + std::chrono::seconds{*s}};
}

std::int64_t utc_ms(const Civil& c) {
    auto instant = date::sys_days{c.day} + c.time_of_day;
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

// A day's executions all name the same zone: the last one looked up is kept.
const date::time_zone* zone_named(std::string_view name) {
    // One entry for each thread, so no lock is needed. A failed lookup leaves the entry as it was,
    // since name and zone are stored only after locate_zone() has returned.
    thread_local std::string last_name;
    thread_local const date::time_zone* last_zone = nullptr;
    if (last_zone && name == last_name) return last_zone;
    try {
        const date::time_zone* zone = date::locate_zone(name);
        last_name = std::string(name);
        last_zone = zone;
        return zone;
    } catch (const std::exception&) {
        // locate_zone() throws for a name it does not know; the null lets tws_time_to_epoch_ms()
        // fall back to New York.
        return nullptr;
    }
}

// Local time in `zone`.
std::optional<std::int64_t> zoned_ms(const Civil& c, const date::time_zone* zone) {
    try {
        auto local = date::local_days{c.day} + c.time_of_day;
        // For New York, 02:30 on 10 March 2024 is skipped: the first offset is -5 hours, which
        // gives 07:30 UTC, or 03:30 on the changed clock. 01:30 on 3 November 2024 comes twice:
        // the first offset is -4 hours, which gives 05:30 UTC, the earlier of the two.
        auto info = zone->get_info(local);
        // The offset in force before the change: in a repeated hour the earlier
        // instant, in a skipped hour the one the clock would have shown.
        date::sys_seconds instant{(local - info.first.offset).time_since_epoch()};
        return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The stem and the suffix of an execId: "0000e0d5.6576f0a2.01.02" → "0000e0d5.6576f0a2.01", "02".
std::pair<std::string_view, std::string_view> split_exec_id(std::string_view id) {
    auto dot = id.rfind('.');
    if (dot == std::string_view::npos) return {id, {}};
    return {id.substr(0, dot), id.substr(dot + 1)};
}

// Suffixes are hexadecimal counters; a longer one is a later one.
bool later_suffix(std::string_view a, std::string_view b) {
    // At equal length a text comparison suffices, as lower-case letters sort after digits: "0a" is
    // later than "09". The length goes first because "100" would otherwise sort before "ff". Equal
    // suffixes are not later, so a repeated execution does not replace the kept one.
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

void apply_report(Fill& fill, const tws::CommissionReport& report) {
    fill.commission = report.commission;
    if (!report.currency.empty()) fill.commissionCurrency = report.currency;
    fill.realizedPnl = report.realized_pnl;
}

std::optional<std::string> non_empty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The first `Order` fields of a completed order, as an open order of the same kind would give them.
OpenOrderItem completed_item(const tws::CompletedOrder& c) { return order_item(c.contract, c.order, c.status); }

Error tws_failure(const tws::Error& e) { return Error::config(e.message); }

// Waits for the next item of an answer at most `bound`; the timeout names the request.
template <class T>
Result<std::optional<T>> next_within(tws::Subscription<T>& answer, std::chrono::milliseconds bound, const char* what) {
    // Three results are possible: an item, an error, or an empty optional for an answer that ended
    // properly. Callers must check for the error first and then for the empty optional.
    if (auto item = answer.next(bound)) return item;
    // No item while the stream is still open can only mean that the bound ran out, so the state
    // tells a timeout from an end.
    if (answer.state() == tws::StreamState::open) {
        return fail(Error::config(fmt::format("TWS did not answer the {} request within {} ms", what, bound.count())));
    }
    if (auto e = answer.error(); e && answer.state() == tws::StreamState::failed) return fail(tws_failure(*e));
    return std::optional<T>{};
}

std::int64_t now_epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// How many unreadable rows a failure names one by one.
constexpr std::size_t kUnreadableNamed = 5;

// A weighted average of prices carries binary residue (170.20800000000003):
// eight decimals are more than any price TWS quotes.
double without_residue(double price) { return std::round(price * 1e8) / 1e8; }

}  // namespace

void UnreadableRows::add(std::string what) {
    if (named_.size() < kUnreadableNamed) named_.push_back(std::move(what));
    // Counts the rows that are not named too. With seven bad rows, five are named and failure()
    // closes with "and 2 more".
    ++count_;
}

std::optional<Error> UnreadableRows::failure() const {
    if (count_ == 0) return std::nullopt;
    std::string text = "TWS sent what cannot be read: ";
    for (std::size_t n = 0; n < named_.size(); ++n) {
        if (n > 0) text += "; ";
        text += named_[n];
    }
    if (count_ > named_.size()) text += fmt::format("; and {} more", count_ - named_.size());
    return Error::config(std::move(text));
}

std::int64_t open_end(std::int64_t to_ms, std::int64_t now_ms) {
    // Only an end at or shortly before the present is opened up. An end in the future, or one
    // further back than kOpenOrdersReachMs, is returned unchanged and still limits the range.
    if (to_ms <= now_ms && to_ms >= now_ms - kOpenOrdersReachMs) return std::numeric_limits<std::int64_t>::max();
    return to_ms;
}

std::optional<std::int64_t> tws_time_to_epoch_ms(std::string_view text) {
    text = trim(text);
    // Two shapes are read: "20240311-13:30:00", which is UTC, and "20240311 09:30:00
    // America/New_York", which is local time. Both need at least 17 characters: eight for the
    // date, one between, eight for the time.
    if (text.size() >= 17 && text[8] == '-') {
        auto c = read_civil(text.substr(0, 8), text.substr(9, 8));
        if (!c || trim(text.substr(17)).size() != 0) return std::nullopt;
        return utc_ms(*c);
    }
    if (text.size() < 17 || text[8] != ' ') return std::nullopt;
    // Trimming allows more than one space between date and time. It can also shorten the rest
    // below the eight characters of a time, so the length is checked again.
    std::string_view rest = trim(text.substr(8));
    if (rest.size() < 8) return std::nullopt;
    auto c = read_civil(text.substr(0, 8), rest.substr(0, 8));
    if (!c) return std::nullopt;
    std::string_view zone_name = trim(rest.substr(8));
    // A time without a zone name is read as New York time. An unknown name is treated the same way
    // below, but logged; only when New York itself cannot be found is the time given up.
    const date::time_zone* zone = zone_named(zone_name.empty() ? "America/New_York" : zone_name);
    if (!zone) {
        diagnostics::debug(fmt::format("[ibkr] unknown time zone '{}' in TWS time '{}': read as US Eastern", zone_name, text));
        zone = zone_named("America/New_York");
        if (!zone) return std::nullopt;
    }
    return zoned_ms(*c, zone);
}

std::string epoch_ms_to_tws_utc(std::int64_t epoch_ms) {
    // Rounds down to the whole second, also before 1970, where a plain cast would round towards
    // zero: for -1500 the remainder becomes 500, and -2000 ms is left, or -2 s. As a filter start
    // the result is thus never later than the time asked for.
    auto instant = date::sys_seconds{std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds{epoch_ms - ((epoch_ms % 1000) + 1000) % 1000})};
    return date::format("%Y%m%d-%H:%M:%S", instant);
}

std::string fill_side_from_ibkr(std::string_view side) {
    if (side == "BOT" || side == "BUY") return "BUY";
    if (side == "SLD" || side == "SELL") return "SELL";
    // A side known under neither name is passed on as it came, so it stays visible in the fill.
    return std::string(side);
}

namespace {

// An executions answer into `joiner`, to its end.
Status read_executions(tws::Subscription<tws::ExecutionUpdate>& answer, FillJoiner& joiner,
                       std::chrono::milliseconds bound) {
    for (;;) {
        auto item = next_within(answer, bound, "executions");
        if (!item) return fail(std::move(item.error()));
        // The empty optional marks the end of the answer. The bound applies to each wait anew, so
        // a long answer that keeps coming does not run into it.
        if (!*item) return {};
        if (const auto* e = std::get_if<tws::Execution>(&**item)) joiner.on_execution(*e);
        if (const auto* c = std::get_if<tws::CommissionReport>(&**item)) joiner.on_commission(*c);
    }
}

}  // namespace

// ---- order history ----

OrderHistoryCollector::OrderHistoryCollector(std::string account, std::int64_t from_ms, std::int64_t to_ms,
                                             std::int64_t now_ms)
    : account_(std::move(account)),
      from_ms_(from_ms),
      to_ms_(to_ms),
      open_orders_count_(from_ms <= now_ms && to_ms >= now_ms - kOpenOrdersReachMs) {}

void OrderHistoryCollector::on_open_order(const tws::OpenOrder& order) {
    if (order.order.account != account_) return;
    // A later report of the same order replaces the earlier one, so take() sees the last form
    // sent.
    open_.insert_or_assign(order_key(order.order_id, order.order.perm_id), order);
}

void OrderHistoryCollector::on_status(const tws::OrderStatus& status) {
    // Statuses are kept without an account check. One that belongs to another account's order does
    // no harm to the list, since take() looks up a status only by the key of an open order that
    // passed the check.
    statuses_.insert_or_assign(order_key(status.order_id, status.perm_id), status_item(status));
}

void OrderHistoryCollector::on_completed(const tws::CompletedOrder& order) {
    if (order.order.account != account_) return;
    const auto when = tws_time_to_epoch_ms(order.completed_time);
    if (!when) {
        unreadable_.add(fmt::format("completed order {} ({}): time \"{}\" is not a TWS time", order.order.perm_id,
                                    order.contract.symbol, order.completed_time));
        return;
    }
    // The range is checked before the permanent id, so an order outside the range cannot make the
    // whole history fail for lacking one.
    if (!in_range(*when)) return;
    // Without a permId nothing tells two completed orders apart; TWS always sends one.
    if (order.order.perm_id == 0) {
        unreadable_.add(fmt::format("completed order ({} {} {} at \"{}\"): no permanent id", order.contract.symbol,
                                    order.order.action, order.order.total_quantity, order.completed_time));
        return;
    }
    completed_.insert_or_assign(order.order.perm_id, Completed{*when, order});
}

void OrderHistoryCollector::on_fills(const std::vector<Fill>& fills) {
    for (const Fill& fill : fills) {
        // Written as a negated comparison so that a quantity that is not a number is skipped as
        // well as zero.
        if (!fill.permId || !(fill.quantity > 0)) continue;
        Filled& filled = filled_[*fill.permId];
        // Sums for a quantity-weighted average: 100 at 10 and 300 at 12 give quantity 400 and
        // value 4600, from which take() gets 11.5. Calls add up, so the same fills must not be
        // passed twice.
        filled.quantity += fill.quantity;
        filled.value += fill.quantity * fill.price;
    }
}

std::vector<Order> OrderHistoryCollector::take() {
    struct Timed {
        std::optional<std::int64_t> time;
        Order order;
    };
    std::vector<Timed> out;
    std::map<std::int64_t, std::int32_t> order_ids;  // permId → the order id its open form gave
    for (const auto& [key, open] : open_) {
        // Noted before the skip below, so a completed order can get its order id from its open
        // form even when open orders are left out of the result.
        if (open.order.perm_id != 0) order_ids[open.order.perm_id] = open.order_id;
        // An order reported both as open and as completed appears once, as completed. An open
        // order without a permanent id is not dropped by this test, since on_completed() never
        // stores the id 0.
        if (!open_orders_count_ || completed_.contains(open.order.perm_id)) continue;
        auto status = statuses_.find(key);
        Order order = order_from_ibkr(open_order_item(open), status == statuses_.end() ? nullptr : &status->second);
        out.push_back({std::nullopt, std::move(order)});
    }
    for (const auto& [perm, completed] : completed_) {
        Order order = order_from_ibkr(completed_item(completed.order), nullptr);
        // The order id is cleared first, so a completed order shows one only if its open form
        // named it. The chain id is the permanent id in either case.
        order.orderId.reset();
        if (auto id = order_ids.find(perm); id != order_ids.end()) order.orderId = std::to_string(id->second);
        order.orderChainId = std::to_string(perm);
        order.transactionTime = epoch_ms_to_iso(completed.time);
        order.filledQuantity = completed.order.filled_quantity;
        // A completed order names no price: its executions of the day give it.
        if (auto filled = filled_.find(perm); filled != filled_.end() && filled->second.quantity > 0) {
            order.averagePrice = without_residue(filled->second.value / filled->second.quantity);
        }
        out.push_back({completed.time, std::move(order)});
    }
    // Open orders have no time and sort to the front as the lowest value; completed ones follow,
    // oldest first. The sort is stable, so orders with equal times keep the order in which they
    // were added.
    std::stable_sort(out.begin(), out.end(), [](const Timed& a, const Timed& b) {
        return a.time.value_or(INT64_MIN) < b.time.value_or(INT64_MIN);
    });
    std::vector<Order> orders;
    orders.reserve(out.size());
    for (auto& t : out) orders.push_back(std::move(t.order));
    return orders;
}

Result<std::vector<Order>> ibkr_order_history(const std::shared_ptr<tws::Client>& client, std::string_view account,
                                              std::int64_t from_ms, std::int64_t to_ms,
                                              std::chrono::milliseconds answer_bound, std::optional<std::int64_t> now_ms) {
    if (!client) return fail(Error::config("No connection to TWS"));
    const std::int64_t now = now_ms.value_or(now_epoch_ms());
    // The requests go out at once; their answers come through separate queues.
    auto open = client->req_all_open_orders();
    if (!open) return fail(tws_failure(open.error()));
    auto completed = client->req_completed_orders(false);
    if (!completed) return fail(tws_failure(completed.error()));
    // The day's executions, for the prices completed orders do not carry.
    tws::ExecutionFilter filter;
    // The filter names no start time, and the joiner below gets an unlimited range. The average
    // price is thus made from all the executions TWS returns for an order, not just those inside
    // the range asked for.
    filter.account = std::string(account);
    auto executions = client->req_executions(filter, tws::kDefaultCommissionGrace);
    if (!executions) return fail(tws_failure(executions.error()));

    // The collector gets the opened end, so an order that TWS stamps slightly ahead of this
    // machine's clock is not cut off from a range that reaches up to now.
    OrderHistoryCollector collector(std::string(account), from_ms, open_end(to_ms, now), now);
    for (;;) {
        auto item = next_within(*open, answer_bound, "open orders");
        if (!item) return fail(std::move(item.error()));
        if (!*item) break;
        if (const auto* o = std::get_if<tws::OpenOrder>(&**item)) collector.on_open_order(*o);
        if (const auto* s = std::get_if<tws::OrderStatus>(&**item)) collector.on_status(*s);
    }
    for (;;) {
        auto item = next_within(*completed, answer_bound, "completed orders");
        if (!item) return fail(std::move(item.error()));
        if (!*item) break;
        collector.on_completed(**item);
    }
    FillJoiner joiner(std::string(account), std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max());
    if (Status read = read_executions(*executions, joiner, answer_bound + tws::kDefaultCommissionGrace); !read) {
        return fail(std::move(read.error()));
    }
    // A single unreadable execution fails the whole history, because an average price made from
    // the remaining ones could be wrong without any sign of it.
    if (auto e = joiner.unreadable().failure()) return fail(std::move(*e));
    // The fills must be in the collector before its take(), which works out the average prices.
    collector.on_fills(joiner.take());
    if (auto e = collector.unreadable().failure()) return fail(std::move(*e));
    return collector.take();
}

// ---- fills ----

FillJoiner::FillJoiner(std::string account, std::int64_t from_ms, std::int64_t to_ms)
    : account_(std::move(account)), from_ms_(from_ms), to_ms_(to_ms) {}

void FillJoiner::on_execution(const tws::Execution& e) {
    if (e.account != account_) return;
    auto when = tws_time_to_epoch_ms(e.time);
    if (!when) {
        unreadable_.add(fmt::format("execution {} ({}): time \"{}\" is not a TWS time", e.exec_id,
                                    e.contract.symbol, e.time));
        return;
    }
    // Executions outside the range are dropped before the price is looked at, so only a missing
    // price inside the range counts as unreadable.
    if (*when < from_ms_ || *when > to_ms_) return;
    if (!e.price) {
        unreadable_.add(fmt::format("execution {} ({}): no price (unset, or not a finite number)", e.exec_id,
                                    e.contract.symbol));
        return;
    }
    auto [stem, suffix] = split_exec_id(e.exec_id);
    // A correction shares the stem of the execution it corrects and raises the suffix. After
    // "….01" and then "….02" only the second is kept, and the result is the same when they arrive
    // the other way round.
    auto kept = by_stem_.find(stem);
    // An older form of a correction (the kept fill's execId has the suffix it raised).
    if (kept != by_stem_.end() && !later_suffix(suffix, split_exec_id(kept->second.fill.execId).second)) return;

    Fill fill;
    fill.time = *when;
    fill.account = e.account;
    fill.symbol = e.contract.symbol.empty() ? e.contract.local_symbol : e.contract.symbol;
    fill.side = fill_side_from_ibkr(e.side);
    // The quantity is kept positive; the direction is in the side alone.
    fill.quantity = std::fabs(e.shares);
    fill.price = *e.price;
    fill.execId = e.exec_id;
    if (e.perm_id != 0) fill.permId = e.perm_id;
    if (e.order_id != 0) fill.orderId = e.order_id;
    fill.orderRef = non_empty(e.order_ref);
    fill.exchange = non_empty(e.exchange);
    // A commission report that came first is waiting under the full execId. It is taken out once
    // applied, as the fill now holds its values.
    if (auto report = reports_.find(e.exec_id); report != reports_.end()) {
        apply_report(fill, report->second);
        reports_.erase(report);
    }
    if (kept == by_stem_.end()) {
        by_stem_.emplace(std::string(stem), Kept{std::move(fill)});
    } else {
        kept->second = Kept{std::move(fill)};
    }
}

void FillJoiner::on_commission(const tws::CommissionReport& report) {
    auto kept = by_stem_.find(split_exec_id(report.exec_id).first);
    // The stem finds the kept fill, but the full id must match too: a report for "….01" must not
    // overwrite the costs of a kept "….02". A report that does not match is stored under its own
    // id instead.
    if (kept != by_stem_.end() && kept->second.fill.execId == report.exec_id) {
        apply_report(kept->second.fill, report);
        return;
    }
    // Ahead of its execution: held until the execution comes.
    reports_.insert_or_assign(report.exec_id, report);
}

std::vector<Fill> FillJoiner::take() {
    std::vector<Fill> fills;
    fills.reserve(by_stem_.size());
    for (auto& [stem, kept] : by_stem_) fills.push_back(std::move(kept.fill));
    // The joiner's fills are moved out, so a second call returns none unless more executions have
    // been added.
    by_stem_.clear();
    std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) {
        // Fills with the same millisecond are ordered by execId, which gives the same list
        // whatever order TWS sent them in.
        return a.time != b.time ? a.time < b.time : a.execId < b.execId;
    });
    return fills;
}

Result<std::vector<Fill>> ibkr_fills(const std::shared_ptr<tws::Client>& client, std::string_view account,
                                     std::int64_t from_ms, std::int64_t to_ms, FillBounds bounds) {
    if (!client) return fail(Error::config("No connection to TWS"));
    tws::ExecutionFilter filter;
    filter.account = std::string(account);
    // TWS gets the start in whole seconds, rounded down, so it may return executions from just
    // before from_ms. The joiner drops those by the exact millisecond, and it alone applies the
    // upper end.
    filter.time = epoch_ms_to_tws_utc(from_ms);
    auto answer = client->req_executions(filter, bounds.commission_grace);
    if (!answer) return fail(tws_failure(answer.error()));
    // A range up to now has no end of this machine's clock: TWS stamps by its own.
    FillJoiner joiner(std::string(account), from_ms, open_end(to_ms, bounds.now_ms.value_or(now_epoch_ms())));
    // The grace for late reports is the request's own; the bound covers TWS's pauses.
    if (Status read = read_executions(*answer, joiner, bounds.answer + bounds.commission_grace); !read) {
        return fail(std::move(read.error()));
    }
    // As in the order history, one unreadable execution fails the request instead of returning a
    // list that silently lacks a fill.
    if (auto e = joiner.unreadable().failure()) return fail(std::move(*e));
    return joiner.take();
}

// TWS holds the current trading day: it begins at Eastern midnight of the day the
// trader looks at (the commands' "today"), so a run in the evening west of New
// York asks no Flex query for the day TWS still holds.
std::optional<std::int64_t> tws_day_start(std::int64_t now_ms) { return eastern_midnight_today(now_ms); }

}  // namespace zelkora::ibkr
