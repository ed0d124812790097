// The read operations of a DXtrade session: the platform answers a history
// request with order lists pushed over the socket, so they are collected for
// the window; an order id names one order of its account.

#include "dxtrade/session/connect.hpp"

#include "session_parts.hpp"

namespace zelkora::dxtrade {

namespace {

class DxtradeSession final : public Session {
public:
    using Session::Session;

    Result<std::vector<Order>> order_history(std::int64_t from_ms, std::int64_t to_ms,
                                             const ProgressFn& progress) override {
        return detail::collect_pushed_history(parts(), from_ms, to_ms, RepeatRule::SameAccountAndOrderId, progress);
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
