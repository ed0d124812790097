#pragma once
// The snapshots read from TWS: account summary, positions and open orders,
// each asked for once and read to the end of its answer.

#include <optional>
#include <string_view>
#include <vector>

#include <zelkora/broker.hpp>

namespace tws {
class Client;
}

namespace zelkora::ibkr {

class OrderTracker;

// A request that cannot be sent, or an answer cut short by an error or by the
// end of the connection, is an error rather than a shorter list. Open orders
// are those of `account`: TWS answers with every managed account's.
Result<std::optional<AccountMetrics>> read_account_summary(tws::Client& client, std::string_view account);
Result<std::vector<Position>> read_positions(tws::Client& client, std::string_view account);
// `known`, when given, is primed with every order read (see OrderTracker::seed).
Result<std::vector<Order>> read_open_orders(tws::Client& client, std::string_view account,
                                            OrderTracker* known = nullptr);

}  // namespace zelkora::ibkr
