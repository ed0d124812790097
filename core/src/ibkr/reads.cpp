// The read operations of an Interactive Brokers session. TWS answers the history
// requests itself, each answer closed by its end marker, but holds only the
// current trading day: a range that starts earlier takes its older part from the
// Flex query the configuration names, when there is one.

#include "ibkr/connect.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/core.h>
#include <utility>

#include <zelkora/eastern_time.hpp>
#include <zelkora/flex.hpp>

#include "ibkr/handle.hpp"
#include "ibkr/history.hpp"
#include "diagnostics.hpp"
#include "session_parts.hpp"

namespace zelkora::ibkr {

namespace {

using std::chrono::milliseconds;

std::int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::year_month_day standard_date(const CivilDate& d) {
    return std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day};
}

bool in_range(std::int64_t ms, std::int64_t from_ms, std::int64_t to_ms) { return ms >= from_ms && ms <= to_ms; }

// A row the statement dates after this moment: no execution happened there, so
// it is named and left out rather than shown as a fill.
bool in_the_future(std::int64_t ms, std::string_view what, std::string_view id, std::int64_t now) {
    if (ms <= now) return false;
    diagnostics::write(fmt::format("The Flex statement lists {} {} at {}, a time still to come; it is not shown\n", what,
                                   id, epoch_ms_to_iso(ms)));
    return true;
}

// Flex's rows of one account within the range, merged with what TWS gave: an
// execution or order TWS reported is TWS's, the rest are the statement's. The
// account's rows are picked first, then folded by execution id: another
// account's row with the same id hides nothing, and a second row of the same
// execution that says something else is named.
std::vector<Fill> with_flex_fills(std::vector<Fill> tws, const FlexStatement& flex, std::string_view account,
                                  std::int64_t from_ms, std::int64_t to_ms) {
    std::vector<Fill> older;
    std::unordered_map<std::string, std::size_t> seen;
    const std::int64_t now = now_ms();
    for (const Fill& f : flex.fills) {
        if (f.account != account || !in_range(f.time, from_ms, to_ms)) continue;
        if (in_the_future(f.time, "execution", f.execId, now)) continue;
        const auto [at, first] = seen.try_emplace(f.execId, older.size());
        if (first) {
            older.push_back(f);
        } else if (!(older[at->second] == f)) {
            diagnostics::write(fmt::format("The Flex statement lists execution {} of account {} twice with different "
                                           "contents; the first is shown\n",
                                           f.execId, account));
        }
    }
    std::vector<Fill> merged = merge_fills(std::move(tws), older);
    std::stable_sort(merged.begin(), merged.end(), [](const Fill& a, const Fill& b) {
        return a.time != b.time ? a.time < b.time : a.execId < b.execId;
    });
    return merged;
}

std::vector<Order> with_flex_orders(std::vector<Order> tws, const FlexStatement& flex, std::string_view account,
                                    std::int64_t from_ms, std::int64_t to_ms) {
    std::set<std::string> known;
    const std::int64_t now = now_ms();
    for (const Order& o : tws)
        if (o.orderChainId) known.insert(*o.orderChainId);
    // The older days come before today's orders, which TWS gave in their own order.
    std::vector<Order> merged;
    for (const FlexOrder& f : flex.orders) {
        if (f.order.account && *f.order.account != account) continue;
        if (f.order.lastFillTime && !in_range(*f.order.lastFillTime, from_ms, to_ms)) continue;
        std::string key = std::to_string(f.perm_id);
        if (f.order.lastFillTime && in_the_future(*f.order.lastFillTime, "order", key, now)) continue;
        if (!known.insert(key).second) continue;
        Order order = f.order;
        order.orderChainId = std::move(key);
        merged.push_back(std::move(order));
    }
    std::stable_sort(merged.begin(), merged.end(), [](const Order& a, const Order& b) {
        return a.lastFillTime.value_or(0) < b.lastFillTime.value_or(0);
    });
    merged.insert(merged.end(), std::make_move_iterator(tws.begin()), std::make_move_iterator(tws.end()));
    return merged;
}

class IbkrSession final : public Session {
public:
    IbkrSession(std::unique_ptr<detail::SessionParts> parts, std::optional<IbkrFlexConfig> flex)
        : Session(std::move(parts)), flex_(std::move(flex)) {}

    Result<std::vector<Order>> order_history(std::int64_t from_ms, std::int64_t to_ms,
                                             const ProgressFn& progress) override {
        auto client = tws_client();
        if (!client) return fail(std::move(client.error()));
        const std::string account = handle().active_account();
        auto orders = ibkr_order_history(*client, account, from_ms, to_ms, parts().timeouts.gateway_answer);
        if (!orders) return orders;
        auto older = flex_statement(from_ms, to_ms, progress);
        if (!older) return keep_todays(std::move(orders), std::move(older.error()));
        if (!*older) return orders;
        return with_flex_orders(std::move(*orders), **older, account, from_ms, to_ms);
    }

    Result<std::vector<Fill>> fills(std::int64_t from_ms, std::int64_t to_ms, const ProgressFn& progress) override {
        auto client = tws_client();
        if (!client) return fail(std::move(client.error()));
        const std::string account = handle().active_account();
        FillBounds bounds;
        bounds.answer = parts().timeouts.gateway_answer;
        auto fills = ibkr_fills(*client, account, from_ms, to_ms, bounds);
        if (!fills) return fills;
        auto older = flex_statement(from_ms, to_ms, progress);
        if (!older) return keep_todays(std::move(fills), std::move(older.error()));
        if (!*older) return fills;
        return with_flex_fills(std::move(*fills), **older, account, from_ms, to_ms);
    }

    std::optional<std::string> history_gap_note(std::int64_t from_ms) const override {
        if (flex_failure_)
            return flex_failure_->to_string() + "\nOnly today's part of the range, from TWS, is shown.";
        if (flex_) return std::nullopt;
        const auto day_start = tws_day_start(now_ms());
        if (!day_start || from_ms >= *day_start) return std::nullopt;
        return std::string(kFlexNeededNote);
    }

private:
    // A statement that could not be had leaves today's rows standing: they are
    // shown, and the gap note names what is missing and why.
    template <typename Rows>
    Result<Rows> keep_todays(Result<Rows> todays, Error flex_failure) {
        flex_failure_ = std::move(flex_failure);
        return todays;
    }

    const IbkrHandle& handle() { return static_cast<const IbkrHandle&>(*parts().broker.handle); }

    Result<std::shared_ptr<tws::Client>> tws_client() { return handle().client(); }

    // The statement of the range's days before TWS's day; none when the range
    // starts within it or no Flex query is set up.
    Result<std::optional<FlexStatement>> flex_statement(std::int64_t from_ms, std::int64_t to_ms,
                                                        const ProgressFn& progress) {
        if (!flex_) return std::optional<FlexStatement>{};
        const auto day_start = tws_day_start(now_ms());
        if (!day_start || from_ms >= *day_start) return std::optional<FlexStatement>{};
        const auto first = eastern_date(from_ms);
        const auto last = eastern_date(std::min(to_ms, *day_start - 1));
        if (!first || !last) return fail(Error::config("The range's days are beyond the calendar"));

        const milliseconds total = parts().timeouts.flex_total;
        std::optional<std::chrono::steady_clock::time_point> reported;
        FlexProgress on_wait = [&](std::string_view, std::chrono::steady_clock::time_point deadline) {
            reported = deadline;
            if (progress) progress(WaitProgress{"flex", total, deadline, false});
        };
        auto statement = fetch_flex_history(*flex_, standard_date(*first), standard_date(*last), parts().timeouts, on_wait);
        if (reported && progress) progress(WaitProgress{"flex", total, *reported, true});
        if (!statement) return fail(std::move(statement.error()));
        for (const std::string& note : statement->notes) diagnostics::write(note + "\n");
        return std::optional<FlexStatement>(std::move(*statement));
    }

    std::optional<IbkrFlexConfig> flex_;
    std::optional<Error> flex_failure_;
};

}  // namespace

std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts, bool allow_live,
                                      std::optional<IbkrFlexConfig> flex) {
    return std::make_unique<IbkrSession>(
        std::make_unique<detail::SessionParts>(std::move(session), timeouts, allow_live), std::move(flex));
}

}  // namespace zelkora::ibkr
