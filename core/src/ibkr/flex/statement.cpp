/*
 * Turns the XML of the Flex Web Service into the core's own fills and orders, and its short
 * answers into a FlexAnswer. A statement first passes a markup estimate, is parsed in place, and
 * is then walked section by section: each row has its references decoded before its fields are
 * read, and becomes a fill, an order or a pending cancellation. Cancellations are applied only
 * after the last section, so a cancelling row may come before the trade it names. One bad row
 * fails the whole statement, with an error naming the row. Times are read as New York local time
 * and kept as UTC milliseconds.
 */
#include "ibkr/flex/statement.hpp"

#include <date/tz.h>
#include <fmt/core.h>
#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <zelkora_common/utf8_append.hpp>

#include "ibkr/types.hpp"

namespace zelkora::ibkr::flex {
namespace {

// Owns the parsed tree. Nodes and attribute views taken from it are valid only while it lives, so
// callers keep it in a local for as long as they read.
struct Document {
    pugi::xml_document doc;
};

// pugixml leaves DTD entities unexpanded and never fetches anything, so a
// hostile statement can neither grow in memory nor reach out.
Result<pugi::xml_node> load(Document& d, std::string_view xml, std::string_view what) {
    // load_buffer copies the text, so the caller's view need not outlive this call. Escapes are
    // decoded by pugixml here, unlike in parse_flex_statement.
    const pugi::xml_parse_result parsed = d.doc.load_buffer(xml.data(), xml.size());
    if (!parsed)
        return fail(Error::http(fmt::format("the Flex {} is not well-formed XML: {} at byte {}", what,
                                            parsed.description(), parsed.offset)));
    pugi::xml_node root = d.doc.document_element();
    if (!root) return fail(Error::http(fmt::format("the Flex {} has no root element", what)));
    return root;
}

// An empty attribute counts as absent, so price="" gives the same result as no price at all. The
// view points into the tree and must not be held across a set_value on that attribute, which is
// why rows are decoded before they are read.
std::optional<std::string_view> attr(const pugi::xml_node& row, const char* name) {
    const pugi::xml_attribute a = row.attribute(name);
    if (!a) return std::nullopt;
    std::string_view value = a.value();
    if (value.empty()) return std::nullopt;
    return value;
}

// A missing child and an empty one both give an empty string; parse_flex_response treats the two
// alike.
std::string child_text(const pugi::xml_node& node, const char* name) {
    return node.child(name).text().get();
}

// Empty text is refused, so a true result means at least one digit and nothing else, neither sign
// nor space.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects text already checked with all_digits and short enough for an int. Parse errors are not
// reported: the callers' own length limits (two, four or at most nine digits) rule out overflow.
int digits_value(std::string_view text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The statement's date and time separators are settings of the query; the
// digits are always year, month, day, then hours, minutes, seconds.
std::string without(std::string_view text, std::string_view drop) {
    // Removes each character found in `drop`, wherever it stands: "2024-01-15" without "-/" is
    // "20240115".
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (drop.find(c) == std::string_view::npos) out += c;
    return out;
}

// Looked up once per process. A failed lookup is kept as null too, and new_york_to_utc then
// answers nothing, so a time is refused rather than read with a guessed offset.
const date::time_zone* new_york() {
    static const date::time_zone* zone = [] {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception&) {
            // The cast gives both returns of the lambda the same type, which its deduced return
            // type requires.
            return static_cast<const date::time_zone*>(nullptr);
        }
    }();
    return zone;
}

// A statement's rows fall in few offset periods: the one last found answers
// every time well inside it, and only times within a day of its ends (where a
// local time can be skipped or repeated) ask the zone database again.
std::optional<date::sys_seconds> new_york_to_utc(date::local_seconds local) {
    // One cache per thread, so no lock is needed.
    thread_local std::optional<date::sys_info> period;
    if (period) {
        // This candidate uses the cached offset, which is wrong for a time from another period.
        // The 24 hour margin is far wider than the one hour by which the offsets differ, so a
        // wrong candidate does not pass the test below.
        const date::sys_seconds utc{local.time_since_epoch() - period->offset};
        if (utc - period->begin > std::chrono::hours{24} && period->end - utc > std::chrono::hours{24}) return utc;
    }
    const date::time_zone* zone = new_york();
    if (!zone) return std::nullopt;
    const date::local_info info = zone->get_info(local);
    // The hour New York repeats in November: the first of the two. A time in the
    // hour skipped in March is read as the clock would have shown it after the
    // jump (02:30 as 03:30 EDT): the offset before the change, as a clock not yet
    // moved forward would count it.
    period = info.first;
    // For a plain time `first` is the only offset there is: 09:30 in January, at -5 hours, becomes
    // 14:30 UTC.
    return date::sys_seconds{local.time_since_epoch() - info.first.offset};
}

// ---- rows ----

struct RowError {
    // A row's failure as bare text; parse_flex_statement puts "the Flex statement's " before it
    // and makes it an Error.
    std::string text;
};

// A field reader's result: the value, or the reason the row is refused.
template <class T>
using RowResult = std::expected<T, RowError>;

// `index` counts from zero and is shown from one, so index 2 of the trades reads "Trade row 3:
// ...".
RowError row_error(std::string_view element, std::size_t index, std::string_view text) {
    return {fmt::format("{} row {}: {}", element, index + 1, text)};
}

// The statement is read with pugixml's entity expansion off: a reference it does
// not know would stay in a value as text ("&lol9;" as a symbol). XML's five and
// character references are decoded here; any other refuses the row.
std::optional<std::string> decode_references(std::string_view raw, std::string& unknown) {
    // Copies up to each '&', then replaces one reference per turn. For "A&amp;B" the first turn
    // appends "A", finds the name "amp", appends '&' and drops five characters; the second turn
    // appends "B" and ends. Decoded text is not scanned again, so "&amp;lt;" becomes "&lt;" and
    // not '<'.
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp);
        const std::size_t semi = raw.find(';');
        const std::string_view name = raw.substr(1, semi == std::string_view::npos ? std::string_view::npos : semi - 1);
        // Set for every reference, known or not, so it means something to the caller only when the
        // result is empty. Without a closing semicolon at most 16 bytes are quoted, which keeps
        // the rest of a long value out of the error text.
        unknown = std::string(raw.substr(0, semi == std::string_view::npos ? std::min<std::size_t>(raw.size(), 16)
                                                                             : semi + 1));
        if (semi == std::string_view::npos || name.empty()) return std::nullopt;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.starts_with('#')) {
            // "#65" and "#x41" both give 'A': the digits start after "#" or after "#x".
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The number must use up all its digits and be a Unicode scalar value, so surrogates
            // are refused. Zero is refused as well: decode_row hands the result on as a C string,
            // which a zero byte would cut short.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return std::nullopt;
            utf8::append(out, static_cast<char32_t>(cp));
        } else {
            return std::nullopt;
        }
        raw.remove_prefix(semi + 1);
    }
    return out;
}

// Decodes the row's values in place; a reference that is not XML's refuses the row.
std::expected<void, RowError> decode_row(pugi::xml_node row, std::string_view element, std::size_t index) {
    // Must run once per row, before fields are read from it. A second run would decode text that
    // is already decoded, turning a literal "&lt;" into '<'.
    for (pugi::xml_attribute a : row.attributes()) {
        const std::string_view raw = a.value();
        // Most values hold no reference; skipping them avoids building a new string for each.
        if (raw.find('&') == std::string_view::npos) continue;
        std::string unknown;
        auto decoded = decode_references(raw, unknown);
        if (!decoded)
            return std::unexpected(
                row_error(element, index, fmt::format("{} holds the entity reference \"{}\", which XML does not define",
                                                      a.name(), unknown)));
        a.set_value(decoded->c_str());
    }
    return {};
}

// Three ways to fail: the attribute is absent or empty, its text does not parse, or it parses to
// an infinity or NaN, which would spoil later sums and comparisons.
RowResult<double> required_number(const pugi::xml_node& row, const char* name, std::string_view element,
                                  std::size_t index) {
    auto text = attr(row, name);
    if (!text) return std::unexpected(row_error(element, index, fmt::format("no {}", name)));
    auto value = parse_number(*text);
    if (!value || !std::isfinite(*value))
        return std::unexpected(row_error(element, index, fmt::format("{} \"{}\" is not a number", name, *text)));
    return *value;
}

// There are three outcomes: an error, no value, and a value. Callers test the outer result first
// and then the inner one, hence the double dereference. Text that is present but malformed is an
// error and is not treated as absent.
RowResult<std::optional<double>> optional_number(const pugi::xml_node& row, const char* name,
                                                 std::string_view element, std::size_t index) {
    auto text = attr(row, name);
    if (!text) return std::optional<double>{};
    auto value = parse_number(*text);
    if (!value || !std::isfinite(*value))
        return std::unexpected(row_error(element, index, fmt::format("{} \"{}\" is not a number", name, *text)));
    return std::optional<double>{*value};
}

// Has the same three outcomes as optional_number.
RowResult<std::optional<std::int64_t>> optional_integer(const pugi::xml_node& row, const char* name,
                                                        std::string_view element, std::size_t index) {
    auto text = attr(row, name);
    if (!text) return std::optional<std::int64_t>{};
    std::int64_t value = 0;
    // from_chars stops at the first character it cannot use, so the end is compared too: "12.5"
    // stops at the point and is refused. A number too large for 64 bits fails through `ec`.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::unexpected(row_error(element, index, fmt::format("{} \"{}\" is not a whole number", name, *text)));
    return std::optional<std::int64_t>{value};
}

// Returns a copy, so the result does not depend on the tree.
RowResult<std::string> required_text(const pugi::xml_node& row, const char* name, std::string_view element,
                                     std::size_t index) {
    auto text = attr(row, name);
    if (!text) return std::unexpected(row_error(element, index, fmt::format("no {}", name)));
    return std::string(*text);
}

// dateTime, or tradeDate with tradeTime when the query leaves dateTime out.
RowResult<std::int64_t> row_time(const pugi::xml_node& row, std::string_view element, std::size_t index) {
    std::string text;
    if (auto date_time = attr(row, "dateTime")) {
        text = std::string(*date_time);
    } else if (auto trade_date = attr(row, "tradeDate")) {
        text = std::string(*trade_date);
        // Joined with ";", one of the separators new_york_time_ms splits at: "20240115" and
        // "093000" become "20240115;093000". Without a tradeTime the row is read as midnight.
        if (auto trade_time = attr(row, "tradeTime")) text += ";" + std::string(*trade_time);
    } else {
        return std::unexpected(row_error(element, index, "no dateTime"));
    }
    auto ms = new_york_time_ms(text);
    if (!ms)
        return std::unexpected(
            row_error(element, index, fmt::format("\"{}\" is not a New York date and time", text)));
    return *ms;
}

// IB marks a row that cancels (busts) an earlier execution with "BUY (Ca.)" or
// "SELL (Ca.)" in buySell; the row names the trade it cancels in origTradeID.
bool is_cancellation(const pugi::xml_node& row) {
    // Tests the suffix, so it holds for either side; a row without buySell is never a
    // cancellation.
    auto side = attr(row, "buySell");
    return side && side->ends_with("(Ca.)");
}

// "BUY", "SELL", "SELL (Ca.)" for a cancellation; the quantity's sign when absent.
std::string row_side(const pugi::xml_node& row, double quantity) {
    // Prefixes are compared, so "SELL (Ca.)" gives plain "SELL". Any other text falls through to
    // the quantity's sign.
    if (auto side = attr(row, "buySell")) {
        if (side->starts_with("SELL")) return "SELL";
        if (side->starts_with("BUY")) return "BUY";
    }
    // A zero quantity counts as "BUY".
    return quantity < 0 ? "SELL" : "BUY";
}

std::optional<std::string> optional_string(const pugi::xml_node& row, const char* name) {
    auto text = attr(row, name);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Fills `fill` in place: a statement holds thousands of rows.
std::expected<void, RowError> fill_from_row(const pugi::xml_node& row, std::size_t index,
                                            std::string_view statement_account, Fill& fill) {
    // Fields are read one after another and the first bad one ends the row, leaving `fill` partly
    // written. That is harmless only because the caller then gives up the whole statement.
    constexpr std::string_view kElement = "Trade";
    auto time = row_time(row, kElement, index);
    if (!time) return std::unexpected(time.error());
    fill.time = *time;
    auto exec_id = required_text(row, "ibExecID", kElement, index);
    if (!exec_id) return std::unexpected(exec_id.error());
    fill.execId = std::move(*exec_id);
    auto symbol = required_text(row, "symbol", kElement, index);
    if (!symbol) return std::unexpected(symbol.error());
    fill.symbol = std::move(*symbol);
    auto quantity = required_number(row, "quantity", kElement, index);
    if (!quantity) return std::unexpected(quantity.error());
    // The side needs the signed quantity, so it is taken before the sign is dropped: -100 without
    // buySell becomes "SELL" and 100.
    fill.side = row_side(row, *quantity);
    fill.quantity = std::fabs(*quantity);
    auto price = required_number(row, "tradePrice", kElement, index);
    if (!price) return std::unexpected(price.error());
    fill.price = *price;
    // The row's own account wins; the one on the enclosing statement stands in when the row has
    // none.
    fill.account = std::string(attr(row, "accountId").value_or(statement_account));

    // IB books a commission as a negative amount; a rebate is positive.
    auto commission = optional_number(row, "ibCommission", kElement, index);
    if (!commission) return std::unexpected(commission.error());
    // The sign is turned so that a cost is positive: -1.25 becomes 1.25, and a rebate of 0.20
    // becomes -0.20. Zero is handled apart because negating it would give -0.0.
    if (*commission) fill.commission = **commission == 0 ? 0.0 : -**commission;
    fill.commissionCurrency = optional_string(row, "ibCommissionCurrency");
    // An opening trade carries a zero realised P&L: it realised nothing.
    auto pnl = optional_number(row, "fifoPnlRealized", kElement, index);
    if (!pnl) return std::unexpected(pnl.error());
    if (*pnl && **pnl != 0) fill.realizedPnl = **pnl;

    auto perm_id = optional_integer(row, "ibOrderID", kElement, index);
    if (!perm_id) return std::unexpected(perm_id.error());
    // Zero is taken as no id and the field stays unset, here and for orderID below.
    if (*perm_id && **perm_id != 0) fill.permId = **perm_id;
    auto order_id = optional_integer(row, "orderID", kElement, index);
    if (!order_id) return std::unexpected(order_id.error());
    if (*order_id && **order_id != 0) fill.orderId = **order_id;
    fill.orderRef = optional_string(row, "orderReference");
    fill.exchange = optional_string(row, "exchange");
    return {};
}

RowResult<FlexOrder> order_from_row(const pugi::xml_node& row, std::size_t index,
                                    std::string_view statement_account) {
    constexpr std::string_view kElement = "Order";
    FlexOrder out;
    // Read through the optional reader but required here: an order row with an absent or zero
    // ibOrderID is refused, whereas a fill may go without one.
    auto perm_id = optional_integer(row, "ibOrderID", kElement, index);
    if (!perm_id) return std::unexpected(perm_id.error());
    if (!*perm_id || **perm_id == 0) return std::unexpected(row_error(kElement, index, "no ibOrderID"));
    out.perm_id = **perm_id;

    Order& order = out.order;
    auto order_id = optional_integer(row, "orderID", kElement, index);
    if (!order_id) return std::unexpected(order_id.error());
    // Without an orderID the order keeps no id of its own and is known only by perm_id.
    if (*order_id && **order_id != 0) {
        order.orderId = std::to_string(**order_id);
        order.orderChainId = order.orderId;
    }
    auto symbol = required_text(row, "symbol", kElement, index);
    if (!symbol) return std::unexpected(symbol.error());
    order.instrument = std::move(*symbol);
    auto quantity = required_number(row, "quantity", kElement, index);
    if (!quantity) return std::unexpected(quantity.error());
    // As with fills, the sign decides the side before fabs removes it.
    order.side = row_side(row, *quantity);
    // The statement lists what was executed: the whole quantity is filled.
    order.quantity = std::fabs(*quantity);
    order.filledQuantity = order.quantity;
    order.remainingQuantity = 0.0;
    order.status = "FILLED";
    order.finalStatus = true;
    order.account = std::string(attr(row, "accountId").value_or(statement_account));
    if (auto type = attr(row, "orderType")) order.type = order_type_from_ibkr(*type);
    auto price = optional_number(row, "tradePrice", kElement, index);
    if (!price) return std::unexpected(price.error());
    // A price of zero or below is left out, not reported as an average.
    if (*price && **price > 0) order.averagePrice = **price;
    auto time = row_time(row, kElement, index);
    if (!time) return std::unexpected(time.error());
    // The row's one time serves both as the last fill and, in ISO form, as the transaction time.
    order.lastFillTime = *time;
    order.transactionTime = epoch_ms_to_iso(*time);
    return out;
}

// A query may leave levelOfDetail out; such trades count as executions. Rows at a level other than
// EXECUTION or ORDER match neither test and are passed over, so summary rows do not add to the
// fills.
bool is_execution(const pugi::xml_node& trade) {
    auto level = attr(trade, "levelOfDetail");
    return !level || *level == "EXECUTION";
}

// Needs the level to be stated, so a trade without one is not taken for an order.
bool is_order_level(const pugi::xml_node& trade) {
    auto level = attr(trade, "levelOfDetail");
    return level && *level == "ORDER";
}

}  // namespace

// "2024-01-15;09:30:00" splits at ";" into "20240115" and "093000". In January New York is five
// hours behind UTC, so the result is 14:30 UTC, 1705329000000. A date alone means midnight.
std::optional<std::int64_t> new_york_time_ms(std::string_view text) {
    const std::size_t split = text.find_first_of(";, T");
    const std::string day = without(text.substr(0, split), "-/");
    const std::string clock = split == std::string_view::npos ? std::string("000000")
                                                               : without(text.substr(split + 1), ":");
    // Lengths and digits are checked before the slicing below, which relies on fixed positions.
    if (day.size() != 8 || !all_digits(day) || clock.size() != 6 || !all_digits(clock)) return std::nullopt;
    const date::year_month_day ymd{date::year{digits_value(std::string_view(day).substr(0, 4))},
                                   date::month{static_cast<unsigned>(digits_value(std::string_view(day).substr(4, 2)))},
                                   date::day{static_cast<unsigned>(digits_value(std::string_view(day).substr(6, 2)))}};
    const int hours = digits_value(std::string_view(clock).substr(0, 2));
    const int minutes = digits_value(std::string_view(clock).substr(2, 2));
    const int seconds = digits_value(std::string_view(clock).substr(4, 2));
    // ok() refuses dates that do not exist, such as 30 February. Seconds stop at 59, so a leap
    // second is refused.
    if (!ymd.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    const date::local_seconds local =
        date::local_days{ymd} + std::chrono::hours{hours} + std::chrono::minutes{minutes} + std::chrono::seconds{seconds};
    auto utc = new_york_to_utc(local);
    if (!utc) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(utc->time_since_epoch()).count();
}

// Walks past the XML declaration, comments and a DOCTYPE to the first real element and compares
// its name. It does not check that the text is well-formed; that is left to the parser chosen
// afterwards.
bool is_flex_response(std::string_view xml) {
    // Only the root's name matters here: a statement is read once, by its parser.
    for (;;) {
        const std::size_t open = xml.find('<');
        if (open == std::string_view::npos) return false;
        xml.remove_prefix(open + 1);
        if (xml.starts_with("?")) {
            // When the end mark is not found, min() turns npos into the full length. The text is
            // then empty, and the next search for '<' returns false, so unfinished input cannot
            // loop.
            xml.remove_prefix(std::min(xml.size(), xml.find("?>")));
        } else if (xml.starts_with("!--")) {
            xml.remove_prefix(std::min(xml.size(), xml.find("-->")));
        } else if (xml.starts_with("!")) {
            // A DOCTYPE's internal subset holds '<' of its own: skip to its end.
            const std::size_t subset_end = xml.find("]>");
            const std::size_t plain_end = xml.find('>');
            const std::size_t bracket = xml.find('[');
            xml.remove_prefix(std::min(xml.size(), bracket < plain_end ? subset_end : plain_end));
        } else {
            constexpr std::string_view kName = "FlexStatementResponse";
            // The name must end here or be followed by a space, '>' or '/', so a longer name that
            // merely begins the same way does not match.
            return xml.starts_with(kName) &&
                   (xml.size() == kName.size() || std::string_view(" \t\r\n>/").find(xml[kName.size()]) !=
                                                       std::string_view::npos);
        }
    }
}

// Every answer returned has either success with a reference code or an error code. Callers rely on
// this when they dereference error_code after success() is false.
Result<FlexAnswer> parse_flex_response(std::string_view xml) {
    Document d;
    auto root = load(d, xml, "answer");
    if (!root) return fail(root.error());
    if (std::string_view(root->name()) != "FlexStatementResponse")
        return fail(Error::http(fmt::format("the Flex answer is a <{}>, not a <FlexStatementResponse>", root->name())));
    FlexAnswer answer;
    answer.status = child_text(*root, "Status");
    if (std::string code = child_text(*root, "ReferenceCode"); !code.empty()) answer.reference_code = code;
    if (std::string url = child_text(*root, "Url"); !url.empty()) answer.url = url;
    if (std::string code = child_text(*root, "ErrorCode"); !code.empty()) {
        // Nine digits at most: 999999999 fits an int, while ten digits might not.
        if (!all_digits(code) || code.size() > 9)
            return fail(Error::http(fmt::format("the Flex answer's error code \"{}\" is not a number", code)));
        answer.error_code = digits_value(code);
    }
    answer.error_message = child_text(*root, "ErrorMessage");
    if (answer.success() && !answer.reference_code)
        return fail(Error::http("the Flex answer says Success but has no reference code"));
    if (!answer.success() && !answer.error_code)
        return fail(Error::http(fmt::format("the Flex answer says \"{}\" without an error code", answer.status)));
    return answer;
}

namespace {

// pugixml holds a record per element and per attribute (64 and 40 bytes on a
// 64-bit build). A statement's rows carry long values, so their tree takes about
// two or three times their text; text made of little but markup (empty elements, empty
// values) would take many times its size, so such a statement is refused before
// it is read.
constexpr std::size_t kElementRecordBytes = 64;
constexpr std::size_t kAttributeRecordBytes = 40;
// How many bytes of tree each byte of text may cost before the statement is refused; above the
// usual two to three times, so ordinary rows pass.
constexpr std::size_t kTreeBytesPerTextByte = 4;
// 1 MiB on top, so a short statement is not refused for its ratio alone.
constexpr std::size_t kTreeAllowance = std::size_t{1} << 20;

// Estimates the tree from a plain scan, without allocating. A million bytes of "<a/>" hold 250,000
// elements, or 16,000,000 bytes of records, against a limit of 4,000,000 + 1,048,576, and are
// refused.
Status check_markup_cost(std::string_view xml) {
    std::size_t elements = 0;
    std::size_t attributes = 0;
    // Written as i + 1 < size because size() - 1 would wrap round on empty text.
    for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
        const char next = xml[i + 1];
        if (xml[i] == '<') {
            // Only a name's first character counts, so closing tags, comments and declarations add
            // nothing.
            if (std::isalpha(static_cast<unsigned char>(next)) || next == '_' || next == ':') ++elements;
        } else if (xml[i] == '=' && (next == '"' || next == '\'')) {
            ++attributes;
        }
    }
    const std::size_t tree = elements * kElementRecordBytes + attributes * kAttributeRecordBytes;
    if (tree <= xml.size() * kTreeBytesPerTextByte + kTreeAllowance) return {};
    constexpr double kMiB = 1024.0 * 1024.0;
    return fail(Error::http(fmt::format(
        "the Flex statement is {:.1f} MiB with {} elements and {} values, far more markup than a statement's rows "
        "hold; reading it would take about {:.0f} MiB, so it is not read",
        static_cast<double>(xml.size()) / kMiB, elements, attributes, static_cast<double>(tree) / kMiB)));
}

// A cancelling row: the trade it names, or failing that its execution id.
struct Cancellation {
    // Already resolved to the row's account or the statement's, as for a fill, so the two can be
    // matched.
    std::string account;
    std::optional<std::string> orig_trade_id;
    std::optional<std::string> exec_id;
};

// Takes the cancelled executions out of `fills` (trade_ids runs alongside it);
// a cancellation naming none the statement lists is said in a note.
void apply_cancellations(FlexStatement& out, const std::vector<std::string>& trade_ids,
                         const std::vector<Cancellation>& cancellations) {
    if (cancellations.empty()) return;
    // Only marked at first: removing fills at once would shift the positions stored in the maps.
    std::vector<bool> cancelled(out.fills.size(), false);
    // Looked up by account and trade id, or account and execution id: a statement
    // may hold many of either.
    std::unordered_map<std::string, std::vector<std::size_t>> by_trade, by_exec;
    // The newline keeps the parts separate: account "U1" with id "23" differs from "U12" with "3".
    auto key = [](std::string_view account, std::string_view id) { return fmt::format("{}\n{}", account, id); };
    // One key may stand for several fills, so each keeps a list of positions. A fill without a
    // trade id can be reached only by its execution id.
    for (std::size_t i = 0; i < out.fills.size(); ++i) {
        if (!trade_ids[i].empty()) by_trade[key(out.fills[i].account, trade_ids[i])].push_back(i);
        by_exec[key(out.fills[i].account, out.fills[i].execId)].push_back(i);
    }
    for (const Cancellation& c : cancellations) {
        // The map is chosen once, so `hit` is compared with the end of the map it came from. A
        // trade id that finds nothing does not fall back to the execution id.
        const auto& index = c.orig_trade_id ? by_trade : by_exec;
        const auto hit = c.orig_trade_id ? index.find(key(c.account, *c.orig_trade_id))
                         : c.exec_id     ? index.find(key(c.account, *c.exec_id))
                                         : index.end();
        const bool found = hit != index.end();
        // All fills under the key are marked. A repeated cancellation marks them again, without
        // effect and without a note.
        if (found)
            for (std::size_t i : hit->second) cancelled[i] = true;
        if (!found)
            out.notes.push_back(fmt::format(
                "The Flex statement cancels {} {} of account {}, which it does not list; nothing was taken out",
                c.orig_trade_id ? "trade" : "execution", c.orig_trade_id ? *c.orig_trade_id : c.exec_id.value_or("?"),
                c.account));
    }
    // Closes the gaps in one pass and keeps the order: with fill 1 of 0, 1, 2 cancelled, fill 2
    // moves to place 1 and the size becomes 2. trade_ids is not compacted, so it no longer matches
    // the fills afterwards.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.fills.size(); ++i) {
        if (cancelled[i]) continue;
        if (kept != i) out.fills[kept] = std::move(out.fills[i]);  // never onto itself: that empties its texts
        ++kept;
    }
    out.fills.resize(kept);
}

}  // namespace

// Takes the text by value because parsing in place writes into it and the tree points at it. `xml`
// must therefore stay untouched while `d` is in use; what goes into the result is copied out.
Result<FlexStatement> parse_flex_statement(std::string xml) {
    // Must come before the parse, since the parse is what allocates the tree.
    if (Status bounded = check_markup_cost(xml); !bounded) return fail(bounded.error());
    Document d;
    // Entities are decoded row by row (decode_row), so an unknown one refuses its row.
    // Read in place: the tree points into the text instead of a copy of it.
    const pugi::xml_parse_result parsed =
        d.doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_escapes);
    if (!parsed)
        return fail(Error::http(fmt::format("the Flex statement is not well-formed XML: {} at byte {}",
                                            parsed.description(), parsed.offset)));
    const pugi::xml_node root_element = d.doc.document_element();
    if (!root_element) return fail(Error::http("the Flex statement has no root element"));
    const pugi::xml_node* root = &root_element;
    if (std::string_view(root->name()) != "FlexQueryResponse")
        return fail(Error::http(fmt::format("the Flex statement is a <{}>, not a <FlexQueryResponse>", root->name())));
    FlexStatement out;
    std::vector<std::string> trade_ids;  // of out.fills, for the cancellations
    std::vector<Cancellation> cancellations;
    // Both counters run across all sections and accounts, so a row number in an error is a
    // position in the whole statement, not in its section.
    std::size_t trade_index = 0;
    std::size_t order_index = 0;
    // The index is taken before anything can return, so cancelled rows are counted too. A Trade at
    // order level is numbered and reported as an "Order".
    auto take_order = [&](const pugi::xml_node& row, std::string_view account) -> Status {
        const std::size_t index = order_index++;
        if (auto decoded = decode_row(row, "Order", index); !decoded)
            return fail(Error::http("the Flex statement's " + decoded.error().text));
        // A busted execution is no order of its own.
        if (is_cancellation(row)) return {};
        auto order = order_from_row(row, index, account);
        if (!order) return fail(Error::http("the Flex statement's " + order.error().text));
        out.orders.push_back(std::move(*order));
        return {};
    };
    auto take_fill = [&](const pugi::xml_node& row, std::string_view account) -> Status {
        const std::size_t index = trade_index++;
        if (auto decoded = decode_row(row, "Trade", index); !decoded)
            return fail(Error::http("the Flex statement's " + decoded.error().text));
        // Decided before a fill is added, so a cancellation leaves no entry in `fills` or
        // `trade_ids`.
        if (is_cancellation(row)) {
            cancellations.push_back({std::string(attr(row, "accountId").value_or(account)),
                                     optional_string(row, "origTradeID"), optional_string(row, "ibExecID")});
            return {};
        }
        auto filled = fill_from_row(row, index, account, out.fills.emplace_back());
        if (!filled) return fail(Error::http("the Flex statement's " + filled.error().text));
        // An empty entry is stored when there is no tradeID, because both lists must have the same
        // length for apply_cancellations.
        trade_ids.emplace_back(attr(row, "tradeID").value_or(""));
        return {};
    };
    for (pugi::xml_node statement : root->child("FlexStatements").children("FlexStatement")) {
        std::string unknown;
        // Escapes are off for the whole document, so this attribute needs decoding as well;
        // decode_row covers only rows. A missing accountId gives an empty account.
        auto account_text = decode_references(statement.attribute("accountId").value(), unknown);
        if (!account_text)
            return fail(Error::http(fmt::format(
                "the Flex statement's accountId holds the entity reference \"{}\", which XML does not define", unknown)));
        const std::string account = std::move(*account_text);
        for (pugi::xml_node section : statement.children()) {
            const std::string_view name = section.name();
            if (name != "Trades" && name != "Orders") continue;
            // An upper bound: it counts children that turn out to be orders or are skipped, so
            // room may be left over.
            out.fills.reserve(out.fills.size() +
                              static_cast<std::size_t>(std::distance(section.children().begin(), section.children().end())));
            for (pugi::xml_node row : section.children()) {
                const std::string_view kind = row.name();
                // Order-level trades are accepted in either section. Row kinds that match neither
                // branch are passed over without an error.
                if (kind == "Order" || (kind == "Trade" && is_order_level(row))) {
                    if (Status taken = take_order(row, account); !taken) return fail(taken.error());
                } else if (kind == "Trade" && is_execution(row)) {
                    if (Status taken = take_fill(row, account); !taken) return fail(taken.error());
                }
            }
        }
    }
    apply_cancellations(out, trade_ids, cancellations);
    return out;
}

}  // namespace zelkora::ibkr::flex

namespace zelkora {

// Keeps `primary` whole and in order, then appends the fills of `extra` whose execId is new. When
// both hold the same execution, the version in `primary` stays.
std::vector<Fill> merge_fills(std::vector<Fill> primary, const std::vector<Fill>& extra) {
    std::unordered_set<std::string> seen;
    for (const Fill& f : primary) seen.insert(f.execId);
    // insert() tests and records in one step, so an execId repeated within `extra` is added only
    // once.
    for (const Fill& f : extra)
        if (seen.insert(f.execId).second) primary.push_back(f);
    return primary;
}

}  // namespace zelkora
