#pragma once
// A dxtrade-sim process for one test: started on a scenario (format: sim/dxtrade/README.md),
// listening on a free port, stopped when the object goes.

#include "process.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zktest {

// A throw-away certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl command-line tool.
struct TestCert {
    std::filesystem::path ca_file;    // point clients at it with SSL_CERT_FILE
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};
TestCert make_test_cert(const std::filesystem::path& dir);

// The credentials dxtrade-sim accepts when its scenario names none; distinctive
// enough to be looked for in everything the tool prints.
inline const std::string kSimUser = "sim.trader.4471";
inline const std::string kSimPassword = "Pw-9902-sim";

struct DxtradeSimOptions {
    bool tls = false;
    int port = 0;  // 0: the system picks one
};

class DxtradeSim {
public:
    explicit DxtradeSim(const std::string& scenario_json, DxtradeSimOptions options = {});
    ~DxtradeSim();
    DxtradeSim(const DxtradeSim&) = delete;
    DxtradeSim& operator=(const DxtradeSim&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with TLS.
    std::string base_url() const;
    // Environment a client needs: SSL_CERT_FILE pointing at the test CA with TLS, else empty.
    EnvList client_env() const;
    const std::filesystem::path& dir() const { return dir_.path(); }
    const TestCert& cert() const { return cert_; }

    // Every line of the request log so far, parsed.
    std::vector<nlohmann::json> request_log() const;
    // Only the "http" lines (or only the "ws" lines).
    std::vector<nlohmann::json> http_requests() const;
    std::vector<nlohmann::json> ws_frames() const;
    // Polls the log until `pred` holds; returns false at the timeout.
    bool wait_for_log(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Sends push items to every open push socket (POST /__sim/push); returns the socket count.
    int push(const std::string& items_json) const;
    // GET /__sim/state as text.
    std::string state_json() const;

private:
    TempDir dir_;
    TestCert cert_;
    bool tls_ = false;
    int port_ = 0;
    std::unique_ptr<Background> process_;
};

}  // namespace zktest
