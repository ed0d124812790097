#pragma once
// What flex-sim answers, free of any network code: a request's path and query in,
// a status and an XML body out. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace flexsim {

using Params = std::map<std::string, std::string>;

struct Answer {
    int status = 200;
    std::string body;
    int delay_ms = 0;    // before the answer's first byte
    int trickle_ms = 0;  // between the body's bytes (0: all at once)
};

class Service {
public:
    // `scenario` as described in README.md; `origin` is "http://127.0.0.1:PORT",
    // the address the SendRequest answers name for GetStatement.
    Service(nlohmann::json scenario, std::string origin);

    Answer handle(const std::string& path, const Params& params);

private:
    struct Reference {
        std::string query_id;
        std::string from;  // yyyymmdd or empty
        std::string to;
        int throttles_left = 0;
        int in_progress_left = 0;  // < 0: never ready
    };

    Answer send_request(const Params& params);
    Answer get_statement(const Params& params);
    // A token problem as IB reports it, or nothing when the token is accepted.
    std::optional<Answer> token_problem(const Params& params) const;
    std::string statement_xml(const Reference& ref) const;
    // The place a hostile service echoes the token in ("echo_token"), or "".
    std::string echo_place() const;
    std::string token() const;

    std::mutex mutex_;
    nlohmann::json scenario_;
    std::string origin_;
    std::map<std::string, Reference> references_;
    long long next_reference_ = 7000000001;
};

// "t=a&q=b" → {t: a, q: b}, percent-decoded.
Params parse_query(const std::string& query);

}  // namespace flexsim
