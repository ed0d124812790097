#pragma once
// Reassembly of Atmosphere messages across WebSocket messages of one socket.
// The server prefixes every write with its length in UTF-16 code units
// ("<len>|<message>"); trusting those lengths keeps messages whose JSON holds
// a "|" and messages that arrive split over several WebSocket messages. Where
// a prefix and the text disagree, the plain bar-split rules of
// parse_atmosphere_frame apply to the rest of that WebSocket message.

#include <cstddef>
#include <string>
#include <string_view>

#include "dxtrade/types.hpp"

namespace zelkora::dxtrade {

class FrameReassembler {
public:
    // An incomplete message longer than this is given up (and decoded by the
    // plain rules) instead of being carried over further.
    static constexpr std::size_t kMaxPending = 16 * 1024 * 1024;

    // Decodes one complete WebSocket text message together with any text
    // carried over from the previous ones.
    AtmosphereFrame feed(std::string_view message);

    // Text held back waiting for the rest of a message.
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
    std::string padding_ = "X";
};

// Number of UTF-16 code units of UTF-8 text (1 per 1-3 byte sequence, 2 per
// 4-byte sequence).
std::size_t utf16_length(std::string_view utf8);

}  // namespace zelkora::dxtrade
