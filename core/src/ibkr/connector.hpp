#pragma once
// Private to the IBKR connector's own files (connect, snapshots, handle,
// streamer): the TWS client types they share, the copies of TWS order
// messages into the items ibkr/types.hpp maps.
// Only those files include it, so the public headers stay free of the client
// library.

#include <memory>
#include <string>

#include <zelkora/timeouts.hpp>

#include "diagnostics.hpp"
#include "ibkr/streamer.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace zelkora::ibkr {

using ClientPtr = std::shared_ptr<tws::Client>;

// The client's bounds on every answer, from the session's timeouts.
inline tws::AnswerBounds answer_bounds(const Timeouts& timeouts) {
    return tws::AnswerBounds{timeouts.gateway_answer, timeouts.gateway_answer_total, tws::kDefaultMaxAnswerItems};
}

// The record fields an open or a completed order gives alike.
OpenOrderItem order_item(const tws::Contract& contract, const tws::Order& order, const std::string& status);
OpenOrderItem open_order_item(const tws::OpenOrder& o);
OrderStatusItem status_item(const tws::OrderStatus& s);

struct IbkrStreamer::Subscriptions {
    tws::Subscription<tws::OrderUpdate> orders;
    tws::Subscription<tws::PnL> pnl;
    OrderTracker known_orders;  // the orders of the connect snapshot
};

}  // namespace zelkora::ibkr
