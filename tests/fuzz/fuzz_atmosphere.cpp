// Push frames from the server, through the wire library alone: one frame on its
// own, and the same bytes cut into several WebSocket messages fed through one
// socket's reassembler, both as the socket hands them over (decoded where they
// lie, in a buffer with room after the text) and copied. The two must decode to
// the same messages. fuzz_push_events takes the decoded messages on to the
// events and the state they change.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <dxtrade_wire/messages.hpp>
#include <dxtrade_wire/reassembly.hpp>

using zelkora::dxtrade::AtmosphereFrame;
using zelkora::dxtrade::FrameReassembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the text is cut into WebSocket messages.
    const unsigned cut_every = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)zelkora::dxtrade::parse_atmosphere_frame(text);

    FrameReassembler copying;
    FrameReassembler in_place;
    std::vector<char> buffer;
    for (std::size_t at = 0; at < text.size(); at += cut_every) {
        const std::string_view piece = text.substr(at, cut_every);
        const AtmosphereFrame copied = copying.feed(piece);
        // As the socket's buffer holds a message: the text, then spare bytes of
        // whatever the buffer held before, which the decoder may overwrite.
        buffer.assign(piece.begin(), piece.end());
        buffer.resize(piece.size() + FrameReassembler::kReadPadding, '"');
        const AtmosphereFrame placed = in_place.feed(std::span<char>(buffer), piece.size());
        if (copied.tracking_id != placed.tracking_id || copied.messages != placed.messages) __builtin_trap();
    }
    return 0;
}
