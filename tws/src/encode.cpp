// Framing, the handshake, and every request the client sends, at version 178.

#include <charconv>
#include <cmath>
#include <limits>

#include "tws/client.hpp"
#include "tws/wire.hpp"

namespace tws::wire {

namespace {

// Shifts out the most significant byte first, so the result does not depend on the host's byte
// order: 300 becomes the bytes 00 00 01 2C.
void put_be32(std::string& out, std::uint32_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
}

// TWS reads fields up to a NUL; a NUL or control byte inside a text would shift
// every later field, so such texts never go out.
Result<void> check_text(std::string_view text, const char* what) {
    // The loop variable must be unsigned. With a signed char, bytes from 0x80 up would turn
    // negative, compare below 0x20, and every non-ASCII UTF-8 text would be rejected.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return fail(Error::Kind::invalid_argument, std::string("control character in ") + what);
        }
    }
    return {};
}

// Builds one message payload as a run of NUL-terminated fields. The fields carry no names, so the
// order of the calls is the wire layout, and one call more or less shifts the meaning of all that
// follow. Errors from text() are held back so that calls can be chained. A chain that uses text()
// must therefore end in result(), because take() returns the bytes without looking at the error.
class Fields {
public:
    Fields& add(std::string_view s) {
        out_.append(s);
        out_.push_back('\0');
        return *this;
    }
    Fields& text(std::string_view s, const char* what) {
        // Only the first error is kept, so the caller hears about the earliest bad field. The bad
        // text is still appended, but result() then returns the error instead of the bytes.
        if (auto ok = check_text(s, what); !ok && !error_) error_ = ok.error();
        return add(s);
    }
    Fields& num(long long v) {
        // A 64-bit value needs at most 20 characters with its sign, so the buffer cannot run out
        // and r.ec needs no check.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return add(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    // An unset value becomes an empty field, which differs from a set zero, sent as "0".
    Fields& dbl(std::optional<double> v) { return add(v ? format_double(*v) : std::string()); }
    Fields& flag(bool b) { return add(b ? "1" : "0"); }
    Fields& empty(int n = 1) {
        // An empty field is still a lone NUL, so empty(2) adds two bytes and keeps the later
        // fields in their places.
        for (int i = 0; i < n; ++i) add("");
        return *this;
    }
    // Moves the text out, as take() does, so the builder is spent after either call.
    Result<std::string> result() {
        if (error_) return std::unexpected(*error_);
        return std::move(out_);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::optional<Error> error_;
};

}  // namespace

// NaN, positive infinity and the largest double all stand for "no value" and give an empty string.
// Otherwise 100.0 gives "100" and 0.1 gives "0.1". std::to_chars ignores the locale, so the
// decimal separator is always a point.
std::string format_double(double v) {
    if (std::isnan(v) || v >= std::numeric_limits<double>::max()) return "";
    // Whole numbers below 2^53 as plain integers; others in shortest round-trip form.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    char buf[64];
    // Fixed notation is tried first so that small prices avoid an exponent: 0.00001 stays
    // "0.00001" rather than "1e-05". A value such as 1e-300 does not fit 64 characters that way,
    // so the next line retries in the shortest form, which does fit.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The four-byte length counts the payload only, not itself: "abc" becomes 00 00 00 03 followed by
// the three letters. The request builders below return bare payloads, which still need this step
// before they are sent.
std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    put_be32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// Each field gets its NUL, the last one included, so {"a", ""} gives "a" and two NULs. Unlike
// Fields::text, nothing here checks the contents for control characters.
std::string join_fields(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out.append(f);
        out.push_back('\0');
    }
    return out;
}

std::string handshake_request() {
    // The explicit length keeps the trailing NUL, at which a plain C string constructor would
    // stop. This prefix stands outside the frame: only the version range after it is counted by a
    // length. The returned bytes are thus ready to send and must not go through frame() again.
    std::string out("API\0", 4);
    std::string range = "v" + std::to_string(kMinClientVersion) + ".." + std::to_string(kMaxClientVersion);
    out += frame(range);
    return out;
}

std::string start_api(int client_id) {
    // version 2, client id, optional capabilities (none)
    return Fields().num(out::start_api).num(2).num(client_id).empty().take();
}

std::string req_managed_accts() { return Fields().num(out::req_managed_accts).num(1).take(); }

Result<std::string> req_account_summary(int req_id, std::string_view group, std::string_view tags) {
    return Fields()
        .num(out::req_account_summary)
        .num(1)
        .num(req_id)
        .text(group, "account summary group")
        .text(tags, "account summary tags")
        .result();
}

std::string cancel_account_summary(int req_id) {
    return Fields().num(out::cancel_account_summary).num(1).num(req_id).take();
}

std::string req_positions() { return Fields().num(out::req_positions).num(1).take(); }
std::string cancel_positions() { return Fields().num(out::cancel_positions).num(1).take(); }
std::string req_all_open_orders() { return Fields().num(out::req_all_open_orders).num(1).take(); }

// The request id follows the message id directly, with no version field between them as in
// req_account_summary. cancel_pnl has the same shape.
Result<std::string> req_pnl(int req_id, std::string_view account, std::string_view model_code) {
    return Fields()
        .num(out::req_pnl)
        .num(req_id)
        .text(account, "account")
        .text(model_code, "model code")
        .result();
}

std::string cancel_pnl(int req_id) { return Fields().num(out::cancel_pnl).num(req_id).take(); }

Result<std::string> req_matching_symbols(int req_id, std::string_view pattern) {
    return Fields().num(out::req_matching_symbols).num(req_id).text(pattern, "symbol pattern").result();
}

// The contract fields run in the same order as in place_order and req_mkt_data, but what follows
// them differs, so a change to the shared part has to be made in all three.
Result<std::string> req_contract_details(int req_id, const Contract& c, int server_version) {
    Fields f;
    f.num(out::req_contract_details).num(8).num(req_id).num(c.con_id);
    f.text(c.symbol, "symbol").text(c.sec_type, "security type");
    f.text(c.last_trade_date_or_contract_month, "last trade date").dbl(c.strike).text(c.right, "right");
    f.text(c.multiplier, "multiplier").text(c.exchange, "exchange").text(c.primary_exchange, "primary exchange");
    f.text(c.currency, "currency").text(c.local_symbol, "local symbol").text(c.trading_class, "trading class");
    f.flag(false);         // includeExpired
    f.empty(2);            // secIdType, secId
    // A server from 176 on reads one more field, so the field count must follow the negotiated
    // version: three empty fields end the message at 176, two at 175.
    if (server_version >= 176) f.empty();  // issuerId
    return f.result();
}

// Refuses the orders this layout cannot express, then writes the fields in fixed order. Options
// that Order does not supply here go out as constants, since the server still expects a field for
// each. No version field follows the message id.
Result<std::string> place_order(int order_id, const Contract& c, const Order& o, int server_version) {
    // Combination orders need leg fields that the layout below does not write, so sending one
    // would misalign the rest of the message.
    if (c.sec_type == "BAG") {
        return fail(Error::Kind::invalid_argument, "combination orders are not supported");
    }
    // These types bring extra fields of their own into the message, which are not written below.
    // The comparison is exact, including case and the single space.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEG BEST" || o.order_type == "PEG MID") {
        return fail(Error::Kind::invalid_argument, "order type " + o.order_type + " is not supported");
    }
    // Written as !(x > 0) because any comparison with NaN is false, so NaN is refused along with 0
    // and negative numbers. NaN or infinity would otherwise reach format_double and go out as an
    // empty quantity.
    if (!(o.total_quantity > 0) || !std::isfinite(o.total_quantity)) {
        return fail(Error::Kind::invalid_argument, "order quantity must be a positive number");
    }
    Fields f;
    f.num(out::place_order).num(order_id);
    // contract
    f.num(c.con_id).text(c.symbol, "symbol").text(c.sec_type, "security type");
    f.text(c.last_trade_date_or_contract_month, "last trade date").dbl(c.strike).text(c.right, "right");
    f.text(c.multiplier, "multiplier").text(c.exchange, "exchange").text(c.primary_exchange, "primary exchange");
    f.text(c.currency, "currency").text(c.local_symbol, "local symbol").text(c.trading_class, "trading class");
    f.empty(2);  // secIdType, secId
    // main order fields
    f.text(o.action, "action").add(format_double(o.total_quantity)).text(o.order_type, "order type");
    // A price left unset is sent empty, while a price of 0 is sent as "0", so callers should leave
    // out prices the order type does not use.
    f.dbl(o.lmt_price).dbl(o.aux_price);
    f.text(o.tif, "time in force").text(o.oca_group, "OCA group").text(o.account, "account");
    f.text(o.open_close, "open/close").num(o.origin).text(o.order_ref, "order reference");
    f.flag(o.transmit).num(o.parent_id);
    f.flag(false).flag(false);  // blockOrder, sweepToFill
    f.num(0).num(0);            // displaySize, triggerMethod
    f.flag(o.outside_rth).flag(o.hidden);
    f.empty();                  // sharesAllocation
    f.num(0);                   // discretionaryAmt
    f.text(o.good_after_time, "good-after time").text(o.good_till_date, "good-till date");
    f.empty(3);                 // faGroup, faMethod, faPercentage
    // Servers from 177 on no longer read this field. With modelCode, a 176 server gets five empty
    // fields in a row here and a 177 server gets four.
    if (server_version < 177) f.empty();  // faProfile
    f.empty();                  // modelCode
    f.num(0).empty().num(-1);   // shortSaleSlot, designatedLocation, exemptCode
    f.num(0);                   // ocaType
    f.empty(2);                 // rule80A, settlingFirm
    f.flag(false).empty(2);     // allOrNone, minQty, percentOffset
    f.flag(false).flag(false).empty();  // eTradeOnly, firmQuoteOnly, nbboPriceCap
    f.num(0);                   // auctionStrategy
    f.empty(5);                 // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
    f.flag(false);              // overridePercentageConstraints
    f.empty(2);                 // volatility, volatilityType
    f.empty(2);                 // deltaNeutralOrderType (none: no block follows), deltaNeutralAuxPrice
    f.flag(false).empty();      // continuousUpdate, referencePriceType
    f.empty(2);                 // trailStopPrice, trailingPercent
    f.empty(3);                 // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement (unset: no block)
    f.empty(3);                 // scaleTable, activeStartTime, activeStopTime
    f.empty();                  // hedgeType (empty: no hedgeParam)
    f.flag(false).empty(2);     // optOutSmartRouting, clearingAccount, clearingIntent
    f.flag(false);              // notHeld
    f.flag(false);              // deltaNeutralContract present
    f.empty();                  // algoStrategy (empty: no parameters)
    f.empty();                  // algoId
    f.flag(false);              // whatIf
    f.empty();                  // orderMiscOptions
    f.flag(false);              // solicited
    f.flag(false).flag(false);  // randomizeSize, randomizePrice
    // A count of zero means no condition records follow. Any other count would have to be followed
    // by that many records.
    f.num(0);                   // conditions count
    f.empty(6);                 // adjustedOrderType, triggerPrice, lmtPriceOffset, adjustedStopPrice,
                                // adjustedStopLimitPrice, adjustedTrailingAmount
    f.num(0);                   // adjustableTrailingUnit
    f.empty();                  // extOperator
    f.empty(2);                 // softDollarTier name, value
    f.empty();                  // cashQty
    f.empty(4);                 // mifid2 decision maker/algo, execution trader/algo
    // The one constant flag in this message that is sent as true.
    f.flag(true);               // dontUseAutoPriceForHedge
    f.flag(false);              // isOmsContainer
    f.flag(false);              // discretionaryUpToLimitPrice
    f.empty();                  // usePriceMgmtAlgo (unset)
    f.empty();                  // duration
    f.empty();                  // postToAts
    f.flag(false);              // autoCancelParent
    f.empty();                  // advancedErrorOverride
    f.empty();                  // manualOrderTime
    return f.result();
}

Result<std::string> cancel_order(int order_id, std::string_view manual_order_cancel_time) {
    return Fields()
        .num(out::cancel_order)
        .num(1)
        .num(order_id)
        .text(manual_order_cancel_time, "manual order cancel time")
        .result();
}

}  // namespace tws::wire

namespace tws::wire {

std::string req_completed_orders(bool api_only) {
    return Fields().num(out::req_completed_orders).flag(api_only).take();
}

// Filter texts left empty still take up their fields. The client id is a plain number and is
// always written, so 0 goes out as "0".
Result<std::string> req_executions(int req_id, const ExecutionFilter& filter) {
    return Fields()
        .num(out::req_executions)
        .num(3)
        .num(req_id)
        .num(filter.client_id)
        .text(filter.account, "account")
        .text(filter.time, "execution time")
        .text(filter.symbol, "symbol")
        .text(filter.sec_type, "security type")
        .text(filter.exchange, "exchange")
        .text(filter.side, "side")
        .result();
}

std::string req_current_time() { return Fields().num(out::req_current_time).num(1).take(); }

std::string req_market_data_type(int type) { return Fields().num(out::req_market_data_type).num(1).num(type).take(); }

// The layout is the same for every server version, so no version is passed in. A generic tick list
// with commas stays one field, because only NUL separates fields.
Result<std::string> req_mkt_data(int req_id, const Contract& c, std::string_view generic_ticks, bool snapshot) {
    if (c.sec_type == "BAG") return fail(Error::Kind::invalid_argument, "combination contracts are not supported");
    Fields f;
    f.num(out::req_mkt_data).num(11).num(req_id).num(c.con_id);
    f.text(c.symbol, "symbol").text(c.sec_type, "security type");
    f.text(c.last_trade_date_or_contract_month, "last trade date").dbl(c.strike).text(c.right, "right");
    f.text(c.multiplier, "multiplier").text(c.exchange, "exchange").text(c.primary_exchange, "primary exchange");
    f.text(c.currency, "currency").text(c.local_symbol, "local symbol").text(c.trading_class, "trading class");
    f.flag(false);  // no delta-neutral contract
    f.text(generic_ticks, "generic tick list");
    f.flag(snapshot);
    f.flag(false);  // regulatorySnapshot: a charged snapshot, never asked for
    f.empty();      // mktDataOptions
    return f.result();
}

std::string cancel_mkt_data(int req_id) { return Fields().num(out::cancel_mkt_data).num(2).num(req_id).take(); }

}  // namespace tws::wire
