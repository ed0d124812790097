/*
 * Reads, checks and writes the TOML configuration, and moves plain-text secrets out of it into the
 * credential store. Config::load_report parses the file, read_config builds a Config through
 * strict readers that stop at the first mistake, and the secrets are then taken out into shared
 * FileSecrets objects. move_accepted_secrets later saves those and rewrites the file without their
 * lines. to_toml emits a Config without its secrets, and both writers end in
 * write_file_atomically. The two timeout tables drive reading as well as writing, so their keys
 * and order stay the same on both sides.
 */
#include <zelkora/config.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>
#include <toml++/toml.h>

#include <zelkora/credentials.hpp>
#include <zelkora/nearest_name.hpp>
#include <zelkora/records.hpp>

#include "diagnostics.hpp"
#include "text/utf8.hpp"

namespace zelkora {
namespace fs = std::filesystem;

// read_broker accepts exactly these two lower-case spellings, so what to_toml writes with this
// reads back as the same type. Any value other than Ibkr comes out as dxtrade.
const char* file_text(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }
const char* display_name(BrokerType type) { return type == BrokerType::Ibkr ? "Ibkr" : "Dxtrade"; }

// Ties each key of [timeouts] to the member it fills. read_timeouts takes its known names from
// here and to_toml its order, so a new duration needs one row here and no change in either of
// them.
std::span<const TimeoutField> timeout_fields() {
    // Static because the returned span only points at the array, which has to outlive the call.
    static constexpr TimeoutField fields[] = {
        {"history_window_ms", &Timeouts::history_window},
        {"probe_window_ms", &Timeouts::probe_window},
        {"locate_window_ms", &Timeouts::locate_window},
        {"stream_stop_ms", &Timeouts::stream_stop},
        {"gateway_connect_ms", &Timeouts::gateway_connect},
        {"gateway_answer_ms", &Timeouts::gateway_answer},
        {"client_id_retry_ms", &Timeouts::client_id_retry},
        {"gateway_answer_total_ms", &Timeouts::gateway_answer_total},
        {"http_connect_ms", &Timeouts::http_connect},
        {"http_stall_ms", &Timeouts::http_stall},
        {"push_open_step_ms", &Timeouts::push_open_step},
        {"push_keepalive_idle_ms", &Timeouts::push_keepalive_idle},
        {"push_keepalive_interval_ms", &Timeouts::push_keepalive_interval},
        {"snapshot_wait_ms", &Timeouts::snapshot_wait},
        {"snapshot_settle_ms", &Timeouts::snapshot_settle},
        {"snapshot_read_ms", &Timeouts::snapshot_read},
        {"switch_settle_ms", &Timeouts::switch_settle},
        {"switch_drain_ms", &Timeouts::switch_drain},
        {"switch_drain_read_ms", &Timeouts::switch_drain_read},
        {"settings_settle_ms", &Timeouts::settings_settle},
        {"flex_total_ms", &Timeouts::flex_total},
        {"stream_read_ms", &Timeouts::stream_read},
        {"stream_keepalive_ms", &Timeouts::stream_keepalive},
        {"positions_poll_ms", &Timeouts::positions_poll},
        {"watch_silence_ms", &Timeouts::watch_silence},
        {"watch_probe_ms", &Timeouts::watch_probe},
        {"watch_poll_ms", &Timeouts::watch_poll},
        {"watch_metrics_interval_ms", &Timeouts::watch_metrics_interval},
        {"watch_backoff_first_ms", &Timeouts::watch_backoff_first},
        {"watch_backoff_max_ms", &Timeouts::watch_backoff_max},
        {"watch_stream_stop_ms", &Timeouts::watch_stream_stop},
        {"watch_output_stall_ms", &Timeouts::watch_output_stall},
    };
    return fields;
}

// Settings of [timeouts] that are plain numbers, not durations. The last value of a row is the
// largest one accepted: push_keepalive_count may be 1 to 100, and 101 is an error.
std::span<const TimeoutCount> timeout_counts() {
    static constexpr TimeoutCount counts[] = {
        {"push_keepalive_count", &Timeouts::push_keepalive_count, 100},
    };
    return counts;
}

// The two close actions carry neither number, and to_toml leaves out the quantity and price_offset
// lines for such a binding.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

namespace {

// errno values are POSIX codes, which is what generic_category describes.
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---------------------------------------------------------------------------
// Addresses: the doctor's reachability checks and a run's check before its first request.

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// from_chars takes no sign or leading space for an unsigned value and stops at the first
// non-digit, so the end check is what refuses "443x". Port 0 and anything above 65535, such as
// 70000, fail as well, which keeps the cast below exact.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return failure(fmt::format("'{}' is not a port number", text));
    return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::expected<Endpoint, std::string> split_host_port(std::string_view authority,
                                                     std::optional<std::uint16_t> fallback) {
    Endpoint endpoint;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return failure("unclosed '[' in the address");
        endpoint.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return failure("unexpected text after ']' in the address");
            port_text = rest.substr(1);
        }
    } else {
        // Without brackets the text splits at its last colon, so an IPv6 host has to be written in
        // brackets. With no colon at all, substr takes the whole text as the host.
        const auto colon = authority.rfind(':');
        endpoint.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return failure("no host name");
    // An empty port, as in "host" or "host:", takes the fallback when there is one. Without a
    // fallback the empty text goes to parse_port, which turns it into the error.
    if (!port_text.empty() || !fallback) {
        auto port = parse_port(port_text);
        if (!port) return std::unexpected(port.error());
        endpoint.port = *port;
    } else {
        endpoint.port = *fallback;
    }
    return endpoint;
}

// ---------------------------------------------------------------------------
// Reading the schema. toml++ converts silently in value<T>(); every read here
// is exact so `allow_live = 1` or `client_id = "x"` is an error, not a guess.

struct SchemaError {
    // Finished text that already names the key and, where known, its place in the file. The
    // readers pass it up unchanged, and load_report only puts the path in front.
    std::string text;
};

// The result starts with a space so that it can be appended straight after a key. It is empty for
// a node without a source position, and the message then still reads correctly.
std::string where_at(const toml::source_region& region) {
    const auto& begin = region.begin;
    if (!begin) return {};
    return fmt::format(" at line {}, column {}", begin.line, begin.column);
}

std::string where(const toml::node& node) { return where_at(node.source()); }

std::string type_name(const toml::node& node) {
    std::ostringstream os;
    os << node.type();
    return os.str();
}

SchemaError wrong_type(std::string_view key, const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type for `{}`{}: expected {}, found {}", key, where(node), expected, type_name(node))};
}

SchemaError missing(std::string_view key, std::string_view in) {
    return {fmt::format("missing field `{}` in {}", key, in)};
}

// Three outcomes: an error for a value of another type, nullopt for an absent key, and the string
// otherwise. `key` is looked up in the table, while `full` is used only in messages.
std::expected<std::optional<std::string>, SchemaError> opt_string(const toml::table& t, std::string_view key,
                                                                  std::string_view full) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    auto v = n->value_exact<std::string>();
    if (!v) return std::unexpected(wrong_type(full, *n, "a string"));
    return std::move(*v);
}

// Demands that the key is present, not that it has content: an empty string passes, so `base_url =
// ""` gets through here and is left to base_url_problem.
std::expected<std::string, SchemaError> req_string(const toml::table& t, std::string_view key, std::string_view full,
                                                   std::string_view in) {
    auto v = opt_string(t, key, full);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(key, in));
    return std::move(**v);
}

// Floats accept integers too (quantity = 1 means 1.0); nothing else converts.
std::expected<std::optional<double>, SchemaError> opt_double(const toml::table& t, std::string_view key,
                                                             std::string_view full) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    // value_exact matches one TOML type only, so a float and an integer each need their own
    // attempt.
    if (auto d = n->value_exact<double>()) return *d;
    if (auto i = n->value_exact<std::int64_t>()) return static_cast<double>(*i);
    return std::unexpected(wrong_type(full, *n, "a float"));
}

// A null pointer means the table is absent, which is not an error at this level. A pointer that is
// returned refers into `t` and is valid only while the parsed document lives.
std::expected<const toml::table*, SchemaError> opt_table(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) return std::unexpected(wrong_type(key, *n, "a table"));
    return n->as_table();
}

// A key the schema does not name is a mistake (a slip of the keyboard would
// otherwise quietly leave a setting at its default): the table's first one in
// the file is an error at its place, with the known name it most likely meant.
std::expected<void, SchemaError> only_known_keys(const toml::table& t, std::string_view prefix,
                                                 std::span<const std::string_view> known) {
    const toml::key* first = nullptr;
    const toml::node* first_node = nullptr;
    auto earlier = [](const toml::source_region& a, const toml::source_region& b) {
        return a.begin.line != b.begin.line ? a.begin.line < b.begin.line : a.begin.column < b.begin.column;
    };
    for (const auto& [key, node] : t) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        if (!first || earlier(key.source(), first->source())) {
            first = &key;
            first_node = &node;
        }
    }
    if (!first) return {};
    const bool table = first_node->is_table() || first_node->is_array_of_tables();
    const std::string full = prefix.empty() ? std::string(first->str()) : fmt::format("{}.{}", prefix, first->str());
    std::string text = fmt::format("unknown {} `{}`{}", table ? "table" : "field", full,
                                   first->source().begin ? where_at(first->source()) : where(*first_node));
    // The suggestion is added only when nearest_name finds a candidate; otherwise the message ends
    // with the place.
    if (auto meant = nearest_name(first->str(), known)) text += fmt::format("; did you mean '{}'?", *meant);
    return std::unexpected(SchemaError{std::move(text)});
}

// These lists and the readers below must agree: a key that a reader looks for but its list lacks
// is refused before the reader gets to it. [timeouts] has no list here, as read_timeouts builds
// its own from the two tables.
constexpr std::string_view kRootKeys[] = {"broker", "account", "ibkr", "tui", "hotkeys", "theme", "timeouts"};
constexpr std::string_view kBrokerKeys[] = {"broker_type", "base_url", "gateway_address", "client_id",
                                            "username",    "password"};
constexpr std::string_view kAccountKeys[] = {"id", "allow_live"};
constexpr std::string_view kIbkrKeys[] = {"flex"};
constexpr std::string_view kFlexKeys[] = {"query_id", "url", "token"};
constexpr std::string_view kTuiKeys[] = {"refresh_ms", "debug_log"};
constexpr std::string_view kHotkeyKeys[] = {"key", "action", "quantity", "price_offset"};

// Unknown keys are refused before any value is read, so a misspelt `base_url` is reported as an
// unknown field and not as a missing one. The other section readers keep the same order.
std::expected<BrokerConfig, SchemaError> read_broker(const toml::table& t) {
    BrokerConfig b;
    if (auto known = only_known_keys(t, "broker", kBrokerKeys); !known) return std::unexpected(known.error());
    // An absent broker_type keeps the default that BrokerConfig gives it. The spelling is compared
    // exactly, so "IBKR" is refused.
    if (const toml::node* n = t.get("broker_type")) {
        auto v = n->value_exact<std::string>();
        if (!v) return std::unexpected(wrong_type("broker.broker_type", *n, "a string"));
        if (*v == "dxtrade")
            b.broker_type = BrokerType::Dxtrade;
        else if (*v == "ibkr")
            b.broker_type = BrokerType::Ibkr;
        else
            return std::unexpected(SchemaError{fmt::format(
                "unknown variant `{}` for `broker.broker_type`{}, expected `dxtrade` or `ibkr`", *v, where(*n))});
    }
    // Required for both broker types, although only a DXtrade configuration has its content
    // checked, in base_url_problem.
    auto base_url = req_string(t, "base_url", "broker.base_url", "[broker]");
    if (!base_url) return std::unexpected(base_url.error());
    b.base_url = std::move(*base_url);
    auto gateway = opt_string(t, "gateway_address", "broker.gateway_address");
    if (!gateway) return std::unexpected(gateway.error());
    b.gateway_address = std::move(*gateway);
    if (const toml::node* n = t.get("client_id")) {
        auto v = n->value_exact<std::int64_t>();
        if (!v) return std::unexpected(wrong_type("broker.client_id", *n, "a 32-bit integer"));
        // The range is tested on the 64-bit value before the cast. 3000000000 would not survive
        // the narrowing, so it is an error instead of a different client id.
        if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(SchemaError{fmt::format("invalid value for `broker.client_id`{}: {} does not fit "
                                                           "in a 32-bit integer",
                                                           where(*n), *v)});
        b.client_id = static_cast<std::int32_t>(*v);
    }
    // The user name and password stay in the result only until load_report, which takes them out
    // again before it returns the configuration.
    auto user = opt_string(t, "username", "broker.username");
    if (!user) return std::unexpected(user.error());
    b.username = std::move(*user);
    auto pass = opt_string(t, "password", "broker.password");
    if (!pass) return std::unexpected(pass.error());
    b.password = std::move(*pass);
    return b;
}

std::expected<AccountConfig, SchemaError> read_account(const toml::table& t) {
    AccountConfig a;
    if (auto known = only_known_keys(t, "account", kAccountKeys); !known) return std::unexpected(known.error());
    auto id = opt_string(t, "id", "account.id");
    if (!id) return std::unexpected(id.error());
    a.id = std::move(*id);
    // Only a TOML boolean is accepted, and an absent key leaves the member at its default.
    if (const toml::node* n = t.get("allow_live")) {
        auto v = n->value_exact<bool>();
        if (!v) return std::unexpected(wrong_type("account.allow_live", *n, "a boolean"));
        a.allow_live = *v;
    }
    return a;
}

// No [ibkr.flex] table gives nullopt, which is a valid configuration. Once the table is there,
// query_id is required.
std::expected<std::optional<IbkrFlexConfig>, SchemaError> read_ibkr_flex(const toml::table& ibkr) {
    auto table = opt_table(ibkr, "flex");
    if (!table) return std::unexpected(table.error());
    if (!*table) return std::nullopt;
    if (auto known = only_known_keys(**table, "ibkr.flex", kFlexKeys); !known) return std::unexpected(known.error());
    IbkrFlexConfig flex;
    auto query = req_string(**table, "query_id", "ibkr.flex.query_id", "[ibkr.flex]");
    if (!query) return std::unexpected(query.error());
    flex.query_id = std::move(*query);
    auto url = opt_string(**table, "url", "ibkr.flex.url");
    if (!url) return std::unexpected(url.error());
    // Assigned only when the file gives one, so that the default of IbkrFlexConfig survives
    // otherwise.
    if (*url) flex.url = std::move(**url);
    auto token = opt_string(**table, "token", "ibkr.flex.token");
    if (!token) return std::unexpected(token.error());
    flex.token = std::move(*token);
    return flex;
}

std::expected<TuiConfig, SchemaError> read_tui(const toml::table& t) {
    TuiConfig tui;
    if (auto known = only_known_keys(t, "tui", kTuiKeys); !known) return std::unexpected(known.error());
    if (const toml::node* n = t.get("refresh_ms")) {
        auto v = n->value_exact<std::int64_t>();
        if (!v) return std::unexpected(wrong_type("tui.refresh_ms", *n, "a non-negative integer"));
        // Must come before the cast: as an unsigned 64-bit number, -1 would turn into an enormous
        // refresh interval.
        if (*v < 0)
            return std::unexpected(SchemaError{
                fmt::format("invalid value for `tui.refresh_ms`{}: {} is negative", where(*n), *v)});
        tui.refresh_ms = static_cast<std::uint64_t>(*v);
    }
    auto log = opt_string(t, "debug_log", "tui.debug_log");
    if (!log) return std::unexpected(log.error());
    tui.debug_log = std::move(*log);
    return tui;
}

// The first bad entry ends the reading, and none of the earlier ones are kept. An empty array is
// accepted and yields an empty list.
std::expected<std::vector<HotkeyBinding>, SchemaError> read_hotkeys(const toml::node& node) {
    const toml::array* arr = node.as_array();
    if (!arr) return std::unexpected(wrong_type("hotkeys", node, "an array of tables"));
    std::vector<HotkeyBinding> out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const toml::node& el = *arr->get(i);
        // Entries are counted from zero, so a fault in the second [[hotkeys]] block is reported
        // under `hotkeys[1]`.
        const std::string name = fmt::format("hotkeys[{}]", i);
        const toml::table* t = el.as_table();
        if (!t) return std::unexpected(wrong_type(name, el, "a table"));
        if (auto known = only_known_keys(*t, name, kHotkeyKeys); !known) return std::unexpected(known.error());
        HotkeyBinding h;
        auto key = req_string(*t, "key", name + ".key", name);
        if (!key) return std::unexpected(key.error());
        h.key = std::move(*key);
        auto action = req_string(*t, "action", name + ".action", name);
        if (!action) return std::unexpected(action.error());
        h.action = std::move(*action);
        auto q = opt_double(*t, "quantity", name + ".quantity");
        if (!q) return std::unexpected(q.error());
        h.quantity = *q;
        auto p = opt_double(*t, "price_offset", name + ".price_offset");
        if (!p) return std::unexpected(p.error());
        h.price_offset = *p;
        out.push_back(std::move(h));
    }
    return out;
}

// Fills two things in `c`: the values themselves, and timeout_keys, the list of keys the file set.
// to_toml needs that list to write back only those and leave the defaults unwritten. On an error
// `c` may be partly filled, and read_config then drops it.
std::expected<void, SchemaError> read_timeouts(const toml::table& t, Config& c) {
    std::vector<std::string_view> names;
    for (const TimeoutField& f : timeout_fields()) names.emplace_back(f.key);
    for (const TimeoutCount& f : timeout_counts()) names.emplace_back(f.key);
    if (auto known = only_known_keys(t, "timeouts", names); !known) return std::unexpected(known.error());
    for (const auto& [key, node] : t) {
        const std::string full = fmt::format("timeouts.{}", key.str());
        const auto fields = timeout_fields();
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const TimeoutField& f) { return f.key == key.str(); });
        // A key that is no duration is looked up among the counts, which have their own limit and
        // are stored as int. The `continue` keeps such a key away from the duration code, where
        // `field` would be dereferenced past the end.
        if (field == fields.end()) {
            const auto counts = timeout_counts();
            const auto count = std::find_if(counts.begin(), counts.end(),
                                            [&](const TimeoutCount& f) { return f.key == key.str(); });
            if (count == counts.end())
                return std::unexpected(SchemaError{fmt::format("unknown field `{}`{}", full, where(node))});
            auto n = node.value_exact<std::int64_t>();
            if (!n) return std::unexpected(wrong_type(full, node, "a positive integer"));
            if (*n < 1 || *n > count->most)
                return std::unexpected(SchemaError{fmt::format("invalid value for `{}`{}: {} is not between 1 and {}",
                                                               full, where(node), *n, count->most)});
            // The upper limit was checked just above, so the narrowing to int loses nothing for
            // the limits in timeout_counts.
            c.timeouts.*(count->member) = static_cast<int>(*n);
            continue;
        }
        auto v = node.value_exact<std::int64_t>();
        if (!v) return std::unexpected(wrong_type(full, node, "a positive integer of milliseconds"));
        // Zero is refused, so a timeout cannot be switched off by setting it to 0. The upper
        // bound, kLongestTimeout, is inclusive.
        if (*v < 1 || *v > kLongestTimeout.count())
            return std::unexpected(SchemaError{fmt::format("invalid value for `{}`{}: {} is not between 1 and {}",
                                                           full, where(node), *v, kLongestTimeout.count())});
        c.timeouts.*(field->member) = std::chrono::milliseconds{*v};
    }
    // Declared order, whatever order the file had.
    for (const TimeoutField& f : timeout_fields())
        if (t.contains(f.key)) c.timeout_keys.emplace_back(f.key);
    // Counts follow the durations, the same order in which to_toml writes them.
    for (const TimeoutCount& f : timeout_counts())
        if (t.contains(f.key)) c.timeout_keys.emplace_back(f.key);
    return {};
}

// Unknown top-level keys are refused first, then [broker] is required; every other section may be
// absent and leaves its part of Config at the default. The first error ends the reading, so a
// caller gets a complete Config or none.
std::expected<Config, SchemaError> read_config(const toml::table& root) {
    Config c;
    if (auto known = only_known_keys(root, "", kRootKeys); !known) return std::unexpected(known.error());
    auto broker = opt_table(root, "broker");
    if (!broker) return std::unexpected(broker.error());
    if (!*broker) return std::unexpected(missing("broker", "the top level"));
    auto b = read_broker(**broker);
    if (!b) return std::unexpected(b.error());
    c.broker = std::move(*b);

    auto account = opt_table(root, "account");
    if (!account) return std::unexpected(account.error());
    if (*account) {
        auto a = read_account(**account);
        if (!a) return std::unexpected(a.error());
        c.account = std::move(*a);
    }
    auto ibkr = opt_table(root, "ibkr");
    if (!ibkr) return std::unexpected(ibkr.error());
    if (*ibkr) {
        if (auto known = only_known_keys(**ibkr, "ibkr", kIbkrKeys); !known) return std::unexpected(known.error());
        auto flex = read_ibkr_flex(**ibkr);
        if (!flex) return std::unexpected(flex.error());
        c.ibkr.flex = std::move(*flex);
    }
    auto tui = opt_table(root, "tui");
    if (!tui) return std::unexpected(tui.error());
    if (*tui) {
        auto t = read_tui(**tui);
        if (!t) return std::unexpected(t.error());
        c.tui = std::move(*t);
    }
    // The list in the file replaces whatever Config starts with; the two are not merged. Hence one
    // [[hotkeys]] block leaves exactly one binding.
    if (const toml::node* n = root.get("hotkeys")) {
        auto h = read_hotkeys(*n);
        if (!h) return std::unexpected(h.error());
        c.hotkeys = std::move(*h);
    }
    auto theme = opt_string(root, "theme", "theme");
    if (!theme) return std::unexpected(theme.error());
    c.theme = std::move(*theme);
    auto timeouts = opt_table(root, "timeouts");
    if (!timeouts) return std::unexpected(timeouts.error());
    if (*timeouts) {
        // Takes the whole Config, because the timeouts and the list of keys that were set are
        // separate members.
        if (auto read = read_timeouts(**timeouts, c); !read) return std::unexpected(read.error());
    }
    return c;
}

// ---------------------------------------------------------------------------
// Writing. toml::table sorts its keys, so the file is emitted line by line in
// the declared order; toml++ still quotes and escapes every key and string.

template <class T>
std::string toml_value_text(T value) {
    std::ostringstream os;
    os << toml::value<T>(std::move(value));
    return os.str();
}

std::string toml_double_text(double d) {
    // TOML spells the non-finite values in lower case.
    if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, always with a fraction or an exponent, so the
    // value reads back as the same float ("1.0", "0.05", "1e21", "-2.5e-7").
    return format_shortest(d);
}

// Nothing is escaped here. The key must be a valid bare TOML key, and the value must already be
// TOML text, as toml_value_text and toml_double_text produce it.
void line(std::string& out, std::string_view key, const std::string& value_text) {
    out += fmt::format("{} = {}\n", key, value_text);
}

// Removes a secret from memory before its storage is released.
void wipe(std::optional<std::string>& secret) {
    if (secret) {
        // Writes through a volatile pointer have to be carried out. Plain stores to memory that is
        // about to be freed could be dropped as having no effect.
        volatile char* p = secret->data();
        for (std::size_t i = 0; i < secret->size(); ++i) p[i] = 0;
        secret.reset();
    }
}

// Returns the bytes as they are, with no check of encoding or syntax. The text may hold secrets,
// so wiping it is up to the caller.
Result<std::string> read_text(const fs::path& path) {
    const std::string shown = path.string();
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::config(fmt::format("Failed to read {}: {}", shown, os_error_text(errno))));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved before close(), which may set errno itself and so hide the reason for the
            // failed read.
            int err = errno;
            ::close(fd);
            return fail(Error::config(fmt::format("Failed to read {}: {}", shown, os_error_text(err))));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Unlike the overload for an optional, this keeps the length: afterwards the string holds as many
// zero bytes as it had characters, so empty() does not tell whether it was wiped.
void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

// The schema's reading of a file text, or why it has none.
std::expected<Config, std::string> read_text_config(std::string_view text) {
    // toml::parse reports a syntax error by throwing; turning it into text here lets callers treat
    // both kinds of failure alike. This message carries neither path nor position.
    try {
        toml::table root = toml::parse(text);
        auto read = read_config(root);
        if (!read) return std::unexpected(read.error().text);
        return std::move(*read);
    } catch (const toml::parse_error& e) {
        return std::unexpected(std::string(e.description()));
    }
}

// The field of a configuration that a secret's key of `table` fills.
std::optional<std::string>* secret_field(Config& config, std::string_view table, std::string_view key) {
    // The one place that links a secret's table and key to its member, used both to compare
    // secrets and to clear them. The token's member exists only when the configuration has a Flex
    // section, hence the extra test. The pointer refers into `config`.
    if (table == "broker" && key == "username") return &config.broker.username;
    if (table == "broker" && key == "password") return &config.broker.password;
    if (table == "ibkr.flex" && key == "token" && config.ibkr.flex) return &config.ibkr.flex->token;
    return nullptr;
}

// Follows a dotted name one part at a time. For "ibkr.flex" the first round takes [0, 4), "ibkr",
// the second [5, 9), "flex", and `from` is then 10, past the size of 9, which ends the loop. A
// part that is missing or is no table gives null.
const toml::table* table_at(const toml::table& root, std::string_view table) {
    const toml::table* at = &root;
    std::size_t from = 0;
    while (at && from <= table.size()) {
        const std::size_t dot = std::min(table.find('.', from), table.size());
        const toml::node* next = at->get(table.substr(from, dot - from));
        at = next ? next->as_table() : nullptr;
        from = dot + 1;
    }
    return at;
}

// Lists the keys for a message: two read "broker.username and broker.password", while three or
// more would have commas before the final "and".
std::string key_list(const FileSecrets& s) {
    std::string out;
    for (std::size_t i = 0; i < s.secrets.size(); ++i) {
        if (i > 0) out += i + 1 == s.secrets.size() ? " and " : ", ";
        out += fmt::format("{}.{}", s.table, s.secrets[i].key);
    }
    return out;
}

// The file still holds the values this run used (it may have been edited since).
bool file_holds(const Config& read, const FileSecrets& s) {
    // A copy, because secret_field hands out pointers to members that can be changed and `read` is
    // const.
    Config copy = read;
    for (const auto& secret : s.secrets) {
        auto* field = secret_field(copy, s.table, secret.key);
        if (!field || !*field || **field != secret.value) return false;
    }
    return true;
}

// Saves the secrets in their store entries; the failure names the entry.
Status save_secrets(const FileSecrets& s) {
    // Login values are saved by one call and only as a pair. Any table other than "broker" is
    // taken to be the Flex one. The values are found by the name of their store entry, not by
    // their key in the file.
    if (s.table == "broker") {
        const std::string* user = s.value("username");
        const std::string* pass = s.value("password");
        if (!user || !pass) return fail(Error::config("the user name and password go together"));
        return save_credentials(*user, *pass);
    }
    const std::string* token = s.value(std::string(kFlexTokenEntry));
    if (!token) return fail(Error::config("no Flex token to save"));
    return save_flex_token(*token);
}

}  // namespace

std::expected<Endpoint, std::string> endpoint_of_url(std::string_view url) {
    bool tls;
    if (url.starts_with("https://")) {
        tls = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        tls = false;
        url.remove_prefix(7);
    } else {
        return failure("the URL does not start with https:// or http://");
    }
    // With no such character find_first_of returns npos, and substr then takes everything that is
    // left.
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    // Has to come before the split: "user:pw@host" would otherwise be cut at its colon into the
    // host "user" and the port text "pw@host".
    if (authority.find('@') != std::string_view::npos) return failure("user information in the URL is not used");
    // The scheme decides the port when the URL names none: 443 for https, 80 for http.
    auto endpoint = split_host_port(authority, tls ? 443 : 80);
    if (endpoint) endpoint->tls = tls;
    return endpoint;
}

// With no scheme to supply a default, the port is mandatory here: "localhost" alone is an error.
std::expected<Endpoint, std::string> endpoint_of_address(std::string_view address) {
    return split_host_port(address, std::nullopt);
}

// Looks up by store entry and returns null when there is none. The pointer refers into `secrets`,
// so it must not be kept longer than this object.
const std::string* FileSecrets::value(std::string_view entry) const {
    for (const auto& secret : secrets)
        if (secret.entry == entry) return &secret.value;
    return nullptr;
}

// load_report hands these objects out through shared pointers, so the values are overwritten when
// the last owner lets go.
FileSecrets::~FileSecrets() {
    for (auto& secret : secrets) wipe(secret.value);
}

// Finds the lines on which the keys stand, copies all the others, then checks that only the
// secrets are gone. Works on text alone and touches no file. `keys` must not be empty, as the
// refusal message names its first entry.
std::expected<std::string, std::string> without_secret_lines(std::string_view text, std::string_view table,
                                                             const std::vector<std::string>& keys) {
    // Declared outside the try block because `holder` and the loop over its keys point into it.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("the file no longer reads: {}", e.description()));
    }
    const toml::table* holder = table_at(root, table);
    if (!holder) return std::unexpected(fmt::format("the file has no [{}] table any more", table));
    // The lines each key's line starts and its value ends on (a multi-line string spans several).
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const std::string& wanted : keys) {
        bool found = false;
        for (const auto& [key, node] : *holder) {
            if (key.str() != wanted) continue;
            const auto& begin = key.source().begin ? key.source().begin : node.source().begin;
            spans.emplace_back(begin.line, node.source().end.line);
            found = true;
        }
        if (!found) return std::unexpected(fmt::format("the file has no {}.{} any more", table, wanted));
    }
    std::string out;
    std::size_t line = 1;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline makes find return npos, which is capped so that `end`
        // becomes the text's size. For "a\nb" the two pieces are [0, 2) and [2, 3). The
        // subtraction cannot wrap, since the loop does not run on empty text.
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const bool removed = std::any_of(spans.begin(), spans.end(),
                                         [&](const auto& span) { return line >= span.first && line <= span.second; });
        if (!removed) out.append(text.substr(at, end - at));
        at = end;
        ++line;
    }
    // Nothing but the secrets went with those lines: the rest reads exactly as before.
    auto before = read_text_config(text);
    // Compares the two readings with the secrets cleared from the first. If [broker] were an
    // inline table on one line, removing that line would take base_url with it; the remainder
    // would no longer read, and the change is refused.
    auto after = read_text_config(out);
    if (before) {
        for (const std::string& key : keys)
            if (auto* field = secret_field(*before, table, key)) field->reset();
    }
    if (!before || !after || !(*before == *after)) {
        // Even the shortened text may hold a secret, for example the Flex token when only the
        // login was to be removed.
        wipe(out);
        return std::unexpected(fmt::format("a line that holds {}.{} holds other settings too; put each on a line of "
                                           "its own",
                                           table, keys.front()));
    }
    return out;
}

// Works in an order that keeps the secrets in at least one place: read the file again, prepare the
// shortened text, save to the store, and only then rewrite the file. Problems are printed, not
// returned, so the caller's run goes on either way.
void move_accepted_secrets(const FileSecrets& s) {
    // exchange() sets the flag and returns its old value in one step, so of several callers just
    // one proceeds. The flag stays set after a failure too, and this object is not tried again.
    if (s.moved.exchange(true)) return;
    const std::string keys = key_list(s);
    const std::string shown = s.file.string();
    const bool several = s.secrets.size() > 1;
    // Used by the exits that leave the file untouched; it reports why and what remains in the
    // file.
    auto stays = [&](std::string_view why) {
        diagnostics::write("Could not move {} from {} into the credential store ({}); this run used {} from the "
                           "file, where {} stay{}.\n",
                           keys, shown, why, several ? "them" : "it", several ? "they" : "it", several ? "" : "s");
    };
    auto text = read_text(s.file);
    if (!text) return stays(text.error().message());
    std::vector<std::string> key_names;
    for (const auto& secret : s.secrets) key_names.push_back(secret.key);
    auto read = read_text_config(*text);
    // Only the secrets are compared. An edit to another setting does not stop the move, because
    // the shortened text is made from what was just read and so contains that edit.
    const bool unchanged = read && file_holds(*read, s);
    auto remaining = without_secret_lines(*text, s.table, key_names);
    wipe(*text);
    if (!unchanged) {
        if (remaining) wipe(*remaining);
        return stays("the file changed during the run");
    }
    // Checked before anything is saved: if the lines cannot be removed cleanly, the store is left
    // as it was.
    if (!remaining) return stays(remaining.error());
    if (Status saved = save_secrets(s); !saved) {
        wipe(*remaining);
        return stays(saved.error().message());
    }
    Status written = write_file_atomically(*remaining, s.file);
    wipe(*remaining);
    // By now the secrets are in the store as well as in the file, so nothing is lost, but the user
    // has to delete the lines by hand.
    if (!written) {
        diagnostics::write("Saved {} in the credential store, but could not rewrite {} ({}); remove {} line{} from "
                           "it yourself.\n",
                           keys, shown, written.error().message(), several ? "their" : "its", several ? "s" : "");
        return;
    }
    diagnostics::write("Moved {} from {} into the credential store; the file was rewritten without {} line{}.\n", keys,
                       shown, several ? "their" : "its", several ? "s" : "");
}

// Returns nullopt when there is nothing to report, which includes every configuration for another
// broker type, whatever its base_url holds. Finding and fix stay separate so that each caller can
// lay them out itself.
std::optional<ConfigProblem> base_url_problem(const Config& config) {
    if (config.broker.broker_type != BrokerType::Dxtrade) return std::nullopt;
    auto endpoint = endpoint_of_url(config.broker.base_url);
    if (endpoint) return std::nullopt;
    return ConfigProblem{fmt::format("dxtrade at '{}': {}", config.broker.base_url, endpoint.error()),
                         "set broker.base_url to the platform's address, e.g. https://trade.example.com"};
}

// The same check as an ordinary error, with finding and fix joined into one sentence.
Status check_base_url(const Config& config) {
    if (auto problem = base_url_problem(config))
        return fail(Error::config(fmt::format("{}; {}", problem->finding, problem->fix)));
    return {};
}

// Only builds the path; whether a file exists there is for load_report to find out. An unset HOME,
// or one that is not valid UTF-8, is an error.
Result<fs::path> default_config_path() {
    const char* home = std::getenv("HOME");
    if (!home || !utf8::valid(home)) return fail(Error::config("Cannot determine home directory"));
    return fs::path(home) / ".config" / "zelkora" / "config.toml";
}

// Leaves out the user name, the password and the Flex token, so a configuration that still carries
// them loses them in this text.
Result<std::string> to_toml(const Config& config) {
    // TOML integers are signed 64-bit, so the upper half of the unsigned range cannot be written.
    if (config.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(Error::config("Failed to serialize config: tui.refresh_ms is too large for a TOML integer"));
    std::string out;
    // A top-level key has to stand before the first table header. Written after [broker], it would
    // be read as `broker.theme` and refused as unknown.
    if (config.theme) {
        line(out, "theme", toml_value_text(*config.theme));
        out += "\n";
    }
    out += "[broker]\n";
    line(out, "broker_type", toml_value_text(std::string(file_text(config.broker.broker_type))));
    line(out, "base_url", toml_value_text(config.broker.base_url));
    if (config.broker.gateway_address) line(out, "gateway_address", toml_value_text(*config.broker.gateway_address));
    if (config.broker.client_id) line(out, "client_id", toml_value_text(std::int64_t{*config.broker.client_id}));

    out += "\n[account]\n";
    if (config.account.id) line(out, "id", toml_value_text(*config.account.id));
    line(out, "allow_live", config.account.allow_live ? "true" : "false");

    // No [ibkr] header is needed, as TOML creates the parent table from the dotted name.
    if (config.ibkr.flex) {
        out += "\n[ibkr.flex]\n";
        line(out, "query_id", toml_value_text(config.ibkr.flex->query_id));
        line(out, "url", toml_value_text(config.ibkr.flex->url));
    }

    out += "\n[tui]\n";
    line(out, "refresh_ms", toml_value_text(static_cast<std::int64_t>(config.tui.refresh_ms)));
    if (config.tui.debug_log) line(out, "debug_log", toml_value_text(*config.tui.debug_log));

    // Each [[hotkeys]] header appends one element to the array, so the bindings keep their order.
    for (const auto& h : config.hotkeys) {
        out += "\n[[hotkeys]]\n";
        line(out, "key", toml_value_text(h.key));
        line(out, "action", toml_value_text(h.action));
        if (h.quantity) line(out, "quantity", toml_double_text(*h.quantity));
        if (h.price_offset) line(out, "price_offset", toml_double_text(*h.price_offset));
    }
    // Only keys that the file had set are written. Writing the others too would fix today's
    // defaults in the file.
    if (!config.timeout_keys.empty()) {
        out += "\n[timeouts]\n";
        for (const TimeoutField& f : timeout_fields()) {
            if (std::find(config.timeout_keys.begin(), config.timeout_keys.end(), f.key) == config.timeout_keys.end())
                continue;
            line(out, f.key, toml_value_text(static_cast<std::int64_t>((config.timeouts.*(f.member)).count())));
        }
        for (const TimeoutCount& f : timeout_counts()) {
            if (std::find(config.timeout_keys.begin(), config.timeout_keys.end(), f.key) == config.timeout_keys.end())
                continue;
            line(out, f.key, toml_value_text(static_cast<std::int64_t>(config.timeouts.*(f.member))));
        }
    }
    return out;
}

// Builds the complete new file under a temporary name and then renames it over the target, so each
// failure up to the rename leaves the old file in place. Parent directories are created when
// missing.
Status write_file_atomically(const std::string& text, const fs::path& path) {
    fs::path target = path;
    // Replace the file a symlink points to, not the link itself.
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        // weakly_canonical also resolves a link whose target does not exist yet. If resolving
        // fails, the path is used as given.
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return fail(Error::config(fmt::format("Failed to create config directory {}: {}", parent.string(),
                                                      ec.message())));
    }
    auto write_failed = [&](int err) {
        return fail(Error::config(fmt::format("Failed to write {}: {}", target.string(), os_error_text(err))));
    };
    // A new file next to the old one, synced and renamed over it: a crash or a
    // full disk leaves either the old or the new file, never a torn one.
    std::string tmp = (parent.empty() ? fs::path(".") : parent).string() + "/." + target.filename().string() +
                      ".tmp-XXXXXX";
    // mkstemp writes the final name into `tmp` and creates the file for the owner alone; the
    // intended mode is set further down. The template lies in the target's directory because
    // rename() cannot cross file systems.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return write_failed(errno);
    // Takes the error code as an argument, so it is read from errno before close() and unlink()
    // can change it.
    auto cleanup = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return write_failed(err);
    };
    struct stat old {};
    mode_t mode;
    if (::stat(target.c_str(), &old) == 0) {
        // An existing file's permissions are carried over, so a file at 0600 stays at 0600. The
        // mask strips the file type bits, which are no part of a mode to set.
        mode = old.st_mode & 07777;
    } else {
        // umask() can be read only by setting it, hence the second call that puts the old value
        // back. With a mask of 022 a new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) return cleanup(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(errno);
        }
        // write() may take fewer bytes than asked, so the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the target's name
    // on a file whose contents never arrived.
    if (::fsync(fd) != 0) return cleanup(errno);
    int closing = fd;
    // Cleared before the close so that cleanup() does not close the same descriptor a second time
    // when close() reports an error.
    fd = -1;
    if (::close(closing) != 0) return cleanup(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return cleanup(errno);
    // Make the rename itself durable; a failure here does not undo the write.
    int dir = ::open((parent.empty() ? fs::path(".") : parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// If the configuration cannot be turned into text, the file on disk is not touched.
Status write_config_file(const Config& config, const fs::path& path) {
    auto text = to_toml(config);
    if (!text) return fail(text.error());
    return write_file_atomically(*text, path);
}

// Loads in Import mode, so secrets found in the file travel with the result as file_login and
// file_token, ready for move_accepted_secrets.
Result<Config> Config::load(const std::optional<fs::path>& given) {
    auto report = load_report(given, CredentialImport::Import);
    if (!report) return fail(std::move(report.error()));
    return std::move(report->config);
}

// Only reads: whatever `import` says, neither the file nor the credential store is changed here.
// The mode decides whether the secrets are handed on with the configuration or merely reported as
// present.
Result<LoadReport> Config::load_report(const std::optional<fs::path>& given, CredentialImport import) {
    fs::path path;
    if (given) {
        path = *given;
    } else {
        auto def = default_config_path();
        if (!def) return fail(def.error());
        path = *def;
    }
    const std::string shown = path.string();

    std::error_code ec;
    (void)fs::status(path, ec);
    // Any error from status() gets this message, be it a missing file or a directory that may not
    // be searched.
    if (ec)
        return fail(Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));

    auto file_text = read_text(path);
    if (!file_text) return fail(file_text.error());
    std::string text = std::move(*file_text);
    if (!utf8::valid(text))
        return fail(Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));

    Config config;
    try {
        toml::table root = toml::parse(text, std::string_view(shown));
        auto read = read_config(root);
        if (!read) return fail(Error::config(fmt::format("Failed to parse {}: {}", shown, read.error().text)));
        config = std::move(*read);
    } catch (const toml::parse_error& e) {
        // A syntax error carries its position apart from its description, so it is added here; the
        // schema errors above already contain theirs.
        const auto& at = e.source().begin;
        return fail(Error::config(
            fmt::format("Failed to parse {}: {} at line {}, column {}", shown, e.description(), at.line, at.column)));
    }

    // Plain-text credentials never leave this function: into the store, out of the file.
    std::optional<std::string> username = std::move(config.broker.username);
    std::optional<std::string> password = std::move(config.broker.password);
    // Moving from an optional leaves it engaged with a moved-from string. Without the resets the
    // configuration would still seem to have a user name and password.
    config.broker.username.reset();
    config.broker.password.reset();
    std::optional<std::string> flex_token;
    if (config.ibkr.flex) {
        flex_token = std::move(config.ibkr.flex->token);
        config.ibkr.flex->token.reset();
    }
    for (auto& c : text) c = 0;  // the file text held them too
    LoadReport report;
    report.path = path;
    // The login counts only when both halves are there and not empty. A user name alone is wiped
    // below and shows up nowhere in the report.
    report.credentials_in_file = username && password && !username->empty() && !password->empty();
    report.flex_token_in_file = flex_token && !flex_token->empty();
    if (import == CredentialImport::Import) {
        // Shared ownership lets copies of the configuration refer to one FileSecrets, so its
        // `moved` flag holds for all of them.
        auto take = [&](std::string table, std::vector<FileSecrets::Secret> secrets) {
            auto taken = std::make_shared<FileSecrets>();
            taken->file = path;
            taken->table = std::move(table);
            taken->secrets = std::move(secrets);
            return taken;
        };
        if (report.credentials_in_file)
            config.broker.file_login = take("broker", {{"username", "username", *username}, {"password", "password", *password}});
        // The report flag is true only if a Flex section exists, which makes the dereference
        // valid. The secret's key in the file and its store entry are given separately, as the two
        // names need not match.
        if (report.flex_token_in_file)
            config.ibkr.flex->file_token = take("ibkr.flex", {{"token", std::string(kFlexTokenEntry), *flex_token}});
    }
    // FileSecrets was given its own copies, which it overwrites itself, so these locals can be
    // cleared in either mode.
    wipe(username);
    wipe(password);
    wipe(flex_token);
    report.config = std::move(config);
    return report;
}

}  // namespace zelkora
