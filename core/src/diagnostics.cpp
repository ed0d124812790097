#include "diagnostics.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "debug_switch.hpp"
#include <zelkora/log.hpp>
#include <zelkora/terminal_text.hpp>

namespace zelkora {

namespace {

// One lock for installing and for sending: a line is handed over whole, and the
// next one (from any thread) only after the sink returned.
struct Outlet {
    std::mutex lock;
    LogSink sink;
};

// Never destroyed: a stream thread may still say it exited while the program's
// statics are being torn down.
Outlet& outlet() {
    static Outlet* const instance = new Outlet;
    return *instance;
}

void send(LogLevel level, std::string_view text) {
    Outlet& out = outlet();
    std::lock_guard guard(out.lock);
    if (!out.sink) return;
    const std::string shown = terminal_safe(text, LineFeeds::Keep);
    out.sink(level, shown);
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
    Outlet& out = outlet();
    std::lock_guard guard(out.lock);
    return std::exchange(out.sink, std::move(sink));
}

namespace diagnostics {

void write(std::string_view text) { send(LogLevel::Progress, text); }

void debug(std::string_view text) {
    if (debug_enabled()) send(LogLevel::Debug, text);
}

}  // namespace diagnostics

}  // namespace zelkora
