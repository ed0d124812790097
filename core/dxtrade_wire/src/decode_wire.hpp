#pragma once
// Internal to the push decoder: the field tables of the wire records of message
// bodies (exact keys, unknown keys skipped, missing and null alike, a type
// mismatch fails the whole record; a record may be an object or an array of its
// values in field order), read straight from the text by json_record.hpp's
// reader. Includes nlohmann (through json_record.hpp): keep it out of public headers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <dxtrade_wire/messages.hpp>

#include "diagnostics.hpp"
#include "json_record.hpp"
#include "record_tables.hpp"

namespace zelkora::json {

// A field of a wire record: read only, never written.
template <auto M, Rule R = Rule::Plain>
constexpr auto wire_field(std::string_view key) {
    return make_field<M, R, false>(key);
}

#define ZELKORA_DX_WIRE_TABLE(T, ...)                                         \
    template <>                                                               \
    struct RecordFields<dxtrade::T> {                                         \
        static constexpr std::string_view name = #T;                          \
        static constexpr Dialect dialect = Dialect::Wire;                     \
        static std::span<const FieldDesc<dxtrade::T>> fields() {              \
            using W = dxtrade::T;                                             \
            static constexpr std::array table{__VA_ARGS__};                   \
            return table;                                                     \
        }                                                                     \
    };

// "id" is any JSON value but must be there; null counts as missing.
ZELKORA_DX_WIRE_TABLE(DxTradeAccount,
                      wire_field<&W::id, Rule::Required>("id"),
                      wire_field<&W::accountCode>("accountCode"),
                      wire_field<&W::paperMoney>("paperMoney"),
                      wire_field<&W::cashType>("cashType"),
                      wire_field<&W::tradeAssetTypes>("tradeAssetTypes"),
                      wire_field<&W::currency>("currency"))
ZELKORA_DX_WIRE_TABLE(AccountsBody,
                      wire_field<&W::currentAccount>("currentAccount"),
                      wire_field<&W::availableAccounts, Rule::Default>("availableAccounts"))
ZELKORA_DX_WIRE_TABLE(AccountMetricsBody, wire_field<&W::allMetrics>("allMetrics"))
ZELKORA_DX_WIRE_TABLE(QuoteWire,
                      wire_field<&W::symbol>("symbol"),
                      wire_field<&W::bid>("bid"),
                      wire_field<&W::ask>("ask"),
                      wire_field<&W::markPrice>("markPrice"),
                      wire_field<&W::date>("date"))
ZELKORA_DX_WIRE_TABLE(TradeWire,
                      wire_field<&W::symbol>("symbol"),
                      wire_field<&W::last>("last"),
                      wire_field<&W::volume>("volume"),
                      wire_field<&W::quantity>("quantity"),
                      wire_field<&W::time>("time"),
                      wire_field<&W::lastDirection>("lastDirection"))
ZELKORA_DX_WIRE_TABLE(SummaryWire,
                      wire_field<&W::symbol>("symbol"),
                      wire_field<&W::dayHigh>("dayHigh"),
                      wire_field<&W::dayLow>("dayLow"),
                      wire_field<&W::dayOpen>("dayOpen"),
                      wire_field<&W::dayClosePrice>("dayClosePrice"),
                      wire_field<&W::prevDayClose>("prevDayClose"),
                      wire_field<&W::openInterest>("openInterest"),
                      wire_field<&W::quantity>("quantity"))
ZELKORA_DX_WIRE_TABLE(ShortLocateDestinationsBody,
                      wire_field<&W::destinationCodes, Rule::Default>("destinationCodes"))
ZELKORA_DX_WIRE_TABLE(ShortLocateOrderWire,
                      wire_field<&W::orderId, Rule::Required>("orderId"),
                      wire_field<&W::accountId, Rule::Default>("accountId"),
                      wire_field<&W::accountCode, Rule::Default>("accountCode"),
                      wire_field<&W::createdTime, Rule::Default>("createdTime"),
                      wire_field<&W::state, Rule::Default>("state"),
                      wire_field<&W::symbol, Rule::Default>("symbol"),
                      wire_field<&W::requestedQuantity, Rule::Default>("requestedQuantity"),
                      wire_field<&W::offerQuantity, Rule::Default>("offerQuantity"),
                      wire_field<&W::filledQuantity, Rule::Default>("filledQuantity"),
                      wire_field<&W::offerPrice, Rule::Default>("offerPrice"),
                      wire_field<&W::fillPrice, Rule::Default>("fillPrice"),
                      wire_field<&W::totalPrice, Rule::Default>("totalPrice"),
                      wire_field<&W::provider, Rule::Default>("provider"),
                      wire_field<&W::expiresIn, Rule::Default>("expiresIn"),
                      wire_field<&W::rejectReason>("rejectReason"))
ZELKORA_DX_WIRE_TABLE(ShortLocateUpdateBody,
                      wire_field<&W::id>("id"),
                      wire_field<&W::requestId>("requestId"),
                      wire_field<&W::symbol>("symbol"),
                      wire_field<&W::requestedQuantity>("requestedQuantity"),
                      wire_field<&W::quantity>("quantity"),
                      wire_field<&W::destination>("destination"),
                      wire_field<&W::status>("status"),
                      wire_field<&W::availableQuantity>("availableQuantity"),
                      wire_field<&W::rate>("rate"),
                      wire_field<&W::ratePerShare>("ratePerShare"),
                      wire_field<&W::totalCost>("totalCost"),
                      wire_field<&W::expiresAt>("expiresAt"),
                      wire_field<&W::expirationTime>("expirationTime"),
                      wire_field<&W::createdTime>("createdTime"),
                      wire_field<&W::message>("message"))
ZELKORA_DX_WIRE_TABLE(DefaultRoutesBody, wire_field<&W::defaultRoutes, Rule::Required>("defaultRoutes"))
ZELKORA_DX_WIRE_TABLE(UserSettingsBody, wire_field<&W::settings, Rule::Required>("settings"))
ZELKORA_DX_WIRE_TABLE(LadderSymbolWire,
                      wire_field<&W::symbol, Rule::Required>("symbol"),
                      wire_field<&W::modelFilter, Rule::Required>("modelFilter"))
ZELKORA_DX_WIRE_TABLE(LadderExchangeWire,
                      wire_field<&W::exchangeCode, Rule::Required>("exchangeCode"),
                      wire_field<&W::size, Rule::Default>("size"))
ZELKORA_DX_WIRE_TABLE(LadderLevelWire,
                      wire_field<&W::price, Rule::Required>("price"),
                      wire_field<&W::size, Rule::Required>("size"),
                      wire_field<&W::marketMakerTOs, Rule::Default>("marketMakerTOs"))
ZELKORA_DX_WIRE_TABLE(LadderBookWire,
                      wire_field<&W::orderBookSymbol, Rule::Required>("orderBookSymbol"),
                      wire_field<&W::bids, Rule::Default>("bids"),
                      wire_field<&W::asks, Rule::Default>("asks"))
ZELKORA_DX_WIRE_TABLE(TimeAndSaleEntryWire,
                      wire_field<&W::time, Rule::Required>("time"),
                      wire_field<&W::exchangeCode>("exchangeCode"),
                      wire_field<&W::price, Rule::Required>("price"),
                      wire_field<&W::size, Rule::Required>("size"),
                      wire_field<&W::type>("type"))
ZELKORA_DX_WIRE_TABLE(TimeAndSaleSymbolWire,
                      wire_field<&W::symbol, Rule::Required>("symbol"),
                      wire_field<&W::list, Rule::Default>("list"))
#undef ZELKORA_DX_WIRE_TABLE

}  // namespace zelkora::json

namespace zelkora::dxtrade::detail {

// Decodes one envelope's text. The error is malformed when the text is not
// JSON; otherwise it is the envelope's own (a body that does not fit its
// record still gives a message: Unhandled). With `zeros_after` zero bytes
// past the text it is read where it lies (see json::Document::open).
std::expected<DxTradeMessage, json::ReadError> decode_envelope(std::string_view text,
                                                               std::size_t zeros_after = 0);

// Decoding of Atmosphere text under the plain bar-split rules, shared by
// parse_atmosphere_frame and the socket's reassembler. The first UUID-shaped
// part seen by one decoder is the tracking id.
class FrameDecoder {
public:
    // Splits at every "|" and decodes each part.
    void split_parts(std::string_view text);
    // Decodes one part as an envelope (with the diagnostics of a failed part).
    void decode_part(std::string_view part);
    // Decodes text that is one JSON object or array (white space around it
    // allowed) as one envelope; false, with nothing decoded or written, when
    // the text is not that.
    bool decode_whole(std::string_view text);

    // A text handed in from now on that ends at `padding` is followed by
    // json::kReadPadding zero bytes, and is read where it lies.
    void padded_at(const char* padding) { padding_ = padding; }

    AtmosphereFrame take() { return std::move(frame_); }
    const AtmosphereFrame& frame() const { return frame_; }

private:
    std::size_t padding_after(std::string_view text) const;

    AtmosphereFrame frame_;
    const char* padding_ = nullptr;
};

bool is_uuid_shaped(std::string_view part);
bool is_digits(std::string_view part);

}  // namespace zelkora::dxtrade::detail
