#pragma once
// A connected session as a front end that runs one command at a time sees it:
// blocking calls that return finished results. How an answer is found (pushes
// collected for a window, an end marker) is the connector's business; the
// front end only hears how a wait is going, to draw it.
//
// A front end that streams uses connect() (connect.hpp) and the event stream
// of broker.hpp instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkora/config.hpp>
#include <zelkora/error.hpp>
#include <zelkora/records.hpp>
#include <zelkora/state.hpp>
#include <zelkora/timeouts.hpp>

namespace zelkora {

// One moment of a wait: called when it starts, at every whole second left while
// it lasts (and at least once a second), and once when it ends (ended = true).
struct WaitProgress {
    std::string_view label;  // which wait: "order-history", "probe-history", "locate-request", "flex"
    std::chrono::milliseconds window{};
    std::chrono::steady_clock::time_point deadline;
    bool ended = false;
};
using ProgressFn = std::function<void(const WaitProgress&)>;

// How a locate request's wait ended, besides an error.
enum class LocateEnd {
    Quote,         // the answer to this request came: `request` holds it
    Disconnected,  // the broker's stream ended first
    NoQuote,       // nothing came within the window
};
struct LocateAnswer {
    LocateEnd end = LocateEnd::NoQuote;
    std::optional<ShortLocateRequest> request;
};

// What probe_history hands on while it runs. Each may be empty.
struct HistoryProbeHooks {
    // An order list the broker pushed before the request went out.
    std::function<void(const std::vector<Order>& orders)> before_request;
    // Just before the request goes out, and once it went out.
    std::function<void()> sending;
    std::function<void()> sent;
    // An order list pushed while listening, with the account it names.
    std::function<void(const std::string& account, const std::vector<Order>& orders)> orders;
    // Anything else pushed while listening (no heartbeats), by its event number.
    std::function<void(std::size_t event_kind)> other;
};
struct HistoryProbeEnd {
    std::size_t orders = 0;     // orders in all the lists pushed while listening
    bool disconnected = false;  // the stream ended before the window did
};

namespace detail {
struct SessionParts;
}

// One connected broker. Every call blocks until its answer is complete; none may
// be made from two threads at once. Destroying the session ends its stream
// thread (its connection is closed under it).
class Session {
public:
    explicit Session(std::unique_ptr<detail::SessionParts> parts);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The state the connect found, which the reports print.
    const AppState& snapshot() const;
    const Timeouts& timeouts() const;

    // Refused, with nothing sent, for an account the broker did not list at
    // connect and, without `allow_live`, for one not marked as a paper account.
    Status switch_account(std::string_view account_id);
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text);
    Result<Instrument> instrument_info(std::string_view symbol);

    // The orders of [from_ms, to_ms], oldest first, each once by the broker's
    // own notion of a repeat.
    virtual Result<std::vector<Order>> order_history(std::int64_t from_ms, std::int64_t to_ms,
                                                     const ProgressFn& progress) = 0;
    // The fills (executions) of [from_ms, to_ms], oldest first, one per execution;
    // a broker that keeps no fills answers with the line to show instead.
    virtual Result<std::vector<Fill>> fills(std::int64_t from_ms, std::int64_t to_ms, const ProgressFn& progress) = 0;
    // The line(s) for standard error after a history read from `from_ms` when part
    // of the range could not be read (the broker cannot reach back that far, or
    // the older part failed); none when the answer is whole.
    virtual std::optional<std::string> history_gap_note(std::int64_t from_ms) const;

    // The history request with what is pushed around it, as it comes.
    Result<HistoryProbeEnd> probe_history(std::int64_t from_ms, std::int64_t to_ms, const HistoryProbeHooks& hooks,
                                          const ProgressFn& progress);

    // Asks for a locate and waits for the answer to it: an update for the symbol
    // that is new, or whose status changed, since before the request.
    Result<LocateAnswer> locate_request(std::string_view symbol, std::int64_t quantity, std::string_view destination,
                                        const ProgressFn& progress);
    Status locate_accept(std::string_view locate_id);
    Status locate_decline(std::string_view locate_id);

protected:
    detail::SessionParts& parts() { return *parts_; }

private:
    std::unique_ptr<detail::SessionParts> parts_;
};

// Connects to the broker the configuration names, with its timeouts.
Result<std::unique_ptr<Session>> open_session(const Config& config);

// Whether the broker keeps fills (executions) at all, answered without a
// connection: a run that cannot get them is refused before it logs in.
Status fills_available(BrokerType broker);

}  // namespace zelkora
