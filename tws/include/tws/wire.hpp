#pragma once
// The TWS text protocol at server versions 176..178: framing, the handshake,
// request encoders and message decoders. Pure functions; no sockets here.
//
// Every message after the handshake is a 4-byte big-endian payload length and a
// payload of fields, each ended by one NUL byte; the first field is the message id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/error.hpp"
#include "tws/records.hpp"

namespace tws::wire {

// Largest payload either side accepts.
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;

namespace in {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int order_status = 3;
inline constexpr int error = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int exec_details = 11;
inline constexpr int current_time = 49;
inline constexpr int managed_accounts = 15;
inline constexpr int contract_data_end = 52;
inline constexpr int open_order_end = 53;
inline constexpr int exec_details_end = 55;
inline constexpr int tick_snapshot_end = 57;
inline constexpr int market_data_type = 58;
inline constexpr int commission_report = 59;
inline constexpr int position = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int account_summary_end = 64;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int symbol_samples = 79;
inline constexpr int pnl = 94;
inline constexpr int completed_order = 101;
inline constexpr int completed_orders_end = 102;
}  // namespace in

namespace out {
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int place_order = 3;
inline constexpr int cancel_order = 4;
inline constexpr int req_executions = 7;
inline constexpr int req_contract_details = 9;
inline constexpr int req_all_open_orders = 16;
inline constexpr int req_managed_accts = 17;
inline constexpr int req_current_time = 49;
inline constexpr int req_positions = 61;
inline constexpr int req_market_data_type = 59;
inline constexpr int req_account_summary = 62;
inline constexpr int cancel_account_summary = 63;
inline constexpr int cancel_positions = 64;
inline constexpr int start_api = 71;
inline constexpr int req_matching_symbols = 81;
inline constexpr int req_pnl = 92;
inline constexpr int cancel_pnl = 93;
inline constexpr int req_completed_orders = 99;
}  // namespace out

// ---- framing -------------------------------------------------------------

std::string frame(std::string_view payload);
// Fields joined, each ended by NUL.
std::string join_fields(const std::vector<std::string>& fields);
// Splits a payload into its fields. The payload must end with NUL.
Result<std::vector<std::string_view>> split_fields(std::string_view payload);

// Accumulates bytes from the socket and hands out whole payloads.
class FrameBuffer {
public:
    void append(const char* data, std::size_t n) { buf_.append(data, n); }
    // A complete payload, nothing yet, or an error for an impossible length.
    Result<std::optional<std::string>> next();
    // Bytes of an incomplete frame are waiting.
    bool partial() const { return buf_.size() > pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

// ---- handshake -------------------------------------------------------------

// "API\0", then the framed text "v100..178" (no NUL).
std::string handshake_request();

struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
// The server's reply: two fields, version and time. Refuses a version outside 176..178.
Result<ServerHello> decode_server_hello(std::string_view payload);

// ---- requests (payloads, not framed) ----------------------------------------
// Texts from the caller are refused when they hold NUL or other control bytes.

std::string start_api(int client_id);
std::string req_managed_accts();
Result<std::string> req_account_summary(int req_id, std::string_view group, std::string_view tags);
std::string cancel_account_summary(int req_id);
std::string req_positions();
std::string cancel_positions();
std::string req_all_open_orders();
Result<std::string> req_pnl(int req_id, std::string_view account, std::string_view model_code);
std::string cancel_pnl(int req_id);
Result<std::string> req_matching_symbols(int req_id, std::string_view pattern);
Result<std::string> req_contract_details(int req_id, const Contract& contract, int server_version);
Result<std::string> place_order(int order_id, const Contract& contract, const Order& order, int server_version);
Result<std::string> cancel_order(int order_id, std::string_view manual_order_cancel_time);
std::string req_completed_orders(bool api_only);
Result<std::string> req_executions(int req_id, const ExecutionFilter& filter);
std::string req_market_data_type(int type);
std::string req_current_time();
Result<std::string> req_mkt_data(int req_id, const Contract& contract, std::string_view generic_ticks, bool snapshot);
std::string cancel_mkt_data(int req_id);

// ---- incoming messages -----------------------------------------------------

struct NextValidId {
    int order_id = 0;
};
struct ManagedAccounts {
    std::vector<std::string> accounts;
};
struct AccountSummaryMsg {
    int req_id = 0;
    AccountSummaryItem item;
};
struct AccountSummaryEnd {
    int req_id = 0;
};
struct PositionEnd {};
struct OpenOrderEnd {};
struct ContractDataMsg {
    int req_id = 0;
    ContractDetails details;
};
struct ContractDataEnd {
    int req_id = 0;
};
struct SymbolSamples {
    int req_id = 0;
    std::vector<ContractDescription> descriptions;
};
struct PnLMsg {
    int req_id = 0;
    PnL pnl;
};
struct CompletedOrdersEnd {};
struct ExecutionEnd {
    int req_id = 0;
};
// A market-data message: the request it answers and what it says.
struct MarketDataMsg {
    int req_id = 0;
    MarketDataUpdate update;
};
// The gateway's clock, in seconds since the epoch.
struct CurrentTime {
    long long epoch_seconds = 0;
};
struct TickSnapshotEnd {
    int req_id = 0;
};
// A message id we do not read; it is skipped whole.
struct Unknown {
    int msg_id = 0;
};

using Incoming = std::variant<NextValidId, ManagedAccounts, AccountSummaryMsg, AccountSummaryEnd, Position, PositionEnd,
                              OpenOrder, OpenOrderEnd, OrderStatus, Notice, Execution, CommissionReport, PnLMsg,
                              SymbolSamples, ContractDataMsg, ContractDataEnd, CompletedOrder, CompletedOrdersEnd,
                              ExecutionEnd, MarketDataMsg, TickSnapshotEnd, CurrentTime, Unknown>;

// Decodes one payload. A message cut short, with fields left over, or with a
// number that does not read is an error naming the message and the field.
Result<Incoming> decode(std::string_view payload, int server_version);

// The message id of a payload, if its first field reads as one.
std::optional<int> message_id(std::string_view payload);

// Text numbers as TWS writes them. Unset (empty, max double) gives nullopt.
std::string format_double(double v);

// TWS escapes non-ASCII characters in some texts as \uXXXX; turns them into UTF-8.
std::string unescape_unicode(std::string_view text);

}  // namespace tws::wire
