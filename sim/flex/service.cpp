/*
 * Answers Flex requests in two steps. SendRequest checks the token and query and stores a
 * reference holding the date range and the countdowns; GetStatement looks that reference up,
 * counts down its "try again" answers and then renders the statement from the scenario. handle()
 * holds one mutex for the whole request, so the private methods can change the references without
 * locking. The scenario is not modified, so a reference's query id stays valid.
 */
#include "service.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

namespace flexsim {
namespace {

// Used both to match requests and to build the Url that SendRequest returns, so the two agree.
constexpr const char* kStatementPath = "/Universal/servlet/FlexStatementService.GetStatement";

// Works on one input character at a time, so the & of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Apostrophes can stay because the attributes here use double
// quotes.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A fixed time, so equal requests get equal bytes.
std::string timestamp_attr() { return " timestamp=\"11 March, 2024 09:30 AM EDT\""; }

// A refusal still travels as HTTP 200; the client has to read Status and ErrorCode in the body.
Answer status_answer(const char* status, int code, const std::string& message) {
    return {200, fmt::format("<FlexStatementResponse{}>\n<Status>{}</Status>\n<ErrorCode>{}</ErrorCode>\n"
                             "<ErrorMessage>{}</ErrorMessage>\n</FlexStatementResponse>\n",
                             timestamp_attr(), status, code, xml_escape(message))};
}

Answer failure(int code, const std::string& message) { return status_answer("Fail", code, message); }

// Strings are written without their JSON quotes, other values as JSON text:
// {"quantity":-10,"symbol":"A&B"} gives quantity="-10" symbol="A&amp;B". Each pair starts with a
// space, so the result can follow the element name directly.
std::string attributes(const nlohmann::json& row) {
    std::string out;
    for (auto it = row.begin(); it != row.end(); ++it) {
        const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
        out += fmt::format(" {}=\"{}\"", it.key(), xml_escape(value));
    }
    return out;
}

// The date part of a row's dateTime (or tradeDate) as yyyymmdd.
std::string row_day(const nlohmann::json& row) {
    // tradeDate serves when dateTime is absent. "2024-03-11;093000" gives 20240311: the dashes are
    // skipped, and stopping at the separator keeps the time's digits out.
    std::string text = row.value("dateTime", row.value("tradeDate", std::string()));
    std::string digits;
    for (char c : text) {
        if (c == ';' || c == ' ' || c == ',') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    return digits;
}

// Comparing as text gives date order because yyyymmdd has a fixed width. Both ends are included
// and an empty bound is open. A row without a date has an empty day and so fails a given start.
bool in_range(const nlohmann::json& row, const std::string& from, const std::string& to) {
    const std::string day = row_day(row);
    return (from.empty() || day >= from) && (to.empty() || day <= to);
}

// Everything follows from the index and the day, so a statement fetched twice has the same rows.
// Index 95, for example, is a sale of SYM45 at 15.95.
nlohmann::json generated_trade(long long i, const std::string& day) {
    // Times run through six hours from 09:00:00 and then start over: index 3661 gives 100101, and
    // index 21600 is back at 090000.
    const long long seconds = i % (6 * 3600);
    const std::string time = fmt::format("{:02}{:02}{:02}", 9 + seconds / 3600, (seconds / 60) % 60, seconds % 60);
    const bool sell = i % 2 == 1;
    return nlohmann::json{{"accountId", "U1234567"},
                          {"symbol", fmt::format("SYM{}", i % 50)},
                          {"dateTime", day + ";" + time},
                          {"quantity", sell ? "-10" : "10"},
                          {"tradePrice", fmt::format("{}.{:02}", 10 + i % 90, i % 100)},
                          {"ibCommission", "-1.005"},
                          {"ibCommissionCurrency", "USD"},
                          {"fifoPnlRealized", sell ? "2.5" : "0"},
                          {"buySell", sell ? "SELL" : "BUY"},
                          {"ibExecID", fmt::format("0000e0d5.{:08x}.01.01", i)},
                          {"ibOrderID", std::to_string(100000 + i)},
                          {"exchange", "NASDAQ"},
                          {"levelOfDetail", "EXECUTION"}};
}

}  // namespace

Params parse_query(const std::string& query) {
    Params out;
    std::size_t start = 0;
    auto decode = [](std::string_view text) {
        std::string s;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A % with fewer than two characters after it is kept as it is. "%2B" becomes a plus
            // sign, which is not then turned into a space.
            if (text[i] == '%' && i + 2 < text.size()) {
                s += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
                i += 2;
            } else if (text[i] == '+') {
                s += ' ';
            } else {
                s += text[i];
            }
        }
        return s;
    };
    // Splitting comes before decoding, so an encoded & or = inside a value does not cut it. The
    // last pair sets end to the query's size, and start then passes it and ends the loop. Empty
    // pairs are skipped, a name without = gets an empty value, and a repeated name keeps its last
    // value.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

Service::Service(nlohmann::json scenario, std::string origin)
    : scenario_(std::move(scenario)), origin_(std::move(origin)) {}

// The lock covers the whole request, so two clients cannot draw the same reference code or step a
// countdown at once.
Answer Service::handle(const std::string& path, const Params& params) {
    std::lock_guard lock(mutex_);
    Answer answer;
    // SendRequest is matched by its ending, so any prefix will do, while GetStatement needs the
    // exact path.
    if (path.ends_with("/SendRequest") || path.ends_with("FlexStatementService.SendRequest")) {
        answer = send_request(params);
    } else if (path == kStatementPath) {
        answer = get_statement(params);
    } else {
        answer = {404, "<html><body>Not Found</body></html>\n"};
    }
    // The delays are handed to the caller to carry out; sleeping here would block other requests
    // on the mutex.
    answer.delay_ms = scenario_.value("delay_ms", 0);
    answer.trickle_ms = scenario_.value("trickle_ms", 0);
    return answer;
}

std::string Service::echo_place() const { return scenario_.value("echo_token", std::string()); }

std::string Service::token() const { return scenario_.value("token", std::string("sim-flex-token")); }

// The lists come before the comparison, so a listed token gets its own error code whether or not
// it equals the accepted one. A missing t counts as an empty token. The version is checked last,
// so a version error means that the token was accepted.
std::optional<Answer> Service::token_problem(const Params& params) const {
    auto t = params.find("t");
    const std::string token = t == params.end() ? "" : t->second;
    auto listed = [&](const char* key) {
        for (const auto& v : scenario_.value(key, nlohmann::json::array()))
            if (v == token) return true;
        return false;
    };
    if (listed("expired_tokens")) return failure(1012, "Token has expired.");
    if (listed("ip_restricted_tokens")) return failure(1013, "IP restriction.");
    if (token != this->token()) return failure(1015, "Token is invalid.");
    if (auto v = params.find("v"); v == params.end() || v->second != "3")
        return failure(1020, "Invalid request or unable to validate request.");
    return std::nullopt;
}

// Nothing is stored until every check has passed, so a refused request uses up no reference code.
Answer Service::send_request(const Params& params) {
    if (auto problem = token_problem(params)) return *problem;
    // A hostile service quotes the token back in its status answer.
    const std::string place = echo_place();
    // These three cases return before the query is looked up, so they work without a valid q. The
    // place "url" acts further down, in the success answer.
    if (place == "refusal") return failure(1015, "Token " + token() + " is invalid.");
    if (place == "status")
        return {200, fmt::format("<FlexStatementResponse{}>\n<Status>Fail {}</Status>\n</FlexStatementResponse>\n",
                                 timestamp_attr(), token())};
    if (place == "error_code")
        return {200, fmt::format("<FlexStatementResponse{}>\n<Status>Fail</Status>\n<ErrorCode>{}</ErrorCode>\n"
                                 "<ErrorMessage>x</ErrorMessage>\n</FlexStatementResponse>\n",
                                 timestamp_attr(), token())};
    auto q = params.find("q");
    const nlohmann::json queries = scenario_.value("queries", nlohmann::json::object());
    if (q == params.end() || !queries.contains(q->second)) return failure(1014, "Query is invalid.");
    const nlohmann::json& query = queries.at(q->second);
    // The reference gets its own countdowns, so two requests for one query wait independently. The
    // dates are kept as sent; an absent one stays empty and leaves that end of the range open.
    Reference ref;
    ref.query_id = q->second;
    if (auto fd = params.find("fd"); fd != params.end()) ref.from = fd->second;
    if (auto td = params.find("td"); td != params.end()) ref.to = td->second;
    ref.throttles_left = query.value("throttle", 0);
    ref.in_progress_left = query.value("in_progress", 0);
    const std::string code = std::to_string(next_reference_++);
    references_[code] = ref;
    return {200, fmt::format("<FlexStatementResponse{}>\n<Status>Success</Status>\n<ReferenceCode>{}</ReferenceCode>\n"
                             "<Url>{}{}</Url>\n</FlexStatementResponse>\n",
                             timestamp_attr(), code,
                             place == "url" ? "ftp://127.0.0.1/" + token() + "/" : origin_, kStatementPath)};
}

// Throttling is used up before the progress count. With throttle 2 and in_progress 1, the calls
// answer 1018, 1018, 1019 and then the statement. The reference is kept, so later calls return the
// statement again.
Answer Service::get_statement(const Params& params) {
    if (auto problem = token_problem(params)) return *problem;
    auto q = params.find("q");
    // A missing q and an unknown code both end as end() and get the same error.
    auto ref = q == params.end() ? references_.end() : references_.find(q->second);
    if (ref == references_.end()) return failure(1017, "Reference code is invalid.");
    Reference& r = ref->second;
    if (r.throttles_left > 0) {
        --r.throttles_left;
        return status_answer("Warn", 1018, "Too many requests have been made from this token. Please try again shortly.");
    }
    if (r.in_progress_left != 0) {
        // A negative count is left alone, so such a statement stays in progress for good.
        if (r.in_progress_left > 0) --r.in_progress_left;
        return status_answer("Warn", 1019, "Statement generation in progress. Please try again shortly.");
    }
    return {200, statement_xml(r)};
}

// The at() calls rely on send_request having found the query before it stored the reference.
std::string Service::statement_xml(const Reference& ref) const {
    const nlohmann::json& query = scenario_.at("queries").at(ref.query_id);
    const std::string account = query.value("account", std::string("U1234567"));
    const std::string place = echo_place();
    // An XML name cannot begin with a digit, so the T keeps a token such as 123 usable as an
    // element name. The closing tag reuses this string and so matches.
    const std::string root = place == "root" ? "T" + token() : "FlexQueryResponse";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " queryName=\"sim\" type=\"AF\">\n"
                      "<FlexStatements count=\"1\">\n";
    out += fmt::format("<FlexStatement accountId=\"{}\" fromDate=\"{}\" toDate=\"{}\" period=\"Custom\" "
                       "whenGenerated=\"20240316;010203\">\n<Trades>\n",
                       xml_escape(account), ref.from, ref.to);
    for (const auto& row : query.value("trades", nlohmann::json::array()))
        if (in_range(row, ref.from, ref.to)) out += "<Trade" + attributes(row) + "/>\n";
    // Rows a broken service sends whatever range was asked for.
    for (const auto& row : query.value("unfiltered_trades", nlohmann::json::array()))
        out += "<Trade" + attributes(row) + "/>\n";
    // A hostile statement of little but markup: empty elements among the rows.
    const long long filler = query.value("filler_elements", 0LL);
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // size. The 4 is the length of "<a/>", so 1000 elements reserve 4000 more bytes.
    out.reserve(out.size() + static_cast<std::size_t>(std::max(filler, 0LL)) * 4);
    for (long long i = 0; i < filler; ++i) out += "<a/>";
    // Generated rows carry generate_date and are written whatever range was asked for.
    const long long generated = query.value("generate_trades", 0LL);
    const std::string day = query.value("generate_date", std::string("20240311"));
    for (long long i = 0; i < generated; ++i) out += "<Trade" + attributes(generated_trade(i, day)) + "/>\n";
    for (const auto& row : query.value("orders", nlohmann::json::array()))
        if (in_range(row, ref.from, ref.to)) out += "<Order" + attributes(row) + "/>\n";
    // A hostile service's row that quotes the token: as a symbol, in a value that
    // is no number, as its time.
    const std::string first_day = ref.from.empty() ? std::string("20240311") : ref.from;
    // Dated on the first day asked for, so the row lies within the range until row_time replaces
    // its time. It is written when the place starts with "row_".
    nlohmann::json echoed{{"accountId", account}, {"symbol", "ECHO"}, {"dateTime", first_day + ";100000"},
                          {"quantity", "1"}, {"tradePrice", "1"}, {"buySell", "BUY"},
                          {"ibExecID", "E-ECHO"}, {"levelOfDetail", "EXECUTION"}};
    if (place == "row_symbol") echoed["symbol"] = token();
    if (place == "row_value") echoed["quantity"] = "q" + token();
    if (place == "row_time") echoed["dateTime"] = token();
    if (place.starts_with("row_")) out += "<Trade" + attributes(echoed) + "/>\n";
    out += "</Trades>\n</FlexStatement>\n</FlexStatements>\n</" + root + ">\n";
    return out;
}

}  // namespace flexsim
