/*
 * Answers BrokerHandle calls without contacting any broker. Subscriptions, the order history
 * request and disconnect succeed and do nothing, while positions and orders come back as empty
 * lists. Fills, the day's orders and the three short locate calls fail with an HTTP error instead,
 * so their callers learn that no answer exists.
 */
#include <zelkora/broker.hpp>

namespace zelkora {

namespace {
Status short_locate_unsupported() { return fail(Error::http("Short locate not supported")); }
}  // namespace

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) const { return {}; }
Status BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) const { return {}; }
Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) const {
    return {};
}
// An empty list is a success here, so by itself it does not prove that the account holds nothing.
Result<std::vector<Position>> BrokerHandle::get_positions() const { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() const { return std::vector<Order>{}; }
Status BrokerHandle::request_order_history(std::int64_t, std::int64_t) const { return {}; }
Result<std::vector<Fill>> BrokerHandle::todays_fills(std::chrono::milliseconds) const {
    return fail(Error::http("Executions not available from this broker"));
}
Result<std::vector<Order>> BrokerHandle::todays_orders(std::chrono::milliseconds) const {
    return fail(Error::http("The day's orders are not available from this broker on request"));
}
Status BrokerHandle::request_short_locate(std::string_view, std::int64_t, std::string_view) const {
    return short_locate_unsupported();
}
Status BrokerHandle::accept_short_locate(std::string_view) const { return short_locate_unsupported(); }
Status BrokerHandle::decline_short_locate(std::string_view) const { return short_locate_unsupported(); }
void BrokerHandle::disconnect() const {}

}  // namespace zelkora
