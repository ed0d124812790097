// The push socket against the real dxtrade-sim: upgrade request, snapshot
// collection, timed reads with carried-over text, and the reader thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/session/streamer.hpp"
#include "dxtrade_sim.hpp"

using namespace zelkora;
using namespace zelkora::dxtrade;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The connector sends this id unless a scenario sets "first_message" to false. The first test
// expects the handshake to return exactly this text.
const std::string kTracking = "6f1c0a3e-5b7d-4c2a-9e8f-0123456789ab";

// Both arguments are spliced in as raw JSON text, so a1_push must be a complete array.
// connector_extra lands right behind the closing quote of the tracking id and therefore has to
// begin with a comma: `, "heartbeat_ms": 400` gives {"tracking_id": "...", "heartbeat_ms": 400}.
std::string scenario(const std::string& a1_push, const std::string& connector_extra = "") {
    return R"({"check_session": false, "current_account": "A1",
               "accounts": {"A1": {"push": )" +
           a1_push + R"(}},
               "connector": {"tracking_id": ")" +
           kTracking + "\"" + connector_extra + "}}";
}

const std::string kAccounts =
    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1"},{"id":"A2"}]}})";

// The waits of these sockets, short: the settling phase after the account list
// and the stream thread's read (the defaults are in the timeouts line test).
constexpr auto kSettle = 600ms;
constexpr auto kStreamRead = 1000ms;
// Only these two waits are replaced. The others keep their defaults, including the bound on each
// step of opening the socket, so a test of that bound has to set it itself.
Timeouts short_waits() {
    Timeouts waits;
    waits.snapshot_settle = kSettle;
    waits.stream_read = kStreamRead;
    return waits;
}
const Timeouts kWaits = short_waits();

// A pause in a scenario that ends just after the settling phase.
const std::string kPastSettle = R"({"sim":"sleep","ms":)" + std::to_string((kSettle + 300ms).count()) + "}";

// A snapshot that ends with ACCOUNTS and one more frame just after the
// settling phase, so the handshake's last read does not wait out its timeout.
std::string settled_push() { return "[" + kAccounts + ", " + kPastSettle + R"(, {"sim":"heartbeat"}])"; }

double seconds_of(std::chrono::milliseconds ms) { return std::chrono::duration<double>(ms).count(); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for the next event that is not a Heartbeat.
std::optional<BrokerEvent> next_event(EventReceiver& rx, std::chrono::seconds timeout) {
    // The deadline covers the whole call, not a single receive, so a run of heartbeats cannot
    // extend it. Because the loop waits in slices of 200 ms, the call may return up to one slice
    // late.
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto e = rx.recv_timeout(200ms);
        if (e && !std::holds_alternative<events::Heartbeat>(*e)) return std::move(*e);
        // A plain timeout just starts the next slice; only a lost sender ends the wait early. Both
        // outcomes reach the caller as nullopt, so a test that must tell them apart has to read
        // the receiver once more.
        if (!e && e.error() == RecvError::Disconnected) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

TEST(DxtradeWs, HandshakeRequestAndSnapshot) {
    // The "|" inside rejectReason is deliberate: on the wire the same character separates a
    // message's length from its JSON, so a reader that split on it would cut this order in two.
    const std::string orders =
        R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1,"instrument":"AAPL","rejectReason":"a|b"},{"orderId":2,"instrument":"MSFT"}]})";
    // The frames cover three ways a message can arrive: alone, cut at offsets 10 and 40 into three
    // pieces, and packed together with another one. The 400 ms heartbeat is shorter than the 600
    // ms settling phase, so a read in that phase soon gets something.
    zktest::DxtradeSim sim(scenario(
        "[" + kAccounts + R"(,
          {"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":1000.5}}},
          {"sim":"split","message":)" + orders + R"(,"at":[10,40]},
          {"sim":"batch","messages":[{"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOC1"]}},
                                     {"type":"USER_SETTINGS","body":{"settings":{"THEME":"dark ☀ 😀"}}}]},
          {"sim":"heartbeat"}])",
        R"(, "heartbeat_ms": 400)"));

    auto start = Clock::now();
    auto result = ws::handshake(sim.base_url(), "JSESSIONID=abc; DXT=1", kWaits);
    double elapsed = seconds_since(start);
    ASSERT_TRUE(result) << result.error().to_string();
    // ACCOUNTS came first, so only the settling phase follows it (the
    // server's heartbeats keep the last read of that phase short).
    EXPECT_GT(elapsed, seconds_of(kSettle) - 0.1);
    EXPECT_LT(elapsed, seconds_of(kSettle) + 3.0);

    const AppState& state = result->state;
    EXPECT_EQ(result->tracking_id, kTracking);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.connection_status, "Connected");
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "A1");
    EXPECT_EQ(state.accounts.size(), 2u);
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 1000.5);
    // Split over three WebSocket messages and holding a "|": still one whole message.
    ASSERT_EQ(state.orders.size(), 2u);
    EXPECT_EQ(state.orders[0].rejectReason, "a|b");
    EXPECT_EQ(state.orders[1].instrument, "MSFT");
    EXPECT_EQ(state.short_locate_destinations, std::vector<std::string>{"LOC1"});
    // The value is 9 UTF-16 units but 13 UTF-8 bytes, because the sun takes 1 unit and 3 bytes and
    // the emoji 2 units and 4 bytes. Mixing up the two counts in a length prefix would put the end
    // of the message in the wrong place.
    EXPECT_EQ(state.user_settings.at("THEME"), "dark ☀ 😀");

    // The upgrade request as the server saw it.
    std::optional<nlohmann::json> upgrade;
    for (const auto& line : sim.http_requests())
        if (line["path"] == "/client/connector") upgrade = line;
    ASSERT_TRUE(upgrade);
    std::string base = sim.base_url();
    std::string host = base.substr(base.find("://") + 3);
    EXPECT_EQ("ws://" + host + (*upgrade)["target"].get<std::string>(), ws::socket_url(base));
    std::vector<std::string> names;
    for (const auto& h : (*upgrade)["headers"]) names.push_back(h[0].get<std::string>());
    const std::vector<std::string> expected_names = {"Host",    "Cookie",
                                                     "Origin",  "Connection",
                                                     "Upgrade", "Sec-WebSocket-Version",
                                                     "Sec-WebSocket-Key"};
    // Comparing whole vectors checks the order as well as the names, and fails on an additional
    // header.
    EXPECT_EQ(names, expected_names);
    auto header = [&](std::size_t i) { return (*upgrade)["headers"][i][1].get<std::string>(); };
    // The values are looked up by position, and a failed EXPECT does not stop the test. Without
    // this guard a missing header would lead to lookups in the wrong slot or past the end of the
    // array.
    if (names == expected_names) {
        EXPECT_EQ(header(0), host);
        EXPECT_EQ(header(1), "JSESSIONID=abc; DXT=1");
        EXPECT_EQ(header(2), base);
        EXPECT_EQ(header(3), "Upgrade");
        EXPECT_EQ(header(4), "websocket");
        EXPECT_EQ(header(5), "13");
        // The key is 16 random bytes in Base64, which makes 24 characters including the padding.
        EXPECT_EQ(header(6).size(), 24u);
    }
}

// A server that closes before sending anything does not make the handshake fail. The result counts
// as connected but has neither account nor tracking id, and it is the reader thread that reports
// the end, as a disconnected receiver.
TEST(DxtradeWs, CloseRightAfterUpgrade) {
    zktest::DxtradeSim sim(scenario(R"([{"sim":"close"}])", R"(, "first_message": false)"));
    auto start = Clock::now();
    auto result = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(result->state.connected);
    EXPECT_FALSE(result->state.current_account);
    EXPECT_EQ(result->tracking_id, "");

    // The socket moves into the streamer, so result->socket must not be used from here on;
    // everything needed from the result is checked before.
    auto streamer = std::make_unique<ws::DxTradeStreamer>(std::move(result->socket), kWaits);
    auto [rx, thread, stop] = BrokerStreamer::start(std::move(streamer));
    auto e = rx.recv_timeout(5s);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), RecvError::Disconnected);
    // Joining proves that the reader has returned. It is also required, because destroying a
    // std::thread that is still joinable terminates the process.
    thread.join();
}

TEST(DxtradeWs, UpgradeRefused) {
    zktest::DxtradeSim sim(scenario("[]", R"(, "upgrade_status": 403)"));
    auto result = ws::handshake(sim.base_url(), "a=1", kWaits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::WebSocketError);
}

// Every step of opening the socket gives up once its bound has passed without
// an answer: an upgrade never answered, an upgrade answered with its status
// line alone, a TLS handshake never answered (a server that accepts nothing).
TEST(DxtradeWs, OpeningStepsAreBounded) {
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one, and
    // getsockname reads it back for the URL. Parallel runs thus do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd, 4), 0);  // the kernel completes connects; nobody reads
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string mute_tls = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // A listener whose queue is full: the kernel drops further connection
    // attempts, so a connect never completes.
    const int full_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in full{};
    full.sin_family = AF_INET;
    full.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full_fd, reinterpret_cast<sockaddr*>(&full), sizeof full), 0);
    // With a backlog of 0, Linux still queues one finished connection, so the three attempts below
    // are more than enough to fill the queue.
    ASSERT_EQ(::listen(full_fd, 0), 0);
    len = sizeof full;
    ::getsockname(full_fd, reinterpret_cast<sockaddr*>(&full), &len);
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        // The sockets are non-blocking because a blocking connect would itself hang on the full
        // queue. They stay open until the end of the test, since each one closed early could free
        // the place it holds.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&full), sizeof full);
        queued.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // the queue fills
    const std::string full_queue = "http://127.0.0.1:" + std::to_string(ntohs(full.sin_port));

    zktest::DxtradeSim silent(scenario("[]", R"(, "upgrade_answer": "silent")"));
    zktest::DxtradeSim status_line(scenario("[]", R"(, "upgrade_answer": "status_line")"));
    struct Case {
        const char* name;
        std::string base_url;
        std::string text;
    };
    const Case cases[] = {
        {"upgrade never answered", silent.base_url(), "Timed out waiting for the answer to the WebSocket upgrade from"},
        {"status line only", status_line.base_url(), "Timed out waiting for the answer to the WebSocket upgrade from"},
        {"TLS handshake never answered", mute_tls, "Timed out in the TLS handshake with"},
        {"TCP connect never completed", full_queue, "Timed out connecting to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        // Starts from the defaults and shortens only the step bound. The 700 ms reappears in the
        // expected error text below, so the two must be changed together.
        Timeouts bounds;
        bounds.push_open_step = 700ms;
        auto result = ws::handshake(c.base_url, "a=1", bounds);
        const double took = seconds_since(start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Error::Kind::WebSocketError);
        EXPECT_NE(result.error().message().find(c.text), std::string::npos) << result.error().message();
        EXPECT_NE(result.error().message().find("(no answer within 700 ms)"), std::string::npos)
            << result.error().message();
        // The lower limit shows that the step really waited instead of failing at once. The upper
        // one leaves room for a slow machine yet stays far below the default of 30 s, so an
        // ignored setting would be noticed.
        EXPECT_GT(took, 0.6);
        EXPECT_LT(took, 4.0);
    }
    ::close(listen_fd);
    for (int fd : queued) ::close(fd);
    ::close(full_fd);
    // The default bound of each step is the one HTTP requests have.
    EXPECT_EQ(zelkora::Timeouts{}.push_open_step, std::chrono::seconds(30));
}

TEST(DxtradeWs, TimedReadsKeepCarriedOverText) {
    const std::string orders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"7|8"}]})";
    // The message is built by hand as length, bar and JSON, because it has to be cut at a chosen
    // place. The JSON has 61 units, so the text is "61|" plus 61 characters. Its first 25
    // characters are the prefix and 22 characters of JSON, which ends the first piece inside the
    // name "accountId".
    const std::string wire = std::to_string(utf16_length(orders)) + "|" + orders;
    // The 1100 ms pause puts the first piece behind the 600 ms settling phase, so it is left for
    // the timed reads. The 2000 ms between the pieces are about four reads of 500 ms. In
    // nlohmann's initializer lists, a list made up only of string-keyed pairs becomes an object.
    nlohmann::json push = nlohmann::json::array(
        {nlohmann::json::parse(kAccounts), {{"sim", "sleep"}, {"ms", (kSettle + 500ms).count()}},
         {{"sim", "raw"}, {"text", wire.substr(0, 25)}}, {{"sim", "sleep"}, {"ms", 2000}},
         {{"sim", "raw"}, {"text", wire.substr(25)}}});
    zktest::DxtradeSim sim(scenario(push.dump()));
    auto result = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    auto& socket = result->socket;

    // The timeout stays on the socket for the reads that follow, until it is set again.
    ws::set_read_timeout(socket, 500ms);
    int timeouts = 0;
    std::optional<msg::Orders> got;
    auto deadline = Clock::now() + 10s;
    while (!got && Clock::now() < deadline) {
        // One read may bring no message or several, so the loop looks at each message it returns
        // and goes on after a timeout. The first piece alone must not yield an order; its text has
        // to wait inside the socket for the rest.
        auto r = ws::read(socket);
        ASSERT_NE(r.kind, ws::ReadResult::Kind::Error) << r.error;
        ASSERT_NE(r.kind, ws::ReadResult::Kind::Close);
        if (r.kind == ws::ReadResult::Kind::Timeout) ++timeouts;
        for (auto& m : r.frame.messages)
            if (auto* o = std::get_if<msg::Orders>(&m)) got = *o;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(got->orders.size(), 1u);
    // Getting "7|8" back whole shows that the end of the message came from its length and not from
    // the next bar.
    EXPECT_EQ(got->orders[0].orderId, "7|8");
    EXPECT_GE(timeouts, 2);  // the message was waited for across timeouts

    // The socket is still usable for writing after the timeouts.
    EXPECT_TRUE(ws::send_text(socket, R"({"body":{"settings":{"K":"V"}},"type":"SAVE_USER_SETTINGS"})"));
    ws::set_read_timeout(socket, 3s);
    std::optional<msg::UserSettings> settings;
    // The answer need not be the first thing to arrive, so up to three reads are allowed, each
    // with the 3 s timeout.
    for (int i = 0; i < 3 && !settings; ++i) {
        auto r = ws::read(socket);
        for (auto& m : r.frame.messages)
            if (auto* s = std::get_if<msg::UserSettings>(&m)) settings = *s;
    }
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->settings.at("K"), "V");
    ws::close(socket);
    EXPECT_FALSE(socket.is_open());
    // The server logs the Close frame on its own schedule, so the test waits for the entry instead
    // of reading the log once.
    EXPECT_TRUE(sim.wait_for_log([](const auto& lines) {
        for (const auto& l : lines)
            if (l["kind"] == "ws" && l["opcode"] == "close") return true;
        return false;
    }));
}

TEST(DxtradeWs, ReaderThreadEventsHeartbeatsAndClose) {
    zktest::DxtradeSim sim(scenario(settled_push()));
    auto result = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    auto [rx, thread, stop] =
        BrokerStreamer::start(std::make_unique<ws::DxTradeStreamer>(std::move(result->socket), kWaits));

    // Silent server: a Heartbeat after every read that waited the stream read time.
    auto start = Clock::now();
    auto first = rx.recv_timeout(8s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<events::Heartbeat>(*first));
    // The reader was started before the clock, so part of its first 1000 ms read may already have
    // passed. The factor of 0.8 allows for that and asks for more than 0.8 s.
    EXPECT_GT(seconds_since(start), seconds_of(kStreamRead) * 0.8);

    ASSERT_EQ(sim.push(R"([{"type":"ORDERS","accountId":"A1","body":[{"orderId":5}]},
                           {"type":"QUOTE","body":[{"symbol":"A","bid":1},{"symbol":"B","ask":2}]}])"),
              1);
    auto orders = next_event(rx, 5s);
    ASSERT_TRUE(orders);
    // The order id was pushed as the number 5 and comes out as the string "5".
    EXPECT_EQ(std::get<events::OrdersSnapshot>(*orders).orders.at(0).orderId, "5");
    // One QUOTE message with two symbols becomes two events, in the order of its array.
    auto q1 = next_event(rx, 5s);
    auto q2 = next_event(rx, 5s);
    ASSERT_TRUE(q1 && q2);
    EXPECT_EQ(std::get<events::PriceUpdate>(*q1).quote.symbol, "A");
    EXPECT_EQ(std::get<events::PriceUpdate>(*q2).quote.symbol, "B");

    sim.push(R"([{"sim":"close","code":1000}])");
    EXPECT_FALSE(next_event(rx, 8s));
    // The nullopt above could also have meant that 8 s went by. This receive settles it by
    // requiring the disconnected error.
    auto end = rx.recv_timeout(1s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    thread.join();
}

TEST(DxtradeWs, ReaderThreadEndsWhenReceiverDropped) {
    zktest::DxtradeSim sim(scenario(settled_push()));
    auto result = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    // Declared outside the block so that it outlives the receiver. Left inside the started object,
    // the thread would be destroyed while joinable, which terminates the process.
    std::thread thread;
    {
        auto started =
            BrokerStreamer::start(std::make_unique<ws::DxTradeStreamer>(std::move(result->socket), kWaits));
        thread = std::move(started.thread);
    }  // receiver dropped here
    // std::thread has no join with a time limit, so another thread joins and the future supplies
    // the 9 s bound.
    auto done = std::async(std::launch::async, [&] { thread.join(); });
    EXPECT_EQ(done.wait_for(9s), std::future_status::ready);
    // The thread closed the socket with a Close frame on its way out.
    EXPECT_TRUE(sim.wait_for_log([](const auto& lines) {
        for (const auto& l : lines)
            if (l["kind"] == "ws" && l["opcode"] == "close") return true;
        return false;
    }));
    // The lambda refers to the local thread object, so it has to be finished before that object
    // goes away.
    done.wait();
}

// Ending the reader from outside does not wait for its read timeout (the
// default's 5 s here), neither on a silent socket nor on one that keeps pushing
// (over TLS), and leaves nothing running: the receiver sees the end, the thread
// joins.
TEST(DxtradeWs, ReaderThreadEndsPromptlyWhenStopped) {
    // The 3000 rounds with 2 ms between them keep the server pushing for at least 6 s. The stop
    // request therefore meets a socket that is still busy.
    const std::string quotes = R"({"type":"QUOTE","body":[{"symbol":"A","bid":1},{"symbol":"B","ask":2}]})";
    std::string streaming = "[" + kAccounts + ", " + kPastSettle;
    for (int i = 0; i < 3000; ++i) streaming += ", " + quotes + R"(, {"sim":"sleep","ms":2})";
    streaming += "]";
    struct Case {
        const char* name;
        std::string push;
        bool tls;
    };
    const Case cases[] = {{"silent", settled_push(), false}, {"quotes over TLS", streaming, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::DxtradeSim sim(scenario(c.push), zktest::DxtradeSimOptions{c.tls});
        // OpenSSL takes its trusted certificates from this variable. It is needed only while the
        // handshake verifies the server, and it applies to the whole process, so it is removed
        // again straight afterwards.
        if (c.tls) setenv("SSL_CERT_FILE", sim.cert().ca_file.c_str(), 1);
        auto result = ws::handshake(sim.base_url(), "", kWaits);
        if (c.tls) unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(result) << result.error().to_string();
        // The handshake ran with the short waits, but the reader gets the defaults. With a 5 s
        // read, ending in less than 2 s cannot be the work of a read that merely timed out.
        auto started = BrokerStreamer::start(std::make_unique<ws::DxTradeStreamer>(std::move(result->socket), zelkora::Timeouts{}));
        ASSERT_TRUE(started.stop);
        std::this_thread::sleep_for(300ms);  // the reader is inside a read (or busy with quotes)

        const auto asked = Clock::now();
        EXPECT_TRUE(started.stop(3s));
        EXPECT_LT(seconds_since(asked), 2.0);
        started.thread.join();
        // Events queued before the end are still delivered, so they are drained first. Since the
        // thread is already joined, the first error has to be Disconnected; an empty but connected
        // receiver would fail here.
        for (;;) {
            auto e = started.events.try_recv();
            if (e) continue;
            EXPECT_EQ(e.error(), RecvError::Disconnected);
            break;
        }
        EXPECT_TRUE(started.stop(0ms)) << "asking again is harmless";
    }
}

TEST(DxtradeWs, TlsWithTestAuthority) {
    zktest::DxtradeSim sim(scenario(settled_push()), zktest::DxtradeSimOptions{true});
    // Without the test authority the certificate is refused.
    unsetenv("SSL_CERT_FILE");
    auto refused = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::WebSocketError);

    // The same process was refused a moment ago, so this passes only if the trust settings are
    // read anew for each handshake and not kept from the first one.
    for (const auto& [name, value] : sim.client_env()) setenv(name.c_str(), value.c_str(), 1);
    auto result = ws::handshake(sim.base_url(), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(result->state.current_account);
    EXPECT_EQ(result->state.current_account->id, "A1");
    ws::close(result->socket);
}

namespace {

// A bare WebSocket server on a raw TCP socket: it can stop in the middle of a
// frame, which the simulator (whole frames only) cannot.
class HalfFrameServer {
public:
    // Each entry holds the bytes of one write and the pause before it, so callers decide where a
    // frame is torn and for how long. The thread starts last, after the listening socket and the
    // port are set, which is why port() needs no lock.
    explicit HalfFrameServer(std::vector<std::pair<std::string, std::chrono::milliseconds>> writes)
        : writes_(std::move(writes)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux the shutdown wakes an accept that no client has answered. If a client did connect,
    // the join lasts until that client closes, so the server must be declared before the client
    // socket and be destroyed after it. The descriptor is closed only once the thread can no
    // longer use it.
    ~HalfFrameServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

    // Builds one unmasked server frame; 0x81 marks a final fragment of type text. Sizes below 126
    // fit in the second byte. Larger ones put 126 there and the size in two bytes, high byte
    // first: 300 becomes 126, 1, 44. The payload must not exceed 65535 bytes, the most that two
    // bytes can hold.
    static std::string text_frame(const std::string& payload) {
        std::string f;
        f += static_cast<char>(0x81);
        if (payload.size() < 126) {
            f += static_cast<char>(payload.size());
        } else {
            f += static_cast<char>(126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        }
        return f + payload;
    }

private:
    void serve() {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
        // the headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) { ::close(c); return; }
            request.append(buf, static_cast<std::size_t>(n));
        }
        // 19 is the length of "Sec-WebSocket-Key: ", so the search relies on the client writing
        // the name exactly like this.
        auto k = request.find("Sec-WebSocket-Key: ") + 19;
        // RFC 6455 has the server append this fixed GUID to the key and return the Base64 of the
        // SHA-1 hash. A client that checks the answer refuses the upgrade if it differs.
        std::string key = request.substr(k, request.find("\r\n", k) - k) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        unsigned char accept[64];
        // The 20 byte digest becomes 28 characters and a terminating zero, which fits the buffer
        // and lets the answer below treat it as a C string.
        EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
        if (::write(c, answer.data(), answer.size()) < 0) { ::close(c); return; }
        for (const auto& [bytes, pause] : writes_) {
            std::this_thread::sleep_for(pause);
            if (::write(c, bytes.data(), bytes.size()) < 0) break;
        }
        // Keeps the connection open after the last write. Closing at once could show the client an
        // end of stream while it is still reading.
        while (::read(c, buf, sizeof buf) > 0) {}  // until the client goes
        ::close(c);
    }

    std::vector<std::pair<std::string, std::chrono::milliseconds>> writes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(DxtradeWs, TimedOutReadKeepsHalfReceivedFrame) {
    const std::string orders =
        R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":"half-frame","instrument":"AAPL"}]})";
    const std::string frame = HalfFrameServer::text_frame(std::to_string(utf16_length(orders)) + "|" + orders);
    // The account list starts the settling phase, and the complete message "1|X" arrives at about
    // 900 ms to finish its last read. The torn frame has 93 bytes: a 2 byte header and a payload
    // of 91. The first write carries 46 of them, so the client knows the size but holds only 44
    // bytes of payload for the next 1500 ms.
    HalfFrameServer server({{HalfFrameServer::text_frame(std::to_string(utf16_length(kAccounts)) + "|" + kAccounts), 0ms},
                            {HalfFrameServer::text_frame("1|X"), kSettle + 300ms},
                            {frame.substr(0, frame.size() / 2), 200ms},
                            {frame.substr(frame.size() / 2), 1500ms}});
    auto result = ws::handshake("http://127.0.0.1:" + std::to_string(server.port()), "", kWaits);
    ASSERT_TRUE(result) << result.error().to_string();
    auto& socket = result->socket;
    ws::set_read_timeout(socket, 300ms);
    int timeouts = 0;
    std::optional<msg::Orders> got;
    auto deadline = Clock::now() + 8s;
    while (!got && Clock::now() < deadline) {
        auto r = ws::read(socket);
        // A timeout inside a frame must remain a plain timeout. If the read dropped the bytes it
        // already had, the second half would be taken for a new frame header and the stream would
        // be lost.
        ASSERT_TRUE(r.kind == ws::ReadResult::Kind::Text || r.kind == ws::ReadResult::Kind::Timeout) << r.error;
        if (r.kind == ws::ReadResult::Kind::Timeout) ++timeouts;
        for (auto& m : r.frame.messages)
            if (auto* o = std::get_if<msg::Orders>(&m)) got = *o;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->orders.at(0).orderId, "half-frame");
    // The 1500 ms gap spans about five reads of 300 ms; asking for three leaves some slack.
    EXPECT_GE(timeouts, 3);  // the frame's second half came after several timeouts
    ws::close(socket);
}

TEST(DxtradeWs, TrackingIdRulesOfTheTwoPhases) {
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
    const std::string c = "cccccccc-0000-4000-8000-000000000003";
    // Sends the id followed by a bar as raw text, with no length in front, in place of the id the
    // connector would send by itself.
    auto raw = [](const std::string& id) { return R"({"sim":"raw","text":")" + id + R"(|"})"; };
    struct Case {
        std::string name;
        std::string push;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Phase one: the latest id wins; phase two does not replace a held id.
        {"held id kept", "[" + raw(a) + "," + raw(b) + "," + kAccounts + "," + raw(c) +
                             "," + kPastSettle + R"(,{"sim":"heartbeat"}])",
         b},
        // Phase two takes an id while none is held.
        {"empty id filled", "[" + kAccounts + "," + raw(c) + "," + kPastSettle + R"(,{"sim":"heartbeat"}])", c},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Without this setting the connector's own id would already be held before the pushed
        // frames, and the second case could not begin with an empty one.
        zktest::DxtradeSim sim(scenario(tc.push, R"(, "first_message": false)"));
        auto result = ws::handshake(sim.base_url(), "", kWaits);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->tracking_id, tc.expected);
        EXPECT_TRUE(result->state.current_account);
    }
}
