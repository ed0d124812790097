#pragma once
// The scenario a test hands the simulator, and the wire operations push items turn into.
// The file format is described in README.md next to this file.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dxsim {

// Member order of push messages must survive the round trip: tests compare exact bytes.
using ojson = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 200;
    std::optional<ojson> body;  // a JSON string is the body text itself
    std::optional<std::string> content_type;
    Pairs headers;
    std::vector<std::string> cookies;
    int delay_ms = 0;
    bool drop = false;
    bool silent = false;  // read the request, never answer, keep the connection open
    // The body goes out in pieces of `trickle_bytes` with `trickle_ms` between them
    // (the headers at once); 0: the whole answer in one write.
    int trickle_bytes = 0;
    int trickle_ms = 0;
    bool changes_account = false;
    std::optional<std::string> new_account;  // with changes_account: the new current account
    ojson push = ojson::array();
    int push_delay_ms = 0;
    bool gzip = false;
};

struct Rule {
    std::string method;
    std::string path;
    Pairs query;
    std::vector<Answer> answers;
};

struct Connector {
    bool first_message = true;
    std::optional<std::string> tracking_id;
    long client_heartbeat_ms = 0;
    // As an Atmosphere server: "1|X" after 60 s without other writes.
    long heartbeat_ms = 60000;
    std::optional<int> upgrade_status;
    // "silent": an upgrade is read and never answered; "status_line": only the
    // line "HTTP/1.1 101 Switching Protocols" goes out, then nothing. Empty: answered.
    std::string upgrade_answer;
    // The first upgrades (one entry each, in turn) are answered 302 with this Location.
    std::vector<std::string> upgrade_redirects;
    std::vector<std::optional<ojson>> by_connection;
    // A slow platform: every socket's script waits this long before each ACCOUNTS message.
    long account_list_delay_ms = 0;
};

struct Scenario {
    std::string username = "sim.trader.4471";
    std::string password = "Pw-9902-sim";
    std::string csrf = "sim-csrf-token";  // empty: no meta tag and no CSRF check
    std::optional<std::string> start_page;
    std::string session_name = "JSESSIONID";
    std::string session_value = "sim-session-1";
    bool check_session = true;
    bool check_csrf = true;
    std::vector<std::string> page_cookies;
    std::vector<std::string> login_cookies;
    std::vector<std::string> switch_cookies;
    std::optional<std::string> current_account;
    ojson user_settings = ojson::object();
    std::map<std::string, ojson> account_push;  // account id -> push item list
    ojson no_account_push = ojson::array();
    Connector connector;
    std::vector<Rule> rules;
};

// Reads and checks a scenario; throws std::runtime_error naming the offending member.
Scenario parse_scenario(const std::string& text);

// One step on a push socket.
struct WireOp {
    enum Kind { Text, Fragmented, Binary, Ping, Sleep, Close, Drop, Silence } kind = Text;
    std::string text;                 // Text, Binary, Ping payload
    std::vector<std::string> frames;  // Fragmented: the frames of one message
    long ms = 0;                      // Sleep
    std::optional<int> close_code;    // Close
};

// What a push item may refer to when it is expanded.
struct ExpandContext {
    Pairs query;                          // for {{query.NAME}}
    ojson user_settings = ojson::object(); // for {"sim":"user_settings"}
};

// Expands push items into wire operations; throws std::runtime_error on a malformed item.
std::vector<WireOp> expand_push(const ojson& items, const ExpandContext& ctx);

// Body text of a scripted answer, with the placeholders filled.
std::string answer_body(const ojson& body, const Pairs& query);

// A gzip member holding `data` (for answers with Content-Encoding: gzip).
std::string gzip(const std::string& data);

// `<utf16 length>|<text>` as the Atmosphere server writes each message.
std::string atmosphere_frame(const std::string& text);
std::size_t utf16_length(const std::string& utf8);
std::string random_uuid();
std::string user_settings_message(const ojson& settings);

// Query strings and cookies.
std::string percent_decode(const std::string& text, bool plus_is_space);
Pairs parse_query(const std::string& query);
Pairs parse_cookie_header(const std::string& value);
// Name and value of a Set-Cookie value (text before the first ';').
std::optional<std::pair<std::string, std::string>> set_cookie_pair(const std::string& set_cookie);

}  // namespace dxsim
