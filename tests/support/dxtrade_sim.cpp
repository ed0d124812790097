/*
 * Runs the dxtrade-sim program as a child process and gives tests a way to talk to it. The
 * constructor writes the scenario into a temporary folder, makes certificates first if TLS is
 * asked for, starts the process and waits for the line that names its port. From then on tests
 * learn what the simulator saw from the request log in that folder, which is read afresh at each
 * query. Control goes the other way through curl, with requests to paths under /__sim. Failures to
 * start or to answer are thrown as std::runtime_error.
 */
#include "dxtrade_sim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zktest {

namespace {

// Any status but 0 throws, and that covers the timeout too: run kills the command then, and a
// killed child reports 128 plus the signal number. The working directory lets the openssl commands
// name their files without a path.
void must_run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    RunOptions opts;
    opts.cwd = cwd;
    opts.timeout = std::chrono::seconds(60);
    RunResult r = run(argv, opts);
    if (r.status != 0)
        throw std::runtime_error(fmt::format("{} failed ({}): {}", argv.front(), r.status, r.err));
}

}  // namespace

TestCert make_test_cert(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "keyUsage=digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\n";
    // -nodes leaves the private keys unencrypted, so neither openssl nor the simulator stops to
    // ask for a passphrase.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zelkora test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    must_run(ca, dir);
    std::vector<std::string> csr = {"openssl", "req"};
    csr.insert(csr.end(), ec_key.begin(), ec_key.end());
    csr.insert(csr.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    must_run(csr, dir);
    // Signing needs ca.key, ca.pem and server.csr from the two runs before it. The extensions come
    // from server.ext, since the request itself carries none; clients match the address they
    // connect to against its subjectAltName.
    must_run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
             dir);
    return TestCert{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

DxtradeSim::DxtradeSim(const std::string& scenario_json, DxtradeSimOptions options) : tls_(options.tls) {
    auto scenario = dir_.write("scenario.json", scenario_json);
    std::vector<std::string> argv = {bin("dxtrade-sim"), "--scenario", scenario.string(), "--log",
                                     (dir_.path() / "requests.jsonl").string()};
    if (options.port != 0) argv.insert(argv.end(), {"--port", std::to_string(options.port)});
    if (tls_) {
        // The key and certificate must be on disk before the process starts, because their paths
        // are part of its command line.
        cert_ = make_test_cert(dir_.path() / "tls");
        argv.insert(argv.end(), {"--cert", cert_.cert_file.string(), "--key", cert_.key_file.string()});
    }
    process_ = std::make_unique<Background>(argv);
    auto line = process_->read_line(std::chrono::seconds(20));
    const std::string prefix = "listening 127.0.0.1:";
    if (!line || !line->starts_with(prefix))
        throw std::runtime_error("dxtrade-sim did not start: " + line.value_or("(no output)"));
    port_ = std::stoi(line->substr(prefix.size()));
}

// Members go in reverse order of declaration: process_ is stopped first, and dir_, where it writes
// its log, is removed last.
DxtradeSim::~DxtradeSim() = default;

std::string DxtradeSim::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

EnvList DxtradeSim::client_env() const {
    if (!tls_) return {};
    return {{"SSL_CERT_FILE", cert_.ca_file.string()}};
}

std::vector<nlohmann::json> DxtradeSim::request_log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "requests.jsonl", std::ios::binary);
    // A line still being written has no newline yet: getline would hand back a fragment.
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::size_t start = 0;
    // Only text up to a newline is parsed: with one full line and half of a second, one entry is
    // returned, and the second turns up in a later call once it is complete. A full line that is
    // not JSON throws. A log that does not exist yet gives an empty list.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    return out;
}

std::vector<nlohmann::json> DxtradeSim::http_requests() const {
    std::vector<nlohmann::json> out;
    for (auto& l : request_log())
        if (l["kind"] == "http") out.push_back(l);
    return out;
}

std::vector<nlohmann::json> DxtradeSim::ws_frames() const {
    std::vector<nlohmann::json> out;
    for (auto& l : request_log())
        if (l["kind"] == "ws") out.push_back(l);
    return out;
}

bool DxtradeSim::wait_for_log(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate is tried before the clock is checked, so it runs at least once even with a
        // timeout of zero. Each round gets the whole log again, not just the new lines.
        if (pred(request_log())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
std::vector<std::string> curl_argv(const DxtradeSim& sim, const std::string& path) {
    // --noproxy "*" keeps proxy variables in the environment from diverting a loopback request.
    // -sS hides the progress meter but still prints errors, which end up in the exception texts.
    // Without -f, an HTTP error status still exits with 0.
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*"};
    if (sim.base_url().starts_with("https")) argv.insert(argv.end(), {"--cacert", sim.cert().ca_file.string()});
    argv.push_back(sim.base_url() + path);
    return argv;
}
}  // namespace

int DxtradeSim::push(const std::string& items_json) const {
    auto argv = curl_argv(*this, "/__sim/push");
    // "@-" makes curl take the body from standard input, and --data-binary sends it with its
    // newlines unchanged.
    argv.insert(argv.end(), {"-X", "POST", "--data-binary", "@-"});
    RunOptions opts;
    opts.stdin_text = items_json;
    opts.timeout = std::chrono::seconds(20);
    RunResult r = run(argv, opts);
    if (r.status != 0) throw std::runtime_error("push to dxtrade-sim failed: " + r.err);
    // Parsing without exceptions turns a non-JSON answer into a discarded value, which is not an
    // object. Such an answer and a JSON one without "sockets" are therefore both reported with the
    // text received.
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    if (!answer.is_object() || !answer.contains("sockets")) throw std::runtime_error("push refused: " + r.out);
    return answer["sockets"].get<int>();
}

std::string DxtradeSim::state_json() const {
    RunOptions opts;
    opts.timeout = std::chrono::seconds(20);
    RunResult r = run(curl_argv(*this, "/__sim/state"), opts);
    if (r.status != 0) throw std::runtime_error("dxtrade-sim state request failed: " + r.err);
    return r.out;
}

}  // namespace zktest
