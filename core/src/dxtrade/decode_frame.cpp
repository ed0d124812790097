// Splitting Atmosphere text into envelopes under the plain bar-split rules.

#include "dxtrade/auth.hpp"
#include "dxtrade/decode_wire.hpp"
#include "json_record.hpp"

namespace zelkora::dxtrade {
namespace detail {

namespace {

// Builds the document as json::parse does (a repeated key is kept last and
// listed under the internal member of its object), but without the library's
// callback parser: that one rescans all earlier siblings whenever an object
// closes, which makes an array of n objects cost n² — a snapshot of 10,000
// orders spent more time there than in reading the text.
class PushDom final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    // The new container is placed in its parent first and the stack then keeps a pointer to it, so
    // children are written straight into the final tree and nothing is copied when it closes. The
    // size hint is not used.
    bool start_object(std::size_t) override {
        open_.push_back({put_slot(Json::value_t::object), {}});
        return true;
    }
    // Prepares the slot that the next value fills. For {"a":1,"a":2} the first key creates the
    // slot and 1 goes in; the second finds it taken, records "a" as repeated and clears it, and 2
    // goes in. A key seen three times is recorded twice.
    bool key(string_t& k) override {
        auto& members = open_.back().value->get_ref<Json::object_t&>();
        auto [it, inserted] = members.try_emplace(k);
        if (!inserted) {
            open_.back().repeated.push_back(k);
            it->second = nullptr;
        }
        member_ = &it->second;
        return true;
    }
    bool end_object() override {
        Open& o = open_.back();
        // The list can only be added here, once the last key is known, and before the pop that
        // destroys it. Objects without repeats get no extra member.
        if (!o.repeated.empty()) (*o.value)[std::string(json::kRepeatedKeysMember)] = std::move(o.repeated);
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open_.push_back({put_slot(Json::value_t::array), {}});
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    // Returning false stops the parser and makes sax_parse return false, so parse_push reads the
    // text kept here and leaves the half-built root alone.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    Json root;
    std::string error_;

private:
    // A container still being filled. The pointer leads into the tree under root and owns nothing;
    // the list collects repeated keys and stays empty for arrays.
    struct Open {
        Json* value;
        std::vector<std::string> repeated;
    };

    template <class V>
    bool put(V&& v) {
        put_slot(std::forward<V>(v));
        return true;
    }
    // Places a value where the document expects the next one; gives its place.
    template <class V>
    Json* put_slot(V&& v) {
        // With nothing open, the value is the document itself, whether a scalar or the outermost
        // container.
        if (open_.empty()) {
            root = Json(std::forward<V>(v));
            return &root;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            // Growing the array may move its elements, which would break pointers to them. That
            // cannot hurt the stack: an element is only added while this array is the innermost
            // open container, so no pointer to an earlier element is still on it.
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }

    std::vector<Open> open_;
    // Slot of the latest key in the innermost object. It is used by the value that directly
    // follows the key, before another key can be inserted or a nested object can change it.
    Json* member_ = nullptr;
};

}  // namespace

Result<Json> parse_push(std::string_view text) {
    PushDom dom;
    bool ok = false;
    // Errors arrive in two ways, through parse_error or as an exception thrown while the tree is
    // built. Both end up in error_, so there is one failure path below.
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &dom);
    } catch (const Json::exception& e) {
        dom.error_ = e.what();
    }
    if (ok) return std::move(dom.root);
    std::string message = std::move(dom.error_);
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
        if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return fail(Error::json(message));
}

// An empty part is not a number, and a sign, space or decimal point also makes the answer false.
bool is_digits(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only the length and the characters count; where the dashes stand is not looked at.
bool is_uuid_shaped(std::string_view part) {
    if (part.size() != 36) return false;
    for (char c : part) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// For "7|{...}|" the parts are "7", which is skipped as a length, the envelope, and an empty part,
// also skipped. Lengths are not compared with the text, so a bar inside the JSON cuts it into
// pieces that are parsed separately. Only the first UUID-shaped part becomes the tracking id; a
// later one is treated as an envelope.
void FrameDecoder::split_parts(std::string_view text) {
    std::size_t start = 0;
    // The equality matters: after a closing bar, start equals the size, substr still accepts that
    // and gives an empty part, and the missing next bar ends the loop.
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

// A part that does not parse is logged and dropped alone; the parts after it are still decoded.
void FrameDecoder::decode_part(std::string_view part) {
    auto parsed = parse_push(part);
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

// Consumes the parsed value; raw is the text it came from and serves the log lines only.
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
    // The check keeps the account id from being serialised for each message when debugging is off.
    // The line must come before the envelope is moved away below.
    if (debug_enabled())
        debug_line(fmt::format("[ws] Got message type={} accountId={}\n", envelope->type(),
                               json::dump_compact(envelope->account_id())));
    frame_.messages.push_back(std::move(*envelope).into_message());
}

}  // namespace detail

// Each call starts with a new decoder, so no tracking id carries over from an earlier frame.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    detail::FrameDecoder decoder;
    decoder.split_parts(frame);
    return decoder.take();
}

}  // namespace zelkora::dxtrade
