// Splitting Atmosphere text into envelopes under the plain bar-split rules.

#include "debug_switch.hpp"
#include "decode_wire.hpp"
#include <fmt/format.h>
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {
namespace detail {

// Empty text is not a number, so callers need no separate check before treating a part as a length
// prefix.
bool is_digits(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

// Checks only the length and the alphabet, not where the dashes stand: 36 hex digits without a
// dash pass too.
bool is_uuid_shaped(std::string_view part) {
    if (part.size() != 36) return false;
    for (char c : part) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// For "5|{...}" the part "5" is dropped as a length and "{...}" goes to decode_part. The number is
// not compared with the text, so a bar inside JSON cuts that message in two.
void FrameDecoder::split_parts(std::string_view text) {
    std::size_t start = 0;
    // After a trailing bar start equals text.size(); substr still accepts that and gives an empty
    // part, which is skipped.
    while (start <= text.size()) {
        std::size_t bar = text.find('|', start);
        std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (!part.empty() && !is_digits(part)) {
            // Only the first such part becomes the tracking id; a later one is decoded like any
            // other part.
            if (!frame_.tracking_id && is_uuid_shaped(part)) frame_.tracking_id = std::string(part);
            else decode_part(part);
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

void failed_part_line(std::string_view raw, std::string_view error) {
    if (raw.empty() || raw.front() != '{') {
        diagnostics::debug("[ws] Non-JSON frame part ({} chars): {}\n", raw.size(), cut_chars(raw, 200));
    } else {
        diagnostics::debug("[ws] Failed to parse envelope: {} | raw: {}\n", error, cut_chars(raw, 300));
    }
}

}  // namespace

// Only a text that ends where the zeros start is read in place: one followed
// by more of the message would show the parser other bytes than a copy does.
std::size_t FrameDecoder::padding_after(std::string_view text) const {
    if (!padding_ || text.data() + text.size() != padding_) return 0;
    return json::kReadPadding;
}

// A part that fails costs only itself: split_parts goes on with the next one.
void FrameDecoder::decode_part(std::string_view part) {
    auto message = decode_envelope(part, padding_after(part));
    if (!message) {
        failed_part_line(part, message.error().message);
        return;
    }
    frame_.messages.push_back(std::move(*message));
}

// False means the text gave no message and the caller may try another reading. True also covers
// JSON that is no valid envelope, where nothing is added to frame_.
bool FrameDecoder::decode_whole(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || (t.front() != '{' && t.front() != '[')) return false;
    // If trim cut trailing whitespace, t no longer ends at padding_, so padding_after gives 0.
    auto message = decode_envelope(t, padding_after(t));
    if (!message) {
        if (message.error().malformed) return false;
        failed_part_line(t, message.error().message);
        return true;
    }
    frame_.messages.push_back(std::move(*message));
    return true;
}

}  // namespace detail

// The decoder lives for this call only, so a message cut off at the end of the frame is not
// carried over.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    detail::FrameDecoder decoder;
    decoder.split_parts(frame);
    return decoder.take();
}

}  // namespace zelkora::dxtrade
