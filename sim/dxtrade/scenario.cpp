#include "scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace dxsim {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("scenario: " + what); }

const ojson* member(const ojson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string get_string(const ojson& obj, const char* key, const std::string& def, const std::string& where) {
    const ojson* v = member(obj, key);
    if (!v) return def;
    if (!v->is_string()) fail(fmt::format("{}.{} must be a string", where, key));
    return v->get<std::string>();
}

std::optional<std::string> get_opt_string(const ojson& obj, const char* key, const std::string& where) {
    const ojson* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(fmt::format("{}.{} must be a string or null", where, key));
    return v->get<std::string>();
}

long get_int(const ojson& obj, const char* key, long def, const std::string& where) {
    const ojson* v = member(obj, key);
    if (!v) return def;
    if (!v->is_number_integer()) fail(fmt::format("{}.{} must be an integer", where, key));
    return v->get<long>();
}

bool get_bool(const ojson& obj, const char* key, bool def, const std::string& where) {
    const ojson* v = member(obj, key);
    if (!v) return def;
    if (!v->is_boolean()) fail(fmt::format("{}.{} must be true or false", where, key));
    return v->get<bool>();
}

std::vector<std::string> get_strings(const ojson& obj, const char* key, const std::string& where) {
    std::vector<std::string> out;
    const ojson* v = member(obj, key);
    if (!v) return out;
    if (!v->is_array()) fail(fmt::format("{}.{} must be an array of strings", where, key));
    for (const auto& s : *v) {
        if (!s.is_string()) fail(fmt::format("{}.{} must be an array of strings", where, key));
        out.push_back(s.get<std::string>());
    }
    return out;
}

Pairs get_pairs(const ojson& obj, const char* key, const std::string& where) {
    Pairs out;
    const ojson* v = member(obj, key);
    if (!v) return out;
    auto bad = [&] { fail(fmt::format("{}.{} must be a list of [name, value] pairs", where, key)); };
    if (!v->is_array()) bad();
    for (const auto& p : *v) {
        if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) bad();
        out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
    return out;
}

ojson get_push_list(const ojson& obj, const char* key, const std::string& where) {
    const ojson* v = member(obj, key);
    if (!v) return ojson::array();
    if (!v->is_array()) fail(fmt::format("{}.{} must be a list of push items", where, key));
    // Expanding once here reports a malformed item at start-up rather than mid-test.
    try {
        ExpandContext ctx;
        (void)expand_push(*v, ctx);
    } catch (const std::exception& e) {
        fail(fmt::format("{}.{}: {}", where, key, e.what()));
    }
    return *v;
}

Answer parse_answer(const ojson& a, const std::string& where) {
    if (!a.is_object()) fail(where + " must be an object");
    Answer out;
    out.status = static_cast<int>(get_int(a, "status", 200, where));
    if (out.status < 100 || out.status > 999) fail(where + ".status out of range");
    if (auto it = a.find("body"); it != a.end() && !it->is_null()) out.body = *it;
    out.content_type = get_opt_string(a, "content_type", where);
    out.headers = get_pairs(a, "headers", where);
    out.cookies = get_strings(a, "cookies", where);
    out.delay_ms = static_cast<int>(get_int(a, "delay_ms", 0, where));
    out.drop = get_bool(a, "drop", false, where);
    out.silent = get_bool(a, "silent", false, where);
    if (const ojson* t = member(a, "trickle")) {
        if (!t->is_object()) fail(where + ".trickle must be an object");
        out.trickle_bytes = static_cast<int>(get_int(*t, "bytes", 1, where + ".trickle"));
        out.trickle_ms = static_cast<int>(get_int(*t, "every_ms", 1000, where + ".trickle"));
        if (out.trickle_bytes < 1 || out.trickle_ms < 0) fail(where + ".trickle needs bytes >= 1 and every_ms >= 0");
    }
    if (auto it = a.find("set_current_account"); it != a.end()) {
        out.changes_account = true;
        if (!it->is_null()) {
            if (!it->is_string()) fail(where + ".set_current_account must be a string or null");
            out.new_account = it->get<std::string>();
        }
    }
    out.push = get_push_list(a, "push", where);
    out.push_delay_ms = static_cast<int>(get_int(a, "push_delay_ms", 0, where));
    out.gzip = get_bool(a, "gzip", false, where);
    return out;
}

Rule parse_rule(const ojson& r, const std::string& where) {
    if (!r.is_object()) fail(where + " must be an object");
    Rule rule;
    rule.method = get_string(r, "method", "", where);
    rule.path = get_string(r, "path", "", where);
    if (rule.method.empty() || rule.path.empty()) fail(where + " needs method and path");
    if (const ojson* q = member(r, "query")) {
        if (!q->is_object()) fail(where + ".query must be an object of strings");
        for (const auto& [k, v] : q->items()) {
            if (!v.is_string()) fail(where + ".query." + k + " must be a string");
            rule.query.emplace_back(k, v.get<std::string>());
        }
    }
    if (const ojson* list = member(r, "answers")) {
        if (!list->is_array() || list->empty()) fail(where + ".answers must be a non-empty list");
        for (std::size_t i = 0; i < list->size(); ++i)
            rule.answers.push_back(parse_answer((*list)[i], fmt::format("{}.answers[{}]", where, i)));
    } else if (const ojson* one = member(r, "answer")) {
        rule.answers.push_back(parse_answer(*one, where + ".answer"));
    } else {
        fail(where + " needs answers or answer");
    }
    return rule;
}

// Replaces {{nest:N}} with N "[" and then N "]": a JSON value nested N levels
// deep, far too big to write out in a scenario (a hostile or broken server).
std::string fill_nesting(std::string text) {
    static const std::string open = "{{nest:";
    std::size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string::npos) {
        const std::size_t close = text.find("}}", pos + open.size());
        if (close == std::string::npos) break;
        const std::string digits = text.substr(pos + open.size(), close - pos - open.size());
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("{{nest:N}} needs a count N of at most 8 digits, not \"" + digits + "\"");
        const std::size_t depth = std::stoul(digits);
        const std::string value = std::string(depth, '[') + std::string(depth, ']');
        text.replace(pos, close + 2 - pos, value);
        pos += value.size();
    }
    return text;
}

// Replaces {{query.NAME}}; `escape` writes the value as the inside of a JSON string.
std::string fill_query(std::string text, const Pairs& query, bool escape) {
    static const std::string open = "{{query.";
    std::size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string::npos) {
        std::size_t close = text.find("}}", pos + open.size());
        if (close == std::string::npos) break;
        std::string name = text.substr(pos + open.size(), close - pos - open.size());
        std::string value;
        for (const auto& [k, v] : query)
            if (k == name) { value = v; break; }
        if (escape) {
            std::string quoted = ojson(value).dump(-1, ' ', false, ojson::error_handler_t::replace);
            value = quoted.substr(1, quoted.size() - 2);
        }
        text.replace(pos, close + 2 - pos, value);
        pos += value.size();
    }
    return text;
}

// {{nest:N}} first, so that a query value cannot ask for nesting; then {{query.NAME}}.
std::string fill_placeholders(std::string text, const Pairs& query, bool escape) {
    return fill_query(fill_nesting(std::move(text)), query, escape);
}

std::string message_text(const ojson& m, const Pairs& query, const char* where) {
    if (m.is_string()) return fill_placeholders(m.get<std::string>(), query, false);
    if (m.is_object() && !m.contains("sim"))
        return fill_placeholders(m.dump(-1, ' ', false, ojson::error_handler_t::replace), query, true);
    throw std::runtime_error(std::string(where) + ": a message must be a JSON object or a string");
}

bool utf8_boundary(const std::string& s, std::size_t at) {
    return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

std::vector<std::size_t> offsets(const ojson& item, std::size_t size, std::size_t def) {
    std::vector<std::size_t> out;
    auto it = item.find("at");
    if (it == item.end() || it->is_null()) {
        out.push_back(def);
        return out;
    }
    if (!it->is_array()) throw std::runtime_error("\"at\" must be a list of byte offsets");
    std::size_t prev = 0;
    for (const auto& v : *it) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long>() >= 0))
            throw std::runtime_error("\"at\" offsets must be non-negative integers");
        auto k = v.get<std::size_t>();
        if (k > size) throw std::runtime_error(fmt::format("offset {} is past the end ({} bytes)", k, size));
        if (!out.empty() && k <= prev) throw std::runtime_error("\"at\" offsets must increase");
        out.push_back(k);
        prev = k;
    }
    return out;
}

}  // namespace

Scenario parse_scenario(const std::string& text) {
    ojson root;
    try {
        root = ojson::parse(text);
    } catch (const std::exception& e) {
        fail(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object()) fail("the top level must be an object");
    Scenario s;
    if (const ojson* c = member(root, "credentials")) {
        if (!c->is_object()) fail("credentials must be an object");
        s.username = get_string(*c, "username", s.username, "credentials");
        s.password = get_string(*c, "password", s.password, "credentials");
    }
    if (auto it = root.find("csrf"); it != root.end()) {
        if (it->is_null()) s.csrf.clear();
        else if (it->is_string()) s.csrf = it->get<std::string>();
        else fail("csrf must be a string or null");
    }
    s.start_page = get_opt_string(root, "start_page", "scenario");
    if (const ojson* sess = member(root, "session")) {
        if (!sess->is_object()) fail("session must be an object");
        s.session_name = get_string(*sess, "name", s.session_name, "session");
        s.session_value = get_string(*sess, "value", s.session_value, "session");
    }
    s.check_session = get_bool(root, "check_session", true, "scenario");
    s.check_csrf = get_bool(root, "check_csrf", true, "scenario");
    s.login_cookies.push_back(s.session_name + "=" + s.session_value + "; Path=/; HttpOnly");
    if (const ojson* c = member(root, "cookies")) {
        if (!c->is_object()) fail("cookies must be an object");
        s.page_cookies = get_strings(*c, "page", "cookies");
        if (member(*c, "login")) s.login_cookies = get_strings(*c, "login", "cookies");
        s.switch_cookies = get_strings(*c, "switch", "cookies");
    }
    s.current_account = get_opt_string(root, "current_account", "scenario");
    if (const ojson* u = member(root, "user_settings")) {
        if (!u->is_object()) fail("user_settings must be an object of strings");
        for (const auto& [k, v] : u->items())
            if (!v.is_string()) fail("user_settings." + k + " must be a string");
        s.user_settings = *u;
    }
    if (const ojson* accts = member(root, "accounts")) {
        if (!accts->is_object()) fail("accounts must be an object: account id -> {\"push\": [...]}");
        for (const auto& [id, a] : accts->items()) {
            if (!a.is_object()) fail("accounts." + id + " must be an object");
            s.account_push[id] = get_push_list(a, "push", "accounts." + id);
        }
    }
    s.no_account_push = get_push_list(root, "no_account_push", "scenario");
    if (const ojson* c = member(root, "connector")) {
        if (!c->is_object()) fail("connector must be an object");
        s.connector.first_message = get_bool(*c, "first_message", true, "connector");
        s.connector.tracking_id = get_opt_string(*c, "tracking_id", "connector");
        s.connector.client_heartbeat_ms = get_int(*c, "client_heartbeat_ms", 0, "connector");
        s.connector.heartbeat_ms = get_int(*c, "heartbeat_ms", 60000, "connector");
        s.connector.account_list_delay_ms = get_int(*c, "account_list_delay_ms", 0, "connector");
        if (s.connector.account_list_delay_ms < 0) fail("connector.account_list_delay_ms must not be negative");
        if (member(*c, "upgrade_status"))
            s.connector.upgrade_status = static_cast<int>(get_int(*c, "upgrade_status", 0, "connector"));
        s.connector.upgrade_answer = get_string(*c, "upgrade_answer", "", "connector");
        if (!s.connector.upgrade_answer.empty() && s.connector.upgrade_answer != "silent" &&
            s.connector.upgrade_answer != "status_line")
            fail("connector.upgrade_answer must be \"silent\" or \"status_line\"");
        s.connector.upgrade_redirects = get_strings(*c, "upgrade_redirects", "connector");
        if (const ojson* by = member(*c, "by_connection")) {
            if (!by->is_array()) fail("connector.by_connection must be a list");
            for (std::size_t i = 0; i < by->size(); ++i) {
                const ojson& entry = (*by)[i];
                if (entry.is_null()) {
                    s.connector.by_connection.emplace_back();
                } else {
                    ojson holder = {{"push", entry}};
                    s.connector.by_connection.emplace_back(
                        get_push_list(holder, "push", fmt::format("connector.by_connection[{}]", i)));
                }
            }
        }
    }
    if (const ojson* rules = member(root, "rest")) {
        if (!rules->is_array()) fail("rest must be a list of rules");
        for (std::size_t i = 0; i < rules->size(); ++i)
            s.rules.push_back(parse_rule((*rules)[i], fmt::format("rest[{}]", i)));
    }
    return s;
}

namespace {

// Bytes written as hex digits, two a byte: text that JSON cannot carry (not UTF-8).
std::string hex_bytes(const ojson& value) {
    if (!value.is_string()) throw std::runtime_error("\"hex\" must be a string of hex digits");
    const std::string& hex = value.get_ref<const std::string&>();
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) throw std::runtime_error("\"hex\" needs two digits a byte");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("\"hex\" holds a character that is no hex digit");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

std::vector<WireOp> expand_push(const ojson& items, const ExpandContext& ctx) {
    std::vector<WireOp> ops;
    for (const auto& item : items) {
        if (!item.is_object() || !item.contains("sim")) {
            ops.push_back({WireOp::Text, atmosphere_frame(message_text(item, ctx.query, "push item")), {}, 0, {}});
            continue;
        }
        const ojson& kind_v = item["sim"];
        if (!kind_v.is_string()) throw std::runtime_error("\"sim\" must be a string");
        const std::string kind = kind_v.get<std::string>();
        auto text_member = [&](const char* key) {
            auto it = item.find(key);
            if (it == item.end() || !it->is_string())
                throw std::runtime_error(fmt::format("{{\"sim\":\"{}\"}} needs the string member \"{}\"", kind, key));
            return fill_placeholders(it->get<std::string>(), ctx.query, false);
        };
        auto message_member = [&] {
            auto it = item.find("message");
            if (it == item.end()) throw std::runtime_error(fmt::format("{{\"sim\":\"{}\"}} needs \"message\"", kind));
            return message_text(*it, ctx.query, "message");
        };
        if (kind == "raw" && item.contains("hex")) {
            ops.push_back({WireOp::Text, hex_bytes(item["hex"]), {}, 0, {}});
        } else if (kind == "raw") {
            ops.push_back({WireOp::Text, text_member("text"), {}, 0, {}});
        } else if (kind == "batch") {
            auto it = item.find("messages");
            if (it == item.end() || !it->is_array()) throw std::runtime_error("\"batch\" needs a \"messages\" list");
            std::string all;
            for (const auto& m : *it) all += atmosphere_frame(message_text(m, ctx.query, "batch message"));
            ops.push_back({WireOp::Text, all, {}, 0, {}});
        } else if (kind == "split") {
            std::string msg = message_member();
            std::size_t mid = msg.size() / 2;
            while (!utf8_boundary(msg, mid)) ++mid;
            std::string prefix = std::to_string(utf16_length(msg)) + "|";
            std::size_t prev = 0;
            bool first = true;
            for (std::size_t k : offsets(item, msg.size(), mid)) {
                if (!utf8_boundary(msg, k)) throw std::runtime_error(fmt::format("split offset {} is inside a UTF-8 character", k));
                ops.push_back({WireOp::Text, (first ? prefix : "") + msg.substr(prev, k - prev), {}, 0, {}});
                first = false;
                prev = k;
            }
            ops.push_back({WireOp::Text, msg.substr(prev), {}, 0, {}});
        } else if (kind == "fragment") {
            std::string whole = atmosphere_frame(message_member());
            WireOp op{WireOp::Fragmented, {}, {}, 0, {}};
            std::size_t prev = 0;
            for (std::size_t k : offsets(item, whole.size(), whole.size() / 2)) {
                op.frames.push_back(whole.substr(prev, k - prev));
                prev = k;
            }
            op.frames.push_back(whole.substr(prev));
            ops.push_back(op);
        } else if (kind == "heartbeat") {
            ops.push_back({WireOp::Text, "1|X", {}, 0, {}});
        } else if (kind == "ping") {
            std::string payload;
            if (item.contains("payload")) payload = text_member("payload");
            if (payload.size() > 125) throw std::runtime_error("a ping payload holds at most 125 bytes");
            ops.push_back({WireOp::Ping, payload, {}, 0, {}});
        } else if (kind == "binary") {
            ops.push_back({WireOp::Binary, text_member("text"), {}, 0, {}});
        } else if (kind == "sleep") {
            auto it = item.find("ms");
            if (it == item.end() || !it->is_number_integer() || it->get<long>() < 0)
                throw std::runtime_error("\"sleep\" needs \"ms\" (a non-negative integer)");
            ops.push_back({WireOp::Sleep, {}, {}, it->get<long>(), {}});
        } else if (kind == "close") {
            WireOp op{WireOp::Close, {}, {}, 0, {}};
            if (auto it = item.find("code"); it != item.end() && !it->is_null()) {
                if (!it->is_number_integer()) throw std::runtime_error("\"close\" code must be an integer");
                op.close_code = it->get<int>();
            }
            ops.push_back(op);
        } else if (kind == "drop") {
            ops.push_back({WireOp::Drop, {}, {}, 0, {}});
        } else if (kind == "silence") {
            ops.push_back({WireOp::Silence, {}, {}, 0, {}});
        } else if (kind == "user_settings") {
            ops.push_back({WireOp::Text, atmosphere_frame(user_settings_message(ctx.user_settings)), {}, 0, {}});
        } else {
            throw std::runtime_error("unknown push directive \"" + kind + "\"");
        }
    }
    return ops;
}

std::string answer_body(const ojson& body, const Pairs& query) {
    if (body.is_string()) return fill_placeholders(body.get<std::string>(), query, false);
    return fill_placeholders(body.dump(-1, ' ', false, ojson::error_handler_t::replace), query, true);
}

std::size_t utf16_length(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // 4-byte sequences are surrogate pairs
    }
    return units;
}

std::string atmosphere_frame(const std::string& text) {
    return std::to_string(utf16_length(text)) + "|" + text;
}

std::string random_uuid() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        auto r = gen();
        for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::string user_settings_message(const ojson& settings) {
    ojson m = ojson::object();
    m["type"] = "USER_SETTINGS";
    m["body"] = {{"settings", settings}};
    return m.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string percent_decode(const std::string& text, bool plus_is_space) {
    std::string out;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

Pairs parse_query(const std::string& query) {
    Pairs out;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', start);
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            if (eq == std::string::npos) out.emplace_back(percent_decode(part, true), "");
            else out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

namespace {
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
}  // namespace

Pairs parse_cookie_header(const std::string& value) {
    Pairs out;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t semi = value.find(';', start);
        std::string part = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        std::size_t eq = part.find('=');
        if (eq != std::string::npos) out.emplace_back(trim(part.substr(0, eq)), trim(part.substr(eq + 1)));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> set_cookie_pair(const std::string& set_cookie) {
    std::string head = set_cookie.substr(0, set_cookie.find(';'));
    std::size_t eq = head.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return std::make_pair(trim(head.substr(0, eq)), trim(head.substr(eq + 1)));
}

}  // namespace dxsim
