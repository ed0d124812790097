#pragma once
// A private freedesktop Secret Service for one test: its own session bus and a
// gnome-keyring-daemon unlocked with a throw-away password, in a temporary HOME.
// Nothing touches the user's real keyring.

#include <memory>
#include <optional>
#include <string>

#include "process.hpp"

namespace zktest {

class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Variables a child needs to reach this keyring: DBUS_SESSION_BUS_ADDRESS,
    // HOME and XDG_RUNTIME_DIR.
    EnvList env() const;
    const std::filesystem::path& home() const { return home_.path(); }
    const std::string& bus_address() const { return bus_address_; }

    // secret-tool store/lookup on service "zelkora" with the given user key.
    bool store(const std::string& user, const std::string& secret) const;
    std::optional<std::string> lookup(const std::string& user) const;
    bool clear(const std::string& user) const;
    // Locks the default collection. Unlocking it again needs a prompt, which no
    // desktop is there to show: every later unlock fails at once.
    bool lock() const;

private:
    TempDir home_;
    std::string bus_address_;
    std::unique_ptr<Background> bus_;
    std::unique_ptr<Background> keyring_;
};

// An environment in which no session bus can be reached at all.
EnvList no_secret_service_env(const std::filesystem::path& home);

}  // namespace zktest
