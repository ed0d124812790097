#include "server.hpp"

#include "messages.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include <fmt/format.h>

namespace twssim {

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The request log (--log): one JSON line per message received, flushed at once.
// The recording (--record) is written the same way.
class Log {
public:
    void open(const std::string& path) { out_.open(path, std::ios::app); }
    bool is_open() const { return out_.is_open(); }
    void write(const json& line) {
        std::lock_guard lock(mu_);
        if (!out_.is_open()) return;
        out_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        out_.flush();
    }

private:
    std::mutex mu_;
    std::ofstream out_;
};

// What every connection shares: the scenario, the log, and the gateway's state.
struct Shared {
    Scenario scenario;
    Log log;
    Log recording;  // every message received and every write, as hex, in the order they happened
    std::mutex mu;
    std::set<int> client_ids;       // connected clients
    // Client ids the gateway still counts as connected, until when: a connection
    // that closed before it noticed (`client_id_release_ms`), or one of an earlier
    // run it has not let go of yet (`held_client_ids`).
    std::map<int, std::chrono::steady_clock::time_point> lingering_ids;
    std::vector<json> book;         // open orders
    std::uint64_t book_version = 0;  // counts the changes of `book`
    std::vector<json> completed;    // today's orders that ended (filled, cancelled)
    std::vector<json> executions;   // today's executions, corrections included, in the order they happened
    std::set<int> live_fds;         // connected sockets, for a restart to drop them all
    std::atomic<int> conn_counter{0};

    // Answers as they go on the wire, encoded once and reused while what they
    // show is unchanged: encoding 10,000 orders takes far longer than sending
    // them, and a client's time to read a snapshot should not be ours to write it.
    struct Prepared {
        std::uint64_t book_version = 0;
        std::shared_ptr<const std::string> bytes;
    };
    std::map<int, Prepared> open_orders_answers;  // by client id (the orders carry it)
    std::shared_ptr<const std::string> positions_answer;

    // The gateway restart (`restart`): clients dropped, the port closed, then open again.
    std::mutex restart_mu;
    std::condition_variable restart_cv;
    bool restart_started = false;
    bool down = false;
    bool restart_timer_started = false;
    int listen_fd = -1;
};

bool terminal_status(const std::string& status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

// An order status that happened: the book's order takes it; an order that ended
// leaves the book for today's completed orders (with `"completed": false` it
// leaves the book only, as an order TWS no longer reports). Call with `sh.mu` held.
void apply_order_status(Shared& sh, const json& update) {
    const long long id = int_of(update, "order_id", -1);
    for (auto it = sh.book.begin(); it != sh.book.end(); ++it) {
        if (int_of(*it, "order_id", -2) != id) continue;
        for (const char* key : {"status", "filled", "remaining", "avg_fill_price", "last_fill_price"}) {
            if (update.contains(key)) (*it)[key] = update[key];
        }
        ++sh.book_version;
        if (terminal_status(text_of(*it, "status")) && !flag_of(update, "completed", true)) {
            sh.book.erase(it);
            return;
        }
        if (terminal_status(text_of(*it, "status"))) {
            json done = *it;
            if (update.contains("completed_time")) {
                done["completed_time"] = with_today(text_of(update, "completed_time"));
            }
            if (update.contains("completed_status")) done["completed_status"] = update["completed_status"];
            sh.completed.push_back(std::move(done));
            sh.book.erase(it);
        }
        return;
    }
}

// An execution that happened: a later reqExecutions reports it. The same execution id
// again replaces the first report. Call with `sh.mu` held.
void record_execution(Shared& sh, json e) {
    if (e.contains("time")) e["time"] = with_today(text_of(e, "time"));
    const std::string id = text_of(e, "exec_id");
    for (auto& known : sh.executions) {
        if (text_of(known, "exec_id") == id) {
            if (!e.contains("commission") && known.contains("commission")) e["commission"] = known["commission"];
            known = std::move(e);
            return;
        }
    }
    sh.executions.push_back(std::move(e));
}

// The commission report of an execution already recorded. Call with `sh.mu` held.
void record_commission(Shared& sh, const json& c) {
    const std::string id = text_of(c, "exec_id");
    for (auto& known : sh.executions) {
        if (text_of(known, "exec_id") == id) {
            known["commission"] = c;
            known.erase("commission_never_sent");
            return;
        }
    }
}

// An execution's commission report, if TWS ever sends one.
std::optional<json> commission_of(const json& e) {
    if (flag_of(e, "commission_never_sent", false) || !e.contains("commission") || !e["commission"].is_object()) {
        return std::nullopt;
    }
    json c = e["commission"];
    c["exec_id"] = text_of(e, "exec_id");
    return c;
}

// Tick names a scenario uses, with their live and delayed tick types and how they go out.
enum class TickKind { price, size, text };
struct TickName {
    const char* name;
    int live;
    int delayed;
    TickKind kind;
};
constexpr TickName kTicks[] = {
    {"bid_size", 0, 69, TickKind::size},  {"bid", 1, 66, TickKind::price},     {"ask", 2, 67, TickKind::price},
    {"ask_size", 3, 70, TickKind::size},  {"last", 4, 68, TickKind::price},    {"last_size", 5, 71, TickKind::size},
    {"high", 6, 72, TickKind::price},     {"low", 7, 73, TickKind::price},     {"volume", 8, 74, TickKind::size},
    {"close", 9, 75, TickKind::price},    {"open", 14, 76, TickKind::price},
    {"last_timestamp", 45, 88, TickKind::text},
};

const TickName* tick_named(const std::string& name) {
    for (const auto& t : kTicks) {
        if (name == t.name) return &t;
    }
    return nullptr;
}

// One scripted tick as it goes on the wire for a ticker served live or delayed.
std::optional<Fields> tick_msg(int req_id, const json& tick, bool delayed) {
    const TickName* t = tick_named(text_of(tick, "type"));
    if (!t) return std::nullopt;
    const int type = delayed ? t->delayed : t->live;
    switch (t->kind) {
        case TickKind::price:
            return tick_price_msg(req_id, type, text_of(tick, "price", "0"), text_of(tick, "size", "0"));
        case TickKind::size: return tick_size_msg(req_id, type, text_of(tick, "size", "0"));
        case TickKind::text: return tick_string_msg(req_id, type, text_of(tick, "value"));
    }
    return std::nullopt;
}

// Request names as the log and the scenario's request lists spell them.
const char* request_name(int id) {
    switch (id) {
        case 1: return "reqMktData";
        case 2: return "cancelMktData";
        case 3: return "placeOrder";
        case 4: return "cancelOrder";
        case 8: return "reqIds";
        case 9: return "reqContractDetails";
        case 7: return "reqExecutions";
        case 16: return "reqAllOpenOrders";
        case 17: return "reqManagedAccts";
        case 61: return "reqPositions";
        case 62: return "reqAccountSummary";
        case 63: return "cancelAccountSummary";
        case 64: return "cancelPositions";
        case 59: return "reqMarketDataType";
        case 71: return "startApi";
        case 81: return "reqMatchingSymbols";
        case 92: return "reqPnL";
        case 99: return "reqCompletedOrders";
        case 93: return "cancelPnL";
        case 49: return "reqCurrentTime";
        default: return "unknown";
    }
}

// The gateway restarts: every client is dropped and the port closes; what happens
// while the clients are away (`restart.executions`, `restart.order_updates`) is
// recorded; after `down_ms` the port opens again, unless `then` is "refuse".
void restart_gateway(Shared& sh) {
    const json r = sh.scenario.j.value("restart", json::object());
    {
        std::lock_guard lock(sh.restart_mu);
        if (sh.restart_started) return;
        sh.restart_started = true;
        sh.down = true;
        if (sh.listen_fd >= 0) ::shutdown(sh.listen_fd, SHUT_RDWR);
    }
    {
        std::lock_guard lock(sh.mu);
        for (int fd : sh.live_fds) ::shutdown(fd, SHUT_RDWR);
        for (const auto& e : r.value("executions", json::array())) record_execution(sh, e);
        for (const auto& u : r.value("order_updates", json::array())) apply_order_status(sh, u);
    }
    sh.log.write({{"name", "restart"}});
    if (text_of(r, "then", "accept") == "refuse") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(int_of(r, "down_ms", 200)));
    {
        std::lock_guard lock(sh.restart_mu);
        sh.down = false;
    }
    sh.restart_cv.notify_all();
}

void start_restart(Shared& sh) {
    std::thread([&sh] { restart_gateway(sh); }).detach();
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, Shared& shared) : fd_(fd), sh_(shared), conn_(++shared.conn_counter) {
        std::lock_guard lock(sh_.mu);
        sh_.live_fds.insert(fd_);
    }
    ~Connection() { ::close(fd_); }

    // The restart happens once: after it, its request is answered like any other.
    bool restart_begun() const {
        std::lock_guard lock(sh_.restart_mu);
        return sh_.restart_started;
    }

    void run() {
        const json& sc = sh_.scenario.j;
        std::string hs;
        if (!read_exact(hs, 4) || hs != std::string("API\0", 4)) return finish();
        auto first = read_frame();
        if (!first) return finish();
        record("client", hs + frame(*first));
        sh_.log.write({{"conn", conn_}, {"name", "handshake"}, {"text", *first}});
        if (flag_of(sc, "close_on_handshake", false)) return finish();
        if (flag_of(sc, "silent", false)) {
            while (read_frame()) {
            }
            return finish();
        }
        int client_max = 0;
        if (auto dots = first->find(".."); dots != std::string::npos) {
            client_max = std::atoi(first->c_str() + dots + 2);
        } else if (!first->empty() && (*first)[0] == 'v') {
            client_max = std::atoi(first->c_str() + 1);
        }
        int version = static_cast<int>(std::min<long long>(client_max, int_of(sc, "server_version", 178)));
        if (sc.contains("reply_version") && sc["reply_version"].is_number()) version = sc["reply_version"].get<int>();
        send(handshake_reply_msg(version, text_of(sc, "connection_time", "20250425 15:23:54 EST")));

        while (auto payload = read_frame()) {
            record("client", frame(*payload));
            Fields f = split(*payload);
            if (f.empty()) continue;
            int id = std::atoi(f[0].c_str());
            std::string name = request_name(id);
            sh_.log.write({{"conn", conn_}, {"name", name}, {"id", id}, {"fields", f}});
            if (is_silent_on(name) || hushed_.load()) continue;
            if (notice_instead(name)) continue;
            if (drops_connection_on(name)) return finish();
            if (sc.contains("restart") && text_of(sc["restart"], "on_request") == name && !restart_begun()) {
                start_restart(sh_);
                continue;
            }
            if (text_of(sc, "close_mid_message_on") == name) {
                auto bytes = frame(join(open_order_msg(json{{"order_id", 1}, {"symbol", "CUT"}}, client_id_)));
                write_raw(bytes.substr(0, bytes.size() / 2));
                return finish();
            }
            if (!handle(id, f)) return finish();
        }
        finish();
    }

private:
    bool is_silent_on(const std::string& name) const {
        const json& sc = sh_.scenario.j;
        if (!sc.contains("silent_on") || !sc["silent_on"].is_array()) return false;
        for (const auto& n : sc["silent_on"]) {
            if (n.is_string() && n.get<std::string>() == name) return true;
        }
        return false;
    }

    // false: close the connection
    bool handle(int id, const Fields& f) {
        const json& sc = sh_.scenario.j;
        switch (id) {
            case 71: return start_api(f);
            case 17: send(managed_accounts_msg(sc)); return true;
            case 62: account_summary(f); return true;
            case 61:
                if (paced_positions()) return queue_positions_answer(), true;
                write_raw(*positions_answer());
                return true;
            case 64: cancel_positions(); return true;
            case 16: write_raw(*open_orders_answer()); return true;
            case 92: start_pnl(f); return true;
            case 93: stop_pnl(f.size() > 1 ? std::atoi(f[1].c_str()) : 0); return true;
            case 81: matching_symbols(f); return true;
            case 9: contract_details(f); return true;
            case 3: place_order(f); return true;
            case 7: executions(f); return true;
            case 99: completed_orders(f); return true;
            case 59: market_data_type_ = f.size() > 2 ? std::atoi(f[2].c_str()) : 1; return true;
            case 1: market_data(f); return true;
            case 2: stop_market_data(f.size() > 2 ? std::atoi(f[2].c_str()) : 0); return true;
            case 4: cancel_order(f); return true;
            case 49: current_time(); return true;
            default: return true;  // cancels and the rest need no answer
        }
    }

    bool start_api(const Fields& f) {
        const json& sc = sh_.scenario.j;
        int cid = f.size() > 2 ? std::atoi(f[2].c_str()) : 0;
        if (sc.contains("refuse")) {
            const auto& r = sc["refuse"];
            send(error_msg(-1, static_cast<int>(int_of(r, "code", 326)), text_of(r, "message", "refused")));
            return false;
        }
        {
            std::lock_guard lock(sh_.mu);
            const auto lingering = sh_.lingering_ids.find(cid);
            const bool still_held =
                lingering != sh_.lingering_ids.end() && std::chrono::steady_clock::now() < lingering->second;
            if (sh_.client_ids.count(cid) || still_held) {
                send(error_msg(-1, 326,
                               "Unable to connect as the client id is already in use. Retry with a unique client id."));
                return false;
            }
            sh_.client_ids.insert(cid);
            registered_ = true;
        }
        client_id_ = cid;
        if (flag_of(sc, "connect_one_write", false)) return connect_in_one_write(), true;
        send(managed_accounts_msg(sc));
        send(next_valid_id_msg(next_id_.load()));
        if (flag_of(sc, "connect_notices", true)) {
            send(error_msg(-1, 2104, "Market data farm connection is OK:usfarm"));
            send(error_msg(-1, 2106, "HMDS data farm connection is OK:ushmds"));
            send(error_msg(-1, 2158, "Sec-def data farm connection is OK:secdefil"));
        }
        for (const auto& m : sc.value("connect_extra", json::array())) {
            Fields extra;
            for (const auto& x : m) extra.push_back(x.is_string() ? x.get<std::string>() : x.dump());
            send(extra);
        }
        bool restarted = false;
        {
            std::lock_guard lock(sh_.restart_mu);
            restarted = sh_.restart_started;
            if (sc.contains("restart") && sc["restart"].contains("after_ms") && !sh_.restart_timer_started) {
                sh_.restart_timer_started = true;
                Shared& sh = sh_;
                std::thread([&sh, ms = int_of(sc["restart"], "after_ms", 0)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    restart_gateway(sh);
                }).detach();
            }
        }
        // The day's script plays for the clients of the gateway's first run: after a
        // restart what happened is in the executions and the book.
        if (sc.contains("order_updates") && !restarted) {
            auto self = shared_from_this();
            threads_.emplace_back([self] { self->script(); });
        }
        return true;
    }

    void script() {
        for (const auto& u : sh_.scenario.j["order_updates"]) {
            auto ms = int_of(u, "after_ms", 0);
            if (!sleep_for(std::chrono::milliseconds(ms))) return;
            std::string kind = text_of(u, "kind");
            if (kind == "orderStatus") {
                {
                    std::lock_guard lock(sh_.mu);
                    apply_order_status(sh_, u);
                }
                send(order_status_msg(u, client_id_));
            } else if (kind == "openOrder") {
                send(open_order_msg(u.value("order", json::object()), client_id_));
            } else if (kind == "execution") {
                json e = u;
                e.erase("kind");
                e.erase("after_ms");
                if (!e.contains("client_id")) e["client_id"] = client_id_;
                if (e.contains("time")) e["time"] = with_today(text_of(e, "time"));
                {
                    std::lock_guard lock(sh_.mu);
                    record_execution(sh_, e);
                }
                send(execution_msg(e, client_id_));
                if (auto c = commission_of(e)) send(commission_msg(*c));
            } else if (kind == "commission") {
                {
                    std::lock_guard lock(sh_.mu);
                    record_commission(sh_, u);
                }
                send(commission_msg(u));
            } else if (kind == "notice") {
                send(error_msg(static_cast<int>(int_of(u, "id", -1)), static_cast<int>(int_of(u, "code", 2104)),
                               text_of(u, "message")));
            } else if (kind == "silence") {
                // A gateway that hangs: the socket stays open, nothing is answered any more.
                hushed_.store(true);
            } else if (kind == "raw") {
                Fields raw;
                for (const auto& x : u.value("fields", json::array())) raw.push_back(x.get<std::string>());
                send(raw);
            }
        }
    }

    // currentTime (49), version 1: the gateway's clock in epoch seconds.
    void current_time() {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        send(Fields{"49", "1", std::to_string(now.count())});
    }

    void account_summary(const Fields& f) {
        if (f.size() < 5) return;
        std::string req = f[2];
        std::set<std::string> tags;
        bool ledger = false;
        std::size_t start = 0;
        const std::string& list = f[4];
        while (start <= list.size()) {
            auto end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            std::string t = list.substr(start, end - start);
            if (t.rfind("$LEDGER", 0) == 0) ledger = true;
            tags.insert(t);
            start = end + 1;
        }
        for (const auto& row : sh_.scenario.j.value("account_summary", json::array())) {
            bool is_ledger = flag_of(row, "ledger", false);
            if (is_ledger ? !ledger : !tags.count(text_of(row, "tag"))) continue;
            send(account_summary_msg(req, row));
        }
        send(account_summary_end_msg(req));
    }

    void start_pnl(const Fields& f) {
        if (f.size() < 2) return;
        int req = std::atoi(f[1].c_str());
        const json& p = sh_.scenario.j.value("pnl", json::object());
        auto updates = p.value("updates", json::array());
        if (updates.empty()) return;
        auto interval = std::chrono::milliseconds(int_of(p, "interval_ms", 1000));
        bool repeat = flag_of(p, "repeat", false);
        {
            std::lock_guard lock(pnl_mu_);
            pnl_active_.insert(req);
        }
        auto self = shared_from_this();
        threads_.emplace_back([self, req, updates, interval, repeat] {
            do {
                for (const auto& u : updates) {
                    if (!self->sleep_for(interval) || !self->pnl_running(req)) return;
                    self->send(pnl_msg(req, u));
                }
            } while (repeat);
        });
    }
    bool pnl_running(int req) {
        std::lock_guard lock(pnl_mu_);
        return pnl_active_.count(req) > 0;
    }
    void stop_pnl(int req) {
        std::lock_guard lock(pnl_mu_);
        pnl_active_.erase(req);
    }

    void matching_symbols(const Fields& f) {
        if (f.size() < 3) return;
        std::string req = f[1];
        std::string pattern = upper(f[2]);
        std::vector<json> matches;
        for (const auto& s : sh_.scenario.j.value("symbol_samples", json::array())) {
            std::string sym = upper(text_of(s, "symbol"));
            std::string desc = upper(text_of(s, "description"));
            if (pattern.empty() || (sym.rfind(pattern, 0) != 0 && desc.find(pattern) == std::string::npos)) continue;
            matches.push_back(s);
        }
        send(symbol_samples_msg(req, matches));
    }

    void contract_details(const Fields& f) {
        if (f.size() < 5) return;
        int req = std::atoi(f[2].c_str());
        std::string symbol = f[4];
        int n = 0;
        for (const auto& c : sh_.scenario.j.value("contract_details", json::array())) {
            if (text_of(c, "symbol") != symbol) continue;
            ++n;
            send(contract_data_msg(req, c));
        }
        if (n == 0 && text_of(sh_.scenario.j, "contract_details_missing", "error") == "error") {
            send(error_msg(req, 200, "No security definition has been found for the request"));
            return;
        }
        send(contract_data_end_msg(req));
    }

    void place_order(const Fields& f) {
        int order_id = f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
        if (f.size() != 114) {
            send(error_msg(order_id, 320,
                           fmt::format("Error reading request: placeOrder has {} fields, expected 114", f.size())));
            return;
        }
        json o{{"order_id", order_id}, {"con_id", f[2]},        {"symbol", f[3]},     {"sec_type", f[4]},
               {"exchange", f[9]},     {"currency", f[11]},     {"action", f[16]},    {"quantity", f[17]},
               {"order_type", f[18]},  {"tif", f[21]},          {"account", f[23]},   {"perm_id", 1376327563 + order_id}};
        if (!f[19].empty()) o["lmt_price"] = f[19];
        if (!f[20].empty()) o["aux_price"] = f[20];
        o["remaining"] = f[17];
        o["filled"] = "0";
        std::string last = "Submitted";
        for (const auto& st : sh_.scenario.j.value("place_statuses", json::array({"PreSubmitted", "Submitted"}))) {
            o["status"] = st;
            last = st.get<std::string>();
            send(open_order_msg(o, client_id_));
            send(order_status_msg(o, client_id_));
        }
        o["status"] = last;
        std::lock_guard lock(sh_.mu);
        sh_.book.push_back(o);
        ++sh_.book_version;
        int next = next_id_.load();
        while (order_id >= next && !next_id_.compare_exchange_weak(next, order_id + 1)) {
        }
    }

    void cancel_order(const Fields& f) {
        int order_id = f.size() > 2 ? std::atoi(f[2].c_str()) : 0;
        if (answer_cancel_as_scripted(order_id)) return;
        std::optional<json> found;
        {
            std::lock_guard lock(sh_.mu);
            for (auto it = sh_.book.begin(); it != sh_.book.end(); ++it) {
                if (int_of(*it, "order_id", -1) == order_id) {
                    found = *it;
                    sh_.book.erase(it);
                    ++sh_.book_version;
                    break;
                }
            }
        }
        if (!found) {
            send(error_msg(order_id, 10147,
                           fmt::format("OrderId {} that needs to be cancelled is not found.", order_id)));
            return;
        }
        (*found)["status"] = text_of(sh_.scenario.j, "cancel_status", "Cancelled");
        (*found)["remaining"] = "0";
        {
            std::lock_guard lock(sh_.mu);
            json done = *found;
            done["filled"] = "0";
            done["completed_status"] = "Cancelled by Trader";
            sh_.completed.push_back(std::move(done));
        }
        send(order_status_msg(*found, client_id_));
        send(error_msg(order_id, 202, "Order Canceled - reason:"));
    }

    // ---- today's trades and market data ----

    // reqExecutions: execDetails for each execution the filter lets through, each
    // followed by its commission report (all of them after the end with
    // `commissions_after_end`), then execDetailsEnd. One write: a day's executions
    // leave the gateway as one buffered answer.
    void executions(const Fields& f) {
        auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
        const int req = std::atoi(at(2).c_str());
        const ExecutionFilter filter{std::atoi(at(3).c_str()), at(4), at(5), at(6), at(7), at(8), at(9)};
        const bool after_end = flag_of(sh_.scenario.j, "commissions_after_end", false);
        std::string bytes;
        std::string commissions;
        {
            std::lock_guard lock(sh_.mu);
            for (const auto& e : sh_.executions) {
                if (!execution_matches(e, filter, 0)) continue;
                bytes += frame(join(execution_msg(e, static_cast<int>(int_of(e, "client_id", 0)), req)));
                if (auto c = commission_of(e)) (after_end ? commissions : bytes) += frame(join(commission_msg(*c)));
            }
        }
        if (endless_on("reqExecutions")) {
            write_raw(bytes + commissions);
            return start_endless_answer([req, account = first_account()](long long n) {
                json e{{"exec_id", "0000ffff.endless" + std::to_string(n) + ".01.01"}, {"perm_id", 3000000000LL + n},
                       {"order_id", 0}, {"account", account}, {"time", with_today("{today} 09:45:00 US/Eastern")}};
                return frame(join(execution_msg(e, 0, req)));
            });
        }
        bytes += frame(join(execution_end_msg(req)));
        write_raw(bytes + commissions);
    }

    // `endless_answer`: the named request's answer never gets its end marker; after
    // the scenario's items, ever-new ones follow one every `interval_ms` (0: as fast
    // as the socket takes them) until the connection ends, as a gateway that lost
    // track of the request and keeps streaming.
    std::string first_account() const {
        const json accounts = sh_.scenario.j.value("managed_accounts", json::array({"DU111"}));
        return accounts.empty() ? "DU111" : accounts[0].get<std::string>();
    }

    bool endless_on(const std::string& name) const {
        const json& sc = sh_.scenario.j;
        return sc.contains("endless_answer") && text_of(sc["endless_answer"], "request") == name;
    }

    void start_endless_answer(std::function<std::string(long long)> item) {
        auto interval = std::chrono::milliseconds(int_of(sh_.scenario.j["endless_answer"], "interval_ms", 0));
        auto self = shared_from_this();
        threads_.emplace_back([self, item = std::move(item), interval] {
            for (long long n = 0;;) {
                std::string bytes;
                // A flood goes out in batches so that the stop flag is still looked at.
                const int batch = interval.count() > 0 ? 1 : 500;
                for (int i = 0; i < batch; ++i) bytes += item(n++);
                self->write_raw(bytes);
                if (!self->sleep_for(interval)) return;
            }
        });
    }

    // reqCompletedOrders: today's orders that ended; with apiOnly only those placed
    // through the API (a completed order with `"api": false` was typed into TWS).
    void completed_orders(const Fields& f) {
        const bool api_only = f.size() > 1 && f[1] == "1";
        std::string bytes;
        {
            std::lock_guard lock(sh_.mu);
            for (const auto& o : sh_.completed) {
                if (api_only && !flag_of(o, "api", true)) continue;
                bytes += frame(join(completed_order_msg(o)));
            }
        }
        if (endless_on("reqCompletedOrders")) {
            write_raw(bytes);
            return start_endless_answer([account = first_account()](long long n) {
                json o{{"perm_id", 3000000000LL + n}, {"symbol", "ENDLESS"}, {"quantity", "1"}, {"account", account},
                       {"completed_time", with_today("{today} 09:45:00 America/New_York")}};
                return frame(join(completed_order_msg(o)));
            });
        }
        bytes += frame(join(completed_orders_end_msg()));
        write_raw(bytes);
    }

    // reqMktData for a symbol of `market_data`. Live data needs `live` permission;
    // without it TWS refuses (354, or the scenario's `no_live_error`) unless delayed
    // data was asked for with reqMarketDataType 3 or 4: then 10167 and delayed ticks.
    // The ticker's marketDataType goes first, then the `ticks` script.
    void market_data(const Fields& f) {
        if (f.size() < 5) return;
        const int req = std::atoi(f[2].c_str());
        const std::string symbol = upper(f[4]);
        const bool snapshot = f.size() >= 20 && f[f.size() - 3] == "1";
        const json all = sh_.scenario.j.value("market_data", json::object());
        json entry;
        for (const auto& [name, value] : all.items()) {
            if (upper(name) == symbol) entry = value;
        }
        if (entry.is_null()) {
            send(error_msg(req, 200, "No security definition has been found for the request"));
            return;
        }
        const int asked = market_data_type_.load();
        const bool wants_delayed = asked == 3 || asked == 4;
        bool delayed = false;
        if (!flag_of(entry, "live", true)) {
            if (!wants_delayed || !flag_of(entry, "delayed", true)) {
                const json refusal = entry.value("no_live_error", json::object());
                send(error_msg(req, static_cast<int>(int_of(refusal, "code", 354)),
                               text_of(refusal, "message",
                                       "Requested market data is not subscribed.Delayed market data is available.")));
                return;
            }
            send(error_msg(req, 10167, "Requested market data is not subscribed. Displaying delayed market data."));
            delayed = true;
        }
        send(market_data_type_msg(req, delayed ? (asked == 4 ? 4 : 3) : (asked == 2 ? 2 : 1)));
        const json ticks = entry.value("ticks", json::array());
        if (snapshot) {
            for (const auto& t : ticks) {
                if (auto m = tick_msg(req, t, delayed)) send(*m);
            }
            send(tick_snapshot_end_msg(req));
            return;
        }
        {
            std::lock_guard lock(mkt_mu_);
            mkt_active_.insert(req);
        }
        const bool repeat = flag_of(entry, "repeat", false);
        auto self = shared_from_this();
        threads_.emplace_back([self, req, ticks, delayed, repeat] {
            do {
                for (const auto& t : ticks) {
                    if (!self->sleep_for(std::chrono::milliseconds(int_of(t, "after_ms", 0)))) return;
                    if (!self->market_data_running(req)) return;
                    if (auto m = tick_msg(req, t, delayed)) self->send(*m);
                }
            } while (repeat && !ticks.empty());
        });
    }
    bool market_data_running(int req) {
        std::lock_guard lock(mkt_mu_);
        return mkt_active_.count(req) > 0;
    }
    void stop_market_data(int req) {
        std::lock_guard lock(mkt_mu_);
        mkt_active_.erase(req);
    }

    std::atomic<int> market_data_type_{1};
    std::atomic<bool> hushed_{false};  // a scripted "silence" came: no request is answered
    std::mutex mkt_mu_;
    std::set<int> mkt_active_;

    // ---- gateway habits: answers in one write, notices instead of answers, a paced
    // positions subscription --------------------------------------------------

    // nextValidId and the accounts list leave in one write (one TCP segment), and
    // nothing follows until the client asks for something.
    void connect_in_one_write() {
        write_raw(frame(join(next_valid_id_msg(next_id_.load()))) + frame(join(managed_accounts_msg(sh_.scenario.j))));
    }

    // `notice_instead_on`: a request answered only by a connection-wide error (id -1),
    // as TWS does when it has lost its own connection (1100): the answer never comes.
    bool notice_instead(const std::string& name) {
        const json& sc = sh_.scenario.j;
        if (!sc.contains("notice_instead_on") || !sc["notice_instead_on"].contains(name)) return false;
        const json& n = sc["notice_instead_on"][name];
        send(error_msg(-1, static_cast<int>(int_of(n, "code", 1100)),
                       text_of(n, "message", "Connectivity between IB and Trader Workstation has been lost.")));
        return true;
    }

    // reqPositions subscribes: every request gets the whole list, then positionEnd,
    // one answer after the other; with `positions_interval_ms` the rows go out one
    // per interval (the first at once), as a gateway with a large book takes its
    // time. cancelPositions ends the subscription and cuts short any answer still
    // going out: that answer never gets its positionEnd.
    bool paced_positions() const { return int_of(sh_.scenario.j, "positions_interval_ms", 0) > 0; }

    void queue_positions_answer() {
        std::lock_guard lock(positions_mu_);
        const json rows = sh_.scenario.j.value("positions", json::array());
        // Nothing else going out: the answer starts before the next request is read,
        // so a cancel that follows can only cut it after its first row.
        std::size_t first = 0;
        if (!positions_busy_ && positions_pending_.empty() && !rows.empty()) {
            send(position_msg(rows[0]));
            first = 1;
        }
        positions_pending_.push_back(first);
        if (!positions_worker_started_) {
            positions_worker_started_ = true;
            auto self = shared_from_this();
            threads_.emplace_back([self] { self->positions_worker(); });
        }
        positions_cv_.notify_all();
    }

    void cancel_positions() {
        std::lock_guard lock(positions_mu_);
        ++positions_cancels_;
        positions_pending_.clear();
        positions_cv_.notify_all();
    }

    void positions_worker() {
        const auto interval = std::chrono::milliseconds(int_of(sh_.scenario.j, "positions_interval_ms", 0));
        const json rows = sh_.scenario.j.value("positions", json::array());
        for (;;) {
            long cancels_at_start = 0;
            std::size_t next_row = 0;
            {
                std::unique_lock lock(positions_mu_);
                positions_busy_ = false;
                positions_cv_.wait(lock, [&] { return !positions_pending_.empty() || positions_stopping_; });
                if (positions_stopping_) return;
                next_row = positions_pending_.front();
                positions_pending_.pop_front();
                positions_busy_ = true;
                cancels_at_start = positions_cancels_;
            }
            auto cut = [&] {
                std::lock_guard lock(positions_mu_);
                return positions_cancels_ != cancels_at_start;
            };
            bool complete = true;
            for (std::size_t i = next_row; i < rows.size(); ++i) {
                if (i > 0 && !sleep_for(interval)) return;
                if (cut()) {
                    complete = false;
                    break;
                }
                send(position_msg(rows[i]));
            }
            if (complete && !sleep_for(interval)) return;
            if (complete && !cut()) send(position_end_msg());
        }
    }

    void stop_positions_worker() {
        std::lock_guard lock(positions_mu_);
        positions_stopping_ = true;
        positions_cv_.notify_all();
    }

    std::mutex positions_mu_;
    std::condition_variable positions_cv_;
    std::deque<std::size_t> positions_pending_;  // per answer not yet going out: its first row still to send
    bool positions_busy_ = false;                // an answer is going out
    long positions_cancels_ = 0;
    bool positions_worker_started_ = false;
    bool positions_stopping_ = false;

    // ---- end of gateway habits ----

    // ---- Gateway behaviour scripted per scenario: cancel answers, dropped connections ----

    // An open order with "on_cancel" is answered with exactly those items, in order, the
    // way a real gateway answers an order it will not cancel (10148 "cannot be cancelled,
    // state: Filled", 161 "not in a cancellable state"), one it only starts cancelling
    // (PendingCancel), or with warnings about the order first (399, 2109). The order leaves
    // the book only when an item reports it Cancelled or ApiCancelled.
    bool answer_cancel_as_scripted(int order_id) {
        std::optional<json> order;
        {
            std::lock_guard lock(sh_.mu);
            for (auto it = sh_.book.begin(); it != sh_.book.end(); ++it) {
                if (int_of(*it, "order_id", -1) != order_id || !it->contains("on_cancel")) continue;
                order = *it;
                bool gone = false;
                for (const auto& item : (*it)["on_cancel"]) {
                    const std::string status = text_of(item, "status");
                    gone = gone || status == "Cancelled" || status == "ApiCancelled";
                }
                if (gone) {
                    sh_.book.erase(it);
                    ++sh_.book_version;
                }
                break;
            }
        }
        if (!order) return false;
        for (const auto& item : (*order)["on_cancel"]) {
            if (text_of(item, "kind") == "orderStatus") {
                json status = *order;
                for (const auto& [key, value] : item.items()) status[key] = value;
                send(order_status_msg(status, client_id_));
            } else {
                send(error_msg(order_id, static_cast<int>(int_of(item, "code", 202)), text_of(item, "message")));
            }
        }
        return true;
    }

    // "close_on": {"request": NAME, "count": N}: the gateway goes away (restart, lost
    // network) when the Nth request of that name arrives on a connection, unanswered.
    bool drops_connection_on(const std::string& name) {
        const json& sc = sh_.scenario.j;
        if (!sc.contains("close_on") || text_of(sc["close_on"], "request") != name) return false;
        return ++requests_seen_[name] >= int_of(sc["close_on"], "count", 1);
    }

    std::map<std::string, long long> requests_seen_;

    // The answer to reqAllOpenOrders for the book as it is now, in one piece: the
    // gateway writes its buffered answer in large writes, not one per message.
    std::shared_ptr<const std::string> open_orders_answer() {
        std::lock_guard lock(sh_.mu);
        Shared::Prepared& prepared = sh_.open_orders_answers[client_id_];
        if (prepared.bytes && prepared.book_version == sh_.book_version) return prepared.bytes;
        std::string bytes;
        for (const auto& o : sh_.book) {
            bool with_status = flag_of(o, "send_status", true);
            if (with_status && flag_of(o, "status_first", false)) bytes += frame(join(order_status_msg(o, client_id_)));
            bytes += frame(join(open_order_msg(o, client_id_)));
            if (with_status && !flag_of(o, "status_first", false)) bytes += frame(join(order_status_msg(o, client_id_)));
        }
        bytes += frame(join(open_order_end_msg()));
        prepared = {sh_.book_version, std::make_shared<const std::string>(std::move(bytes))};
        return prepared.bytes;
    }

    // The positions never change while the simulator runs: encoded once.
    std::shared_ptr<const std::string> positions_answer() {
        std::lock_guard lock(sh_.mu);
        if (sh_.positions_answer) return sh_.positions_answer;
        std::string bytes;
        for (const auto& p : sh_.scenario.j.value("positions", json::array())) bytes += frame(join(position_msg(p)));
        bytes += frame(join(position_end_msg()));
        sh_.positions_answer = std::make_shared<const std::string>(std::move(bytes));
        return sh_.positions_answer;
    }

    // ---- I/O ----

    void send(const Fields& f) { write_raw(frame(join(f))); }
    void write_raw(const std::string& bytes) {
        std::lock_guard lock(write_mu_);
        record("server", bytes);
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            off += static_cast<std::size_t>(n);
        }
    }

    void record(const char* from, const std::string& bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        if (!sh_.recording.is_open()) return;
        std::string hex;
        hex.reserve(bytes.size() * 2);
        for (unsigned char c : bytes) {
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 0xF]);
        }
        sh_.recording.write({{"conn", conn_}, {"from", from}, {"hex", std::move(hex)}});
    }

    bool read_exact(std::string& out, std::size_t n) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    std::optional<std::string> read_frame() {
        std::string len;
        if (!read_exact(len, 4)) return std::nullopt;
        std::uint32_t n = 0;
        std::memcpy(&n, len.data(), 4);
        n = ntohl(n);
        if (n > 0xFFFFFF) return std::nullopt;
        std::string payload;
        if (!read_exact(payload, n)) return std::nullopt;
        return payload;
    }

    bool sleep_for(std::chrono::milliseconds d) {
        std::unique_lock lock(stop_mu_);
        return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
    }

    void finish() {
        {
            std::lock_guard lock(stop_mu_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        stop_positions_worker();
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(sh_.mu);
            sh_.live_fds.erase(fd_);
            if (registered_) {
                sh_.client_ids.erase(client_id_);
                const long long linger = int_of(sh_.scenario.j, "client_id_release_ms", 0);
                if (linger > 0)
                    sh_.lingering_ids[client_id_] = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger);
            }
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (sh_.recording.is_open()) sh_.recording.write({{"conn", conn_}, {"from", "server"}, {"end", true}});
        sh_.log.write({{"conn", conn_}, {"name", "closed"}});
    }

    int fd_;
    Shared& sh_;
    int conn_;
    int client_id_ = 0;
    bool registered_ = false;
    std::atomic<int> next_id_{1};
    std::mutex write_mu_;
    std::mutex pnl_mu_;
    std::set<int> pnl_active_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;

public:
    void set_next_id(int v) { next_id_ = v; }
};


}  // namespace

namespace {

// A socket listening on 127.0.0.1:port; -1 when it cannot.
int listen_on(std::uint16_t port) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        ::close(lfd);
        return -1;
    }
    return lfd;
}

std::uint16_t port_of(int lfd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// After a restart closed the port: waits until it may open again, and opens it on
// the same port. False when the gateway stays down or the port cannot be had.
bool reopen_after_restart(Shared& sh, std::uint16_t port) {
    std::unique_lock lock(sh.restart_mu);
    ::close(sh.listen_fd);
    sh.listen_fd = -1;
    sh.restart_cv.wait(lock, [&] { return !sh.down; });
    sh.listen_fd = listen_on(port);
    return sh.listen_fd >= 0;
}

}  // namespace

int run_server(Scenario scenario, const ServerOptions& options) {
    auto shared = std::make_unique<Shared>();
    shared->scenario = std::move(scenario);
    shared->book = shared->scenario.open_orders;
    shared->completed = shared->scenario.completed_orders;
    shared->executions = shared->scenario.executions;
    if (!options.log_path.empty()) shared->log.open(options.log_path);
    if (!options.record_path.empty()) shared->recording.open(options.record_path);
    const json held = shared->scenario.j.value("held_client_ids", json::object());
    for (const auto& [id, ms] : held.items()) {
        shared->lingering_ids[std::stoi(id)] =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ms.get<long long>());
    }

    int lfd = listen_on(static_cast<std::uint16_t>(options.port));
    if (lfd < 0) {
        std::cerr << "tws-sim: cannot listen: " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::uint16_t port = port_of(lfd);
    {
        std::lock_guard lock(shared->restart_mu);
        shared->listen_fd = lfd;
    }
    std::cout << "listening 127.0.0.1:" << port << std::endl;

    int first_id = static_cast<int>(int_of(shared->scenario.j, "next_valid_id", 1));
    int one = 1;
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            bool restarting = false;
            {
                std::lock_guard lock(shared->restart_mu);
                restarting = shared->down;
            }
            if (restarting) {
                if (!reopen_after_restart(*shared, port)) {
                    std::cerr << "tws-sim: cannot listen again on port " << port << "\n";
                    return 1;
                }
                std::lock_guard lock(shared->restart_mu);
                lfd = shared->listen_fd;
                continue;
            }
            std::cerr << "tws-sim: accept: " << std::strerror(errno) << "\n";
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>(fd, *shared);
        conn->set_next_id(first_id);
        std::thread([conn] { conn->run(); }).detach();
    }
}

}  // namespace twssim
