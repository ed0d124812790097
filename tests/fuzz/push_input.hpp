#pragma once
// The input of the push targets: a frame on its own, and the same bytes cut
// into several WebSocket messages fed through one socket's reassembler, where
// they lie (as the socket hands them over), down to the events and the state
// they change. fuzz_push_events runs it as a plain run does, and
// fuzz_push_events_debug with the debug log on, which decodes differently.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/mapping.hpp"
#include <zelkora/state.hpp>

namespace fuzz_push {

inline void apply_all(zelkora::AppState& state, zelkora::dxtrade::AtmosphereFrame frame) {
    for (auto& message : frame.messages) zelkora::dxtrade::apply_message(state, std::move(message));
}

inline void run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // The first byte chooses where the text is cut into WebSocket messages.
    const unsigned cut_every = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    zelkora::AppState whole;
    apply_all(whole, zelkora::dxtrade::parse_atmosphere_frame(text));

    zelkora::AppState pieces;
    zelkora::dxtrade::FrameReassembler reassembler;
    std::vector<char> buffer;
    for (std::size_t at = 0; at < text.size(); at += cut_every) {
        const std::string_view piece = text.substr(at, cut_every);
        buffer.assign(piece.begin(), piece.end());
        buffer.resize(piece.size() + zelkora::dxtrade::FrameReassembler::kReadPadding);
        apply_all(pieces, reassembler.feed(std::span<char>(buffer), piece.size()));
    }
}

}  // namespace fuzz_push
