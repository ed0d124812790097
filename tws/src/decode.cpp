// Decoding of everything TWS sends that the client reads, at versions 176..178.

#include <charconv>
#include <cmath>
#include <limits>

#include "tws/client.hpp"
#include "tws/wire.hpp"

#include <zelkora_common/utf8_append.hpp>

namespace tws::wire {

namespace {

// The value 2147483647 marks an unset integer. Reader::i32 swaps it for the caller's default,
// while i64 passes it through as an ordinary number, so an i64 field that can carry the marker has
// to be compared by hand, as parentPermId is.
constexpr int kUnsetInt = std::numeric_limits<int>::max();

Error protocol_error(std::string text) { return Error{Error::Kind::protocol, std::move(text), 0}; }

// Accepts the text only if all of it is one integer: "42" and "+42" give 42, while "", "+", "12a",
// " 7" and anything beyond long long give nullopt.
std::optional<long long> parse_integer(std::string_view s) {
    // from_chars does not take a leading plus sign, so it is cut off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The pointer check is what rejects trailing characters: for "12a" from_chars succeeds with 12
    // and stops at the "a".
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Same whole-text rule as parse_integer, for decimals and exponents. from_chars ignores the
// locale, so the decimal point is always a dot, but it does accept "inf" and "nan"; callers have
// to sort those out themselves.
std::optional<double> parse_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads fields in order. The first problem is remembered and every later read
// yields a default, so a decoder can read straight through and check once.
class Reader {
public:
    // The fields are views into the payload, so the payload must outlive the Reader. The text in
    // what is kept as a bare pointer; decode passes string literals.
    Reader(std::vector<std::string_view> fields, const char* what) : f_(std::move(fields)), what_(what) {}

    // Loops over announced items test this so that they stop at the first problem instead of
    // spinning through the rest of the count.
    bool ok() const { return !error_; }
    // Counts fields not yet read. The comparison comes first because the subtraction is unsigned
    // and would wrap if pos_ were past the end.
    std::size_t remaining() const { return pos_ < f_.size() ? f_.size() - pos_ : 0; }

    // All reads end up here, and this is the one place that moves pos_. Once an error is set it
    // returns an empty view and stays put, which is what makes later reads yield defaults.
    std::string_view raw(const char* name) {
        if (error_) return {};
        if (pos_ >= f_.size()) {
            fail_at(std::string("message ends before field ") + name);
            return {};
        }
        return f_[pos_++];
    }
    std::string str(const char* name) { return std::string(raw(name)); }
    // Consumes n fields without looking at their content; they must still exist, or the message
    // fails as ending early.
    void skip(const char* name, int n = 1) {
        for (int i = 0; i < n; ++i) raw(name);
    }

    // Empty or the unset marker read as `dflt`.
    long long i64(const char* name, long long dflt = 0) {
        auto s = raw(name);
        // After an error raw returns an empty view, so a failed read and an empty field both give
        // the default; ok() tells them apart.
        if (error_ || s.empty()) return dflt;
        // The integer parse goes first because a double cannot hold every whole number above 2^53,
        // so large ids would lose digits.
        auto v = parse_integer(s);
        if (!v) {
            // Some gateways write whole numbers as decimals ("0.0").
            auto d = parse_number(s);
            // "12.0" reads as 12, while "12.5", "inf" and "nan" are refused. The 9.2e18 bound lies
            // just under 2^63, about 9.223e18, so the cast cannot overflow.
            if (d && std::isfinite(*d) && *d == std::floor(*d) && std::fabs(*d) < 9.2e18) return static_cast<long long>(*d);
            bad(name, s);
            return dflt;
        }
        return *v;
    }
    // Narrows i64 to int and fails rather than truncating. Fields that may exceed 2147483647, such
    // as permId, are read with i64 instead.
    int i32(const char* name, int dflt = 0) {
        long long v = i64(name, dflt);
        // The marker equals the largest int, so the range check below would let it through as a
        // real value.
        if (v == kUnsetInt) return dflt;
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            fail_at(std::string("number out of range in field ") + name);
            return dflt;
        }
        return static_cast<int>(v);
    }
    // Gives nullopt for an empty field, an unset marker or an error, so callers can tell "no
    // value" from a real 0. Unreadable text also records an error.
    std::optional<double> opt_dbl(const char* name) {
        auto s = raw(name);
        if (error_ || s.empty()) return std::nullopt;
        auto v = parse_number(s);
        if (!v) {
            bad(name, s);
            return std::nullopt;
        }
        // Unset doubles arrive as Double.MAX_VALUE; unset decimals as 2^127-1.
        if (std::isnan(*v) || std::fabs(*v) >= 1e37) return std::nullopt;
        return v;
    }
    // For struct members that are plain doubles: a missing or unset value becomes 0.0 and can no
    // longer be told from a real zero.
    double dbl(const char* name) { return opt_dbl(name).value_or(0.0); }
    // Empty reads as false. Beyond the four common spellings, any non-zero integer is true, so "2"
    // is true, and text that is not an integer is an error.
    bool flag(const char* name) {
        auto s = raw(name);
        if (error_ || s.empty() || s == "0" || s == "false") return false;
        if (s == "1" || s == "true") return true;
        auto v = parse_integer(s);
        if (!v) bad(name, s);
        return v && *v != 0;
    }
    // A count that announces `per_item` fields each; refuses counts the message cannot hold.
    int count(const char* name, int per_item) {
        // An empty or unset count becomes 0 through the default of i32, which means that no items
        // follow.
        int n = i32(name, 0);
        if (error_) return 0;
        // A negative count is treated as no items. This must come before the cast to size_t, where
        // -1 would turn into a huge number.
        if (n < 0) n = 0;
        // A count of 3 with 2 fields each needs 6 more fields; with 5 left it fails here, before a
        // loop starts on it. per_item may be a lower bound when items vary in length, since the
        // reads themselves still catch a short message.
        if (per_item > 0 && static_cast<std::size_t>(n) * static_cast<std::size_t>(per_item) > remaining()) {
            fail_at(std::string("count in field ") + name + " exceeds the message");
            return 0;
        }
        return n;
    }

    // The whole message was read: nothing may be left over.
    Result<void> finish() {
        // The first read error wins over the leftover check, because after an error pos_ stands
        // still and the fields behind it would be reported as unread.
        if (error_) return std::unexpected(*error_);
        // Leftover fields mean that the decoder and the message disagree about the layout, so
        // values already read may come from the wrong positions. That is why this is an error and
        // not ignored.
        if (pos_ != f_.size()) {
            return std::unexpected(protocol_error(std::string("decoding ") + what_ + ": " +
                                                  std::to_string(f_.size() - pos_) + " unread fields left"));
        }
        return {};
    }
    Result<void> status() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    // Quotes at most 40 characters of the value, so a long field cannot flood the error text.
    void bad(const char* name, std::string_view s) {
        fail_at(std::string("unreadable value '") + std::string(s.substr(0, 40)) + "' in field " + name);
    }
    void fail_at(std::string text) {
        // Keeps the first error only; later ones would be consequences of it. The position is pos_
        // as it stands, so a bad value at index 3, already consumed, is reported as field 4,
        // counting the message id as the first.
        if (!error_) {
            error_ = protocol_error(std::string("decoding ") + what_ + ": " + text + " (field " +
                                    std::to_string(pos_) + " of " + std::to_string(f_.size()) + ")");
        }
    }

    // Views into the payload, not copies; str makes the copies that end up in decoded messages.
    std::vector<std::string_view> f_;
    std::size_t pos_ = 1;  // field 0 is the message id
    const char* what_;
    // Set once by fail_at and not cleared afterwards. It switches every later read to defaults.
    std::optional<Error> error_;
};

// Reads the eight contract fields that open orders, completed orders, executions and positions
// share, in wire order. Currency, local symbol and trading class stay with the callers because a
// position sends the trading class only from version 2. Contract data uses another order and does
// not call this.
void read_contract_basic(Reader& r, Contract& c) {
    c.con_id = r.i64("conId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
    c.strike = r.opt_dbl("strike");
    c.right = r.str("right");
    c.multiplier = r.str("multiplier");
    c.exchange = r.str("exchange");
}

// The last step of each decoder. A value filled with defaults after a failed read is dropped here
// and the reader's error returned, so a decoder needs no checks of its own before this call.
template <class T>
Result<Incoming> done(Reader& r, T value) {
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return Incoming(std::move(value));
}

// The order conditions block: a count, each condition by its type, then two flags.
Result<void> skip_conditions(Reader& r, const char* what) {
    // Two fields per condition is only a lower bound for the size check: the shortest condition
    // handled below takes four, its type and three more.
    int conditions = r.count("conditionsCount", 2);
    // With no conditions the two closing flags are absent as well, so nothing more may be read. A
    // failed count also lands here; its error stays in the reader and comes out in done.
    if (conditions <= 0) return {};
    for (int i = 0; i < conditions && r.ok(); ++i) {
        int type = r.i32("conditionType");
        switch (type) {
            // The number passed to skip leaves out the type, which is already read. One price
            // condition therefore takes 1 + 6 fields, and with the two flags 9 fields follow the
            // count.
            case 1: r.skip("price condition", 6); break;
            case 3: r.skip("time condition", 3); break;
            case 4: r.skip("margin condition", 3); break;
            case 5: r.skip("execution condition", 4); break;
            case 6: r.skip("volume condition", 5); break;
            case 7: r.skip("percent change condition", 5); break;
            default:
                // If reading the type itself failed, type is 0 and lands here too. The check keeps
                // the reader's own error from being replaced by a misleading "unknown type 0".
                if (r.ok()) {
                    // The length of an unknown condition is not known, so there is no way to find
                    // where the next field starts and decoding has to stop.
                    return std::unexpected(protocol_error(std::string("decoding ") + what +
                                                          ": unknown order condition type " + std::to_string(type)));
                }
        }
    }
    r.flag("conditionsIgnoreRth");
    r.flag("conditionsCancelOrder");
    return {};
}

// The combo legs, order combo leg prices and smart routing parameters, as both
// order messages carry them after the combo description.
void skip_combo_blocks(Reader& r) {
    // Each of the three lists has its own count, which is present even when it is zero. Two legs,
    // no leg prices and one routing parameter take 1 + 16, 1 and 1 + 2, which is 21 fields.
    int legs = r.count("comboLegsCount", 8);
    for (int i = 0; i < legs && r.ok(); ++i) r.skip("comboLeg", 8);
    int leg_prices = r.count("orderComboLegsCount", 1);
    for (int i = 0; i < leg_prices && r.ok(); ++i) r.opt_dbl("orderComboLegPrice");
    int smart = r.count("smartComboRoutingParamsCount", 2);
    for (int i = 0; i < smart && r.ok(); ++i) r.skip("smartComboRoutingParam", 2);
}

Result<Incoming> decode_open_order(Reader& r, int sv) {
    OpenOrder oo;
    // References into oo, so the reads fill the result in place. The wire has no field names: the
    // order of the calls below is the layout, and a read added, dropped or moved shifts all that
    // follow.
    Order& o = oo.order;
    Contract& c = oo.contract;
    // This message has no version field; the order id comes right after the message id.
    oo.order_id = r.i32("orderId");
    read_contract_basic(r, c);
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    c.trading_class = r.str("tradingClass");
    o.action = r.str("action");
    o.total_quantity = r.dbl("totalQuantity");
    o.order_type = r.str("orderType");
    // Prices stay optional so that an unset limit is not mistaken for a limit of 0.
    o.lmt_price = r.opt_dbl("lmtPrice");
    o.aux_price = r.opt_dbl("auxPrice");
    o.tif = r.str("tif");
    o.oca_group = r.str("ocaGroup");
    o.account = r.str("account");
    o.open_close = r.str("openClose");
    o.origin = r.i32("origin");
    o.order_ref = r.str("orderRef");
    o.client_id = r.i32("clientId");
    // Read as i64, since i32 would fail the whole message for a value above the int range.
    o.perm_id = r.i64("permId");
    o.outside_rth = r.flag("outsideRth");
    o.hidden = r.flag("hidden");
    // Reads whose result is dropped still consume the field and check that it parses, so a shift
    // in the layout tends to show up near its cause. skip only consumes.
    r.opt_dbl("discretionaryAmt");
    o.good_after_time = r.str("goodAfterTime");
    r.skip("sharesAllocation");
    r.skip("faGroup/faMethod/faPercentage", 3);
    // Servers below 177 send one more field here. A wrong sv would move every later field by one
    // place.
    if (sv < 177) r.skip("faProfile");
    r.skip("modelCode");
    o.good_till_date = r.str("goodTillDate");
    r.skip("rule80A");
    r.opt_dbl("percentOffset");
    r.skip("settlingFirm");
    r.i32("shortSaleSlot");
    r.skip("designatedLocation");
    r.i32("exemptCode");
    r.i32("auctionStrategy");
    r.opt_dbl("startingPrice");
    r.opt_dbl("stockRefPrice");
    r.opt_dbl("delta");
    r.opt_dbl("stockRangeLower");
    r.opt_dbl("stockRangeUpper");
    r.i32("displaySize");
    r.flag("blockOrder");
    r.flag("sweepToFill");
    r.flag("allOrNone");
    r.i32("minQty");
    r.i32("ocaType");
    r.skip("eTradeOnly/firmQuoteOnly/nbboPriceCap", 3);
    o.parent_id = r.i32("parentId");
    r.i32("triggerMethod");
    r.opt_dbl("volatility");
    r.i32("volatilityType");
    // Kept because it decides whether the eight-field block below is present. The aux price that
    // follows is sent either way, so it is read before the test.
    std::string dn_type = r.str("deltaNeutralOrderType");
    r.opt_dbl("deltaNeutralAuxPrice");
    if (!dn_type.empty()) {
        // Real gateways send "None" here, which still switches the block on.
        r.i32("deltaNeutralConId");
        r.skip("deltaNeutral settlingFirm/clearingAccount/clearingIntent/openClose", 4);
        r.flag("deltaNeutralShortSale");
        r.i32("deltaNeutralShortSaleSlot");
        r.skip("deltaNeutralDesignatedLocation");
    }
    r.flag("continuousUpdate");
    r.i32("referencePriceType");
    r.opt_dbl("trailStopPrice");
    r.opt_dbl("trailingPercent");
    r.opt_dbl("basisPoints");
    r.i32("basisPointsType");
    r.skip("comboLegsDescrip");
    skip_combo_blocks(r);
    r.i32("scaleInitLevelSize");
    r.i32("scaleSubsLevelSize");
    // The seven fields of the scale block follow only for a positive increment. An empty or unset
    // increment gives nullopt and a 0 fails the comparison, so both skip the block.
    auto scale_incr = r.opt_dbl("scalePriceIncrement");
    if (scale_incr && *scale_incr > 0.0) {
        r.opt_dbl("scalePriceAdjustValue");
        r.i32("scalePriceAdjustInterval");
        r.opt_dbl("scaleProfitOffset");
        r.flag("scaleAutoReset");
        r.i32("scaleInitPosition");
        r.i32("scaleInitFillQty");
        r.flag("scaleRandomPercent");
    }
    std::string hedge_type = r.str("hedgeType");
    // The parameter is sent only along with a hedge type; reading it for an empty type would
    // swallow optOutSmartRouting.
    if (!hedge_type.empty()) r.skip("hedgeParam");
    r.flag("optOutSmartRouting");
    r.skip("clearingAccount");
    r.skip("clearingIntent");
    r.flag("notHeld");
    // The flag is always consumed; the three contract fields follow only when it is true.
    if (r.flag("deltaNeutralContractPresent")) {
        r.i32("deltaNeutralContract conId");
        r.opt_dbl("deltaNeutralContract delta");
        r.opt_dbl("deltaNeutralContract price");
    }
    std::string algo = r.str("algoStrategy");
    // Without an algo even the parameter count is missing, so the count must be read inside this
    // branch.
    if (!algo.empty()) {
        int params = r.count("algoParamsCount", 2);
        for (int i = 0; i < params && r.ok(); ++i) r.skip("algoParam", 2);
    }
    r.flag("solicited");
    r.flag("whatIf");
    oo.state.status = r.str("status");
    r.skip("margin figures", 9);
    // The commission figures stay optional, so "not reported" differs from a commission of zero.
    oo.state.commission = r.opt_dbl("commission");
    oo.state.min_commission = r.opt_dbl("minCommission");
    oo.state.max_commission = r.opt_dbl("maxCommission");
    oo.state.commission_currency = r.str("commissionCurrency");
    oo.state.warning_text = r.str("warningText");
    r.flag("randomizeSize");
    r.flag("randomizePrice");
    // Five more fields follow for this order type, which was read near the start of the message.
    // Both spellings must be matched, or those fields would be taken for the condition count.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") {
        r.i32("referenceContractId");
        r.flag("isPeggedChangeAmountDecrease");
        r.opt_dbl("peggedChangeAmount");
        r.opt_dbl("referenceChangeAmount");
        r.skip("referenceExchangeId");
    }
    // An unknown condition type returns at once. Ordinary read errors give a successful result
    // here and are reported by done.
    if (auto ok = skip_conditions(r, "openOrder"); !ok) return std::unexpected(ok.error());
    r.skip("adjustedOrderType");
    r.opt_dbl("triggerPrice");
    r.opt_dbl("trailStopPrice");
    r.opt_dbl("lmtPriceOffset");
    r.opt_dbl("adjustedStopPrice");
    r.opt_dbl("adjustedStopLimitPrice");
    r.opt_dbl("adjustedTrailingAmount");
    r.i32("adjustableTrailingUnit");
    r.skip("softDollarTier", 3);
    r.opt_dbl("cashQty");
    r.flag("dontUseAutoPriceForHedge");
    r.flag("isOmsContainer");
    r.flag("discretionaryUpToLimitPrice");
    r.skip("usePriceMgmtAlgo");
    r.i32("duration");
    r.i32("postToAts");
    r.flag("autoCancelParent");
    r.i32("minTradeQty");
    r.i32("minCompeteSize");
    r.opt_dbl("competeAgainstBestOffset");
    r.opt_dbl("midOffsetAtWhole");
    r.opt_dbl("midOffsetAtHalf");
    return done(r, std::move(oo));
}

// completedOrder (101): the order fields of openOrder in their own order, without
// order id, client id, shares allocation or margin figures, and with the completion
// time and status near the end.
Result<Incoming> decode_completed_order(Reader& r, int sv) {
    CompletedOrder co;
    Order& o = co.order;
    Contract& c = co.contract;
    // The contract starts right after the message id; there is no order id and no version to read.
    read_contract_basic(r, c);
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    c.trading_class = r.str("tradingClass");
    o.action = r.str("action");
    o.total_quantity = r.dbl("totalQuantity");
    o.order_type = r.str("orderType");
    o.lmt_price = r.opt_dbl("lmtPrice");
    o.aux_price = r.opt_dbl("auxPrice");
    o.tif = r.str("tif");
    o.oca_group = r.str("ocaGroup");
    o.account = r.str("account");
    o.open_close = r.str("openClose");
    o.origin = r.i32("origin");
    o.order_ref = r.str("orderRef");
    o.perm_id = r.i64("permId");
    o.outside_rth = r.flag("outsideRth");
    o.hidden = r.flag("hidden");
    r.opt_dbl("discretionaryAmt");
    o.good_after_time = r.str("goodAfterTime");
    r.skip("faGroup/faMethod/faPercentage", 3);
    // The same version rule as in decode_open_order; the two must be changed together.
    if (sv < 177) r.skip("faProfile");
    r.skip("modelCode");
    o.good_till_date = r.str("goodTillDate");
    r.skip("rule80A");
    r.opt_dbl("percentOffset");
    r.skip("settlingFirm");
    r.i32("shortSaleSlot");
    r.skip("designatedLocation");
    r.i32("exemptCode");
    // Unlike an open order, no auction strategy stands before the starting price. The two layouts
    // look alike but also differ at block order, parent id and basis points, so a change to one
    // cannot simply be copied to the other.
    r.opt_dbl("startingPrice");
    r.opt_dbl("stockRefPrice");
    r.opt_dbl("delta");
    r.opt_dbl("stockRangeLower");
    r.opt_dbl("stockRangeUpper");
    r.i32("displaySize");
    r.flag("sweepToFill");
    r.flag("allOrNone");
    r.i32("minQty");
    r.i32("ocaType");
    r.i32("triggerMethod");
    r.opt_dbl("volatility");
    r.i32("volatilityType");
    std::string dn_type = r.str("deltaNeutralOrderType");
    r.opt_dbl("deltaNeutralAuxPrice");
    if (!dn_type.empty()) {
        // Shorter than openOrder's block: no firm, clearing or open/close fields.
        r.i32("deltaNeutralConId");
        r.flag("deltaNeutralShortSale");
        r.i32("deltaNeutralShortSaleSlot");
        r.skip("deltaNeutralDesignatedLocation");
    }
    r.flag("continuousUpdate");
    r.i32("referencePriceType");
    r.opt_dbl("trailStopPrice");
    r.opt_dbl("trailingPercent");
    r.skip("comboLegsDescrip");
    skip_combo_blocks(r);
    r.i32("scaleInitLevelSize");
    r.i32("scaleSubsLevelSize");
    auto scale_incr = r.opt_dbl("scalePriceIncrement");
    // The same seven fields that decode_open_order reads one by one, here passed over without
    // checking their content.
    if (scale_incr && *scale_incr > 0.0) r.skip("scale order fields", 7);
    std::string hedge_type = r.str("hedgeType");
    if (!hedge_type.empty()) r.skip("hedgeParam");
    r.skip("clearingAccount");
    r.skip("clearingIntent");
    r.flag("notHeld");
    if (r.flag("deltaNeutralContractPresent")) r.skip("deltaNeutralContract", 3);
    std::string algo = r.str("algoStrategy");
    if (!algo.empty()) {
        int params = r.count("algoParamsCount", 2);
        for (int i = 0; i < params && r.ok(); ++i) r.skip("algoParam", 2);
    }
    r.flag("solicited");
    // The status follows solicited directly; there is no what-if flag in between as in an open
    // order.
    co.status = r.str("status");
    r.flag("randomizeSize");
    r.flag("randomizePrice");
    // The same five fields and the same two spellings as in an open order.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") r.skip("pegged-to-benchmark fields", 5);
    if (auto ok = skip_conditions(r, "completedOrder"); !ok) return std::unexpected(ok.error());
    r.opt_dbl("trailStopPrice");
    r.opt_dbl("lmtPriceOffset");
    r.opt_dbl("cashQty");
    r.flag("dontUseAutoPriceForHedge");
    r.flag("isOmsContainer");
    r.skip("autoCancelDate");
    co.filled_quantity = r.opt_dbl("filledQuantity");
    r.i32("refFuturesConId");
    r.flag("autoCancelParent");
    r.skip("shareholder");
    r.flag("imbalanceOnly");
    r.flag("routeMarketableToBbo");
    co.parent_perm_id = r.i64("parentPermId");
    // i64 leaves the unset marker in place, so it is turned into 0 here, the value an empty field
    // gives as well.
    if (co.parent_perm_id == kUnsetInt) co.parent_perm_id = 0;
    co.completed_time = r.str("completedTime");
    co.completed_status = r.str("completedStatus");
    r.i32("minTradeQty");
    r.i32("minCompeteSize");
    r.opt_dbl("competeAgainstBestOffset");
    r.opt_dbl("midOffsetAtWhole");
    r.opt_dbl("midOffsetAtHalf");
    return done(r, std::move(co));
}

// execDetails (11) without a version field (from 136): request, order, contract, execution.
Result<Incoming> decode_execution(Reader& r, int sv) {
    Execution e;
    // An empty or unset request id becomes -1, which keeps it apart from request 0.
    e.req_id = r.i32("reqId", -1);
    e.order_id = r.i32("orderId");
    Contract& c = e.contract;
    read_contract_basic(r, c);
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    c.trading_class = r.str("tradingClass");
    e.exec_id = r.str("execId");
    e.time = r.str("time");
    e.account = r.str("acctNumber");
    e.exchange = r.str("exchange");
    e.side = r.str("side");
    e.shares = r.dbl("shares");
    e.price = r.opt_dbl("price");
    e.perm_id = r.i64("permId");
    e.client_id = r.i32("clientId");
    e.liquidation = r.i32("liquidation");
    e.cum_qty = r.dbl("cumQty");
    e.avg_price = r.dbl("avgPrice");
    e.order_ref = r.str("orderRef");
    e.ev_rule = r.str("evRule");
    e.ev_multiplier = r.opt_dbl("evMultiplier");
    e.model_code = r.str("modelCode");
    e.last_liquidity = r.i32("lastLiquidity");
    // The field exists only from 178. Below that the member keeps its initial value, and reading
    // it would fail the message as ending early.
    if (sv >= 178) e.pending_price_revision = r.flag("pendingPriceRevision");
    return done(r, std::move(e));
}

// The market-data messages: each a version, the request id, and its own fields.
Result<Incoming> decode_market_data(Reader& r, int msg_id) {
    // These messages still carry a version. It is not used but has to be consumed, or it would be
    // read as the request id.
    r.skip("version");
    MarketDataMsg m;
    m.req_id = r.i32("reqId");
    // Each branch reads the fields of one kind and stores that kind in m.update; the shared done
    // call then checks that nothing is left over.
    switch (msg_id) {
        case in::tick_price: {
            TickPrice t;
            t.tick_type = r.i32("tickType");
            t.price = r.opt_dbl("price");
            t.size = r.opt_dbl("size");
            t.attributes = r.i32("attrMask");
            m.update = t;
            break;
        }
        case in::tick_size: {
            TickSize t;
            t.tick_type = r.i32("tickType");
            t.size = r.opt_dbl("size");
            m.update = t;
            break;
        }
        case in::tick_string: {
            TickString t;
            t.tick_type = r.i32("tickType");
            t.value = r.str("value");
            m.update = std::move(t);
            break;
        }
        case in::tick_generic: {
            TickGeneric t;
            t.tick_type = r.i32("tickType");
            t.value = r.opt_dbl("value");
            m.update = t;
            break;
        }
        // decode sends five message ids here, and the four above have their own case, so this one
        // handles market_data_type. Another id routed here without a case would be read as a
        // market data type.
        default: m.update = MarketDataType{r.i32("marketDataType")}; break;
    }
    return done(r, std::move(m));
}

Result<Incoming> decode_contract_data(Reader& r) {
    ContractDataMsg m;
    ContractDetails& d = m.details;
    Contract& c = d.contract;
    m.req_id = r.i32("reqId");
    // The contract fields are read one by one because this message orders them differently: the
    // exchange comes before the multiplier, and the contract id follows the trading class.
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
    c.strike = r.opt_dbl("strike");
    c.right = r.str("right");
    c.exchange = r.str("exchange");
    c.currency = r.str("currency");
    c.local_symbol = r.str("localSymbol");
    d.market_name = r.str("marketName");
    c.trading_class = r.str("tradingClass");
    c.con_id = r.i64("conId");
    d.min_tick = r.dbl("minTick");
    c.multiplier = r.str("multiplier");
    d.order_types = r.str("orderTypes");
    d.valid_exchanges = r.str("validExchanges");
    d.price_magnifier = r.i32("priceMagnifier");
    d.under_con_id = r.i32("underConId");
    // Works on the raw view, so the escaped text is not copied before it is decoded.
    d.long_name = unescape_unicode(r.raw("longName"));
    c.primary_exchange = r.str("primaryExchange");
    d.contract_month = r.str("contractMonth");
    d.industry = r.str("industry");
    d.category = r.str("category");
    d.subcategory = r.str("subcategory");
    d.time_zone_id = r.str("timeZoneId");
    d.trading_hours = r.str("tradingHours");
    d.liquid_hours = r.str("liquidHours");
    d.ev_rule = r.str("evRule");
    d.ev_multiplier = r.opt_dbl("evMultiplier");
    // Each entry is a tag and a value, hence two fields per item.
    int ids = r.count("secIdListCount", 2);
    for (int i = 0; i < ids && r.ok(); ++i) {
        std::string tag = r.str("secIdTag");
        std::string value = r.str("secIdValue");
        d.sec_id_list.emplace_back(std::move(tag), std::move(value));
    }
    d.agg_group = r.i32("aggGroup");
    d.under_symbol = r.str("underSymbol");
    d.under_sec_type = r.str("underSecType");
    d.market_rule_ids = r.str("marketRuleIds");
    d.real_expiration_date = r.str("realExpirationDate");
    d.stock_type = r.str("stockType");
    // The three size fields are kept as text exactly as sent, so a malformed number in them is not
    // noticed here.
    d.min_size = r.str("minSize");
    d.size_increment = r.str("sizeIncrement");
    d.suggested_size_increment = r.str("suggestedSizeIncrement");
    return done(r, std::move(m));
}

Result<Incoming> decode_symbol_samples(Reader& r, int sv) {
    SymbolSamples m;
    m.req_id = r.i32("reqId");
    // Six is the least an entry can take: five contract fields and the count of derivative types.
    // From 176 on it takes at least eight, and a shortfall there is caught by the reads
    // themselves.
    int n = r.count("count", 6);
    for (int i = 0; i < n && r.ok(); ++i) {
        ContractDescription d;
        d.contract.con_id = r.i64("conId");
        d.contract.symbol = r.str("symbol");
        d.contract.sec_type = r.str("secType");
        d.contract.primary_exchange = r.str("primaryExchange");
        d.contract.currency = r.str("currency");
        // This inner count varies by entry and is checked against what is left of the whole
        // message, not of the entry.
        int k = r.count("derivativeSecTypesCount", 1);
        for (int j = 0; j < k && r.ok(); ++j) d.derivative_sec_types.push_back(r.str("derivativeSecType"));
        // Both fields are part of each entry from 176 on; reading them for an older server would
        // eat into the next entry.
        if (sv >= 176) {
            d.description = unescape_unicode(r.raw("description"));
            d.issuer_id = r.str("issuerId");
        }
        m.descriptions.push_back(std::move(d));
    }
    return done(r, std::move(m));
}

// Reads exactly the first four characters as hex and ignores what follows them. "00e9" gives 233,
// while "12G4" stops after two digits and is refused by the pointer check.
std::optional<unsigned> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    unsigned v = 0;
    auto r = std::from_chars(s.data(), s.data() + 4, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + 4) return std::nullopt;
    return v;
}

}  // namespace

std::string unescape_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            auto cp = hex4(text.substr(i + 2));
            if (cp) {
                unsigned code = *cp;
                // One escape is six characters: the backslash, the u and four digits.
                std::size_t used = 6;
                // A high surrogate is half of a pair, so a second escape must follow within the
                // text, making twelve characters in all.
                if (code >= 0xD800 && code < 0xDC00 && i + 12 <= text.size() && text.substr(i + 6, 2) == "\\u") {
                    auto lo = hex4(text.substr(i + 8));
                    if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                        used = 12;
                    }
                }
                // A surrogate alone is not a character and has no valid UTF-8 form, so the
                // replacement character stands in. used is still 6 here, so whatever follows is
                // examined on its own.
                if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // lone surrogate
                zelkora::utf8::append(out, code);
                i += used;
                continue;
            }
        }
        // Ordinary bytes and the backslash of a malformed escape end up here; the scan then goes
        // on with the next byte.
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Returns views into payload, valid only as long as its bytes are. Each field ends with a zero
// byte, so "a", zero, zero gives two fields, "a" and an empty one, and the final zero adds no
// extra field.
Result<std::vector<std::string_view>> split_fields(std::string_view payload) {
    if (payload.empty()) return std::unexpected(protocol_error("empty message"));
    // This also guarantees that the find in the loop below always has a terminator to hit and
    // cannot return npos.
    if (payload.back() != '\0') return std::unexpected(protocol_error("message does not end with a field terminator"));
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t end = payload.find('\0', start);
        out.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Three outcomes: a complete payload, an empty optional when more bytes are needed, or an error
// for an oversized length. Only a complete payload moves pos_, so a partial frame is examined
// again from its start on the next call.
Result<std::optional<std::string>> FrameBuffer::next() {
    if (buf_.size() - pos_ < 4) return std::optional<std::string>();
    // The step through unsigned char matters where char is signed: the byte 0xFF would otherwise
    // widen to 0xFFFFFFFF and spoil the other bytes of the length.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[pos_ + i])); };
    // The length is big-endian and does not count its own four bytes: 00 00 01 02 means 258 bytes
    // of payload.
    std::uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    // Checked before waiting for the payload; otherwise a garbled length would look like a frame
    // that is still arriving.
    if (len > kMaxPayload) {
        return std::unexpected(protocol_error("message length " + std::to_string(len) + " exceeds the limit"));
    }
    if (buf_.size() - pos_ - 4 < len) return std::optional<std::string>();
    // A copy, so the result does not depend on buf_, which may be shifted just below.
    std::string payload = buf_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    // Erasing moves all remaining bytes, so it waits until over 65536 bytes, and more than half of
    // the buffer, are consumed. With pos_ at 70000, a buffer of 100000 is shifted and one of
    // 200000 is left alone. Fewer bytes are moved than were consumed.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    return std::optional<std::string>(std::move(payload));
}

// The reply has no message id: field 0 is the server version and field 1 is returned as text
// beside it. Reader starts at field 1, so the fields are taken directly here. Further fields are
// ignored.
Result<ServerHello> decode_server_hello(std::string_view payload) {
    auto fields = split_fields(payload);
    if (!fields) return std::unexpected(fields.error());
    if (fields->size() < 2) return std::unexpected(protocol_error("handshake reply has fewer than two fields"));
    auto v = parse_integer((*fields)[0]);
    if (!v) {
        return std::unexpected(protocol_error("handshake reply has no server version: '" +
                                              std::string((*fields)[0].substr(0, 40)) + "'"));
    }
    // Both ends of the range are accepted. A version that parses but lies outside gets its own
    // error kind, so callers can tell an unsupported server from a garbled reply.
    if (*v < kMinServerVersion || *v > kMaxClientVersion) {
        std::string why = *v > 200 ? " (a server at 201 or above speaks the binary protocol)" : "";
        return std::unexpected(Error{Error::Kind::version,
                                     "server version " + std::to_string(*v) + " is not supported: this client speaks " +
                                         std::to_string(kMinServerVersion) + ".." + std::to_string(kMaxClientVersion) +
                                         why,
                                     0});
    }
    return ServerHello{static_cast<int>(*v), std::string((*fields)[1])};
}

// Looks only at the text before the first terminator and does not need the rest to be well formed.
// Gives nullopt without a terminator, for text that is not an integer, and outside 0 to 100000,
// which also makes the cast to int lossless.
std::optional<int> message_id(std::string_view payload) {
    auto end = payload.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    auto v = parse_integer(payload.substr(0, end));
    if (!v || *v < 0 || *v > 100000) return std::nullopt;
    return static_cast<int>(*v);
}

// Splits the payload, picks the decoder by message id and hands the fields to a Reader named after
// the message for error texts. sv is the server version and decides which optional fields are
// expected, so it has to match the server that sent the payload.
Result<Incoming> decode(std::string_view payload, int sv) {
    auto split = split_fields(payload);
    if (!split) return std::unexpected(split.error());
    auto id = message_id(payload);
    if (!id) return std::unexpected(protocol_error("message id does not read as a number"));
    switch (*id) {
        case in::next_valid_id: {
            // The field list is moved into the Reader, so split must not be used after this. Its
            // views still point into payload.
            Reader r(std::move(*split), "nextValidId");
            r.skip("version");
            NextValidId m{r.i32("orderId")};
            return done(r, m);
        }
        case in::managed_accounts: {
            Reader r(std::move(*split), "managedAccounts");
            r.skip("version");
            std::string list = r.str("accounts");
            ManagedAccounts m;
            std::size_t start = 0;
            // Splits on commas and drops empty parts: "A,B," gives A and B. When no comma is left,
            // end is the list size, start becomes one more than that, and the loop ends.
            while (start <= list.size()) {
                std::size_t end = list.find(',', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) m.accounts.push_back(list.substr(start, end - start));
                start = end + 1;
            }
            return done(r, std::move(m));
        }
        case in::account_summary: {
            Reader r(std::move(*split), "accountSummary");
            r.skip("version");
            AccountSummaryMsg m;
            m.req_id = r.i32("reqId");
            m.item.account = r.str("account");
            m.item.tag = r.str("tag");
            m.item.value = r.str("value");
            m.item.currency = r.str("currency");
            return done(r, std::move(m));
        }
        case in::account_summary_end: {
            Reader r(std::move(*split), "accountSummaryEnd");
            r.skip("version");
            AccountSummaryEnd m{r.i32("reqId")};
            return done(r, m);
        }
        case in::position: {
            Reader r(std::move(*split), "position");
            // Here the version is kept, because it decides which of the fields below are present.
            int version = r.i32("version");
            Position p;
            p.account = r.str("account");
            read_contract_basic(r, p.contract);
            p.contract.currency = r.str("currency");
            p.contract.local_symbol = r.str("localSymbol");
            // Without this check a version 1 message would have its position read as the trading
            // class.
            if (version >= 2) p.contract.trading_class = r.str("tradingClass");
            auto pos = r.opt_dbl("position");
            p.position = pos.value_or(0.0);
            if (version >= 3) p.avg_cost = r.dbl("avgCost");
            return done(r, std::move(p));
        }
        case in::position_end: {
            Reader r(std::move(*split), "positionEnd");
            r.skip("version");
            // The end marker carries no data, but done still checks that nothing follows the
            // version.
            return done(r, PositionEnd{});
        }
        case in::open_order: {
            Reader r(std::move(*split), "openOrder");
            return decode_open_order(r, sv);
        }
        case in::open_order_end: {
            Reader r(std::move(*split), "openOrderEnd");
            r.skip("version");
            return done(r, OpenOrderEnd{});
        }
        case in::order_status: {
            Reader r(std::move(*split), "orderStatus");
            OrderStatus s;
            // There is no version field in this message; the order id comes first.
            s.order_id = r.i32("orderId");
            s.status = r.str("status");
            s.filled = r.dbl("filled");
            s.remaining = r.dbl("remaining");
            s.avg_fill_price = r.dbl("avgFillPrice");
            s.perm_id = r.i64("permId");
            s.parent_id = r.i32("parentId");
            s.last_fill_price = r.dbl("lastFillPrice");
            s.client_id = r.i32("clientId");
            s.why_held = r.str("whyHeld");
            s.mkt_cap_price = r.dbl("mktCapPrice");
            return done(r, std::move(s));
        }
        case in::error: {
            Reader r(std::move(*split), "error");
            r.skip("version");
            Notice n;
            // An empty or unset id becomes -1, so it is not confused with request or order 0.
            n.id = r.i32("id", -1);
            n.code = r.i32("code");
            n.message = unescape_unicode(r.raw("message"));
            if (sv >= 166) n.advanced_order_reject_json = unescape_unicode(r.raw("advancedOrderRejectJson"));
            return done(r, std::move(n));
        }
        case in::exec_details: {
            Reader r(std::move(*split), "execDetails");
            return decode_execution(r, sv);
        }
        case in::exec_details_end: {
            Reader r(std::move(*split), "execDetailsEnd");
            r.skip("version");
            ExecutionEnd m{r.i32("reqId")};
            return done(r, m);
        }
        case in::completed_order: {
            Reader r(std::move(*split), "completedOrder");
            return decode_completed_order(r, sv);
        }
        case in::completed_orders_end: {
            Reader r(std::move(*split), "completedOrdersEnd");
            // No version is sent here, so the message must consist of its id alone.
            return done(r, CompletedOrdersEnd{});
        }
        case in::tick_price:
        case in::tick_size:
        case in::tick_string:
        case in::tick_generic:
        case in::market_data_type: {
            // The five kinds share one name in error texts; the message id goes along because
            // decode_market_data picks the layout by it.
            Reader r(std::move(*split), "market data");
            return decode_market_data(r, *id);
        }
        case in::tick_snapshot_end: {
            Reader r(std::move(*split), "tickSnapshotEnd");
            r.skip("version");
            TickSnapshotEnd m{r.i32("reqId")};
            return done(r, m);
        }
        case in::commission_report: {
            Reader r(std::move(*split), "commissionReport");
            r.skip("version");
            CommissionReport c;
            c.exec_id = r.str("execId");
            c.commission = r.opt_dbl("commission");
            c.currency = r.str("currency");
            c.realized_pnl = r.opt_dbl("realizedPNL");
            // The yield is checked to be a number and then dropped, and the date after it is
            // passed over unread.
            r.opt_dbl("yield");
            r.skip("yieldRedemptionDate");
            return done(r, std::move(c));
        }
        case in::current_time: {
            Reader r(std::move(*split), "currentTime");
            r.skip("version");
            // Read as i64 so that values from 2147483647 up are kept; i32 would replace or refuse
            // them.
            CurrentTime m{r.i64("time")};
            return done(r, m);
        }
        case in::pnl: {
            Reader r(std::move(*split), "pnl");
            PnLMsg m;
            m.req_id = r.i32("reqId");
            // The three figures stay optional, so one that is not available is not shown as a
            // profit of 0.
            m.pnl.daily_pnl = r.opt_dbl("dailyPnL");
            m.pnl.unrealized_pnl = r.opt_dbl("unrealizedPnL");
            m.pnl.realized_pnl = r.opt_dbl("realizedPnL");
            return done(r, std::move(m));
        }
        case in::symbol_samples: {
            Reader r(std::move(*split), "symbolSamples");
            return decode_symbol_samples(r, sv);
        }
        case in::contract_data: {
            Reader r(std::move(*split), "contractData");
            return decode_contract_data(r);
        }
        case in::contract_data_end: {
            Reader r(std::move(*split), "contractDataEnd");
            r.skip("version");
            ContractDataEnd m{r.i32("reqId")};
            return done(r, m);
        }
        default:
            // An id without a case is not an error. The message is passed on as Unknown with its
            // id, and its fields, though already split, are not examined.
            return Incoming(Unknown{*id});
    }
}

}  // namespace tws::wire
