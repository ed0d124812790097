// The read operations of an Interactive Brokers session. TWS streams each change
// of an order as an update of its own and gives every order typed into its own
// window the id 0, so only an identical record is a repeat.

#include "ibkr/connect.hpp"

#include "session_parts.hpp"

namespace zelkora::ibkr {

namespace {

class IbkrSession final : public Session {
public:
    using Session::Session;

    Result<std::vector<Order>> order_history(std::int64_t from_ms, std::int64_t to_ms,
                                             const ProgressFn& progress) override {
        return detail::collect_pushed_history(parts(), from_ms, to_ms, RepeatRule::SameRecord, progress);
    }
};

}  // namespace

std::unique_ptr<Session> make_session(BrokerSession session, const Timeouts& timeouts) {
    return std::make_unique<IbkrSession>(std::make_unique<detail::SessionParts>(std::move(session), timeouts));
}

}  // namespace zelkora::ibkr
