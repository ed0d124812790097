// Push frames from the server, through the wire library alone: one frame on its
// own, and the same bytes cut into several WebSocket messages fed through one
// socket's reassembler. fuzz_push_events takes the decoded messages on to the
// events and the state they change.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <dxtrade_wire/messages.hpp>
#include <dxtrade_wire/reassembly.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the text is cut into WebSocket messages.
    const unsigned cut_every = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)zelkora::dxtrade::parse_atmosphere_frame(text);

    zelkora::dxtrade::FrameReassembler reassembler;
    for (std::size_t at = 0; at < text.size(); at += cut_every) (void)reassembler.feed(text.substr(at, cut_every));
    return 0;
}
