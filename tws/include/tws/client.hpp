#pragma once
// A small TWS API client: one socket connection to TWS or IB Gateway speaking the
// text protocol at server versions 176..178, with a reader thread that routes
// each incoming message to the subscription it answers.
//
//   auto client = tws::Client::connect("127.0.0.1:4002", 2001);
//   if (!client) { ... client.error().message ... }
//   auto accounts = (*client)->managed_accounts();
//   auto sub = (*client)->req_positions();
//   while (auto row = sub->next()) { ... }
//
// Thread safety: every member may be called from any thread at any time.
// Lifetime: the connection closes when the last shared_ptr to the Client goes;
// every open subscription then stops (state failed, Error::Kind::closed).
// Bounded waits: a request whose answer TWS leaves unfinished for the answer bound
// (connect's `answer_timeout`, counted from the request or from the last part of
// its answer) fails with Error::Kind::timeout and a text naming the request, e.g.
// "TWS did not answer the account summary request within 30 s". This also ends
// a request that TWS answered with a connection-wide error (id -1) instead. An
// answer still without its end marker at the total bound fails the same way, and
// one that brings more items than its item bound fails with Error::Kind::protocol:
// neither a trickle nor a flood keeps a caller waiting or holding without end.
//
// Error texts follow the usual socket wording so callers can tell the cases apart:
// "Connection refused" (nothing listens), "connection reset" (the peer dropped the
// connection, e.g. after refusing the client id), "failed to fill whole buffer"
// (the peer closed in the middle of a message or handshake), "No connection"
// (the client is closed).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/byte_stream.hpp"
#include "tws/error.hpp"
#include "tws/records.hpp"
#include "tws/subscription.hpp"

namespace tws {

// Versions we speak: advertised as "v100..178"; a reply outside 176..178 is refused.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 178;
inline constexpr int kMinServerVersion = 176;

// How long a request may wait for its answer (its end marker, or the one answer
// message) before it fails with Error::Kind::timeout naming the request.
inline constexpr std::chrono::milliseconds kDefaultAnswerTimeout{30000};

// How long a request may take over its whole answer, however steadily its parts
// come: an answer that keeps coming without its end marker fails at this bound.
inline constexpr std::chrono::milliseconds kDefaultAnswerTotal{300000};

// How many items (rows, orders, executions, commission reports) one answer may
// bring before it is given up as one that never ends.
inline constexpr std::size_t kDefaultMaxAnswerItems = 1'000'000;

// The bounds of every request that has an end marker (or one answer message).
struct AnswerBounds {
    // A bare duration is the bound for each part, the others keep their defaults.
    AnswerBounds(std::chrono::milliseconds part = kDefaultAnswerTimeout) : part(part) {}  // NOLINT(google-explicit-constructor)
    AnswerBounds(std::chrono::milliseconds part, std::chrono::milliseconds total, std::size_t max_items)
        : part(part), total(total), max_items(max_items) {}

    std::chrono::milliseconds part;  // from the request, or from the last part of its answer
    std::chrono::milliseconds total = kDefaultAnswerTotal;  // from the request to its end marker
    std::size_t max_items = kDefaultMaxAnswerItems;
};

// How long an executions request stays open after its end marker for commission
// reports TWS has not sent yet.
inline constexpr std::chrono::milliseconds kDefaultCommissionGrace{500};

namespace detail {
class Core;
}

class Client {
public:
    // Connects to "host:port", performs the handshake, sends startApi and waits for
    // nextValidId. `timeout` bounds the whole sequence. `answer_timeout` bounds every
    // later answer (see AnswerBounds).
    static Result<std::shared_ptr<Client>> connect(std::string_view address, int client_id,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                   AnswerBounds answer_timeout = {});
    static Result<std::shared_ptr<Client>> connect(const std::string& host, std::uint16_t port, int client_id,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                   AnswerBounds answer_timeout = {});
    // The same over a stream the caller opened (recorded traffic, for instance).
    static Result<std::shared_ptr<Client>> connect(std::unique_ptr<ByteStream> stream, int client_id,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                   AnswerBounds answer_timeout = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    std::string connection_time() const;  // as TWS wrote it
    int client_id() const;
    bool is_connected() const;

    // Takes the next order id (seeded by nextValidId) and advances the counter.
    int next_order_id();

    // reqManagedAccts; waits at most `timeout` for the answer. The account ids in
    // TWS's order; when the request goes unanswered, the list TWS sent on connect.
    Result<std::vector<std::string>> managed_accounts(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // reqCurrentTime; waits at most `timeout` for the answer: TWS's clock in epoch
    // seconds. An answer shows the gateway is still serving this connection.
    Result<long long> current_time(std::chrono::milliseconds timeout);

    // reqAccountSummary(group, tags joined by ","). Ends at accountSummaryEnd;
    // cancel() (or dropping it) sends cancelAccountSummary.
    Result<Subscription<AccountSummaryItem>> req_account_summary(std::string_view group, std::string_view tags);

    // reqPositions. Ends at positionEnd. Positions carry no request id: concurrent
    // fetches are answered one after the other, each with a complete list of its
    // own. A fetch dropped before its end keeps the next one waiting until that
    // end has come (its rows are discarded). cancelPositions goes out once no
    // fetch is waiting or answered; requests and cancels reach TWS in that order.
    Result<Subscription<Position>> req_positions();

    // reqAllOpenOrders. Items: OpenOrder, OrderStatus (and order notices) until openOrderEnd.
    Result<Subscription<OrderUpdate>> req_all_open_orders();

    // The order-update stream of this connection: every orderStatus, openOrder,
    // execDetails, commissionReport and notice (error messages not answering a
    // request of ours) from now on. Sends nothing. Ends when the connection goes.
    Result<Subscription<OrderUpdate>> order_updates();

    // reqPnL(account, model code). Runs until cancelled or the connection goes.
    Result<Subscription<PnL>> req_pnl(std::string_view account, std::string_view model_code = "");

    // placeOrder. Success means the message was sent; progress arrives on order_updates().
    Result<void> place_order(int order_id, const Contract& contract, const Order& order);

    // cancelOrder. The subscription carries the orderStatus items and notices for
    // this order id; it ends after a Cancelled/ApiCancelled status, and fails with
    // the TWS error when TWS answers with one (e.g. 202 "Order Canceled", 10147
    // "not found"). Informational notices (Notice::is_informational) are carried
    // without ending it.
    Result<Subscription<OrderUpdate>> cancel_order(int order_id, std::string_view manual_order_cancel_time = "");

    // reqMatchingSymbols: one item per contract description, then the end.
    Result<Subscription<ContractDescription>> req_matching_symbols(std::string_view pattern);

    // reqContractDetails: one item per contract, then the end (contractDataEnd).
    Result<Subscription<ContractDetails>> req_contract_details(const Contract& contract);

    // reqCompletedOrders(api_only): the orders that are over, of every client when
    // api_only is false. Ends at completedOrdersEnd. The answer names no request:
    // concurrent fetches are answered one after the other, like positions.
    Result<Subscription<CompletedOrder>> req_completed_orders(bool api_only);

    // reqExecutions(filter): the executions TWS still holds (today's) that match,
    // then execDetailsEnd. The commission reports of every execution reported to
    // an open request reach it too (and order_updates()); after the end marker the
    // request stays open at most `commission_grace` for reports still missing, and
    // ends as soon as none is. `req_id` absent: the client picks one.
    Result<Subscription<ExecutionUpdate>> req_executions(const ExecutionFilter& filter,
                                                         std::chrono::milliseconds commission_grace =
                                                             kDefaultCommissionGrace,
                                                         std::optional<int> req_id = std::nullopt);

    // reqMarketDataType: 1 live, 2 frozen, 3 delayed, 4 delayed frozen, for the
    // market data requested from now on.
    Result<void> req_market_data_type(int type);

    // reqMktData(contract, generic tick list, snapshot). Items: ticks, the
    // marketDataType TWS serves the request with, and notices that leave it running
    // (10167 "Displaying delayed market data", 10090, farm warnings). Any other
    // error for the request fails it (354 not subscribed, 10089 needs an API
    // subscription, 200 no such contract). A snapshot ends at tickSnapshotEnd
    // within the answer bound; a stream runs until cancel(), which sends cancelMktData.
    Result<Subscription<MarketDataUpdate>> req_mkt_data(const Contract& contract, std::string_view generic_ticks = "",
                                                        bool snapshot = false);

private:
    explicit Client(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace tws
