// Order entry: place (with an informational buying-power pre-check), cancel,
// and close a position.

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "diagnostics.hpp"
#include "dxtrade/session/answers.hpp"
#include "dxtrade/session/connect.hpp"
#include "dxtrade/session/rest.hpp"
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade {

namespace {

using nlohmann::json;
using Uuid = std::array<unsigned char, 16>;

// A random (version 4) UUID from the system's random source.
Uuid random_uuid() {
    // One device per thread: concurrent calls share no generator state, and it is not opened again
    // for each UUID.
    thread_local std::random_device device;
    Uuid bytes;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Each draw gives 32 bits, spread over four bytes from the low end up, so four draws fill
        // the 16 bytes.
        const auto word = static_cast<std::uint32_t>(device());
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    // These two lines set the fixed bits of a version 4 UUID: the high half of byte 6 becomes 4,
    // and the top two bits of byte 8 become 10. A drawn 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string uuid_text(const Uuid& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// The UUID read as one big-endian 128-bit number, modulo 9000, plus 1000.
int request_number(const Uuid& bytes) {
    unsigned remainder = 0;
    // Reducing after each byte gives the same remainder as reducing the whole number, without
    // 128-bit arithmetic. The largest intermediate value is 8999 * 256 + 255 = 2303999, so
    // unsigned cannot overflow.
    for (const unsigned char b : bytes) remainder = (remainder * 256 + b) % 9000;
    return static_cast<int>(remainder) + 1000;
}

// The number is drawn anew on each call and has four digits, 1000 to 9999. place_order passes the
// handle's tracking id as the suffix, close_position a fresh UUID.
std::string request_id(std::string_view suffix) {
    return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), suffix);
}

// An instrument id is sent only when the whole text is a signed 64-bit decimal.
std::optional<std::int64_t> parse_instrument_id(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view number = *text;
    std::string_view digits = number;
    // Only one sign is taken off: "+-5" leaves "-5", which the digit check below rejects, and a
    // lone "-" leaves nothing.
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a leading '-' itself but not a '+'.
    if (number.front() == '+') number = digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Text made only of digits can still be out of range: 9223372036854775808 sets ec and is
    // dropped, while -9223372036854775808 fits.
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// Whole quantities go out as integers, everything else (and 0) as a float.
json quantity_value(double quantity) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The range test must come before the cast, since converting a double outside the int64 range
    // is undefined. 2^63 is excluded because the largest int64 is one less. So 100.0 goes out as
    // 100, while 0.5 stays a float.
    if (quantity != 0 && std::isfinite(quantity) && std::trunc(quantity) == quantity && quantity > -limit &&
        quantity < limit) {
        return static_cast<std::int64_t>(quantity);
    }
    if (quantity == 0) return 0.0;  // also turns -0.0 into 0.0
    return quantity;
}

Result<std::string> body_of(Result<HttpResponse> response) {
    if (!response) return fail(response.error());
    return std::move(response->body);
}

// Returns nothing, so whatever the pre-check answers, place_order goes on to send the order.
void print_pre_check(const Result<HttpResponse>& response) {
    if (!response) {
        diagnostics::write(fmt::format("[order] pre-check failed (continuing): {}\n", response.error().message()));
        return;
    }
    diagnostics::write(rest::pre_check_line(response->body));
}

}  // namespace

// Builds one JSON order, posts it to the pre-check and then to the order endpoint, and returns the
// unparsed body of the second answer. Side, order type and time in force are passed on as given.
Result<std::string> DxTradeHandle::place_order(std::string_view symbol, std::string_view side, double quantity,
                                               std::string_view order_type, std::optional<double> limit_price,
                                               std::optional<double> stop_price, std::string_view tif,
                                               std::optional<std::string_view> position_effect,
                                               std::optional<std::string_view> instrument_id) const {
    const std::optional<std::string> account = current_account();

    json leg = json::object();
    // Absent, empty or non-numeric text leaves the field out; the symbol is sent either way.
    if (const auto id = parse_instrument_id(instrument_id)) leg["instrumentId"] = *id;
    leg["positionEffect"] = std::string(position_effect.value_or("OPENING"));
    leg["ratioQuantity"] = 1;
    leg["symbol"] = std::string(symbol);

    json order = json::object();
    // With no known account the field is still sent, as an empty string; close_position leaves it
    // out instead.
    order["accountId"] = account.value_or(std::string{});
    if (default_stock_route) order["additionalParameters"] = json{{"DXBRO_ROUTING", *default_stock_route}};
    order["legs"] = json::array({leg});
    // A limit price given with another order type is dropped here, as is a stop price below unless
    // the type is a stop type.
    if ((order_type == "LIMIT" || order_type == "STOP_LIMIT") && limit_price) order["limitPrice"] = *limit_price;
    order["orderSide"] = std::string(side);
    order["orderType"] = std::string(order_type);
    // The sign carries the side, whatever sign the caller used: SELL with 100 or -100 gives -100,
    // any other side gives 100.
    order["quantity"] = quantity_value(side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity));
    order["requestId"] = request_id(tracking_id);
    if ((order_type == "STOP_MARKET" || order_type == "STOP_LIMIT") && stop_price) order["stopPrice"] = *stop_price;
    order["timeInForce"] = std::string(tif);

    // Serialized once, so the pre-check sees exactly the bytes of the order, including the same
    // requestId.
    const std::string payload = zelkora::json::dump_compact(order);
    // One header list for both requests: they share one cookie snapshot.
    const HeaderList headers = auth_headers();
    diagnostics::write(fmt::format("[order] payload: {}\n", payload));

    const std::string check_url = base_url + "/api/prospectiveMetrics/orders/single";
    diagnostics::write(fmt::format("[order] POST {} (pre-check)\n", check_url));
    print_pre_check(rest::send_checked(*http, HttpRequest{"POST", check_url, headers, payload}));

    const std::string order_url = base_url + "/api/orders/single";
    diagnostics::write(fmt::format("[order] POST {} (order)\n", order_url));
    return body_of(rest::send_checked(*http, HttpRequest{"POST", order_url, headers, payload}));
}

Result<std::string> DxTradeHandle::cancel_order(std::string_view account_id, std::string_view order_chain_id) const {
    // Both ids come from the caller; the account is not taken from the session, so an order of
    // another account can be named. They travel in the query, and the DELETE has no body.
    const std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url,
                                        rest::encode_query_value(account_id), rest::encode_query_value(order_chain_id));
    return body_of(rest::send_checked(*http, HttpRequest{"DELETE", url, auth_headers(), std::nullopt}));
}

Result<std::string> DxTradeHandle::close_position(std::string_view position_code, std::string_view symbol) const {
    const std::optional<std::string> account = current_account();
    json key = json::object();
    if (account) key["accountId"] = *account;
    key["positionCode"] = std::string(position_code);
    key["symbol"] = std::string(symbol);
    // A braced list of string-and-value pairs becomes a JSON object. Two UUIDs are drawn here: one
    // is the visible suffix, the other only yields the number before it.
    const json body = {{"positionKey", key}, {"requestId", request_id(uuid_text(random_uuid()))}};
    return body_of(rest::send_checked(
        *http, HttpRequest{"POST", base_url + "/api/positions/close", auth_headers(), zelkora::json::dump_compact(body)}));
}

}  // namespace zelkora::dxtrade
