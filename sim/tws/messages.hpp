#pragma once
// The messages tws-sim sends, field by field in the layouts a real gateway writes at
// server version 178, and the framing of the socket protocol. Written out here on
// purpose: they are the second, independent reading of the protocol that keeps the
// client honest.

#include "scenario.hpp"

#include <string>
#include <vector>

namespace twssim {

using Fields = std::vector<std::string>;

// Unset doubles and ints as TWS writes them.
extern const std::string kMaxDouble;
extern const std::string kMaxInt;

// A gateway that writes its texts in Latin-1 rather than UTF-8 (the scenario's
// `latin1_texts`): every field's characters up to U+00FF go out as one byte each.
void set_latin1_texts(bool on);

// Framing: fields end in NUL, a message is prefixed by its length (4 bytes, big endian).
std::string join(const Fields& f);
Fields split(const std::string& payload);
std::string frame(const std::string& payload);

// The handshake reply: the version both sides speak and the gateway's clock.
Fields handshake_reply_msg(int version, const std::string& connection_time);

Fields error_msg(int id, int code, const std::string& text);
Fields managed_accounts_msg(const json& scenario);
Fields next_valid_id_msg(int order_id);

// Orders; `o` is an order as a scenario writes it (or as placeOrder builds it).
Fields order_status_msg(const json& o, int client_id);
// `"form": "plain"` leaves the fields a real gateway fills with its defaults empty.
Fields open_order_msg(const json& o, int client_id);
Fields open_order_end_msg();
// A completed order (filled, cancelled or inactive): no order id, told apart by its
// permanent id; `completed_time` and `completed_status` say when and how it ended.
Fields completed_order_msg(const json& o);
Fields completed_orders_end_msg();

// One execution; `req_id` -1 when it is pushed as it happens rather than asked for.
// `client_id` is the client that placed the order unless the execution names its own.
Fields execution_msg(const json& e, int client_id, int req_id = -1);
Fields execution_end_msg(int req_id);
// A commission report: `exec_id`, `commission`, `currency`, `realized_pnl` and `yield`
// (null or absent: the maximum double, TWS's "unset"), `yield_redemption_date`.
Fields commission_msg(const json& c);

// Market data: the kind of data a ticker is served (1 live, 2 frozen, 3 delayed,
// 4 delayed frozen), and its ticks.
Fields market_data_type_msg(int req_id, int type);
Fields tick_price_msg(int req_id, int tick_type, const std::string& price, const std::string& size);
Fields tick_size_msg(int req_id, int tick_type, const std::string& size);
Fields tick_string_msg(int req_id, int tick_type, const std::string& value);
Fields tick_snapshot_end_msg(int req_id);

Fields position_msg(const json& p);
Fields position_end_msg();

Fields account_summary_msg(const std::string& req_id, const json& row);
Fields account_summary_end_msg(const std::string& req_id);

// A P&L update; null figures go out as the maximum double.
Fields pnl_msg(int req_id, const json& update);

Fields symbol_samples_msg(const std::string& req_id, const std::vector<json>& samples);
Fields contract_data_msg(int req_id, const json& c);
Fields contract_data_end_msg(int req_id);

}  // namespace twssim
