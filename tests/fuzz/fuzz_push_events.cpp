// Push frames from the server, down to the events and the state they change:
// one frame on its own, and the same bytes cut into several WebSocket messages
// fed through one socket's reassembler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/mapping.hpp"
#include <zelkora/state.hpp>

namespace {

void apply_all(zelkora::AppState& state, zelkora::dxtrade::AtmosphereFrame frame) {
    for (auto& message : frame.messages) {
        for (auto& event : zelkora::dxtrade::into_broker_events(std::move(message))) state.apply(std::move(event));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the text is cut into WebSocket messages.
    const unsigned cut_every = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    zelkora::AppState whole;
    apply_all(whole, zelkora::dxtrade::parse_atmosphere_frame(text));

    zelkora::AppState pieces;
    zelkora::dxtrade::FrameReassembler reassembler;
    for (std::size_t at = 0; at < text.size(); at += cut_every) {
        apply_all(pieces, reassembler.feed(text.substr(at, cut_every)));
    }
    return 0;
}
