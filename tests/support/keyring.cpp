/*
 * Sets up a session bus and a keyring daemon as child processes and works on the stored entries
 * through command-line tools. The order of the start matters: the bus prints its address, env()
 * passes that address on, and the daemon and each later command find the bus through it. The
 * constructor returns only once the daemon owns the Secret Service name, so tests can use the
 * keyring at once.
 */
#include "keyring.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zktest {

using namespace std::chrono_literals;

namespace {

// Asks the bus itself, which answers "(true,)" or "(false,)". The question does not start a
// service, unlike a call sent to the name.
bool name_has_owner(const EnvList& env) {
    auto result = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                       "org.freedesktop.secrets"},
                      {.env = env, .timeout = 5s});
    return result.status == 0 && result.out.find("true") != std::string::npos;
}

}  // namespace

KeyringSession::KeyringSession() {
    auto runtime = home_.path() / "run";
    std::filesystem::create_directories(runtime);
    // A runtime directory is meant to be open to its owner alone, and programs may refuse one that
    // is not.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    EnvList base = {{"HOME", home_.path().string()}, {"XDG_RUNTIME_DIR", runtime.string()}};

    // --nofork keeps the daemon as our direct child, so stopping it works, and --print-address=1
    // sends the address to standard output, where read_line picks it up.
    bus_ = std::make_unique<Background>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        RunOptions{.env = base, .unset = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}});
    auto address = bus_->read_line(10s);
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not report its address");
    bus_address_ = *address;

    // With --unlock the daemon reads the password from standard input up to its end; Background
    // closes the pipe after writing. env() is complete only now that bus_address_ is set.
    keyring_ = std::make_unique<Background>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        RunOptions{.env = env(), .unset = {"DISPLAY", "WAYLAND_DISPLAY"}, .stdin_text = "throwaway-test-pw"});

    // Up to 200 tries with 50 ms between them: 10 seconds of waiting, plus the time the calls
    // take.
    for (int i = 0; i < 200; ++i) {
        if (name_has_owner(env())) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
}

KeyringSession::~KeyringSession() {
    // The daemon goes first, while its bus is still there.
    keyring_.reset();
    bus_.reset();
}

EnvList KeyringSession::env() const {
    return {{"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

bool KeyringSession::store(const std::string& user, const std::string& secret) const {
    // From here on, each run of the command-line tool through run() is checked for this value in
    // its output.
    watch_secret(secret);
    auto result = run({"secret-tool", "store", "--label=zelkora test", "service", "zelkora", "username", user},
                      {.env = env(), .stdin_text = secret, .timeout = 10s});
    return result.status == 0;
}

std::optional<std::string> KeyringSession::lookup(const std::string& user) const {
    auto result = run({"secret-tool", "lookup", "service", "zelkora", "username", user}, {.env = env(), .timeout = 10s});
    if (result.status != 0) return std::nullopt;
    return result.out;
}

bool KeyringSession::clear(const std::string& user) const {
    auto result = run({"secret-tool", "clear", "service", "zelkora", "username", user}, {.env = env(), .timeout = 10s});
    return result.status == 0;
}

bool KeyringSession::lock() const {
    auto gdbus_call = [&](const std::string& method, const std::string& argument) {
        return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service." + method, argument},
                   {.env = env(), .timeout = 10s});
    };
    // "(objectpath '/org/freedesktop/secrets/collection/login',)"
    auto alias = gdbus_call("ReadAlias", "default");
    // The path lies between the first and the last quote. With no quote, or only one (close equals
    // open), there is nothing to cut out.
    const auto open = alias.out.find('\''), close = alias.out.rfind('\'');
    if (alias.status != 0 || open == std::string::npos || close <= open) return false;
    const std::string collection = alias.out.substr(open + 1, close - open - 1);
    // "/" is the answer when no collection has this alias.
    if (collection == "/") return false;
    // Lock takes an array of object paths, hence the brackets and quotes around the one path.
    return gdbus_call("Lock", "['" + collection + "']").status == 0;
}

EnvList no_secret_service_env(const std::filesystem::path& home) {
    // The address is overridden, not merely left out: a child inherits the test's own environment
    // and would otherwise reach the real session bus.
    return {{"HOME", home.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-such-bus").string()}};
}

}  // namespace zktest
