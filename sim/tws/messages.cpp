/*
 * Builds the protocol's messages as lists of text fields and converts such lists to and from
 * bytes. The message functions fill the fields from scenario JSON, with a default where one is
 * given; all but the handshake reply start with a numeric message id. join ends each field with a
 * NUL, frame puts the length in front, and split cuts a payload back into fields. A field is known
 * by its position alone, so adding, dropping or moving one shifts the meaning of those after it.
 */
#include "messages.hpp"

#include <arpa/inet.h>

#include <cstdint>

namespace twssim {

// The largest finite double as text. The protocol uses it to mark a price or amount as unset,
// since 0 would be a real value.
const std::string kMaxDouble = "1.7976931348623157E308";
// The largest signed 32-bit integer, the same unset mark for whole-number fields.
const std::string kMaxInt = "2147483647";

namespace {

// Shared by the whole process and read without a lock, so it has to be set before other threads
// join messages. main sets it before it starts the server.
bool latin1_texts = false;

// UTF-8 → Latin-1 for the characters that have a Latin-1 byte; others stay as they are.
std::string latin1(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            // Characters U+0080 to U+00FF take two bytes in UTF-8, led by C2 or C3. The lead's low
            // two bits become the top of the result and the second byte gives the other six. For
            // é, C3 A9, that is 0xC0 | 0x29 = 0xE9.
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            // Takes ASCII and the bytes of longer sequences unchanged; a euro sign, E2 82 AC,
            // passes through as three bytes. A C2 or C3 at the very end of the text also lands
            // here.
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

void set_latin1_texts(bool on) { latin1_texts = on; }

// The NUL ends a field rather than separating two, so an empty field still takes its place:
// {"9","1",""} becomes 9 NUL 1 NUL NUL. A field must not contain a NUL itself, or the reader would
// see two.
std::string join(const Fields& f) {
    std::string out;
    for (const auto& x : f) {
        // Converting here, before framing, makes the frame's length count the bytes really sent.
        out += latin1_texts ? latin1(x) : x;
        out.push_back('\0');
    }
    return out;
}

// Mirrors join: a NUL at the very end adds no empty field, while two NULs in a row give one. "a",
// NUL, NUL, "b", NUL yields a, an empty field and b. An empty payload yields no fields.
Fields split(const std::string& payload) {
    Fields out;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto end = payload.find('\0', start);
        // A last field without its NUL is kept, running to the end of the payload.
        if (end == std::string::npos) end = payload.size();
        out.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The length is four bytes, big-endian, and leaves itself out: a 5-byte payload is preceded by 00
// 00 00 05.
std::string frame(const std::string& payload) {
    std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
    // The explicit count of 4 is needed because the length usually contains zero bytes, at which a
    // C string would end.
    std::string out(reinterpret_cast<const char*>(&n), 4);
    return out + payload;
}

// Has no message id: the client expects these two fields as the first frame, before normal
// messages begin.
Fields handshake_reply_msg(int version, const std::string& connection_time) {
    return {std::to_string(version), connection_time};
}

namespace {

// TWS gives every order its own permanent id; the default follows the order id, as
// placed orders get theirs.
std::string perm_id_of(const json& o) {
    // Order 7 gets 1376327570 unless the scenario names an id. The LL makes the sum 64-bit; in 32
    // bits it would overflow for order ids above 771156084.
    return text_of(o, "perm_id", std::to_string(1376327563LL + int_of(o, "order_id", 0)));
}

}  // namespace

// The 2 is the message version. The last field is the place of the advanced order reject text,
// sent empty.
Fields error_msg(int id, int code, const std::string& text) {
    return {"4", "2", std::to_string(id), std::to_string(code), text, ""};
}

// Two accounts give "DU111,DU222": the comma goes in once the list has content, so there is none
// at either end. A missing key means DU111 alone, while an empty array sends an empty list. The
// entries must be JSON strings, because get throws for other types.
Fields managed_accounts_msg(const json& scenario) {
    std::string list;
    for (const auto& a : scenario.value("managed_accounts", json::array({"DU111"}))) {
        if (!list.empty()) list += ",";
        list += a.get<std::string>();
    }
    return {"15", "1", list};
}

Fields next_valid_id_msg(int order_id) { return {"9", "1", std::to_string(order_id)}; }

// remaining is not worked out from filled; it defaults to the full quantity, which suits an
// untouched order. A scenario order of 100 with 40 filled has to state remaining 60 itself. The
// permanent id comes from the same helper as in open_order_msg, so a client can match the two
// messages.
Fields order_status_msg(const json& o, int client_id) {
    return {"3",
            text_of(o, "order_id", "0"),
            text_of(o, "status", "Submitted"),
            text_of(o, "filled", "0"),
            text_of(o, "remaining", text_of(o, "quantity", "0")),
            text_of(o, "avg_fill_price", "0"),
            perm_id_of(o),
            "0",
            text_of(o, "last_fill_price", "0"),
            std::to_string(client_id),
            "",
            "0"};
}

// Writes an order in one of two forms. "real" puts marks such as 0.0, None or the unset numbers
// into unused fields, and "plain" leaves many of those empty; a form other than "plain" counts as
// real. Several fields announce how many follow them, so a count or a type must change together
// with the fields it governs.
Fields open_order_msg(const json& o, int client_id) {
    bool real = text_of(o, "form", "real") != "plain";
    std::string type = text_of(o, "order_type", "LMT");
    // Default for the limit and auxiliary price when the scenario gives none.
    std::string zero_or_unset = real ? "0.0" : "";
    Fields f{"5"};
    auto add = [&](std::string s) { f.push_back(std::move(s)); };
    add(text_of(o, "order_id", "0"));
    // contract
    add(text_of(o, "con_id", "0"));
    add(text_of(o, "symbol"));
    add(text_of(o, "sec_type", "STK"));
    add("");                       // lastTradeDateOrContractMonth
    add(real ? "0" : "");          // strike
    add(real ? "?" : "");          // right
    add("");                       // multiplier
    add(text_of(o, "exchange", "SMART"));
    add(text_of(o, "currency", "USD"));
    add(text_of(o, "local_symbol", text_of(o, "symbol")));
    add(text_of(o, "trading_class", real ? "NMS" : ""));
    // order
    add(text_of(o, "action", "BUY"));
    add(text_of(o, "quantity", "0"));
    add(type);
    add(price_of(o, "lmt_price", zero_or_unset));
    add(price_of(o, "aux_price", zero_or_unset));
    add(text_of(o, "tif", "DAY"));
    add("");                       // ocaGroup
    add(text_of(o, "account"));
    add(real ? "O" : "");          // openClose
    add("0");                      // origin
    add(text_of(o, "order_ref"));
    // Comes from the caller and not from the scenario order, as in order_status_msg.
    add(std::to_string(client_id));
    add(perm_id_of(o));
    add("0");                      // outsideRth
    add("0");                      // hidden
    add("0");                      // discretionaryAmt
    add("");                       // goodAfterTime
    // For account DU111 and quantity 100 this gives "1376327563.0/DU111/100". The leading number
    // is fixed and does not follow the order's permanent id.
    add(real ? "1376327563.0/" + text_of(o, "account") + "/" + text_of(o, "quantity", "0") : "");  // sharesAllocation
    add(""); add(""); add("");     // faGroup, faMethod, faPercentage
    add("");                       // modelCode
    add("");                       // goodTillDate
    add("");                       // rule80A
    add("");                       // percentOffset
    add("");                       // settlingFirm
    add("0");                      // shortSaleSlot
    add("");                       // designatedLocation
    add("-1");                     // exemptCode
    add("0");                      // auctionStrategy
    add(""); add(""); add("");     // startingPrice, stockRefPrice, delta
    add(""); add("");              // stockRangeLower, stockRangeUpper
    add("0");                      // displaySize
    add("0"); add("0"); add("0");  // blockOrder, sweepToFill, allOrNone
    add("");                       // minQty
    add("3");                      // ocaType
    add("0"); add("0"); add("");   // eTradeOnly, firmQuoteOnly, nbboPriceCap
    add("0");                      // parentId
    add("0");                      // triggerMethod
    add("");                       // volatility
    add("0");                      // volatilityType
    // A non-empty type tells the client that the delta-neutral block follows. This line and the
    // block below therefore depend on the same flag; changing one alone would shift the rest of
    // the message.
    add(real ? "None" : "");       // deltaNeutralOrderType
    add("");                       // deltaNeutralAuxPrice
    if (real) {
        // conId, settlingFirm, clearingAccount, clearingIntent, openClose, shortSale, shortSaleSlot, designatedLocation
        for (const char* v : {"0", "", "", "", "", "0", "0", ""}) add(v);
    }
    add("0");                      // continuousUpdate
    add("0");                      // referencePriceType
    add(real ? kMaxDouble : "");   // trailStopPrice
    add(real ? kMaxDouble : "");   // trailingPercent
    add(real ? kMaxDouble : "");   // basisPoints
    add(real ? kMaxInt : "");      // basisPointsType
    add("");                       // comboLegsDescrip
    // A count of 0 means that no entries follow, so the next field comes directly after it. The
    // same holds for the two counts below.
    add("0");                      // comboLegs count
    add("0");                      // orderComboLegs count
    add("0");                      // smartComboRoutingParams count
    add(""); add("");              // scaleInitLevelSize, scaleSubsLevelSize
    add(real ? kMaxDouble : "");   // scalePriceIncrement (unset: no scale block)
    // Empty means no hedge parameter follows; a hedge type would need one more field after it.
    add("");                       // hedgeType
    add("0");                      // optOutSmartRouting
    add("");                       // clearingAccount
    add(real ? "IB" : "");         // clearingIntent
    add("0");                      // notHeld
    // With 0 here the contract's own fields are left out.
    add("0");                      // deltaNeutralContract present
    // An empty strategy name also drops the parameter count that would come next.
    add("");                       // algoStrategy
    add("0");                      // solicited
    add("0");                      // whatIf
    // The order state starts here. The status defaults to Submitted, as in order_status_msg, so
    // both messages agree for an order that names none.
    add(text_of(o, "status", "Submitted"));
    // Three groups of three: initial margin, maintenance margin and equity with loan, given
    // before, as a change and after.
    for (int i = 0; i < 9; ++i) add(real ? kMaxDouble : "");  // margin before/change/after
    add(real ? kMaxDouble : "");   // commission
    add(real ? kMaxDouble : "");   // minCommission
    add(real ? kMaxDouble : "");   // maxCommission
    add("");                       // commissionCurrency
    add("");                       // warningText
    add("0"); add("0");            // randomizeSize, randomizePrice
    if (flag_of(o, "price_condition", false)) {
        add("1");                                        // one condition
        add("1");                                        // type: price
        // Reads as: joined by "and", above, 150.0, on the order's own contract at SMART, with the
        // default trigger method.
        add("a"); add("1"); add("150.0"); add(text_of(o, "con_id", "0")); add("SMART"); add("0");
        add("0"); add("0");                              // conditionsIgnoreRth, conditionsCancelOrder
    } else {
        // With a count of 0 the two flags that close the other branch must be left out as well,
        // since the client does not expect them.
        add("0");                  // conditions count
    }
    add(real ? "None" : "");       // adjustedOrderType
    add(real ? kMaxDouble : "");   // triggerPrice
    add(real ? kMaxDouble : "");   // trailStopPrice
    add(real ? kMaxDouble : "");   // lmtPriceOffset
    add(real ? kMaxDouble : "");   // adjustedStopPrice
    add(real ? kMaxDouble : "");   // adjustedStopLimitPrice
    add(real ? kMaxDouble : "");   // adjustedTrailingAmount
    add("0");                      // adjustableTrailingUnit
    add(""); add(""); add("");     // softDollarTier name, value, displayName
    add(real ? kMaxDouble : "");   // cashQty
    add("0");                      // dontUseAutoPriceForHedge
    add("0");                      // isOmsContainer
    add("0");                      // discretionaryUpToLimitPrice
    add("0");                      // usePriceMgmtAlgo
    // Unset marks of the integer kind, since this field and the next hold whole numbers.
    add(real ? kMaxInt : "");      // duration
    add(real ? kMaxInt : "");      // postToAts
    add("0");                      // autoCancelParent
    add("");                       // minTradeQty
    add(real ? "100" : "");        // minCompeteSize
    add(real ? "0.02" : "");       // competeAgainstBestOffset
    add(""); add("");              // midOffsetAtWhole, midOffsetAtHalf
    return f;
}

Fields open_order_end_msg() { return {"53", "1"}; }

// Resembles open_order_msg but follows its own layout: it has no order id, client id, share
// allocation or margin fields, and it ends with details of the completion. A change to one
// function must not be copied to the other without checking the position. The form works the same
// way, with anything but "plain" counting as real.
Fields completed_order_msg(const json& o) {
    bool real = text_of(o, "form", "real") != "plain";
    std::string zero_or_unset = real ? "0.0" : "";
    Fields f{"101"};
    auto add = [&](std::string s) { f.push_back(std::move(s)); };
    // contract
    add(text_of(o, "con_id", "0"));
    add(text_of(o, "symbol"));
    add(text_of(o, "sec_type", "STK"));
    add("");                       // lastTradeDateOrContractMonth
    add(real ? "0" : "");          // strike
    add(real ? "?" : "");          // right
    add("");                       // multiplier
    add(text_of(o, "exchange", "SMART"));
    add(text_of(o, "currency", "USD"));
    add(text_of(o, "local_symbol", text_of(o, "symbol")));
    add(text_of(o, "trading_class", real ? "NMS" : ""));
    // order
    add(text_of(o, "action", "BUY"));
    add(text_of(o, "quantity", "0"));
    add(text_of(o, "order_type", "LMT"));
    add(price_of(o, "lmt_price", zero_or_unset));
    add(price_of(o, "aux_price", zero_or_unset));
    add(text_of(o, "tif", "DAY"));
    add("");                       // ocaGroup
    add(text_of(o, "account"));
    add(real ? "O" : "");          // openClose
    add("0");                      // origin
    add(text_of(o, "order_ref"));
    // The order id itself is not sent, but it still sets the default permanent id, so a completed
    // order can be matched to its earlier open order.
    add(perm_id_of(o));
    add("0");                      // outsideRth
    add("0");                      // hidden
    add("0");                      // discretionaryAmt
    add("");                       // goodAfterTime
    add(""); add(""); add("");     // faGroup, faMethod, faPercentage
    add("");                       // modelCode
    add("");                       // goodTillDate
    add("");                       // rule80A
    add("");                       // percentOffset
    add("");                       // settlingFirm
    add("0");                      // shortSaleSlot
    add("");                       // designatedLocation
    add("-1");                     // exemptCode
    add(""); add(""); add("");     // startingPrice, stockRefPrice, delta
    add(""); add("");              // stockRangeLower, stockRangeUpper
    add("0");                      // displaySize
    add("0");                      // sweepToFill
    add("0");                      // allOrNone
    add("");                       // minQty
    add("3");                      // ocaType
    add("0");                      // triggerMethod
    add("");                       // volatility
    add("0");                      // volatilityType
    // As with an open order, a non-empty type announces the block below, so both hang on the same
    // flag.
    add(real ? "None" : "");       // deltaNeutralOrderType
    add("");                       // deltaNeutralAuxPrice
    if (real) {
        // a completed order's delta-neutral block is shorter than an open order's:
        // conId, shortSale, shortSaleSlot, designatedLocation
        for (const char* v : {"0", "0", "0", ""}) add(v);
    }
    add("0");                      // continuousUpdate
    add("0");                      // referencePriceType
    add(real ? kMaxDouble : "");   // trailStopPrice
    add(real ? kMaxDouble : "");   // trailingPercent
    add("");                       // comboLegsDescrip
    add("0");                      // comboLegs count
    add("0");                      // orderComboLegs count
    add("0");                      // smartComboRoutingParams count
    add(""); add("");              // scaleInitLevelSize, scaleSubsLevelSize
    add(real ? kMaxDouble : "");   // scalePriceIncrement (unset: no scale block)
    add("");                       // hedgeType
    add("");                       // clearingAccount
    add(real ? "IB" : "");         // clearingIntent
    add("0");                      // notHeld
    add("0");                      // deltaNeutralContract present
    add("");                       // algoStrategy
    add("0");                      // solicited
    // Defaults to Filled here, unlike the Submitted of an open order.
    add(text_of(o, "status", "Filled"));
    add("0"); add("0");            // randomizeSize, randomizePrice
    // No conditions, and therefore none of the flags that would follow them.
    add("0");                      // conditions count
    add(real ? kMaxDouble : "");   // trailStopPrice
    add(real ? kMaxDouble : "");   // lmtPriceOffset
    add(real ? kMaxDouble : "");   // cashQty
    add("0");                      // dontUseAutoPriceForHedge
    add("0");                      // isOmsContainer
    add("");                       // autoCancelDate
    // Without its own value the whole quantity counts as filled. A cancelled order should state
    // filled in the scenario, or it will report a complete fill.
    add(text_of(o, "filled", text_of(o, "quantity", "0")));
    add("0");                      // refFuturesConId
    add("0");                      // autoCancelParent
    add("");                       // shareholder
    add("0");                      // imbalanceOnly
    add("0");                      // routeMarketableToBbo
    // The real form marks a missing parent with the unset integer, the plain form with 0.
    add(text_of(o, "parent_perm_id", real ? kMaxInt : "0"));
    add(text_of(o, "completed_time"));
    // Falls back to status and then to Filled, so an order with status Cancelled shows it in both
    // places unless completed_status says more.
    add(text_of(o, "completed_status", text_of(o, "status", "Filled")));
    add("");                       // minTradeQty
    add(real ? "100" : "");        // minCompeteSize
    add(real ? "0.02" : "");       // competeAgainstBestOffset
    add(""); add("");              // midOffsetAtWhole, midOffsetAtHalf
    return f;
}

Fields completed_orders_end_msg() { return {"102"}; }

// The defaults describe one complete fill: 100 shares at 101.4 also give a cumulative quantity of
// 100 and an average price of 101.4. Partial fills need their own cum_qty and avg_price. The
// default permanent id is fixed and not derived from the order id, so a fill of order 7 has to
// name 1376327570 to match that order's default. A client_id in the scenario wins over the
// caller's.
Fields execution_msg(const json& e, int client_id, int req_id) {
    const std::string symbol = text_of(e, "symbol", "IBM");
    // Sent twice, once as the contract's exchange and once as the place of the execution.
    const std::string exchange = text_of(e, "exchange", "ISLAND");
    const std::string shares = text_of(e, "shares", "100");
    const std::string price = text_of(e, "price", "101.4");
    return {"11",
            std::to_string(req_id),
            text_of(e, "order_id", "0"),
            text_of(e, "con_id", "0"),
            symbol,
            text_of(e, "sec_type", "STK"),
            "",                                            // lastTradeDateOrContractMonth
            "0.0",                                         // strike
            "",                                            // right
            "",                                            // multiplier
            exchange,
            text_of(e, "currency", "USD"),
            text_of(e, "local_symbol", symbol),
            text_of(e, "trading_class", "NMS"),
            text_of(e, "exec_id", "0001"),
            // `sent_time`: what a gateway that garbles its times writes instead.
            e.contains("sent_time") ? text_of(e, "sent_time") : text_of(e, "time", "20250425 10:00:00 US/Eastern"),
            text_of(e, "account", "DU111"),
            exchange,
            text_of(e, "side", "BOT"),
            shares,
            price,
            text_of(e, "perm_id", "1376327563"),
            text_of(e, "client_id", std::to_string(client_id)),
            text_of(e, "liquidation", "0"),
            text_of(e, "cum_qty", shares),
            text_of(e, "avg_price", price),
            text_of(e, "order_ref"),
            "",                                            // evRule
            "",                                            // evMultiplier
            text_of(e, "model_code"),
            text_of(e, "last_liquidity", "1"),
            "0"};                                          // pendingPriceRevision
}

// Closes the answer to an execution request; it is sent with the same request id, also when there
// were no executions to report.
Fields execution_end_msg(int req_id) { return {"55", "1", std::to_string(req_id)}; }

// The client ties a commission to its execution by exec_id, whose default is the same 0001 in both
// messages. Profit and yield default to the unset mark, so a missing value is not taken for a
// result of zero.
Fields commission_msg(const json& c) {
    return {"59", "1", text_of(c, "exec_id", "0001"), text_of(c, "commission", "1.0"),
            text_of(c, "currency", "USD"), price_of(c, "realized_pnl", kMaxDouble), price_of(c, "yield", kMaxDouble),
            text_of(c, "yield_redemption_date")};
}

Fields market_data_type_msg(int req_id, int type) {
    return {"58", "1", std::to_string(req_id), std::to_string(type)};
}

// Price and size go together in one message, both as text, so the scenario's digits reach the
// client without rounding.
Fields tick_price_msg(int req_id, int tick_type, const std::string& price, const std::string& size) {
    // the last field is the attribute mask (can auto-execute, past limit, pre-open)
    return {"1", "6", std::to_string(req_id), std::to_string(tick_type), price, size, "0"};
}

Fields tick_size_msg(int req_id, int tick_type, const std::string& size) {
    return {"2", "6", std::to_string(req_id), std::to_string(tick_type), size};
}

Fields tick_string_msg(int req_id, int tick_type, const std::string& value) {
    return {"46", "6", std::to_string(req_id), std::to_string(tick_type), value};
}

// Tells the client that a one-time quote is complete and no more ticks follow for this request.
Fields tick_snapshot_end_msg(int req_id) { return {"57", "1", std::to_string(req_id)}; }

// Carries no request id, because positions are asked for without one. The fixed fields after the
// security type are expiry, strike, right and multiplier, so a derivative's terms cannot be
// expressed here. The local symbol defaults to the symbol.
Fields position_msg(const json& p) {
    return {"61", "3", text_of(p, "account"), text_of(p, "con_id", "0"), text_of(p, "symbol"),
            text_of(p, "sec_type", "STK"), "", "0.0", "", "", text_of(p, "exchange", "NASDAQ"),
            text_of(p, "currency", "USD"), text_of(p, "local_symbol", text_of(p, "symbol")),
            text_of(p, "trading_class", "NMS"), text_of(p, "position", "0"), text_of(p, "avg_cost", "0")};
}

// Lets the client tell the end of the list from a pause, also when there are no positions.
Fields position_end_msg() { return {"62", "1"}; }

// The request id is text here and goes back just as it was passed in, with no conversion to a
// number. One message carries one tag for one account.
Fields account_summary_msg(const std::string& req_id, const json& row) {
    return {"63", "1", req_id, text_of(row, "account"), text_of(row, "tag"), text_of(row, "value"),
            text_of(row, "currency")};
}

Fields account_summary_end_msg(const std::string& req_id) { return {"64", "1", req_id}; }

// Has no version field after the message id. An amount missing from the update is sent as unset,
// which differs from a profit of 0.
Fields pnl_msg(int req_id, const json& update) {
    return {"94", std::to_string(req_id), price_of(update, "daily", kMaxDouble),
            price_of(update, "unrealized", kMaxDouble), price_of(update, "realized", kMaxDouble)};
}

// The number of samples comes first, and the client reads exactly that many groups.
Fields symbol_samples_msg(const std::string& req_id, const std::vector<json>& samples) {
    Fields out{"79", req_id, std::to_string(samples.size())};
    for (const auto& s : samples) {
        out.push_back(text_of(s, "con_id", "0"));
        out.push_back(text_of(s, "symbol"));
        out.push_back(text_of(s, "sec_type", "STK"));
        out.push_back(text_of(s, "primary_exchange"));
        out.push_back(text_of(s, "currency", "USD"));
        auto derivs = s.value("derivative_sec_types", json::array());
        // A count inside the group: two derivative types give "2", "OPT", "WAR", and the
        // description follows directly. The count must come from the same array as the loop, or
        // the later samples would be misread.
        out.push_back(std::to_string(derivs.size()));
        for (const auto& d : derivs) out.push_back(d.get<std::string>());
        out.push_back(text_of(s, "description"));
        out.push_back(text_of(s, "issuer_id"));
    }
    return out;
}

// Has no version field after the message id. The liquid hours default to the trading hours, and
// the local symbol to the symbol. The "1" before ISIN is the number of security ids that follow as
// tag and value, so another id needs a count of 2 and two more fields.
Fields contract_data_msg(int req_id, const json& c) {
    Fields f{"10",
             std::to_string(req_id),
             text_of(c, "symbol"),
             text_of(c, "sec_type", "STK"),
             "",                                   // lastTradeDateOrContractMonth
             "0",                                  // strike
             "",                                   // right
             text_of(c, "exchange", "SMART"),
             text_of(c, "currency", "USD"),
             text_of(c, "local_symbol", text_of(c, "symbol")),
             text_of(c, "market_name", "NMS"),
             text_of(c, "trading_class", "NMS"),
             text_of(c, "con_id", "0"),
             text_of(c, "min_tick", "0.01"),
             text_of(c, "multiplier", ""),
             text_of(c, "order_types", "ACTIVETIM,AD,ALERT,ALLOC,LMT,MKT,STP"),
             text_of(c, "valid_exchanges", "SMART,AMEX,NYSE,ISLAND"),
             "1",                                  // priceMagnifier
             "0",                                  // underConId
             text_of(c, "long_name"),
             text_of(c, "primary_exchange", "NASDAQ"),
             "",                                   // contractMonth
             text_of(c, "industry", "Technology"),
             text_of(c, "category", "Computers"),
             text_of(c, "subcategory", "Computer Services"),
             text_of(c, "time_zone_id", "US/Eastern"),
             text_of(c, "trading_hours"),
             text_of(c, "liquid_hours", text_of(c, "trading_hours")),
             "",                                   // evRule
             "",                                   // evMultiplier
             "1", "ISIN", text_of(c, "isin", "US0000000000"),
             "1",                                  // aggGroup
             "", "",                               // underSymbol, underSecType
             "26,26",                              // marketRuleIds
             "",                                   // realExpirationDate
             text_of(c, "stock_type", "COMMON"),
             "0.0001", "0.0001", "100"};           // minSize, sizeIncrement, suggestedSizeIncrement
    return f;
}

// One request may bring several contracts, so the client collects them until this message arrives.
Fields contract_data_end_msg(int req_id) { return {"52", "1", std::to_string(req_id)}; }

}  // namespace twssim
