// The read operations of a DXtrade session: the platform answers a history
// request with order lists pushed over the socket, so they are collected for
// the window; an order id names one order of its account. The platform's answer
// holds the orders that ended; the ones still working are those it pushed
// since the connect.

#include "dxtrade/session/connect.hpp"

#include "session_parts.hpp"

namespace zelkora::dxtrade {

namespace {

class DxtradeSession final : public Session {
public:
    using Session::Session;

    Result<std::vector<Order>> order_history(std::int64_t from_ms, std::int64_t to_ms,
                                             const ProgressFn& progress) override {
        detail::PushedHistoryAsk ask;
        ask.from_ms = from_ms;
        ask.to_ms = to_ms;
        ask.rule = RepeatRule::SameAccountAndOrderId;
        // The account the platform answers for now (after an --account switch,
        // that one); the connect's list holds the orders of the account it found.
        ask.account = static_cast<const DxTradeHandle&>(*parts().broker.handle).current_account();
        ask.known = snapshot().orders;
        return detail::collect_pushed_history(parts(), ask, progress);
    }

    Result<std::vector<Fill>> fills(std::int64_t, std::int64_t, const ProgressFn&) override {
        return fail(no_fills());
    }
};

}  // namespace

// The platform reports orders, not their executions.
Error no_fills() { return Error::config("Fills are not available on DXtrade; use order-history"); }

std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts, bool allow_live) {
    return std::make_unique<DxtradeSession>(
        std::make_unique<detail::SessionParts>(std::move(session), timeouts, allow_live));
}

}  // namespace zelkora::dxtrade
