// The watch command end to end: zelkora-cli against dxtrade-sim with a private
// Secret Service. The test drives the server's timeline itself (pushes, a dropped
// socket, a refused login) and reads the stream as it is written.
//
// The sessions have no current account and allow_live on, so each connect ends
// its collection after its 3 s settle time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "tws_sim.hpp"

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

json order_item(const std::string& id, const std::string& status, double filled, std::optional<double> average = {}) {
    json o = {{"orderId", std::stoi(id)}, {"orderCode", "DX-" + id}, {"type", "LIMIT"}, {"instrument", "MSFT"},
              {"status", status}, {"side", "BUY"},  {"tif", "DAY"},   {"quantity", 10},
              {"limitPrice", 405.5}, {"filledQuantity", filled}, {"remainingQuantity", 10 - filled}};
    if (average) o["averagePrice"] = *average;
    return o;
}

json orders_push(const json& orders) { return {{"type", "ORDERS"}, {"body", orders}}; }

json snapshot_push(const json& orders, double equity) {
    return json::array({
        {{"type", "ACCOUNTS"}, {"body", {{"availableAccounts", json::array()}}}},
        orders_push(orders),
        {{"type", "POSITIONS"},
         {"body", json::array({{{"uid", "pos-1"},
                                {"positionKey", {{"instrumentId", 1003}, {"positionCode", "MSFT"}}},
                                {"quantity", 100},
                                {"cost", 40000.0},
                                {"symbol", "MSFT"}}})}},
        {{"type", "ACCOUNT_METRICS"}, {"body", {{"allMetrics", {{"equity", equity}, {"openPl", 12.5}}}}}},
    });
}

json login_ok() {
    return {{"body", {{"loginInfoTO", {{"successful", true}, {"userName", zktest::kSimUser}}}}},
            {"cookies", {"JSESSIONID=sim-session-1; Path=/; HttpOnly"}}};
}

json login_rule(const json& answers) {
    return {{"method", "POST"}, {"path", "/api/auth/login"}, {"answers", answers}};
}

// A watch run of the config file `config`, and the options of its process.
std::vector<std::string> watch_command(const std::filesystem::path& config, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {zktest::bin("zelkora-cli"), "--config", config.string(), "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

zktest::RunOptions watch_options(zktest::EnvList env) {
    zktest::RunOptions o;
    o.env = std::move(env);
    o.unset.push_back("ZELKORA_DEBUG");
    o.timeout = 90s;
    return o;
}

json merged(json base, const json& more) {
    base.update(more);
    return base;
}

// A simulator whose first push socket shows `first` and the second `second`,
// a keyring with its credentials and a config file pointing at it.
struct Watched {
    // `scenario` adds to (or replaces) the simulator's members.
    Watched(const json& first, const json& second, const json& rules, const std::string& extra_config = {},
            const json& scenario = json::object())
        : sim(merged(json{{"credentials", {{"username", zktest::kSimUser}, {"password", zktest::kSimPassword}}},
                   {"csrf", "tok-9"},
                   {"no_account_push", first},
                   {"connector", {{"heartbeat_ms", 500}, {"by_connection", json::array({nullptr, second})}}},
                   {"rest", rules}},
                     scenario)
                  .dump()) {
        EXPECT_TRUE(keyring.store("username", zktest::kSimUser));
        EXPECT_TRUE(keyring.store("password", zktest::kSimPassword));
        config = scratch.write("config.toml", fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"{}\"\n\n"
                                                          "[account]\nallow_live = true\n{}",
                                                          sim.base_url(), extra_config));
    }

    std::vector<std::string> command(const std::vector<std::string>& args) const { return watch_command(config, args); }
    zktest::RunOptions options() const { return watch_options(keyring.env()); }

    // The watch in the background, its standard output and error going to files.
    std::unique_ptr<zktest::Background> start(const std::vector<std::string>& args) const;

    std::filesystem::path out_file() const { return scratch.path() / "watch.out"; }
    std::filesystem::path err_file() const { return scratch.path() / "watch.err"; }

    zktest::DxtradeSim sim;
    zktest::KeyringSession keyring;
    zktest::TempDir scratch;
    std::filesystem::path config;
};

// A config file pointing at a TWS gateway (no credentials needed) and the watch
// run against it, as `Watched` does for DXtrade.
struct IbkrWatched {
    explicit IbkrWatched(const std::string& gateway_address, const std::string& extra_config = {})
        : config(home.write("zelkora.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"http://tws.invalid\"\n"
                                            "gateway_address = \"" + gateway_address + "\"\n" + extra_config)) {}

    std::vector<std::string> command(const std::vector<std::string>& args) const { return watch_command(config, args); }
    zktest::RunOptions options() const { return watch_options({{"HOME", home.path().string()}}); }

    // The watch in the background, its standard output and error going to files.
    std::unique_ptr<zktest::Background> start(const std::vector<std::string>& args) const;

    std::filesystem::path out_file() const { return home.path() / "watch.out"; }
    std::filesystem::path err_file() const { return home.path() / "watch.err"; }

    zktest::TempDir home;
    std::filesystem::path config;
};

// A program in the background, its standard output and error going to files.
std::unique_ptr<zktest::Background> start_logged(const std::vector<std::string>& command, const zktest::RunOptions& options,
                                                 const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> argv = {"sh", "-c", fmt::format("exec \"$@\" >'{}' 2>'{}'", out.string(), err.string()),
                                     "sh"};
    for (auto& a : command) argv.push_back(a);
    return std::make_unique<zktest::Background>(argv, options);
}

std::unique_ptr<zktest::Background> Watched::start(const std::vector<std::string>& args) const {
    return start_logged(command(args), options(), out_file(), err_file());
}

std::unique_ptr<zktest::Background> IbkrWatched::start(const std::vector<std::string>& args) const {
    return start_logged(command(args), options(), out_file(), err_file());
}

// The complete lines written so far, parsed (a line that is not JSON fails the test).
std::vector<json> lines_of(const std::string& text) {
    std::vector<json> lines;
    std::size_t at = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
        json line = json::parse(text.substr(at, nl - at), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << text.substr(at, nl - at);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Polls the output file until some line from `from` on satisfies `pred`; returns its index.
std::optional<std::size_t> wait_line(const std::filesystem::path& out, std::size_t from,
                                     const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = lines_of(zktest::read_file(out));
        for (std::size_t i = from; i < lines.size(); ++i)
            if (pred(lines[i])) return i;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no such line; output so far:\n" << zktest::read_file(out);
    return std::nullopt;
}

std::optional<std::size_t> wait_line(const Watched& w, std::size_t from, const std::function<bool(const json&)>& pred,
                                     std::chrono::milliseconds timeout = 30s) {
    return wait_line(w.out_file(), from, pred, timeout);
}

std::function<bool(const json&)> is(const std::string& type, const std::string& key = {}, const json& value = {}) {
    return [=](const json& line) {
        if (line.value("type", "") != type) return false;
        return key.empty() || line[type].value(key, json()) == value;
    };
}

// What a line says, for comparing a stretch of the stream at once.
std::string summary(const json& line) {
    const std::string type = line["type"];
    const json& r = line[type];
    if (type == "order") return fmt::format("order {} {} {}", r["orderId"].get<std::string>(), r["status"].get<std::string>(),
                                            r["filledQuantity"].dump());
    if (type == "fill") return fmt::format("fill {} {}@{}", r["symbol"].get<std::string>(), r["quantity"].dump(),
                                           r["price"].dump());
    if (type == "position") return fmt::format("position {} {}", r["symbol"].get<std::string>(), r["quantity"].dump());
    if (type == "metrics" || type == "pnl") return fmt::format("{} {}", type, r["equity"].dump());
    if (type == "connection") return fmt::format("connection {}", r["state"].get<std::string>());
    if (type == "quote") return fmt::format("quote {} {}", r["symbol"].get<std::string>(), r["bid"].dump());
    return type;
}

std::vector<std::string> summaries(const std::vector<json>& lines, std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to && i < lines.size(); ++i) out.push_back(summary(lines[i]));
    return out;
}

TEST(Watch, StreamsTheAccountAndShowsOnlyWhatChangedAcrossARestart) {
    const json before = json::array({order_item("11", "WORKING", 0), order_item("12", "WORKING", 0)});
    // While the client was away: order 12 filled further.
    const json after = json::array({order_item("11", "WORKING", 0), order_item("12", "FILLED", 10, 11.5)});
    const json quote = {{"type", "QUOTE"}, {"body", json::array({{{"symbol", "MSFT"}, {"bid", 405.1}, {"ask", 405.2}}})}};
    const json rules = json::array({
        // The restarted server refuses service once before it is back.
        login_rule(json::array({login_ok(), {{"status", 503}, {"body", "restarting"}}, login_ok()})),
        {{"method", "PUT"}, {"path", "/api/marketdata"}, {"answer", {{"body", json::object()}, {"push", {quote}}}}},
    });
    Watched w(snapshot_push(before, 1000.0), snapshot_push(after, 1000.0), rules);
    auto watch = w.start({"-o", "json", "--quotes", "msft"});

    // The account as it stands, in one piece.
    const auto metrics_at = wait_line(w, 0, is("metrics"));
    ASSERT_TRUE(metrics_at);
    auto lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(summaries(lines, 0, *metrics_at + 1),
              (std::vector<std::string>{"order 11 WORKING 0.0", "order 12 WORKING 0.0", "position MSFT 100.0",
                                        "metrics 1000.0"}));
    EXPECT_TRUE(lines[0]["time"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(lines[*metrics_at]["metrics"]["openPl"], 12.5);
    ASSERT_TRUE(wait_line(w, 0, is("quote", "symbol", "MSFT")));

    // A timeline update: order 12 partly filled.
    EXPECT_EQ(w.sim.push(json::array({orders_push(json::array({order_item("12", "WORKING", 4, 10.0)}))}).dump()), 1);
    const auto fill_at = wait_line(w, 0, is("fill"));
    ASSERT_TRUE(fill_at);
    lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(summaries(lines, *fill_at - 1, *fill_at + 1),
              (std::vector<std::string>{"order 12 WORKING 4.0", "fill MSFT 4.0@10.0"}));

    // The server goes away and restarts.
    EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
    const auto lost_at = wait_line(w, *fill_at, is("connection", "state", "lost"));
    const auto restored_at = wait_line(w, *fill_at, is("connection", "state", "restored"));
    ASSERT_TRUE(lost_at && restored_at);
    // A marker after the re-read snapshot: what lies between is all that was shown for it.
    ASSERT_TRUE(w.sim.wait_for_log([](const std::vector<json>& log) {
        int upgrades = 0;
        for (const auto& r : log) upgrades += r.value("path", "") == "/client/connector";
        return upgrades == 2;
    }));
    EXPECT_EQ(w.sim.push(json::array({orders_push(json::array({order_item("13", "WORKING", 0)}))}).dump()), 1);
    const auto marker_at = wait_line(w, *restored_at, is("order", "orderId", "13"));
    ASSERT_TRUE(marker_at);
    lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(summaries(lines, *restored_at + 1, *marker_at),
              (std::vector<std::string>{"order 12 FILLED 10.0", "fill MSFT 6.0@12.5"}));
    const std::string err = zktest::read_file(w.err_file());
    EXPECT_NE(err.find("connection lost: the stream ended; reconnecting in 1 s"), std::string::npos) << err;
    EXPECT_NE(err.find("connection lost: HTTP error: HTTP 503 from "), std::string::npos) << err;

    // SIGTERM ends it at once, successfully, with every line whole.
    EXPECT_EQ(watch->stop(), 0);
    const std::string out = zktest::read_file(w.out_file());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_GT(lines_of(out).size(), *marker_at);
}

// The kernel's keepalive timer of a connection to `base_url`'s port, in
// milliseconds, as `ss` shows it; absent while no such timer runs.
std::optional<double> keepalive_timer_ms(const std::string& base_url) {
    const std::string port = base_url.substr(base_url.rfind(':') + 1);
    const auto r = zktest::run({"ss", "-tnoH", "state", "established", "( dport = :" + port + " )"});
    const std::string mark = "timer:(keepalive,";
    const auto at = r.out.find(mark);
    if (at == std::string::npos) return std::nullopt;
    // "2min", "1min30sec", "1sec", "2.900ms" (2 s and 900 ms), "999ms".
    std::string value = r.out.substr(at + mark.size(), r.out.find(',', at + mark.size()) - at - mark.size());
    double ms = 0;
    const auto take = [&](const std::string& unit, double scale) {
        const auto end = value.find(unit);
        if (end == std::string::npos) return;
        ms += std::atof(value.substr(0, end).c_str()) * scale;
        value.erase(0, end + unit.size());
    };
    take("min", 60'000);
    take(value.find('.') != std::string::npos ? "." : "sec", 1000);
    take("ms", 1);
    return ms;
}

// A server that stops sending (its heartbeats too) but keeps the socket open is
// noticed by the silence bound; a quiet one that sends only heartbeats is not.
// The push socket carries TCP keepalive with the configured times, which finds
// a server that is gone without a word.
TEST(Watch, ASilentServerCountsAsALostConnection) {
    const json orders = json::array({order_item("31", "WORKING", 0)});
    Watched w(snapshot_push(orders, 700.0), snapshot_push(orders, 700.0), json::array(),
              "\n[timeouts]\nwatch_silence_ms = 2500\npush_keepalive_idle_ms = 1000\n"
              "push_keepalive_interval_ms = 1000\npush_keepalive_count = 2\n");
    auto watch = w.start({"-o", "json"});
    ASSERT_TRUE(wait_line(w, 0, is("metrics")));
    std::optional<double> timer;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !timer && std::chrono::steady_clock::now() < until;) {
        timer = keepalive_timer_ms(w.sim.base_url());
        if (!timer) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(timer) << "no keepalive timer on the push socket";
    EXPECT_LE(*timer, 1000.0);

    // Heartbeats only, for twice the silence bound, then an order: the connection stood.
    EXPECT_EQ(w.sim.push(json::array({{{"sim", "sleep"}, {"ms", 5000}},
                                      orders_push(json::array({order_item("32", "WORKING", 0)}))})
                             .dump()),
              1);
    const auto marker_at = wait_line(w, 0, is("order", "orderId", "32"));
    ASSERT_TRUE(marker_at);
    auto lines = lines_of(zktest::read_file(w.out_file()));
    for (std::size_t i = 0; i < *marker_at; ++i) EXPECT_NE(lines[i]["type"], "connection") << lines[i].dump();

    // Silence with the socket open: lost, then restored on a new socket.
    EXPECT_EQ(w.sim.push(R"([{"sim":"silence"}])"), 1);
    const auto lost_at = wait_line(w, *marker_at, is("connection", "state", "lost"));
    ASSERT_TRUE(lost_at);
    ASSERT_TRUE(wait_line(w, *lost_at, is("connection", "state", "restored")));
    lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(lines[*lost_at]["connection"]["reason"], "no answer from the server for 2 s");
    const std::string err = zktest::read_file(w.err_file());
    EXPECT_NE(err.find("connection lost: no answer from the server for 2 s; reconnecting in 1 s"), std::string::npos)
        << err;
    EXPECT_EQ(watch->stop(), 0);
}

// Orders that end while the server is away: the reconnect's snapshot no longer
// lists them, and the day's history (asked for after the reconnect) tells how
// they ended, with the fill their grown quantity makes. One the history does
// not name ended unknown once the history window passed; an order of the day
// the run never followed is not news.
TEST(Watch, OrdersThatEndWhileTheServerIsAwayAreResolvedFromTheHistory) {
    const json before = json::array(
        {order_item("41", "WORKING", 0), order_item("42", "WORKING", 0), order_item("43", "WORKING", 2, 10.0)});
    const json after = json::array({order_item("42", "WORKING", 0)});
    json filled = order_item("41", "FILLED", 10, 11.5);
    filled["finalStatus"] = true;
    json earlier = order_item("44", "FILLED", 10, 9.0);
    earlier["finalStatus"] = true;
    const json history = {{"method", "POST"},
                          {"path", "/api/orders/historyToOrders"},
                          {"answer", {{"body", json::object()},
                                      {"push", json::array({orders_push(
                                                   json::array({earlier, filled, order_item("42", "WORKING", 0)}))})}}}};
    Watched w(snapshot_push(before, 1000.0), snapshot_push(after, 1000.0), json::array({history}),
              "\n[timeouts]\nhistory_window_ms = 1500\nsnapshot_settle_ms = 1000\n");
    auto watch = w.start({"-o", "json"});
    ASSERT_TRUE(wait_line(w, 0, is("metrics")));

    EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
    const auto restored_at = wait_line(w, 0, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at);
    const auto unknown_at = wait_line(w, *restored_at, is("order", "status", "ENDED_UNKNOWN"));
    ASSERT_TRUE(unknown_at);
    const auto lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(summaries(lines, *restored_at + 1, *unknown_at + 1),
              (std::vector<std::string>{"order 41 FILLED 10.0", "fill MSFT 10.0@11.5", "order 43 ENDED_UNKNOWN 2.0"}));
    EXPECT_EQ(lines[*unknown_at]["order"]["finalStatus"], true);
    // The history asked for is the day's, which holds the present.
    std::vector<json> asked;
    for (const json& r : w.sim.http_requests())
        if (r.value("path", "") == "/api/orders/historyToOrders") asked.push_back(r);
    ASSERT_EQ(asked.size(), 1u);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const json& params = asked[0]["params"];
    ASSERT_EQ(params.size(), 2u);
    EXPECT_LT(std::stoll(params[0][1].get<std::string>()), now_ms);
    EXPECT_GT(std::stoll(params[1][1].get<std::string>()), now_ms);
    EXPECT_EQ(watch->stop(), 0);
}

TEST(Watch, EndsWithTheDurationOrAClosedOutputAndFailsOnRefusedCredentials) {
    // A stop order whose quantity and price are in its leg, as `orders` reads them.
    json stop = order_item("22", "WORKING", 0);
    stop.update({{"type", "STOP"}, {"instrument", "AAPL"}, {"side", "SELL"}, {"quantity", -50}, {"limitPrice", nullptr},
                 {"filledQuantity", nullptr}, {"remainingQuantity", nullptr},
                 {"legs", json::array({{{"instrument", "AAPL"}, {"positionEffect", "CLOSING"}, {"price", 180.0},
                                        {"legRatio", 1.0}, {"quantity", 50.0}, {"filledQuantity", 0.0},
                                        {"remainingQuantity", 50.0}}})}});
    const json orders = json::array({order_item("21", "WORKING", 0), stop});
    {
        SCOPED_TRACE("--for");
        Watched w(snapshot_push(orders, 500.0), nullptr, json::array());
        const auto r = zktest::run(w.command({"--for", "5s"}), w.options());
        EXPECT_EQ(r.status, 0) << r.err;
        // The terminal form: one line per event with the local time.
        EXPECT_NE(r.out.find("order 21 MSFT BUY 10 LIMIT @ 405.5 WORKING filled 0/10"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("order 22 AAPL SELL 50 STOP @ 180 WORKING filled 0/50\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("metrics  equity 500 open P&L 12.5"), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("| head -1");
        Watched w(snapshot_push(orders, 500.0), nullptr, json::array());
        std::string quoted;
        for (const auto& a : w.command({"-o", "json"})) quoted += " '" + a + "'";
        const auto r = zktest::run({"bash", "-c", "set -o pipefail;" + quoted + " | head -1"}, w.options());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summaries(lines_of(r.out), 0, 9), std::vector<std::string>{"order 21 WORKING 0.0"});
        EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("> /dev/full");
        Watched w(snapshot_push(orders, 500.0), nullptr, json::array());
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
        for (auto& a : w.command({"-o", "json", "--for", "20s"})) argv.push_back(a);
        const auto r = zktest::run(argv, w.options());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot write the output: No space left on device\n"), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("credentials refused at reconnect");
        const json refused = {{"body", {{"loginInfoTO", {{"successful", false}, {"errorMessage", "Invalid username or password"}}}}}};
        Watched w(snapshot_push(orders, 500.0), nullptr,
                  json::array({login_rule(json::array({login_ok(), refused}))}));
        auto watch = w.start({"-o", "json"});
        ASSERT_TRUE(wait_line(w, 0, is("metrics")));
        EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
        const auto status = watch->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::string err = zktest::read_file(w.err_file());
        EXPECT_NE(err.find("connection lost: the stream ended"), std::string::npos) << err;
        EXPECT_NE(err.find("Login failed"), std::string::npos) << err;
    }
}

// A reader that never reads (standard output a FIFO nobody reads): a stop ends
// the run at once while a write blocks, and once the queue of unread lines is
// full the run ends with a line saying so instead of growing.
TEST(Watch, AReaderThatDoesNotReadNeitherHoldsTheStopNorMakesTheRunGrow) {
    const auto many_orders = [](int count) {
        json orders = json::array();
        for (int i = 0; i < count; ++i) orders.push_back(order_item(std::to_string(1000 + i), "WORKING", 0));
        return json::array({orders_push(orders)});
    };
    const struct {
        const char* name;
        int orders;         // pushed at once: more than the pipe holds, fewer or more than the queue
        bool stop;          // SIGTERM once the pipe is full
        int status;
        bool not_read;      // the run says the output is not being read
    } cases[] = {
        {"stopped while a write blocks", 600, true, 0, false},
        {"the queue fills", 6000, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w(snapshot_push(json::array(), 500.0), nullptr, json::array(),
                  "\n[timeouts]\nwatch_output_stall_ms = 300\nsnapshot_settle_ms = 500\n");
        const auto fifo = w.scratch.path() / "unread";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held open, never read
        ASSERT_GE(reader, 0);
        auto watch = start_logged(w.command({"-o", "json"}), w.options(), fifo, w.err_file());
        ASSERT_TRUE(w.sim.wait_for_log([](const std::vector<json>& log) {
            for (const auto& r : log)
                if (r.value("path", "") == "/client/connector") return true;
            return false;
        }));
        EXPECT_EQ(w.sim.push(many_orders(c.orders).dump()), 1);
        // The pipe full: the writer is blocked.
        int queued = 0;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             queued < 60000 && std::chrono::steady_clock::now() < until;) {
            ioctl(reader, FIONREAD, &queued);
            if (queued < 60000) std::this_thread::sleep_for(50ms);
        }
        ASSERT_GE(queued, 60000);
        std::optional<int> status;
        const auto asked = std::chrono::steady_clock::now();
        if (c.stop) {
            status = watch->stop();
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        } else {
            status = watch->wait(20s);
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
        const std::string err = zktest::read_file(w.err_file());
        EXPECT_EQ(err.find("the output is not being read\n") != std::string::npos, c.not_read) << err;
        EXPECT_EQ(err.find("cannot write"), std::string::npos) << err;
        close(reader);
    }
}

// However long the poll interval and the backoff, SIGTERM ends the run at once:
// in a backoff after a lost connection, and on a quiet stream.
TEST(Watch, AStopEndsTheRunAtOnceWhateverThePollInterval) {
    const json orders = json::array({order_item("41", "WORKING", 0)});
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "in a backoff" : "on a quiet stream");
        Watched w(snapshot_push(orders, 500.0), nullptr, json::array(),
                  "\n[timeouts]\nwatch_poll_ms = 600000\nwatch_backoff_first_ms = 600000\n");
        auto watch = w.start({"-o", "json"});
        const auto metrics_at = wait_line(w, 0, is("metrics"));
        ASSERT_TRUE(metrics_at);
        if (lost) {
            EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
            ASSERT_TRUE(wait_line(w, *metrics_at, is("connection", "state", "lost")));
        }
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(watch->stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
}

// At a terminal (standard output and error on one screen) a lost and a restored
// connection are one line each, in the stream.
TEST(Watch, AtATerminalEachConnectionChangeIsOneLine) {
    const json orders = json::array({order_item("51", "WORKING", 0)});
    Watched w(snapshot_push(orders, 500.0), snapshot_push(orders, 500.0), json::array());
    std::string quoted;
    for (const auto& a : w.command({})) quoted += " '" + a + "'";
    zktest::Background watch({"script", "-qfec", "exec" + quoted, "/dev/null"}, w.options());
    std::vector<std::string> lines;
    const auto read_until = [&](const std::string& text) {
        while (auto line = watch.read_line(30s)) {
            lines.push_back(*line);
            if (line->find(text) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(read_until("metrics"));
    EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
    ASSERT_TRUE(read_until("connection restored"));
    watch.stop();
    std::vector<std::string> changes;
    for (const auto& line : lines)
        if (line.find("connection ") != std::string::npos) changes.push_back(line.substr(line.find("connection ")));
    EXPECT_EQ(changes, (std::vector<std::string>{"connection lost: the stream ended; reconnecting in 1 s\r",
                                                 "connection restored\r"}));
}

// A platform that sends its account list later than `snapshot_wait_ms` after a
// reconnect was slow, not refusing: the attempt counts as a lost connection and
// the next one restores it.
TEST(Watch, ALateAccountListAfterAReconnectIsTriedAgain) {
    const json accounts = {{"type", "ACCOUNTS"},
                           {"body", {{"currentAccount", {{"id", "A1"}}}, {"availableAccounts", json::array({{{"id", "A1"}}})}}}};
    const json account_push = json::array({accounts, orders_push(json::array({order_item("61", "WORKING", 0)}))});
    json late = json::array({{{"sim", "sleep"}, {"ms", 3000}}});
    for (const auto& item : account_push) late.push_back(item);
    // The reconnect's socket and the next attempt's are both late: each is a lost
    // connection, found before any switch is asked for.
    Watched w(json::array(), nullptr, json::array(),
              "id = \"A1\"\n[timeouts]\nsnapshot_wait_ms = 1000\nsnapshot_settle_ms = 300\n"
              "switch_settle_ms = 100\nswitch_drain_ms = 200\n",
              json{{"current_account", "A1"},
                   {"accounts", {{"A1", {{"push", account_push}}}}},
                   {"connector", {{"heartbeat_ms", 500}, {"by_connection", json::array({nullptr, late, late})}}}});
    auto watch = w.start({"-o", "json"});
    const auto first_at = wait_line(w, 0, is("order", "orderId", "61"));
    ASSERT_TRUE(first_at);
    EXPECT_EQ(w.sim.push(R"([{"sim":"drop"}])"), 1);
    const auto restored_at = wait_line(w, *first_at, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at);
    const auto lines = lines_of(zktest::read_file(w.out_file()));
    std::vector<std::string> reasons;
    for (std::size_t i = *first_at; i < *restored_at; ++i)
        if (lines[i].value("type", "") == "connection") reasons.push_back(lines[i]["connection"]["reason"]);
    const std::string late_list =
        "WebSocket error: no account list from the platform within 1 s of opening the push socket "
        "([timeouts] snapshot_wait_ms)";
    EXPECT_EQ(reasons, (std::vector<std::string>{"the stream ended", late_list, late_list}));
    EXPECT_EQ(watch->stop(), 0);
}

TEST(Watch, InteractiveBrokersShowsTheAccountAsItStands) {
    zktest::TwsSim tws(zktest::test_data("tws/accounts.json"));
    const IbkrWatched w(tws.address());
    const auto r = zktest::run(w.command({"-o", "json", "--for", "3s"}), w.options());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(summaries(lines, 0, 3),
              (std::vector<std::string>{"order 13 WORKING 0.0", "position IBM -100.0", "metrics 99000.0"}));
    EXPECT_EQ(lines[2]["account"], "DU111");
}

// Interactive Brokers: executions with their commission reports as fills,
// quotes from delayed market data for an account without live data, and a
// gateway restart under the running watch.
TEST(Watch, InteractiveBrokersFillsDelayedQuotesAndAGatewayRestart) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    const json execution = {{"account", "DU111"}, {"symbol", "IBM"}, {"side", "BOT"},
                            {"time", "{today} 09:31:07 US/Eastern"}, {"exchange", "ISLAND"}};
    json first = execution;
    first.update({{"kind", "execution"}, {"after_ms", 1500}, {"order_id", 13}, {"exec_id", "0001.01"},
                  {"shares", "40"}, {"price", 101.25}, {"commission", {{"commission", 1.25}, {"currency", "USD"}}}});
    // The second's report comes on its own, after the execution.
    json second = execution;
    second.update({{"kind", "execution"}, {"after_ms", 100}, {"order_id", 13}, {"exec_id", "0002.01"},
                   {"shares", "60"}, {"price", 101.5}});
    scenario["order_updates"] = json::array(
        {first, second,
         {{"kind", "commission"}, {"after_ms", 100}, {"exec_id", "0002.01"}, {"commission", 0.75}, {"currency", "USD"}}});
    scenario["market_data"] = {
        {"IBM", {{"live", false}, {"delayed", true}, {"ticks", json::array({{{"type", "bid"}, {"price", 170.1}},
                                                                            {{"type", "ask"}, {"price", 170.2}}})}}}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    const auto out = w.out_file();
    const auto err = w.err_file();
    auto watch = w.start({"-o", "json", "--quotes", "ibm"});

    const auto second_at = wait_line(out, 0, is("fill", "execId", "0002.01"));
    ASSERT_TRUE(second_at);
    const auto first_at = wait_line(out, 0, is("fill", "execId", "0001.01"));
    ASSERT_TRUE(first_at);
    auto lines = lines_of(zktest::read_file(out));
    struct Expected {
        std::size_t at;
        double quantity, price, commission;
    };
    for (const Expected& e : {Expected{*first_at, 40, 101.25, 1.25}, Expected{*second_at, 60, 101.5, 0.75}}) {
        const json& fill = lines[e.at]["fill"];
        SCOPED_TRACE(fill.dump());
        EXPECT_EQ(fill["symbol"], "IBM");
        EXPECT_EQ(fill["side"], "BUY");
        EXPECT_EQ(fill["account"], "DU111");
        EXPECT_EQ(fill["quantity"], e.quantity);
        EXPECT_EQ(fill["price"], e.price);
        EXPECT_EQ(fill["commission"], e.commission);
        EXPECT_EQ(fill["commissionCurrency"], "USD");
    }
    const auto quote_at = wait_line(out, 0, [](const json& line) {
        return line.value("type", "") == "quote" && line["quote"].value("ask", json()) == 170.2;
    });
    ASSERT_TRUE(quote_at);
    lines = lines_of(zktest::read_file(out));
    EXPECT_EQ(lines[*quote_at]["delayed"], true);
    EXPECT_EQ(lines[*quote_at]["quote"]["bid"], 170.1);
    EXPECT_EQ(lines[*quote_at]["quote"]["symbol"], "IBM");
    // Live data was asked for first, delayed data after the refusal.
    const auto types = tws.received("reqMarketDataType");
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front()["fields"].back(), "3");

    EXPECT_EQ(watch->stop(), 0);
}

// This machine's clock two minutes behind the gateway's: a fill made while the
// watch was away, stamped by the gateway's clock at its restart (later than this
// machine's present), is shown once the connection is restored.
TEST(Watch, InteractiveBrokersRecoversAFillStampedAheadOfThisMachinesClock) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    const json away = {{"exec_id", "0000e0d5.away.01.01"}, {"order_id", 13}, {"perm_id", 1376327576},
                       {"account", "DU111"}, {"symbol", "IBM"}, {"side", "BOT"}, {"shares", "10"},
                       {"price", 101.5}, {"time", "{now}"},
                       {"commission", {{"commission", 0.5}, {"currency", "USD"}}}};
    scenario["restart"] = {{"after_ms", 1000}, {"down_ms", 300}, {"then", "accept"},
                           {"executions", json::array({away})}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    std::vector<std::string> argv = {"faketime", "-f", "-120s"};
    for (auto& a : w.command({"-o", "json", "--for", "6s"})) argv.push_back(a);
    auto options = w.options();
    // The monotonic clock stays real: every bounded wait measures against it.
    options.env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.emplace_back("ASAN_OPTIONS", fmt::format("{}{}verify_asan_link_order=0", asan ? asan : "",
                                                         asan && *asan ? ":" : ""));
    const auto r = zktest::run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    const auto restored = std::find_if(lines.begin(), lines.end(), is("connection", "state", "restored"));
    ASSERT_NE(restored, lines.end()) << r.out;
    const auto fill = std::find_if(restored, lines.end(), [](const json& line) {
        return line.value("type", "") == "fill" && line["fill"].value("execId", "") == "0000e0d5.away.01.01";
    });
    EXPECT_NE(fill, lines.end()) << r.out;
}

// A gateway that restarts under the watch (at its first request for delayed
// data): the connection is lost, a refused attempt waits longer, the connection
// is restored and only what changed is shown.
TEST(Watch, InteractiveBrokersRidesOutAGatewayRestart) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    scenario["market_data"] = {
        {"IBM", {{"live", false}, {"delayed", true}, {"ticks", json::array({{{"type", "bid"}, {"price", 170.1}}})}}}};
    // Down long enough that the first attempt to reconnect is refused.
    scenario["restart"] = {{"on_request", "reqMarketDataType"}, {"down_ms", 2500}, {"then", "accept"}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    const auto out = w.out_file();
    const auto err = w.err_file();
    auto watch = w.start({"-o", "json", "--quotes", "IBM"});

    const auto restored_at = wait_line(out, 0, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at);
    const auto quote_at = wait_line(out, *restored_at, is("quote", "symbol", "IBM"));
    ASSERT_TRUE(quote_at);
    const auto lines = lines_of(zktest::read_file(out));
    EXPECT_EQ(summaries(lines, 0, 4), (std::vector<std::string>{"order 13 WORKING 0.0", "position IBM -100.0",
                                                                 "metrics 99000.0", "connection lost"}));
    // The same account after the restart: nothing between the restore and the quote.
    EXPECT_EQ(*quote_at, *restored_at + 1);
    EXPECT_EQ(lines[*quote_at]["delayed"], true);
    const std::string text = zktest::read_file(err);
    EXPECT_NE(text.find("connection lost: the stream ended; reconnecting in 1 s"), std::string::npos) << text;
    EXPECT_NE(text.find("connection lost: config error: Failed to connect to TWS/Gateway at " + tws.address()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("reconnecting in 2 s"), std::string::npos) << text;
    EXPECT_NE(text.find("connection restored"), std::string::npos) << text;
    EXPECT_EQ(watch->stop(), 0);
}

// After a gateway restart the reconnect presents the configured client id again,
// also while the gateway still counts the old connection's id as in use (it is
// presented again after a pause): a long watch does not walk through the ids.
TEST(Watch, InteractiveBrokersReconnectsWithTheConfiguredClientId) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    scenario["market_data"] = {
        {"IBM", {{"live", false}, {"delayed", true}, {"ticks", json::array({{{"type", "bid"}, {"price", 170.1}}})}}}};
    scenario["restart"] = {{"on_request", "reqMarketDataType"}, {"down_ms", 300}, {"then", "accept"}};
    scenario["client_id_release_ms"] = 1200;
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address(), "[timeouts]\nclient_id_retry_ms = 300\n");
    auto watch = w.start({"-o", "json", "--quotes", "IBM"});

    const auto restored_at = wait_line(w.out_file(), 0, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at) << zktest::read_file(w.err_file());
    EXPECT_EQ(watch->stop(), 0);
    std::vector<std::string> presented;
    for (const json& start : tws.received("startApi")) presented.push_back(start["fields"][2].get<std::string>());
    ASSERT_GE(presented.size(), 2u);
    EXPECT_EQ(presented, std::vector<std::string>(presented.size(), "2001"));
}

// The gateway restarts while an order fills: TWS does not push that execution
// again, so the day's executions are read at the reconnect. The one made while
// the watch was away is shown once, the one it knew from its start never.
TEST(Watch, InteractiveBrokersShowsTheFillMadeWhileTheGatewayWasAway) {
    // Executions of today as TWS stamps them in UTC, so they lie within TWS's day whatever the hour.
    const std::string now_utc = fmt::format("{:%Y%m%d-%H:%M:%S}", std::chrono::floor<std::chrono::seconds>(
                                                                       std::chrono::system_clock::now()));
    const auto execution = [&](const std::string& exec_id, const std::string& shares, double commission) {
        return json{{"exec_id", exec_id}, {"order_id", 13},   {"account", "DU111"},     {"symbol", "IBM"},
                    {"side", "BOT"},      {"shares", shares}, {"price", 101.25},        {"exchange", "ISLAND"},
                    {"time", now_utc},    {"commission", {{"commission", commission}, {"currency", "USD"}}}};
    };
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    scenario["executions"] = json::array({execution("0001.01", "40", 1.25)});
    scenario["market_data"] = {
        {"IBM", {{"live", false}, {"delayed", true}, {"ticks", json::array({{{"type", "bid"}, {"price", 170.1}}})}}}};
    scenario["restart"] = {{"on_request", "reqMarketDataType"}, {"down_ms", 300}, {"then", "accept"},
                           {"executions", json::array({execution("0002.01", "60", 0.75)})}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    const auto out = w.out_file();
    const auto err = w.err_file();
    auto watch = w.start({"-o", "json", "--quotes", "IBM"});

    const auto restored_at = wait_line(out, 0, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at);
    // The quote's subscription follows what the reconnect had to show.
    ASSERT_TRUE(wait_line(out, *restored_at, is("quote", "symbol", "IBM")));
    const auto lines = lines_of(zktest::read_file(out));
    std::vector<std::string> shown;
    std::optional<std::size_t> fill_at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("type", "") != "fill") continue;
        shown.push_back(lines[i]["fill"].value("execId", ""));
        fill_at = i;
    }
    ASSERT_EQ(shown, std::vector<std::string>{"0002.01"}) << zktest::read_file(out);
    EXPECT_GT(*fill_at, *restored_at);
    const json& fill = lines[*fill_at]["fill"];
    EXPECT_EQ(fill["execId"], "0002.01");
    EXPECT_EQ(fill["quantity"], 60);
    EXPECT_EQ(fill["commission"], 0.75);
    EXPECT_EQ(fill["account"], "DU111");
    EXPECT_EQ(watch->stop(), 0);
}

// The gateway restarts while orders end: one fills (its execution comes with
// the day's executions), one is cancelled (both from TWS's completed orders, by
// permanent id), one TWS no longer reports at all (ended unknown). The P&L the
// reconnect has not read yet is no change.
TEST(Watch, InteractiveBrokersResolvesOrdersThatEndedWhileTheGatewayWasAway) {
    const std::string now_utc = fmt::format("{:%Y%m%d-%H:%M:%S}", std::chrono::floor<std::chrono::seconds>(
                                                                       std::chrono::system_clock::now()));
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    for (int id : {14, 15}) {
        json order = scenario["open_orders"][0];
        order["order_id"] = id;
        scenario["open_orders"].push_back(order);
    }
    scenario["pnl"] = {{"interval_ms", 100},
                       {"repeat", true},
                       {"updates", json::array({{{"daily", 15.25}, {"unrealized", nullptr}, {"realized", 3.5}}})}};
    const json execution = {{"exec_id", "0003.01"}, {"order_id", 13}, {"perm_id", 1376327576}, {"account", "DU111"},
                            {"symbol", "IBM"}, {"side", "BOT"}, {"shares", "100"}, {"price", 101.25},
                            {"exchange", "ISLAND"}, {"time", now_utc},
                            {"commission", {{"commission", 1.0}, {"currency", "USD"}}}};
    scenario["restart"] = {
        {"after_ms", 2500},
        {"down_ms", 300},
        {"then", "accept"},
        {"executions", json::array({execution})},
        {"order_updates",
         json::array({{{"order_id", 13}, {"status", "Filled"}, {"filled", "100"}, {"remaining", "0"},
                       {"avg_fill_price", 101.25}, {"completed_time", now_utc}},
                      {{"order_id", 14}, {"status", "Cancelled"}, {"completed_time", now_utc}},
                      {{"order_id", 15}, {"status", "Cancelled"}, {"completed", false}}})}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    const auto out = w.out_file();
    auto watch = w.start({"-o", "json"});

    const auto restored_at = wait_line(out, 0, is("connection", "state", "restored"));
    ASSERT_TRUE(restored_at);
    const auto fill_at = wait_line(out, *restored_at, is("fill", "execId", "0003.01"));
    ASSERT_TRUE(fill_at);
    const auto lines = lines_of(zktest::read_file(out));
    // What the reconnect showed, in one piece: the ended orders, then the fill.
    EXPECT_EQ(summaries(lines, *restored_at + 1, *fill_at + 1),
              (std::vector<std::string>{"order 13 FILLED 100.0", "order 14 CANCELLED 0.0", "order 15 ENDED_UNKNOWN 0.0",
                                        "fill IBM 100.0@101.25"}));
    EXPECT_EQ(lines[*restored_at + 1]["order"]["orderId"], "13");
    EXPECT_EQ(lines[*fill_at]["fill"]["commission"], 1.0);
    EXPECT_EQ(watch->stop(), 0);
}

// IBKR P&L: an unset realized P&L is absent (never 0), and a steady flow of
// P&L messages does not cost an account summary each.
TEST(Watch, InteractiveBrokersPnlLeavesUnsetFiguresOutAndCoalesces) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    scenario["pnl"] = {{"interval_ms", 20},
                       {"repeat", true},
                       {"updates", json::array({{{"daily", 15.25}, {"unrealized", nullptr}, {"realized", 3.5}},
                                                {{"daily", 15.25}, {"unrealized", nullptr}, {"realized", nullptr}}})}};
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address());
    const auto r = zktest::run(w.command({"-o", "json", "--for", "3s"}), w.options());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> closed;
    for (const json& line : lines_of(r.out)) {
        const std::string type = line.value("type", "");
        if (type != "pnl" && type != "metrics") continue;
        closed.push_back(line[type]["dayClosedPl"].dump());
    }
    // The account as it stands (no P&L read yet), then the P&L once: unset is no change.
    EXPECT_EQ(closed, (std::vector<std::string>{"null", "3.5"})) << r.out;
    // Some 150 P&L messages in the run; the summary is read at the connect and now and then.
    EXPECT_LE(tws.received("reqAccountSummary").size(), 3u);
}

// A gateway that hangs with the socket open: while it answers the time probes a
// quiet account is no loss, once it stops answering the silence bound ends the
// connection and a new one is made.
TEST(Watch, InteractiveBrokersNoticesAGatewayThatStopsAnswering) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    // Quiet (probes only) for longer than the silence bound, then hung.
    scenario["order_updates"] = json::array({{{"kind", "silence"}, {"after_ms", 5000}}});
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address(), "[timeouts]\nwatch_silence_ms = 2500\nwatch_probe_ms = 300\n");
    const auto out = w.out_file();
    const auto err = w.err_file();
    auto watch = w.start({"-o", "json"});

    const auto lost_at = wait_line(out, 0, is("connection", "state", "lost"));
    ASSERT_TRUE(lost_at);
    ASSERT_TRUE(wait_line(out, *lost_at, is("connection", "state", "restored")));
    const auto lines = lines_of(zktest::read_file(out));
    // The account as it stands, then nothing until the gateway hung.
    EXPECT_EQ(summaries(lines, 0, 4), (std::vector<std::string>{"order 13 WORKING 0.0", "position IBM -100.0",
                                                                 "metrics 99000.0", "connection lost"}));
    EXPECT_EQ(lines[*lost_at]["connection"]["reason"], "no answer from the server for 2 s");
    const std::string text = zktest::read_file(err);
    EXPECT_NE(text.find("connection lost: no answer from the server for 2 s; reconnecting in 1 s"), std::string::npos)
        << text;
    EXPECT_FALSE(tws.received("reqCurrentTime").empty());
    EXPECT_EQ(watch->stop(), 0);
}


// A gateway that hangs right after a connect, before it answered one time probe,
// is noticed as well: the silence is counted from the connect.
TEST(Watch, InteractiveBrokersNoticesAGatewayThatHangsRightAfterConnecting) {
    json scenario = json::parse(zktest::test_data("tws/accounts.json"));
    // Hung 1.5 s after each connect, before the first probe goes out.
    scenario["order_updates"] = json::array({{{"kind", "silence"}, {"after_ms", 1500}}});
    zktest::TwsSim tws(scenario.dump());
    const IbkrWatched w(tws.address(), "[timeouts]\nwatch_silence_ms = 2500\nwatch_probe_ms = 2000\n");
    auto watch = w.start({"-o", "json"});
    const auto lost_at = wait_line(w.out_file(), 0, is("connection", "state", "lost"), 15s);
    ASSERT_TRUE(lost_at);
    const auto lines = lines_of(zktest::read_file(w.out_file()));
    EXPECT_EQ(lines[*lost_at]["connection"]["reason"], "no answer from the server for 2 s");
    EXPECT_EQ(watch->stop(), 0);
}

}  // namespace
