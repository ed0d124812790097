#include <zelkora/connect.hpp>
#include <zelkora/session.hpp>

#include <fmt/core.h>

#include <string>

#include "diagnostics.hpp"
#include "dxtrade/session/connect.hpp"
#include "ibkr/connect.hpp"

namespace zelkora {

// libcurl is opened and initialised on the first HTTP request instead (once,
// thread-safe: see libcurl.hpp), so a run that never speaks HTTP never loads it.
void init_process() {}

namespace {

// The waits in force, for a look at what a configuration changed.
void debug_timeouts(const Timeouts& timeouts) {
    std::string text = "[connect] timeouts:";
    for (const TimeoutField& f : timeout_fields())
        text += fmt::format(" {}={}", f.key, (timeouts.*(f.member)).count());
    for (const TimeoutCount& f : timeout_counts()) text += fmt::format(" {}={}", f.key, timeouts.*(f.member));
    diagnostics::debug(text + "\n");
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
    debug_timeouts(config.timeouts);
    if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect(config);
    return dxtrade::connect(config);
}

Result<std::unique_ptr<Session>> open_session(const Config& config) {
    auto connected = connect(config);
    if (!connected) return fail(std::move(connected.error()));
    if (config.broker.broker_type == BrokerType::Ibkr) {
        return ibkr::make_session(std::move(*connected), config.timeouts, config.account.allow_live, config.ibkr.flex);
    }
    return dxtrade::make_session(std::move(*connected), config.timeouts, config.account.allow_live);
}

Status fills_available(BrokerType broker) {
    if (broker == BrokerType::Dxtrade) return fail(dxtrade::no_fills());
    return {};
}

}  // namespace zelkora
