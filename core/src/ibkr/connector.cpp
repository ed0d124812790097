// The TWS order messages copied into the connector's own items, for the
// snapshots and the order stream alike.

#include "ibkr/connector.hpp"

namespace zelkora::ibkr {

OpenOrderItem order_item(const tws::Contract& contract, const tws::Order& order, const std::string& status) {
    OpenOrderItem item;
    item.symbol = contract.symbol;
    item.action = order.action;
    item.total_quantity = order.total_quantity;
    item.order_type = order.order_type;
    item.limit_price = order.lmt_price;
    item.tif = order.tif;
    item.account = order.account;
    item.state_status = status;
    item.perm_id = order.perm_id;
    return item;
}

OpenOrderItem open_order_item(const tws::OpenOrder& o) {
    OpenOrderItem item = order_item(o.contract, o.order, o.state.status);
    item.order_id = o.order_id;
    return item;
}

OrderStatusItem status_item(const tws::OrderStatus& s) {
    return OrderStatusItem{s.order_id, s.status, s.filled, s.remaining, s.avg_fill_price, s.perm_id};
}

}  // namespace zelkora::ibkr
