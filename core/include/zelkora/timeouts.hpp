#pragma once
// Every wait and bound of a session, in one value handed to connect. The
// defaults are what the brokers need in practice; a trader with a slow server
// lengthens a bound in the configuration's [timeouts] table, and tests shorten
// the windows instead of sleeping through them.

#include <chrono>
#include <span>
#include <string_view>

namespace zelkora {

struct Timeouts {
    using Ms = std::chrono::milliseconds;

    // DXtrade order-history: how long the answer pushed after the request is collected.
    Ms history_window{15000};
    // probe-history: how long the pushes after the request are listened to.
    Ms probe_window{10000};
    // locate request: how long the quote for the new request is waited for.
    Ms locate_window{30000};
    // Ending a session: how long its stream thread may take to finish.
    Ms stream_stop{3000};
    // Interactive Brokers: connecting to TWS, up to its first order id.
    Ms gateway_connect{10000};
    // Interactive Brokers: how long a request waits for its answer.
    Ms gateway_answer{30000};
    // Interactive Brokers: the pause before the client id is presented again
    // after the gateway refused it as in use (it still holds a connection that
    // just left).
    Ms client_id_retry{1000};
    // Interactive Brokers: the longest a whole answer may take, from the request to
    // its end marker, however steadily its parts come.
    Ms gateway_answer_total{300000};
    // DXtrade: opening the TCP connection of a web request.
    Ms http_connect{30000};
    // DXtrade: a web request fails after this long without a byte of its answer.
    Ms http_stall{30000};
    // DXtrade: each step of opening the push socket (connect, TLS, upgrade).
    Ms push_open_step{30000};
    // DXtrade: TCP keepalive of the push socket. After this long without a
    // packet the system probes the server, every interval, and gives the
    // connection up after `push_keepalive_count` unanswered probes (or data
    // unacknowledged for as long): a server that is gone, or a connection a
    // router forgot, is found in about half a minute however quiet the account.
    Ms push_keepalive_idle{15000};
    Ms push_keepalive_interval{5000};
    // DXtrade: the push socket's first snapshot, up to its account list.
    Ms snapshot_wait{12000};
    // DXtrade: the rest of the first snapshot, read after its account list.
    Ms snapshot_settle{3000};
    // DXtrade: one read of the push socket while connecting.
    Ms snapshot_read{15000};
    // DXtrade: after the account switch, before its pushes are read.
    Ms switch_settle{2000};
    // DXtrade: how long the pushes after the account switch are read.
    Ms switch_drain{2000};
    // DXtrade: one read of the push socket while those pushes are read.
    Ms switch_drain_read{500};
    // DXtrade: after the default stock route was saved over the push socket.
    Ms settings_settle{500};
    // Interactive Brokers: a whole Flex fetch of older history, IB's "in progress"
    // and throttling answers included.
    Ms flex_total{120000};
    // DXtrade: one read of the push socket by the stream thread; a read that
    // waits this long without a message is passed on as a heartbeat.
    Ms stream_read{5000};
    // DXtrade: how often the stream thread tells the server it is still there.
    Ms stream_keepalive{30000};
    // Interactive Brokers: how often a streaming run reads the positions again.
    Ms positions_poll{10000};
    // watch: no frame from the server for this long counts as a server that
    // stopped answering. Above the DXtrade server's heartbeat (written after 60 s
    // without other writes), so a quiet account is no loss; a peer that is gone
    // is found sooner by the push socket's TCP keepalive.
    Ms watch_silence{150000};
    // Interactive Brokers: how often a stream asks TWS for its time, so that a
    // gateway that hangs is noticed by the watch's silence rule (keep it shorter).
    Ms watch_probe{5000};
    // watch: how often the loop looks at the stop flag, the end of the run and held metrics.
    Ms watch_poll{200};
    // watch: account metrics are shown at most once per this interval per account.
    Ms watch_metrics_interval{1000};
    // watch: the first wait before reconnecting, doubled after each failed attempt up to the cap.
    Ms watch_backoff_first{1000};
    Ms watch_backoff_max{30000};
    // watch: how long ending a stream waits for its threads (a stop ends the run within a second).
    Ms watch_stream_stop{1000};
    // watch: how long a line waits for room when the output's queue is full (a
    // reader that stopped reading) before the run ends.
    Ms watch_output_stall{30000};

    // DXtrade: unanswered keepalive probes before the push socket is given up.
    int push_keepalive_count{3};

    bool operator==(const Timeouts&) const = default;
};

// A member's name in the [timeouts] table: the member's name with "_ms".
struct TimeoutField {
    std::string_view key;
    std::chrono::milliseconds Timeouts::*member;
};

// Every member, in declared order.
std::span<const TimeoutField> timeout_fields();

// A count among the bounds (no unit): its key in the [timeouts] table and the largest value.
struct TimeoutCount {
    std::string_view key;
    int Timeouts::*member;
    int most;
};

// Every count, in declared order.
std::span<const TimeoutCount> timeout_counts();

// The longest value a [timeouts] key may name.
inline constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(1);

}  // namespace zelkora
