#pragma once
// Reassembly of Atmosphere messages across WebSocket messages of one socket.
// The server prefixes every write with its length in UTF-16 code units
// ("<len>|<message>"); trusting those lengths keeps messages whose JSON holds
// a "|" and messages that arrive split over several WebSocket messages. Where
// a prefix and the text disagree, the plain bar-split rules of
// parse_atmosphere_frame apply to the rest of that WebSocket message.

#include <cstddef>
#include <string>
#include <optional>
#include <span>
#include <string_view>

#include <dxtrade_wire/messages.hpp>

namespace zelkora::dxtrade {

namespace detail {
class FrameDecoder;
}

class FrameReassembler {
public:
    // An incomplete message longer than this is given up (and decoded by the
    // plain rules) instead of being carried over further. The push socket
    // refuses longer WebSocket messages with the same bound, so one message
    // is never cut by one side and kept by the other. An account of 100,000
    // orders pushes about 29 MB.
    static constexpr std::size_t kMaxPending = 64 * 1024 * 1024;

    // Bytes past a message that let it be decoded where it lies (see below).
    static constexpr std::size_t kReadPadding = 64;

    // Decodes one complete WebSocket text message together with any text
    // carried over from the previous ones.
    AtmosphereFrame feed(std::string_view message);
    // The same for a message in the first `length` bytes of `buffer`: with at
    // least kReadPadding bytes after it, which the decoder may overwrite, the
    // message is decoded where it lies instead of in a padded copy.
    AtmosphereFrame feed(std::span<char> buffer, std::size_t length);

    // Text held back waiting for the rest of a message.
    const std::string& pending() const { return pending_; }

private:
    // What is known about a carried-over message whose prefix promised more
    // text, so that each later piece is looked at only once: a snapshot of
    // megabytes in many pieces must not cost a rescan of everything carried.
    struct Waiting {
        std::size_t body = 0;     // offset of the message text in pending_
        std::size_t counted = 0;  // offset in pending_ up to which units are counted
        std::size_t missing = 0;  // UTF-16 units still promised
        // Shape of the carried text as one JSON value, seen incrementally:
        // only when it could be whole is the wrong-prefix fallback parsed.
        std::size_t scanned = 0;  // offset in pending_ up to which the shape is known
        int depth = 0;
        bool started = false;     // the opening bracket was seen
        bool closed = false;      // the value's closing bracket was seen
        bool in_string = false;
        bool escaped = false;
        bool impossible = false;  // cannot be one JSON value, whatever follows
    };

    // Starts waiting on pending_ whose message text begins at `body`, with
    // units counted up to `counted` and `missing` still promised.
    void wait(std::size_t body, std::size_t counted, std::size_t missing);
    // Advances the JSON shape over the carried text not yet scanned.
    void scan_shape();
    // Appends a piece to a waited-on message; true when it is still incomplete
    // and nothing is to be decoded yet.
    bool keep_waiting(std::string_view message, detail::FrameDecoder& decoder);
    // feed() with the decoder told where the zeroed padding after `message` starts.
    AtmosphereFrame feed(std::string_view message, const char* padding);

    std::string pending_;
    std::string padding_ = "X";
    std::optional<Waiting> waiting_;
};

// Number of UTF-16 code units of UTF-8 text (1 per 1-3 byte sequence, 2 per
// 4-byte sequence).
std::size_t utf16_length(std::string_view utf8);

}  // namespace zelkora::dxtrade
