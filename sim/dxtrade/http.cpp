/*
 * Answers the HTTP requests of a simulated trading platform and the text frames its WebSocket
 * clients send. It does no socket reads or writes itself: it returns response values and lists of
 * wire operations. An ordinary request is logged, checked for session and CSRF token where these
 * apply, then answered by the first matching scenario rule or else by built-in behaviour. SimState
 * carries the current account, the user settings and the turn counters from one request to the
 * next. Pushes that must follow an answer wait in its `after` callback.
 */
#include "http.hpp"

#include <fmt/format.h>

#include <strings.h>

#include <chrono>
#include <thread>

namespace dxsim {

namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";
constexpr const char* kText = "text/plain; charset=UTF-8";

// The first header of that name wins, whatever its case; nullopt tells an absent header from an
// empty one.
std::optional<std::string> header(const HttpRequest& req, const char* name) {
    for (const auto& [k, v] : req.headers)
        if (strcasecmp(k.c_str(), name) == 0) return v;
    return std::nullopt;
}

// A missing parameter and an empty one both give "", so callers cannot tell them apart.
std::string param(const Pairs& params, const std::string& name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return "";
}

HttpResponse json_answer(int status, const ojson& body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", kJson);
    // Bodies may echo client data, such as the cookie value in check_session; `replace`
    // substitutes invalid UTF-8, where the default handler would throw.
    r.body = body.dump(-1, ' ', false, ojson::error_handler_t::replace);
    return r;
}

HttpResponse text_answer(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", kText);
    r.body = std::move(body);
    return r;
}

void add_cookies(HttpResponse& r, const std::vector<std::string>& cookies) {
    for (const auto& c : cookies) r.headers.emplace_back("Set-Cookie", c);
}

// The sockets of the session get `items` once the answer has gone out.
std::function<void()> push_later(SimState& state, const ojson& items, const Pairs& query, int delay_ms) {
    if (items.empty()) return {};
    // Items and query are copied because this runs after the answer, when the request may be gone.
    // The state is held by reference and must outlive the callback. Settings are read when it
    // runs, so changes made in the meantime show up in the expanded items.
    return [&state, items, query, delay_ms] {
        ExpandContext ctx{query, state.user_settings()};
        std::vector<WireOp> ops;
        if (delay_ms > 0) ops.push_back({WireOp::Sleep, {}, {}, delay_ms, {}});
        auto more = expand_push(items, ctx);
        ops.insert(ops.end(), more.begin(), more.end());
        state.broadcast(ops);
    };
}

ojson log_line(const HttpRequest& req) {
    ojson line = ojson::object();
    line["kind"] = "http";
    line["conn"] = req.conn;
    line["method"] = req.method;
    line["target"] = req.target;
    line["path"] = req.path;
    line["query"] = req.query;
    // Pairs go into arrays, not an object, so that the log keeps their order and repeated names.
    ojson params = ojson::array();
    for (const auto& [k, v] : req.params) params.push_back(ojson::array({k, v}));
    line["params"] = params;
    ojson headers = ojson::array();
    for (const auto& [k, v] : req.headers) headers.push_back(ojson::array({k, v}));
    line["headers"] = headers;
    line["body"] = req.body;
    return line;
}

// 401 without the session cookie, 403 with a wrong one; nothing when it is fine.
std::optional<HttpResponse> check_session(SimState& state, const HttpRequest& req) {
    const Scenario& s = state.scenario();
    if (!s.check_session) return std::nullopt;
    std::optional<std::string> value;
    // Goes through all Cookie headers without stopping at a match, so the last cookie with the
    // session's name is the one that counts.
    for (const auto& [k, v] : req.headers) {
        if (strcasecmp(k.c_str(), "Cookie") != 0) continue;
        for (const auto& [name, val] : parse_cookie_header(v))
            if (name == s.session_name) value = val;
    }
    if (!value) return json_answer(401, {{"errorCode", "NOT_AUTHENTICATED"}, {"message", "no session cookie"}});
    if (!state.valid_session(*value))
        return json_answer(403, {{"errorCode", "SESSION_INVALID"}, {"message", "unknown session " + *value}});
    return std::nullopt;
}

// An empty token in the scenario turns the check off even when check_csrf is set, in step with
// start_page, whose generated page then has no csrf tag.
std::optional<HttpResponse> check_csrf(SimState& state, const HttpRequest& req) {
    const Scenario& s = state.scenario();
    if (!s.check_csrf || s.csrf.empty()) return std::nullopt;
    auto token = header(req, "X-CSRF-Token");
    if (token && *token == s.csrf) return std::nullopt;
    return json_answer(403, {{"errorCode", "CSRF_TOKEN_INVALID"}, {"message", "missing or wrong X-CSRF-Token"}});
}

HttpResponse start_page(SimState& state) {
    const Scenario& s = state.scenario();
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
    if (s.start_page) {
        r.body = *s.start_page;
    } else {
        // This tag is where a client finds the token that check_csrf expects back in X-CSRF-Token.
        std::string meta = s.csrf.empty() ? "" : fmt::format("    <meta name=\"csrf\" content=\"{}\">\n", s.csrf);
        r.body = fmt::format(
            "<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\">\n{}"
            "    <title>DXtrade</title>\n  </head>\n  <body><div id=\"app\"></div></body>\n</html>\n",
            meta);
    }
    add_cookies(r, s.page_cookies);
    return r;
}

HttpResponse login(SimState& state, const HttpRequest& req) {
    const Scenario& s = state.scenario();
    ojson body;
    try {
        body = ojson::parse(req.body);
    } catch (const std::exception&) {
        return json_answer(400, {{"errorCode", "BAD_REQUEST"}, {"message", "login body is not JSON"}});
    }
    // The tests run left to right: is_object must come first, and contains guards the indexing
    // that follows it.
    if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
        !body["username"].is_string() || !body["password"].is_string())
        return json_answer(400, {{"errorCode", "BAD_REQUEST"}, {"message", "username and password required"}});
    // Wrong credentials still answer 200; a client has to read `successful` in the body, not the
    // status.
    if (body["username"] != s.username || body["password"] != s.password)
        return json_answer(200, {{"loginInfoTO", {{"successful", false}, {"errorMessage", "Invalid username or password"}}}});
    HttpResponse r = json_answer(200, {{"loginInfoTO", {{"successful", true}, {"userName", s.username}}}});
    add_cookies(r, s.login_cookies);
    state.note_issued_cookies(s.login_cookies);
    return r;
}

HttpResponse switch_account(SimState& state, const HttpRequest& req) {
    const Scenario& s = state.scenario();
    std::string id = param(req.params, "accountId");
    // An account exists if the scenario has a push script under its id. A request without
    // accountId looks up "" and normally ends here with 403.
    if (!s.account_push.count(id))
        return json_answer(403, {{"errorCode", "ACCOUNT_NOT_FOUND"}, {"accountId", id}});
    // Besides answering, this decides which script connector_upgrade plays on sockets opened from
    // now on.
    state.set_current_account(id);
    HttpResponse r;
    add_cookies(r, s.switch_cookies);
    state.note_issued_cookies(s.switch_cookies);
    return r;
}

HttpResponse save_settings(SimState& state, const HttpRequest& req) {
    ojson body;
    try {
        body = ojson::parse(req.body);
    } catch (const std::exception&) {
        // Null fails the is_object test below, so broken JSON and a wrong shape share one 400
        // answer.
        body = nullptr;
    }
    auto bad = json_answer(400, {{"errorCode", "BAD_REQUEST"}, {"message", "expected {\"settings\":{...}}"}});
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return bad;
    // One value that is not a string rejects the request before anything is merged, whereas
    // handle_client_frame drops such values and keeps the rest.
    for (const auto& [k, v] : body["settings"].items())
        if (!v.is_string()) return bad;
    ojson merged = state.merge_user_settings(body["settings"]);
    HttpResponse r = json_answer(200, ojson::object());
    // Sockets hear of the merged settings through `after`, not before the answer is built;
    // `merged` is copied since the callback outlives this function.
    r.after = [&state, merged] {
        state.broadcast({{WireOp::Text, atmosphere_frame(user_settings_message(merged)), {}, 0, {}}});
    };
    return r;
}

// The script with a pause before every ACCOUNTS message (an object item, or a
// string item that is such a message): a platform slow to list the accounts.
ojson with_account_list_delay(const ojson& items, long delay_ms) {
    // A string item that does not parse as JSON is no account list and passes through unchanged.
    const auto is_account_list = [](const ojson& item) {
        if (item.is_object()) return item.contains("type") && item["type"] == "ACCOUNTS";
        if (!item.is_string()) return false;
        try {
            const ojson message = ojson::parse(item.get<std::string>());
            return message.is_object() && message.contains("type") && message["type"] == "ACCOUNTS";
        } catch (const std::exception&) {
            return false;
        }
    };
    ojson out = ojson::array();
    for (const ojson& item : items) {
        // The pause is written as a script item because expand_push has not run yet. With a delay
        // of 500, the items [A, ACCOUNTS, B] become [A, sleep 500, ACCOUNTS, B].
        if (is_account_list(item)) out.push_back(ojson{{"sim", "sleep"}, {"ms", delay_ms}});
        out.push_back(item);
    }
    return out;
}

// The order of the tests decides which scenario setting wins: a fixed status beats everything,
// even a request that is no upgrade. Both counters are read after the refusals, so a refused
// request uses up no redirect and no connection script.
HttpResponse connector_upgrade(SimState& state, const HttpRequest& req) {
    const Scenario& s = state.scenario();
    if (s.connector.upgrade_status) return text_answer(*s.connector.upgrade_status, "upgrade refused by scenario");
    if (!req.websocket_upgrade) return text_answer(400, "expected a WebSocket upgrade");
    if (auto refused = check_session(state, req)) return *refused;
    if (!s.connector.upgrade_answer.empty()) {
        HttpResponse hang;
        hang.silent = true;
        if (s.connector.upgrade_answer == "status_line") hang.silent_head = "HTTP/1.1 101 Switching Protocols\r\n";
        return hang;
    }
    // Redirects last until the index reaches the list's size: with two listed, indexes 0 and 1 get
    // a 302, and index 2 goes on to the upgrade.
    if (int n = state.next_redirect_index(); n < static_cast<int>(s.connector.upgrade_redirects.size())) {
        HttpResponse moved = text_answer(302, "moved");
        std::string location = s.connector.upgrade_redirects[static_cast<std::size_t>(n)];
        if (auto at = location.find("{{host}}"); at != std::string::npos) {
            std::string host;
            for (const auto& [name, value] : req.headers)
                if (name == "Host" || name == "host") host = value;
            // 8 is the length of "{{host}}". Only the first placeholder is replaced: "{{host}}/a"
            // with Host "sim:80" becomes "sim:80/a".
            location.replace(at, 8, host);
        }
        moved.headers.emplace_back("Location", location);
        return moved;
    }

    HttpResponse r;
    r.upgrade = true;
    int index = state.next_upgrade_index();
    ojson items;
    // A script set for this connection number comes first; an entry without a value, or an index
    // past the list, falls back to the current account's script, then to the one for no account.
    if (index < static_cast<int>(s.connector.by_connection.size()) && s.connector.by_connection[index]) {
        items = *s.connector.by_connection[index];
    } else if (auto current = state.current_account()) {
        auto it = s.account_push.find(*current);
        items = it == s.account_push.end() ? ojson::array() : it->second;
    } else {
        items = s.no_account_push;
    }
    // Goes into the list ahead of the scripted items, so a client reads the tracking id and
    // heartbeat interval before any data.
    if (s.connector.first_message) {
        std::string uuid = s.connector.tracking_id ? *s.connector.tracking_id : random_uuid();
        r.push.push_back({WireOp::Text,
                          atmosphere_frame(fmt::format("{}|{}|X|", uuid, s.connector.client_heartbeat_ms)),
                          {}, 0, {}});
    }
    if (s.connector.account_list_delay_ms > 0) items = with_account_list_delay(items, s.connector.account_list_delay_ms);
    auto ops = expand_push(items, ExpandContext{{}, state.user_settings()});
    r.push.insert(r.push.end(), ops.begin(), ops.end());
    return r;
}

HttpResponse control(SimState& state, const HttpRequest& req) {
    if (req.path == "/__sim/push" && req.method == "POST") {
        // Invalid JSON and items that expand_push rejects by throwing both become a 400 carrying
        // the exception's text.
        try {
            ojson items = ojson::parse(req.body);
            if (!items.is_array()) return text_answer(400, "expected a JSON array of push items");
            auto ops = expand_push(items, ExpandContext{{}, state.user_settings()});
            return json_answer(200, {{"sockets", state.broadcast(ops)}});
        } catch (const std::exception& e) {
            return text_answer(400, e.what());
        }
    }
    if (req.path == "/__sim/state" && req.method == "GET") {
        ojson out = ojson::object();
        auto current = state.current_account();
        out["current_account"] = current ? ojson(*current) : ojson(nullptr);
        out["user_settings"] = state.user_settings();
        out["open_sockets"] = state.open_sockets();
        out["sockets_opened"] = state.upgrades();
        return json_answer(200, out);
    }
    return text_answer(404, "unknown control request");
}

// Turns the rule's next answer into a response. The body is expanded with the request's parameters
// first and compressed afterwards, since nothing could be substituted in gzip data.
HttpResponse scripted(SimState& state, const HttpRequest& req, std::size_t rule_index) {
    const Answer& a = state.next_answer(rule_index);
    HttpResponse r;
    r.status = a.status;
    r.delay_ms = a.delay_ms;
    r.drop = a.drop;
    r.silent = a.silent;
    r.trickle_bytes = a.trickle_bytes;
    r.trickle_ms = a.trickle_ms;
    if (a.body) {
        r.body = answer_body(*a.body, req.params);
        // Without an explicit type, a string body goes out as plain text and any other JSON value
        // as JSON.
        r.headers.emplace_back("Content-Type", a.content_type ? *a.content_type : (a.body->is_string() ? kText : kJson));
    } else if (a.content_type) {
        r.headers.emplace_back("Content-Type", *a.content_type);
    }
    if (a.gzip) {
        r.body = gzip(r.body);
        r.headers.emplace_back("Content-Encoding", "gzip");
    }
    for (const auto& h : a.headers) r.headers.push_back(h);
    add_cookies(r, a.cookies);
    // Cookies are recorded as issued on these two paths, as the built-in login and switch do; on
    // other paths they are merely sent.
    if (req.path == "/api/auth/login" || req.path == "/api/accounts/switch") state.note_issued_cookies(a.cookies);
    if (a.changes_account) state.set_current_account(a.new_account);
    r.after = push_later(state, a.push, req.params, a.push_delay_ms);
    return r;
}

// The first match wins, so a rule with query conditions must stand before a general one for the
// same path. Extra request parameters do not matter: a rule asking for a=1 matches "a=1&b=2" but
// not "a=2".
std::optional<std::size_t> matching_rule(const Scenario& s, const HttpRequest& req) {
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
        const Rule& rule = s.rules[i];
        if (rule.method != req.method || rule.path != req.path) continue;
        bool all = true;
        for (const auto& [k, v] : rule.query) {
            bool found = false;
            for (const auto& [pk, pv] : req.params)
                if (pk == k && pv == v) found = true;
            all = all && found;
        }
        if (all) return i;
    }
    return std::nullopt;
}

// Built-in API endpoints that answer 200 {} unless a rule says otherwise.
struct Endpoint {
    const char* method;
    const char* path;
};
// Some entries have handlers of their own in builtin or handle_request; listing them here makes a
// wrong method on such a path in builtin answer 405 instead of 404.
constexpr Endpoint kPlainEndpoints[] = {
    {"POST", "/api/prospectiveMetrics/orders/single"},
    {"POST", "/api/orders/single"},
    {"DELETE", "/api/orders/cancel"},
    {"POST", "/api/positions/close"},
    {"PUT", "/api/instruments/subscribeInstrumentSymbols"},
    {"PUT", "/api/marketdata"},
    {"PUT", "/api/marketdepth"},
    {"PUT", "/api/timeandsale"},
    {"POST", "/api/shortlocate/issue"},
    {"POST", "/api/shortlocate/accept"},
    {"POST", "/api/shortlocate/decline"},
    {"POST", "/api/orders/historyToOrders"},
    {"GET", "/api/suggest/multiasset"},
    {"GET", "/api/instruments/info"},
    {"POST", "/api/accounts/switch"},
    {"PUT", "/api/users/settings"},
    {"POST", "/api/auth/login"},
    {"GET", "/"},
    {"GET", "/client/connector"},
};

HttpResponse builtin(SimState& state, const HttpRequest& req) {
    const std::string& p = req.path;
    const std::string& m = req.method;
    if (m == "GET" && p == "/") return start_page(state);
    if (m == "POST" && p == "/api/auth/login") return login(state, req);
    if (m == "POST" && p == "/api/accounts/switch") return switch_account(state, req);
    if (m == "PUT" && p == "/api/users/settings") return save_settings(state, req);
    if (m == "GET" && p == "/api/suggest/multiasset") return json_answer(200, {{"root", {{"suggests", ojson::array()}}}});
    if (m == "GET" && p == "/api/instruments/info") return json_answer(404, {{"errorCode", "INSTRUMENT_NOT_FOUND"}});
    bool known_path = false;
    for (const auto& e : kPlainEndpoints) {
        if (p != e.path) continue;
        // The search goes on after a wrong method, as the same path could be listed again with
        // another one.
        known_path = true;
        if (m == e.method) return json_answer(200, ojson::object());
    }
    if (known_path) return text_answer(405, "method not allowed");
    return text_answer(404, "not found");
}

}  // namespace

HttpRequest make_request(int conn, std::string method, std::string target, Pairs headers, std::string body,
                         bool websocket_upgrade) {
    HttpRequest r;
    r.conn = conn;
    r.method = std::move(method);
    r.target = std::move(target);
    // "/a?b=1" splits into path "/a" and query "b=1". Without a "?", q is npos and substr takes
    // the whole target as the path.
    std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    r.params = parse_query(r.query);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.websocket_upgrade = websocket_upgrade;
    return r;
}

// The order matters: control requests stay out of the log, and the connector is answered before
// rules are looked up, so a rule for its path has no effect. Session and CSRF checks come before
// the rules, so a scripted answer is subject to them too. Login is exempt, as a client has no
// session yet.
HttpResponse handle_request(SimState& state, const HttpRequest& req) {
    if (req.path.starts_with("/__sim/")) return control(state, req);
    state.log(log_line(req));

    if (req.path == "/client/connector") return connector_upgrade(state, req);
    if (req.path.starts_with("/api/") && req.path != "/api/auth/login") {
        if (auto refused = check_session(state, req)) return *refused;
        if (auto refused = check_csrf(state, req)) return *refused;
    }
    if (auto rule = matching_rule(state.scenario(), req)) return scripted(state, req, *rule);
    return builtin(state, req);
}

// Logs the frame, then returns the operations that answer it; an empty list means no answer.
// Malformed or unknown messages are ignored without an error.
std::vector<WireOp> handle_client_frame(SimState& state, int conn, const std::string& opcode,
                                        const std::string& payload) {
    ojson line = ojson::object();
    line["kind"] = "ws";
    line["conn"] = conn;
    line["opcode"] = opcode;
    line["body"] = payload;
    state.log(line);
    if (opcode != "text" || payload == "X") return {};

    ojson msg;
    try {
        msg = ojson::parse(payload);
    } catch (const std::exception&) {
        return {};
    }
    // is_object must come first because value() throws on other types; the null default makes a
    // missing type simply not match.
    if (!msg.is_object() || msg.value("type", ojson()) != "SAVE_USER_SETTINGS") return {};
    auto body = msg.find("body");
    if (body == msg.end() || !body->is_object() || !body->contains("settings") || !(*body)["settings"].is_object())
        return {};
    ojson settings = ojson::object();
    // If no value is a string, an empty object is merged and the client still gets the settings
    // back.
    for (const auto& [k, v] : (*body)["settings"].items())
        if (v.is_string()) settings[k] = v;
    ojson merged = state.merge_user_settings(settings);
    return {{WireOp::Text, atmosphere_frame(user_settings_message(merged)), {}, 0, {}}};
}

}  // namespace dxsim
