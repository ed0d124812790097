#pragma once
// Where the core's progress and debug lines go. The core never writes to a
// stream itself: the front end installs one sink at start, and a program that
// installs none gets no lines at all. Every line the sink receives is already
// escaped for the terminal (a line may quote the server), so a sink may write
// it as it is.

#include <functional>
#include <string_view>

namespace zelkora {

enum class LogLevel {
    Progress,  // always sent: what a run is doing (connecting, the order it posts)
    Debug,     // sent only while the debug switch (ZELKORA_DEBUG) is on
};

// Receives one or more whole lines, each ending in a line feed, as one piece.
// Calls are serialised: a sink never runs on two threads at once, so writing
// the piece in one go keeps the lines of concurrent threads apart. A sink must
// not log or install a sink itself.
using LogSink = std::function<void(LogLevel level, std::string_view lines)>;

// Installs the sink (an empty one removes it) and hands back the one it replaces.
LogSink set_log_sink(LogSink sink);

}  // namespace zelkora
