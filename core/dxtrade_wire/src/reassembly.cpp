#include <dxtrade_wire/reassembly.hpp>

#include <cstdint>
#include <cstring>

#include "decode_wire.hpp"
#include "text/utf8.hpp"

namespace zelkora::dxtrade {

namespace {

// Byte length of the UTF-8 sequence starting with `lead`, by the core's one
// lead-byte rule; a byte that leads no sequence is a stray byte and counts as
// one unit on its own.
std::size_t sequence_length(unsigned char lead) {
    const std::size_t length = utf8::lead_length(lead);
    return length == 0 ? 1 : length;
}

enum class Walk { Complete, Short, InsidePair };

// Advances up to `units` UTF-16 code units from `pos`, leaving in `pos` and
// `units` how far it got and how many are still to come (a UTF-8 sequence cut
// at the end of the text is left for later).
Walk walk_units(std::string_view text, std::size_t& pos, std::size_t& units) {
    while (units > 0) {
        // ASCII counts one unit a byte: runs of it go eight bytes at a time.
        while (units >= 8 && pos + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
            units -= 8;
        }
        if (units == 0) break;
        if (pos >= text.size()) return Walk::Short;
        std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
        std::size_t weight = len == 4 ? 2 : 1;
        if (pos + len > text.size()) return Walk::Short;
        if (weight > units) return Walk::InsidePair;
        pos += len;
        units -= weight;
    }
    return Walk::Complete;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Text whose prefix cannot be trusted: whole when it is one JSON value (a "|"
// inside it then survives), otherwise by the plain bar-split rules.
void decode_rest(detail::FrameDecoder& decoder, std::string_view rest) {
    if (!decoder.decode_whole(rest)) decoder.split_parts(rest);
}

// The longest length prefix worth believing (a larger one is a corrupt prefix).
constexpr std::size_t kMaxDigits = 10;

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t len = sequence_length(static_cast<unsigned char>(utf8[pos]));
        units += len == 4 ? 2 : 1;
        pos += len;
    }
    return units;
}

void FrameReassembler::wait(std::size_t body, std::size_t counted, std::size_t missing) {
    Waiting w;
    w.body = body;
    w.counted = counted;
    w.missing = missing;
    w.scanned = body;
    waiting_ = w;
}

void FrameReassembler::scan_shape() {
    Waiting& w = *waiting_;
    const std::string_view text = pending_;
    std::size_t i = w.scanned;
    for (; i < text.size() && !w.impossible; ++i) {
        const char c = text[i];
        if (!w.started) {
            if (is_space(c)) continue;
            if (c == '{' || c == '[') {
                w.started = true;
                w.depth = 1;
            } else {
                w.impossible = true;
            }
        } else if (w.closed) {
            if (!is_space(c)) w.impossible = true;
        } else if (w.in_string) {
            if (w.escaped) w.escaped = false;
            else if (c == '\\') w.escaped = true;
            else if (c == '"') w.in_string = false;
        } else if (c == '"') {
            w.in_string = true;
        } else if (c == '{' || c == '[') {
            ++w.depth;
        } else if (c == '}' || c == ']') {
            if (--w.depth == 0) w.closed = true;
        }
    }
    w.scanned = text.size();
}

bool FrameReassembler::keep_waiting(std::string_view message, detail::FrameDecoder& decoder) {
    Waiting& w = *waiting_;
    pending_.append(message);
    if (walk_units(pending_, w.counted, w.missing) != Walk::Short) return false;

    // Still short of the promise. The prefix may be wrong about a message that
    // is already whole; only text that closes one JSON value is worth parsing,
    // and a failed parse stays failed whatever white space follows.
    scan_shape();
    const std::string_view rest = std::string_view(pending_).substr(w.body);
    if (pending_.size() > kMaxPending) {
        decode_rest(decoder, rest);  // the carried text grew past the cap
    } else if (w.impossible || !w.closed || !decoder.decode_whole(rest)) {
        if (w.closed) w.impossible = true;
        return true;
    }
    pending_.clear();
    waiting_.reset();
    return true;
}

AtmosphereFrame FrameReassembler::feed(std::string_view message) { return feed(message, nullptr); }

AtmosphereFrame FrameReassembler::feed(std::span<char> buffer, std::size_t length) {
    static_assert(kReadPadding >= json::kReadPadding);
    const std::string_view message(buffer.data(), length);
    if (buffer.size() < length || buffer.size() - length < kReadPadding) return feed(message, nullptr);
    // Zeros, as in a padded copy: the parser may look past the end of a text
    // that stops short, and must find there what a copy would hold.
    std::memset(buffer.data() + length, 0, kReadPadding);
    return feed(message, buffer.data() + length);
}

AtmosphereFrame FrameReassembler::feed(std::string_view message, const char* padding) {
    detail::FrameDecoder decoder;
    // The message is read in place unless carried text comes first.
    std::string buf;
    std::string_view text = message;
    if (waiting_) {
        if (keep_waiting(message, decoder)) return decoder.take();
        // The promised length is there: decode the carried text from its prefix on.
        buf = std::move(pending_);
        waiting_.reset();
    } else if (!pending_.empty()) {
        buf = std::move(pending_);
        buf.append(message);
    }
    pending_.clear();
    if (!buf.empty()) {
        // Carried text gets its padding appended (usually within its spare
        // capacity) and is read where it stands too.
        const std::size_t length = buf.size();
        buf.append(kReadPadding, '\0');
        text = std::string_view(buf).substr(0, length);
        decoder.padded_at(buf.data() + length);
    } else if (padding) {
        decoder.padded_at(padding);
    }

    std::size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && is_space(text[p])) ++p;
        if (p >= text.size()) break;

        std::size_t d = p;
        while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
        const std::size_t digits = d - p;

        if (digits > 0 && d == text.size()) {
            // The message ends inside a length prefix: wait for the rest.
            if (digits <= kMaxDigits) pending_ = std::string(text.substr(p));
            break;
        }
        if (digits == 0 || text[d] != '|' || digits > kMaxDigits) {
            // No usable prefix: unprefixed JSON passes whole, the rest by the plain rules.
            decode_rest(decoder, text.substr(p));
            break;
        }

        std::size_t length = 0;  // at most kMaxDigits digits: no overflow
        for (std::size_t i = p; i < d; ++i) length = length * 10 + static_cast<std::size_t>(text[i] - '0');
        const std::size_t q = d + 1;
        std::size_t end = q;
        std::size_t missing = length;
        const Walk walk = length > kMaxPending ? Walk::InsidePair : walk_units(text, end, missing);
        if (walk == Walk::Short) {
            // Carry the message over; later pieces are only counted and scanned
            // (the same checks as for a later piece decide on this one now).
            pending_ = std::string(text.substr(p));
            wait(q - p, end - p, missing);
            keep_waiting({}, decoder);
            break;
        }
        if (walk == Walk::InsidePair) {
            decode_rest(decoder, text.substr(q));
            break;
        }

        const std::string_view message_text = text.substr(q, end - q);
        const std::string_view trimmed = trim(message_text);
        if (trimmed.empty() || message_text == padding_) {
            p = end;  // heartbeat padding
            continue;
        }
        if (decoder.decode_whole(message_text)) {
            p = end;
            continue;
        }
        const std::size_t bar = message_text.find('|');
        if (bar != std::string_view::npos && detail::is_uuid_shaped(message_text.substr(0, bar))) {
            // The opening message: tracking id, client heartbeat interval, padding.
            decoder.split_parts(message_text);
            std::string_view after = message_text.substr(bar + 1);
            std::size_t bar2 = after.find('|');
            if (bar2 != std::string_view::npos) {
                std::string_view third = after.substr(bar2 + 1);
                third = third.substr(0, third.find('|'));
                if (!third.empty()) padding_ = std::string(third);
            }
            p = end;
            continue;
        }
        // The prefix does not fit the text.
        decode_rest(decoder, text.substr(q));
        break;
    }
    return decoder.take();
}

}  // namespace zelkora::dxtrade
