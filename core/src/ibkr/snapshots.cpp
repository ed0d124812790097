// The snapshots read from TWS. Each request is read to its end marker; an
// answer that stopped early is an error, never a shorter list.

#include "ibkr/snapshots.hpp"

#include <utility>
#include <variant>

#include "ibkr/connector.hpp"

namespace zelkora::ibkr {

namespace {

// An answer that stopped with an error (or with the connection) is incomplete: it is no data.
template <class T>
Status answer_complete(const tws::Subscription<T>& answer) {
    // Other states pass as complete, so callers must ask after next() has run dry, not while rows
    // are still coming.
    if (answer.state() != tws::StreamState::failed) return {};
    std::optional<tws::Error> why = answer.error();
    return fail(Error::config(why ? why->message : std::string("the answer stopped")));
}

}  // namespace

// Asks for the group "All" and gives the collector the account wanted. A complete answer can still
// yield an empty optional, which is not an error.
Result<std::optional<AccountMetrics>> read_account_summary(tws::Client& client, std::string_view account) {
    auto request = client.req_account_summary("All", kSummaryTags);
    if (!request) return fail(Error::config(request.error().message));
    SummaryCollector collector{std::string(account)};
    while (std::optional<tws::AccountSummaryItem> row = request->next()) {
        collector.add(SummaryRow{row->account, row->tag, row->value});
    }
    // Rows ending does not tell a finished answer from a broken one, so the state decides. It is
    // read before the cancel, which runs on both outcomes.
    Status complete = answer_complete(*request);
    request->cancel();
    if (!complete) return fail(std::move(complete.error()));
    return collector.metrics();
}

Result<std::vector<Position>> read_positions(tws::Client& client, std::string_view account) {
    auto request = client.req_positions();
    if (!request) return fail(Error::config(request.error().message));
    std::vector<Position> positions;
    while (std::optional<tws::Position> row = request->next()) {
        PositionRow r{row->account, row->contract.con_id, row->contract.symbol, row->position, row->avg_cost};
        // A row that yields no position for this account is passed over; an empty list is
        // therefore a valid result.
        if (auto p = position_from_ibkr(r, account)) positions.push_back(std::move(*p));
    }
    Status complete = answer_complete(*request);
    request->cancel();
    if (!complete) return fail(std::move(complete.error()));
    return positions;
}

Result<std::vector<Order>> read_open_orders(tws::Client& client, std::string_view account, OrderTracker* known) {
    auto request = client.req_all_open_orders();
    if (!request) return fail(Error::config(request.error().message));
    OpenOrdersCollector collector{std::string(account)};
    // Statuses and open orders arrive mixed in one stream and go to the same collector; other
    // kinds of update are ignored.
    while (std::optional<tws::OrderUpdate> item = request->next()) {
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            collector.on_status(status_item(*status));
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            collector.on_open_order(open_order_item(*open));
        }
    }
    // Returning here keeps a broken answer from seeding the tracker with part of the orders.
    if (Status complete = answer_complete(*request); !complete) return fail(std::move(complete.error()));
    // Seeding comes before take() hands the collected orders to the caller; a null tracker skips
    // it.
    if (known) collector.seed(*known);
    return collector.take();
}

}  // namespace zelkora::ibkr
