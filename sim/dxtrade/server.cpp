/*
 * Accepts loopback TCP connections and gives each its own thread and io_context. HTTP requests are
 * read there one after another, passed to handle_request(), and answered as its result says:
 * delayed, dropped, left hanging, trickled or plain. An upgrade moves the stream into a
 * PushSession, which runs the io_context on that same thread until the socket ends. Its pump()
 * starts one operation at a time, and the completion of a successful write calls pump() again.
 * Other threads add work by posting to that io_context, so the queues and flags need no lock.
 */
#include "server.hpp"

#include "http.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

namespace dxsim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One Atmosphere push socket. Everything runs on the connection's own io_context;
// other threads (REST answers, /__sim/push) reach it only through enqueue().
// The socket's own script and what other threads push are two lanes, each in its
// own order and each paused only by its own sleeps, sharing the one writer: a
// REST answer's pushes go out beside a long scripted timeline, as a real
// server's would, instead of waiting for the timeline to end.
template <class Stream>
class PushSession : public PushSink, public std::enable_shared_from_this<PushSession<Stream>> {
public:
    // The timers are built from the member ioc_, since the parameter has already been moved from;
    // ioc_ must therefore stay declared before them.
    PushSession(SimState& state, std::shared_ptr<asio::io_context> ioc, Stream&& stream, int conn)
        : state_(state), ioc_(std::move(ioc)), ws_(std::move(stream)), conn_(conn), script_(*ioc_),
          pushed_(*ioc_), beat_(*ioc_), heartbeat_(state.scenario().connector.heartbeat_ms) {}

    // The lock covers both the check and the post, so run() cannot set dead_ between them.
    // Whatever passes the check is queued before the final poll(), which runs it. A handler left
    // behind would hold the session, and the session holds the io_context, so neither would be
    // freed.
    void enqueue(std::vector<WireOp> ops) override {
        std::lock_guard lock(mu_);
        if (dead_) return;
        asio::post(*ioc_, [self = this->shared_from_this(), ops = std::move(ops)]() mutable {
            // The read side may have ended between the post and this call; the operations are then
            // discarded.
            if (self->finished_) return;
            for (auto& op : ops) self->pushed_.ops.push_back(std::move(op));
            self->pump();
        });
    }

    // Answers the upgrade, then serves the socket on this thread until it ends.
    void run(const http::request<http::string_body>& req, std::vector<WireOp> initial) {
        ws_.auto_fragment(false);  // each scripted message is exactly one frame
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.erase(http::field::server);
        }));
        beast::error_code ec;
        ws_.accept(req, ec);
        // The session is not yet a sink and no handler is pending, so a failed handshake needs no
        // cleanup.
        if (ec) return;
        // Captures a plain `this`, because the session owns ws_ and a shared pointer stored there
        // would keep the session alive forever. Beast calls it from within a read, hence on the
        // loop's thread.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            const char* name = kind == websocket::frame_type::ping ? "ping"
                               : kind == websocket::frame_type::pong ? "pong" : "close";
            handle_client_frame(state_, conn_, name, std::string(payload));
        });
        // Counts the accepted upgrade as a write, so the first heartbeat is due a full period
        // later.
        last_write_ = Clock::now();
        for (auto& op : initial) script_.ops.push_back(std::move(op));
        // From here other threads may post pushes, but none runs before ioc_->run(), so the pump()
        // below starts with the script.
        state_.add_sink(this->shared_from_this());
        read_next();
        pump();
        arm_heartbeat();
        // Returns once no handler is pending: the read has failed, the timers are cancelled and
        // the last write has completed.
        ioc_->run();
        {
            std::lock_guard lock(mu_);
            dead_ = true;
        }
        // A context that ran out of work is stopped, and poll() would do nothing without this
        // restart. Handlers run here find finished_ set and merely release their operations and
        // their hold on the session.
        ioc_->restart();
        ioc_->poll();  // drops anything posted after the loop ran dry
    }

private:
    void read_next() {
        // A read is kept pending for the whole life of the socket, which keeps both the loop and
        // the session alive.
        ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            finish();
            return;
        }
        std::string payload = beast::buffers_to_string(rbuf_.data());
        // Without this the next message would be appended: "a" followed by "b" would be handled as
        // "ab".
        rbuf_.consume(rbuf_.size());
        auto replies = handle_client_frame(state_, conn_, ws_.got_text() ? "text" : "binary", payload);
        // Replies join the end of the script lane, so they wait for its remaining operations and
        // sleeps. With a 5000 ms sleep and one text still queued, a reply goes out after that
        // text.
        for (auto& op : replies) script_.ops.push_back(std::move(op));
        pump();
        read_next();
    }

    void finish() {
        if (finished_) return;
        // Set before the timers are cancelled, because their handlers still run and check it.
        // Without the cancelling, run() would stay blocked until the longest timer expired.
        finished_ = true;
        script_.stop();
        pushed_.stop();
        state_.remove_sink(this);
        beat_.cancel();
    }

    // One lane's operations in order; a sleep pauses that lane alone.
    struct Lane {
        explicit Lane(asio::io_context& ioc) : sleep(ioc) {}
        bool ready() const { return !sleeping && !ops.empty(); }
        // Cancelling makes the pending wait's handler run, and that calls pump(). Callers set
        // finished_ or silent_ first, so that call does nothing.
        void stop() {
            ops.clear();
            sleep.cancel();
        }
        std::deque<WireOp> ops;
        asio::steady_timer sleep;
        bool sleeping = false;
    };

    void pump() {
        // A WebSocket stream takes one write at a time, so an operation is started only when none
        // is in flight.
        if (finished_ || closing_ || silent_ || writing_) return;
        // Pushed operations go first when both lanes are ready. With P1, sleep, P2 pushed and S1
        // scripted, the order is P1, S1, and P2 after the sleep.
        Lane* lane = pushed_.ready() ? &pushed_ : script_.ready() ? &script_ : nullptr;
        if (!lane) return;
        WireOp op = std::move(lane->ops.front());
        lane->ops.pop_front();
        auto self = this->shared_from_this();
        switch (op.kind) {
        case WireOp::Text:
        case WireOp::Binary: {
            auto text = std::make_shared<std::string>(std::move(op.text));
            write_message(text, op.kind == WireOp::Text, [self] { self->pump(); });
            break;
        }
        case WireOp::Fragmented: {
            // Joined before the frames are moved away: "ab" and "cd" are recorded as one message
            // "abcd" but sent as two frames.
            std::string whole;
            for (const auto& f : op.frames) whole += f;
            record("text", std::move(whole));
            writing_ = true;
            write_fragment(std::make_shared<std::vector<std::string>>(std::move(op.frames)), 0);
            break;
        }
        case WireOp::Ping: {
            writing_ = true;
            // ping_data holds at most 125 bytes, the protocol's limit for control frames. Unlike
            // messages and closes, a ping is not passed to record().
            auto payload = std::make_shared<websocket::ping_data>(op.text.data(), op.text.size());
            ws_.async_ping(*payload, [self, payload](beast::error_code ec) { self->wrote(ec); });
            break;
        }
        case WireOp::Sleep:
            // Set before pump() is called again below, so that call skips this lane. The wait's
            // handler ignores its error and clears the flag on expiry and on cancellation alike.
            lane->sleeping = true;
            lane->sleep.expires_after(std::chrono::milliseconds(op.ms));
            lane->sleep.async_wait([self, lane](beast::error_code) {
                lane->sleeping = false;
                self->pump();
            });
            // The other lane may go on meanwhile.
            pump();
            break;
        case WireOp::Close: {
            closing_ = true;
            writing_ = true;
            websocket::close_reason reason;
            // Without a code the reason keeps its default, and the close frame carries no payload.
            if (op.close_code) reason = websocket::close_reason(static_cast<std::uint16_t>(*op.close_code));
            record("close", "");
            ws_.async_close(reason, [self](beast::error_code) { self->writing_ = false; });
            break;
        }
        case WireOp::Silence:
            // A server that hangs with the socket open: nothing more is written, heartbeats included.
            silent_ = true;
            // The pending read goes on, so client frames are still handled and the loop lives
            // until the client leaves; replies are queued but not sent.
            script_.stop();
            pushed_.stop();
            beat_.cancel();
            break;
        case WireOp::Drop: {
            closing_ = true;
            beast::error_code ignored;
            // Ends the connection without a close frame. The pending read then fails, which leads
            // to finish().
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(ws_).socket().close(ignored);
            break;
        }
        }
    }

    // A message as the client's WebSocket delivers it (fragments joined).
    void record(const char* opcode, std::string body) {
        state_.record(ojson{{"conn", conn_}, {"opcode", opcode}, {"body", std::move(body)}});
    }

    template <class Then>
    void write_message(std::shared_ptr<std::string> text, bool is_text, Then then) {
        // Recorded before the write starts, so the entry exists by the time the client can react
        // to the message.
        record(is_text ? "text" : "binary", *text);
        writing_ = true;
        ws_.text(is_text);
        // The handler holds `text` because async_write does not copy the buffer. `then` runs only
        // after a successful write.
        ws_.async_write(asio::buffer(*text), [self = this->shared_from_this(), text, then](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            self->last_write_ = Clock::now();
            if (ec) {
                self->closing_ = true;
                return;
            }
            then();
        });
    }

    // Sends frame i and continues from its completion; of three frames only i = 2 has fin set.
    // writing_ stays true throughout, so no other message gets between the frames. The list must
    // not be empty.
    void write_fragment(std::shared_ptr<std::vector<std::string>> frames, std::size_t i) {
        bool fin = i + 1 == frames->size();
        ws_.text(true);
        ws_.async_write_some(fin, asio::buffer((*frames)[i]),
                             [self = this->shared_from_this(), frames, i, fin](beast::error_code ec, std::size_t) {
                                 if (ec || fin) self->wrote(ec);
                                 else self->write_fragment(frames, i + 1);
                             });
    }

    void wrote(beast::error_code ec) {
        writing_ = false;
        last_write_ = Clock::now();
        // After a failed write nothing more is sent, but the session itself ends only when the
        // read fails.
        if (ec) closing_ = true;
        else pump();
    }

    // The Atmosphere padding "1|X" after `heartbeat_` ms without any write; it may fall
    // inside a scripted sleep, as a real server's would.
    void arm_heartbeat() {
        // A period of zero or less turns heartbeats off.
        if (heartbeat_ <= 0 || finished_ || closing_ || silent_) return;
        auto period = std::chrono::milliseconds(heartbeat_);
        auto next = last_write_ + period;
        // The deadline has passed when a heartbeat was just started, as last_write_ changes only
        // on completion, or when a write outlasts the period. Counting from now keeps the timer
        // from firing again at once.
        if (next <= Clock::now()) next = Clock::now() + period;
        beat_.expires_at(next);
        beat_.async_wait([self = this->shared_from_this(), period](beast::error_code ec) {
            if (ec || self->finished_ || self->closing_ || self->silent_) return;
            // A write since arming postpones the heartbeat. With a 60 s period armed at 10 s and a
            // text sent at 50 s, the timer fires at 70 s, sends nothing and is set again for 110
            // s.
            if (!self->writing_ && Clock::now() - self->last_write_ >= period)
                self->write_message(std::make_shared<std::string>("1|X"), true, [self] { self->pump(); });
            self->arm_heartbeat();
        });
    }

    SimState& state_;
    // Declared ahead of the stream and timers so that it is destroyed after them.
    std::shared_ptr<asio::io_context> ioc_;
    websocket::stream<Stream> ws_;
    int conn_;
    Lane script_;  // the scenario's timeline and the answers to the client's frames
    Lane pushed_;  // REST answers' pushes and /__sim/push
    asio::steady_timer beat_;
    long heartbeat_;
    beast::flat_buffer rbuf_;
    // Completion time of the latest write, pings included.
    Clock::time_point last_write_{};
    bool writing_ = false;
    bool closing_ = false;   // a Close or drop went out: nothing more is sent
    bool silent_ = false;    // scripted silence: nothing more is sent, the socket stays open
    bool finished_ = false;  // the read side ended
    // Guards dead_ alone; the other members are used only on the connection's thread.
    std::mutex mu_;
    bool dead_ = false;      // the io_context no longer runs
};

// The header at once, then the body a few bytes at a time: an answer that is slow
// but keeps arriving.
template <class Stream>
void write_trickled(Stream& stream, http::response<http::string_body>& out, int bytes, int pause_ms,
                    beast::error_code& ec) {
    // Serializes only the header. The body can follow as raw bytes because prepare_payload() in
    // serve() has set its Content-Length.
    http::response_serializer<http::string_body> head(out);
    http::write_header(stream, head, ec);
    const std::string& body = out.body();
    // `bytes` must be positive or the loop would not advance; serve() checks that. A body of 10
    // bytes with `bytes` 4 goes out as 4, 4 and 2, with two pauses.
    for (std::size_t at = 0; !ec && at < body.size(); at += static_cast<std::size_t>(bytes)) {
        if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        std::size_t n = std::min(body.size() - at, static_cast<std::size_t>(bytes));
        asio::write(stream, asio::buffer(body.data() + at, n), ec);
    }
}

template <class Stream>
void serve(SimState& state, std::shared_ptr<asio::io_context> ioc, Stream stream, int conn) {
    // Lives outside the loop because a read may take in the start of the next request, which must
    // be kept for it.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 MiB; a larger body fails the read and ends the connection.
        parser.body_limit(64 * 1024 * 1024);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        Pairs headers;
        for (const auto& field : req) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        HttpResponse res = handle_request(
            state, make_request(conn, std::string(req.method_string()), std::string(req.target()), std::move(headers),
                                req.body(), websocket::is_upgrade(req)));
        // Blocks this connection's thread only; other connections go on.
        if (res.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(res.delay_ms));
        if (res.drop) {
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(stream).socket().close(ec);
            return;
        }
        if (res.silent) {
            if (!res.silent_head.empty()) asio::write(stream, asio::buffer(res.silent_head), ec);
            continue;  // the next read ends when the client gives up
        }
        if (res.upgrade) {
            // The stream is moved away, so the loop cannot continue after this. run() blocks until
            // the socket ends, and the parser that owns `req` lives through the call.
            auto session = std::make_shared<PushSession<Stream>>(state, ioc, std::move(stream), conn);
            session->run(req, std::move(res.push));
            return;
        }
        http::response<http::string_body> out;
        out.version(req.version());
        out.result(static_cast<unsigned>(res.status));
        // insert() keeps repeated names, so several Set-Cookie headers all go out; set() would
        // leave only the last.
        for (const auto& [name, value] : res.headers) out.insert(name, value);
        out.body() = std::move(res.body);
        out.keep_alive(req.keep_alive());
        // Derives Content-Length from the body, so it must follow the body's assignment.
        out.prepare_payload();
        if (res.trickle_bytes > 0) {
            write_trickled(stream, out, res.trickle_bytes, res.trickle_ms, ec);
        } else {
            http::write(stream, out, ec);
        }
        // Runs after the answer was written, and also when that write failed.
        if (res.after) res.after();
        if (ec || !out.keep_alive()) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void connection(SimState& state, std::shared_ptr<asio::io_context> ioc, tcp::socket socket, asio::ssl::context* tls) {
    beast::error_code ec;
    // Sends small writes at once instead of letting TCP merge them, which matters for single
    // frames and trickled pieces.
    socket.set_option(tcp::no_delay(true), ec);
    int conn = state.next_connection_id();
    if (!tls) {
        serve(state, ioc, PlainStream(std::move(socket)), conn);
        return;
    }
    TlsStream stream(PlainStream(std::move(socket)), *tls);
    // Done on the connection's own thread, so a slow or failing handshake does not hold up the
    // accept loop.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        fmt::print(stderr, "dxtrade-sim: TLS handshake failed: {}\n", ec.message());
        return;
    }
    serve(state, ioc, std::move(stream), conn);
}

}  // namespace

int run_server(SimState& state, const ServerOptions& options) {
    std::unique_ptr<asio::ssl::context> tls;
    try {
        if (!options.cert_file.empty()) {
            tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(options.cert_file);
            tls->use_private_key_file(options.key_file, asio::ssl::context::pem);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "dxtrade-sim: cannot load the TLS certificate or key: {}\n", e.what());
        return 1;
    }
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    try {
        // Port 0 lets the system choose a free port, which the line printed below reports.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
        acceptor.open(ep.protocol());
        // Must precede bind(); it allows a restart while connections of an earlier run still
        // linger.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const std::exception& e) {
        fmt::print(stderr, "dxtrade-sim: cannot listen on 127.0.0.1:{}: {}\n", options.port, e.what());
        return 1;
    }
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    // Output to a pipe is buffered, so a parent process waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);
    for (;;) {
        // Created before the accept because a socket is tied to its io_context from construction.
        auto conn_ioc = std::make_shared<asio::io_context>();
        tcp::socket socket(*conn_ioc);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        // Detached threads keep using `state` and the TLS context. Both outlive them because this
        // loop does not return.
        std::thread(connection, std::ref(state), conn_ioc, std::move(socket), tls.get()).detach();
    }
}

}  // namespace dxsim
