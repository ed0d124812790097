#include "dxtrade/session/connect.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <zelkora/credentials.hpp>
#include "account_choice.hpp"
#include "debug_render.hpp"
#include "debug_switch.hpp"
#include "diagnostics.hpp"
#include "dxtrade/mapping.hpp"
#include "dxtrade/session/streamer.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {




std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The tracking id comes from the server and goes out in a request header.
std::string safe_tracking_id(std::string id) {
    if (auth::header_safe(id)) return id;
    diagnostics::debug("[connect] Tracking id holds CR, LF or NUL; continuing without one\n");
    return {};
}

std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
    auto routes = state.default_routes.find(account_id);
    if (routes == state.default_routes.end()) return std::nullopt;
    auto route = routes->second.find("STOCK");
    if (route == routes->second.end()) return std::nullopt;
    return route->second;
}

// Reads for timeouts.switch_drain and folds whatever the server pushes after
// the switch into the state; the tracking ids of these frames are not wanted.
void drain_after_switch(ws::WsConnection& socket, AppState& state, const Timeouts& timeouts) {
    ws::set_read_timeout(socket, timeouts.switch_drain_read);
    ws::SocketFrames frames(socket);
    // The last read ends with the drain, not a read timeout later.
    ws::drain_until(frames, state, std::chrono::steady_clock::now() + timeouts.switch_drain);
    ws::set_read_timeout(socket, timeouts.snapshot_read);
}

// Saves the account's default stock route on the server: over the socket, or
// with a REST PUT when the socket refuses the write. Returns the route written.
std::string save_stock_route(const HttpClient& http, const std::string& base_url, const std::string& csrf_token,
                             const CookieJar& cookies, ws::WsConnection& socket, const AppState& state,
                             const std::string& target, const Timeouts& timeouts) {
    std::string route = stock_route(state, target).value_or("SMART");
    std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", target);
    diagnostics::debug(fmt::format("[connect] USER_SETTINGS missing STOCK route \xE2\x80\x94 setting {}={}\n", key, route));

    nlohmann::json settings = nlohmann::json::object();
    settings[key] = route;
    nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    diagnostics::debug(fmt::format("[ws] Writing user settings: {}\n", text));

    auto sent = ws::send_text(socket, text);
    if (sent) {
        diagnostics::debug("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n");
        std::this_thread::sleep_for(timeouts.settings_settle);
        return route;
    }
    diagnostics::debug(fmt::format("[connect] WS settings write failed: {} \xE2\x80\x94 trying REST fallback\n",
                           sent.error().to_string()));

    nlohmann::json body = {{"settings", settings}};
    HttpRequest request{"PUT",
                        fmt::format("{}/api/users/settings", base_url),
                        {{"Content-Type", "application/json; charset=UTF-8"},
                         {"X-CSRF-Token", csrf_token},
                         {"Cookie", cookies.to_header_string()}},
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    auto answer = http.send(request);
    Status checked = answer ? check_status(*answer) : Status(fail(answer.error()));
    if (!checked) {
        diagnostics::write(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}\n",
                         checked.error().message()));
    } else {
        diagnostics::debug(fmt::format("[connect] userSettings REST response: {}\n", zelkora::first_chars(answer->body, 200)));
    }
    return route;
}

// The platform had not listed the accounts when the snapshot wait ended (a
// platform slow after a restart, or a stalled connection): which account the
// session is on cannot be told, so nothing can be checked or switched. A lost
// connection to its caller, which watch tries again.
Error no_account_list(const Timeouts& timeouts) {
    return Error::websocket(fmt::format(
        "no account list from the platform within {:g} s of opening the push socket ([timeouts] snapshot_wait_ms)",
        static_cast<double>(timeouts.snapshot_wait.count()) / 1000.0));
}

}  // namespace

DxTradeHandle::DxTradeHandle(std::string base_url_, std::string csrf_token_, std::string tracking_id_,
                             std::optional<std::string> default_stock_route_, std::shared_ptr<HttpClient> http_,
                             CookieJar cookies_, std::optional<std::string> account_id_, bool allow_live_)
    : base_url(std::move(base_url_)),
      csrf_token(std::move(csrf_token_)),
      tracking_id(std::move(tracking_id_)),
      default_stock_route(std::move(default_stock_route_)),
      http(std::move(http_)),
      cookies(std::move(cookies_)),
      account_id(std::move(account_id_)),
      allow_live(allow_live_) {}

HeaderList DxTradeHandle::auth_headers() const {
    std::string cookie_header;
    {
        std::lock_guard lock(cookies_mutex);
        cookie_header = cookies.to_header_string();
    }
    return auth::handle_headers(base_url, csrf_token, tracking_id, cookie_header);
}

std::optional<std::string> DxTradeHandle::current_account() const {
    std::lock_guard lock(account_id_mutex);
    return account_id;
}

Result<BrokerSession> connect(const Config& config) {
    const Timeouts& timeouts = config.timeouts;
    auto http = std::make_shared<HttpClient>(timeouts);
    const std::string base_url = trim_trailing_slashes(config.broker.base_url);
    const std::optional<std::string>& configured_account = config.account.id;
    const bool allow_live = config.account.allow_live;

    // The file's user name and password, when it holds them, are this run's: the
    // store may hold an older pair, and the file's moves there once it worked.
    const FileSecrets* from_file = config.broker.file_login.get();
    auto credentials = [from_file]() -> Result<Credentials> {
        if (from_file && from_file->value("username") && from_file->value("password"))
            return Credentials{*from_file->value("username"), *from_file->value("password")};
        std::jthread http_library;
        return load_credentials([&http_library] { http_library = load_in_background(); });
    }();
    if (!credentials) return fail(credentials.error());

    auto login = auth::web_login(*http, base_url, credentials->username, credentials->password);
    if (!login) return fail(login.error());
    if (from_file) move_accepted_secrets(*from_file);
    std::string csrf_token = std::move(login->csrf_token);
    CookieJar cookies = std::move(login->cookies);

    auto first = ws::handshake(base_url, cookies.to_header_string(), timeouts);
    if (!first) return fail(first.error());
    // An account to select or to judge needs the platform's account list.
    const bool needs_account_list = configured_account || !allow_live;
    if (needs_account_list && !first->account_list) return fail(no_account_list(timeouts));
    AppState state = std::move(first->state);
    std::string tracking_id = std::move(first->tracking_id);
    ws::WsConnection socket = std::move(first->socket);

    std::optional<std::string> target = configured_account ? configured_account : state.current_account_id();
    if (target) {
        // Judged before the switch, from the first snapshot's account list: a
        // refused run leaves the platform's current account as it found it.
        if (Status chosen = check_account_choice(state, *target, allow_live); !chosen) return fail(std::move(chosen.error()));
        const std::optional<std::string> current = state.current_account_id();
        const bool needs_new_ws = !current || *current != *target;
        // Both ids may be the server's text; this line is always written.
        diagnostics::write(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}\n", *target,
                         debug::opt_text(current, debug::C1Controls::Raw), needs_new_ws));
        diagnostics::write(fmt::format("[connect] Pre-drain short locate: {} destinations, {} requests\n",
                         state.short_locate_destinations.size(), state.short_locates.size()));

        if (auto switched = auth::switch_account(*http, base_url, csrf_token, *target, cookies); !switched)
            return fail(switched.error());
        std::this_thread::sleep_for(timeouts.switch_settle);
        drain_after_switch(socket, state, timeouts);
        diagnostics::write(fmt::format("[connect] Post-drain short locate: {} destinations, {} requests\n",
                         state.short_locate_destinations.size(), state.short_locates.size()));

        if (needs_new_ws) {
            // The server only re-sends the snapshot for the new account on a new
            // socket; locate data it pushed on the old one may not come again.
            std::vector<std::string> saved_destinations = state.short_locate_destinations;
            std::vector<ShortLocateRequest> saved_locates = state.short_locates;
            diagnostics::write(fmt::format("[connect] Saved {} destinations and {} locates before new WS\n",
                             saved_destinations.size(), saved_locates.size()));
            ws::close(socket);

            auto second = ws::handshake(base_url, cookies.to_header_string(), timeouts);
            if (!second) return fail(second.error());
            if (needs_account_list && !second->account_list) return fail(no_account_list(timeouts));
            state = std::move(second->state);
            tracking_id = std::move(second->tracking_id);
            socket = std::move(second->socket);
            diagnostics::write(fmt::format("[connect] New WS handshake: {} destinations, {} requests\n",
                             state.short_locate_destinations.size(), state.short_locates.size()));

            if (state.short_locate_destinations.empty() && !saved_destinations.empty()) {
                diagnostics::debug(fmt::format("[connect] Merging {} saved short locate destinations from pre-switch WS\n",
                                       saved_destinations.size()));
                state.short_locate_destinations = std::move(saved_destinations);
            }
            if (state.short_locates.empty() && !saved_locates.empty()) {
                diagnostics::debug(fmt::format("[connect] Merging {} saved short locate requests from pre-switch WS\n",
                                       saved_locates.size()));
                state.short_locates = std::move(saved_locates);
            }
        }
        diagnostics::write(fmt::format("[connect] Final short locate: {} destinations, {} requests\n",
                         state.short_locate_destinations.size(), state.short_locates.size()));
    }

    // Every later request names the configured account, so the server must act
    // for it too: a refused switch leaves the old account current, and the guard
    // below would judge that one instead of the account the session acts for.
    if (configured_account) {
        const std::optional<std::string> current = state.current_account_id();
        if (current != configured_account) {
            return fail(Error::config(fmt::format(
                "the server did not switch to the configured account {} (current account: {})", *configured_account,
                current.value_or("none"))));
        }
    }

    // Again on the account the platform now calls current: the new socket's
    // snapshot describes it afresh.
    const Account* current_account = state.current_account ? &*state.current_account : nullptr;
    if (Status guarded = live_account_guard(current_account, allow_live); !guarded) return fail(std::move(guarded.error()));

    std::optional<std::string> default_stock_route;
    if (auto current = state.current_account_id()) default_stock_route = stock_route(state, *current);
    const bool user_has_route = state.has_user_route();
    diagnostics::debug(fmt::format("[connect] default_stock_route={} user_has_stock_route={}\n",
                           debug::opt_text(default_stock_route, debug::C1Controls::Raw), user_has_route));

    if (target && !user_has_route) {
        std::string route = save_stock_route(*http, base_url, csrf_token, cookies, socket, state, *target, timeouts);
        if (!default_stock_route) default_stock_route = std::move(route);
    }

    std::optional<std::string> handle_account = configured_account ? configured_account : state.current_account_id();
    auto handle = std::make_shared<DxTradeHandle>(base_url, std::move(csrf_token),
                                                  safe_tracking_id(std::move(tracking_id)),
                                                  std::move(default_stock_route), std::move(http), std::move(cookies),
                                                  std::move(handle_account), allow_live);
    BrokerSession session{std::move(state), std::move(handle),
                          std::make_unique<ws::DxTradeStreamer>(std::move(socket), timeouts)};
    return session;
}

}  // namespace zelkora::dxtrade
