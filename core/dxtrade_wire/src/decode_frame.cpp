// Splitting Atmosphere text into envelopes under the plain bar-split rules.

#include "debug_switch.hpp"
#include "decode_wire.hpp"
#include "json_record.hpp"

namespace zelkora::dxtrade {
namespace detail {

bool is_digits(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_uuid_shaped(std::string_view part) {
    if (part.size() != 36) return false;
    for (char c : part) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

void FrameDecoder::split_parts(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t bar = text.find('|', start);
        std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (!part.empty() && !is_digits(part)) {
            if (!frame_.tracking_id && is_uuid_shaped(part)) frame_.tracking_id = std::string(part);
            else decode_part(part);
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
}

void FrameDecoder::decode_part(std::string_view part) {
    auto parsed = json::parse(part);
    if (!parsed) {
        if (part.empty() || part.front() != '{') {
            debug_line(fmt::format("[ws] Non-JSON frame part ({} chars): {}\n", part.size(), cut_chars(part, 200)));
        } else {
            debug_line(fmt::format("[ws] Failed to parse envelope: {} | raw: {}\n", parsed.error().message(),
                                   cut_chars(part, 300)));
        }
        return;
    }
    decode_value(std::move(*parsed), part);
}

void FrameDecoder::decode_value(Json&& value, std::string_view raw) {
    auto envelope = WsEnvelope::from_json(std::move(value));
    if (!envelope) {
        if (raw.empty() || raw.front() != '{') {
            debug_line(fmt::format("[ws] Non-JSON frame part ({} chars): {}\n", raw.size(), cut_chars(raw, 200)));
        } else {
            debug_line(fmt::format("[ws] Failed to parse envelope: {} | raw: {}\n", envelope.error(),
                                   cut_chars(raw, 300)));
        }
        return;
    }
    if (debug_enabled())
        debug_line(fmt::format("[ws] Got message type={} accountId={}\n", envelope->type(),
                               json::dump_compact(envelope->account_id())));
    frame_.messages.push_back(std::move(*envelope).into_message());
}

}  // namespace detail

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    detail::FrameDecoder decoder;
    decoder.split_parts(frame);
    return decoder.take();
}

}  // namespace zelkora::dxtrade
