#pragma once
// The [timeouts] table the end-to-end tests add to the configuration files they
// write: the command windows and the settle times of a connect shortened to
// what the simulators need, so no test sits through a real protocol window. The
// bounds that end a broken exchange (HTTP stall, push socket opening, TWS
// answers) keep their defaults here; the tests of those bounds set their own.

#include <fmt/format.h>

#include <string>

namespace zktest {

// Long enough for what the simulators push after the request (the DXtrade
// order lists, the TWS order updates and the P&L request that ends its
// connection). A sanitizer build's programs run several times slower, and its
// tests run while other test programs keep both cores busy: they get more time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kShortHistoryWindowSeconds = 5;
#else
inline constexpr int kShortHistoryWindowSeconds = 2;
#endif
inline constexpr int kShortProbeWindowSeconds = kShortHistoryWindowSeconds;
inline constexpr int kShortLocateWindowSeconds = 3;

// Whether the locate window is shortened too: a test whose quote comes well
// within the default window, and that shows the default's text, keeps it.
enum class LocateWindow { Short, Default };
// Whether the rest of the first snapshot is read for less than the default: a
// test whose snapshot ends in a slow failure (a huge message, say) keeps it.
enum class SnapshotSettle { Short, Default };
// Whether the order-history window is shortened: a test whose history ends with
// the stream (the server closes it after a flood) keeps the default as its bound.
enum class HistoryWindow { Short, Default };

inline std::string short_timeouts(LocateWindow locate = LocateWindow::Short,
                                  SnapshotSettle settle = SnapshotSettle::Short,
                                  HistoryWindow history = HistoryWindow::Short) {
    std::string table = "\n[timeouts]\n";
    if (history == HistoryWindow::Short)
        table += fmt::format("history_window_ms = {}\n", kShortHistoryWindowSeconds * 1000);
    table += fmt::format("probe_window_ms = {}\n"
                         "snapshot_wait_ms = 4000\n"
                         "switch_settle_ms = 200\n"
                         "switch_drain_ms = 800\n"
                         "settings_settle_ms = 100\n",
                         kShortProbeWindowSeconds * 1000);
    if (settle == SnapshotSettle::Short) table += "snapshot_settle_ms = 500\n";
    if (locate == LocateWindow::Short) table += fmt::format("locate_window_ms = {}\n", kShortLocateWindowSeconds * 1000);
    return table;
}

// The table with every wait shortened.
inline const std::string kShortTimeouts = short_timeouts();

}  // namespace zktest
