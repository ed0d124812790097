#pragma once
// What decoded push messages mean for the broker: normalised accounts and the
// broker events of each message in order.

#include <vector>

#include <dxtrade_wire/messages.hpp>
#include <zelkora/events.hpp>
#include <zelkora/records.hpp>
#include <zelkora/state.hpp>

namespace zelkora::dxtrade {

Account into_normalized(DxTradeAccount account);

// The broker events of one message, in order (possibly none).
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// Folds the message's events into the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

}  // namespace zelkora::dxtrade
