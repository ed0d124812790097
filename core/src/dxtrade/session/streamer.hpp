#pragma once
// The push side of a DXtrade session over the Atmosphere socket: the handshake
// with snapshot collection, and the streamer whose reader thread turns every
// later message into broker events.

#include <string>
#include <string_view>

#include <zelkora/broker.hpp>
#include <zelkora/error.hpp>
#include <zelkora/state.hpp>
#include "dxtrade/transport/ws.hpp"

namespace zelkora::dxtrade::ws {

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    WsConnection socket;
};

// Opens the socket for base_url (https/http, no trailing slash) with the given
// Cookie header and collects the first snapshot into a fresh state.
// Failures are WebSocketError.
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header);

// Holds the socket until start() moves it into the reader thread.
class DxTradeStreamer final : public BrokerStreamer {
public:
    explicit DxTradeStreamer(WsConnection socket);

protected:
    StreamStart run() override;

private:
    WsConnection socket_;
};

}  // namespace zelkora::dxtrade::ws
