// The TWS order messages copied into the connector's own items, for the
// snapshots and the order stream alike.

#include "ibkr/connector.hpp"

namespace zelkora::ibkr {

OpenOrderItem open_order_item(const tws::OpenOrder& o) {
    OpenOrderItem item;
    item.order_id = o.order_id;
    item.symbol = o.contract.symbol;
    item.action = o.order.action;
    item.total_quantity = o.order.total_quantity;
    item.order_type = o.order.order_type;
    item.limit_price = o.order.lmt_price;
    item.tif = o.order.tif;
    item.account = o.order.account;
    item.state_status = o.state.status;
    item.perm_id = o.order.perm_id;
    return item;
}

OrderStatusItem status_item(const tws::OrderStatus& s) {
    return OrderStatusItem{s.order_id, s.status, s.filled, s.remaining, s.avg_fill_price, s.perm_id};
}

}  // namespace zelkora::ibkr
