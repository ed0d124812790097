#pragma once
// Internal to the push decoder: strict readers for the wire records of message
// bodies (exact keys, unknown keys skipped, missing and null alike, a type
// mismatch fails the whole record; a record may be an object or an array of its
// values in field order). Includes nlohmann: keep it out of public headers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <dxtrade_wire/diagnostics.hpp>
#include <dxtrade_wire/messages.hpp>
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade::detail {

using Json = nlohmann::json;
using Err = std::string;

// "string \"abc\"", "integer `5`", ...: how a value is named in reader errors.
std::string describe(const Json& value);
// The parser's own bookkeeping member, never a key from the wire.
bool is_internal_key(std::string_view key);
// True when `key` occurs more than once in the object as the parser saw it.
bool key_repeated(const Json& object, std::string_view key);

template <class T>
struct Conv;

template <>
struct Conv<std::string> {
    static std::expected<std::string, Err> from(const Json& v) {
        if (v.is_string()) return v.get<std::string>();
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
    }
};

template <>
struct Conv<std::int64_t> {
    static std::expected<std::int64_t, Err> from(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return std::unexpected(fmt::format("invalid value: {}, expected i64", describe(v)));
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return std::unexpected(fmt::format("invalid type: {}, expected i64", describe(v)));
    }
};

template <>
struct Conv<double> {
    static std::expected<double, Err> from(const Json& v) {
        if (v.is_number()) return v.get<double>();
        return std::unexpected(fmt::format("invalid type: {}, expected f64", describe(v)));
    }
};

template <>
struct Conv<bool> {
    static std::expected<bool, Err> from(const Json& v) {
        if (v.is_boolean()) return v.get<bool>();
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe(v)));
    }
};

template <>
struct Conv<JsonText> {
    static std::expected<JsonText, Err> from(const Json& v) { return JsonText{json::dump_compact(v)}; }
};

template <class T>
struct Conv<std::vector<T>> {
    static std::expected<std::vector<T>, Err> from(const Json& v) {
        if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(v)));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            auto r = Conv<T>::from(element);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
struct Conv<std::map<std::string, T>> {
    static std::expected<std::map<std::string, T>, Err> from(const Json& v) {
        if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(v)));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_internal_key(it.key())) continue;
            if (key_repeated(v, it.key())) return std::unexpected(fmt::format("duplicate field `{}`", it.key()));
            auto r = Conv<T>::from(it.value());
            if (!r) return std::unexpected(std::move(r.error()));
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
};

// Domain records: the project's record readers.
template <class T>
struct DomainConv {
    static std::expected<T, Err> from(const Json& v) { return json::read<T>(v); }
};
template <> struct Conv<Order> : DomainConv<Order> {};
template <> struct Conv<Position> : DomainConv<Position> {};
template <> struct Conv<Instrument> : DomainConv<Instrument> {};
template <> struct Conv<AccountMetrics> : DomainConv<AccountMetrics> {};

// Walks one record's fields; the first failure sticks.
class Fields {
public:
    Fields(const Json& value, const char* record, std::initializer_list<const char*> keys);

    // The field's value, or nullptr when it is missing or null.
    const Json* at(std::size_t index) const;

    // Absent when missing or null.
    template <class T>
    void opt(std::size_t index, std::optional<T>& out) {
        if (error_) return;
        if (const Json* v = at(index)) set(index, *v, out.emplace());
    }
    // Missing or null is an error.
    template <class T>
    void req(std::size_t index, T& out) {
        if (error_) return;
        if (const Json* v = at(index)) set(index, *v, out);
        else fail(fmt::format("missing field `{}`", keys_[index]));
    }
    // Keeps the default when missing or null.
    template <class T>
    void def(std::size_t index, T& out) {
        if (error_) return;
        if (const Json* v = at(index)) set(index, *v, out);
    }

    template <class T>
    std::expected<T, Err> finish(T value) {
        if (error_) return std::unexpected(std::move(*error_));
        return value;
    }

private:
    template <class T>
    void set(std::size_t index, const Json& v, T& out) {
        auto r = Conv<T>::from(v);
        if (r) out = std::move(*r);
        else fail(fmt::format("{} (field `{}` of {})", r.error(), keys_[index], record_));
    }
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }

    const Json& value_;
    const char* record_;
    std::vector<const char*> keys_;
    std::optional<Err> error_;
};

// Readers of the wire records (defined in decode_message.cpp).
#define ZELKORA_DX_WIRE(T) \
    template <>            \
    struct Conv<T> {       \
        static std::expected<T, Err> from(const Json& v); \
    };
ZELKORA_DX_WIRE(DxTradeAccount)
ZELKORA_DX_WIRE(AccountsBody)
ZELKORA_DX_WIRE(AccountMetricsBody)
ZELKORA_DX_WIRE(QuoteWire)
ZELKORA_DX_WIRE(TradeWire)
ZELKORA_DX_WIRE(SummaryWire)
ZELKORA_DX_WIRE(ShortLocateDestinationsBody)
ZELKORA_DX_WIRE(ShortLocateOrderWire)
ZELKORA_DX_WIRE(ShortLocateUpdateBody)
ZELKORA_DX_WIRE(DefaultRoutesBody)
ZELKORA_DX_WIRE(UserSettingsBody)
ZELKORA_DX_WIRE(LadderSymbolWire)
ZELKORA_DX_WIRE(LadderExchangeWire)
ZELKORA_DX_WIRE(LadderLevelWire)
ZELKORA_DX_WIRE(LadderBookWire)
ZELKORA_DX_WIRE(TimeAndSaleEntryWire)
ZELKORA_DX_WIRE(TimeAndSaleSymbolWire)
#undef ZELKORA_DX_WIRE

// Decoding of Atmosphere text under the plain bar-split rules, shared by
// parse_atmosphere_frame and the socket's reassembler. The first UUID-shaped
// part seen by one decoder is the tracking id.
class FrameDecoder {
public:
    // Splits at every "|" and decodes each part.
    void split_parts(std::string_view text);
    // Decodes one part as an envelope (with the diagnostics of a failed part).
    void decode_part(std::string_view part);
    // Decodes an already parsed value as one envelope (its body is moved out).
    void decode_value(Json&& value, std::string_view raw);

    AtmosphereFrame take() { return std::move(frame_); }
    const AtmosphereFrame& frame() const { return frame_; }

private:
    AtmosphereFrame frame_;
};

bool is_uuid_shaped(std::string_view part);
bool is_digits(std::string_view part);

}  // namespace zelkora::dxtrade::detail
