// The credential store against a real Secret Service: a private session bus with
// gnome-keyring-daemon (zktest::KeyringSession), reached in-process by pointing
// DBUS_SESSION_BUS_ADDRESS at it. The client reads that variable on every call.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <fmt/core.h>

#include <zelkora/config.hpp>
#include <zelkora/credentials.hpp>
#include "keyring.hpp"
#include "process.hpp"
#include "secret_service.hpp"

using namespace std::chrono_literals;
using zelkora::StoreError;

namespace {

// Runs the credential, config and Flex token calls in-process against a throwaway bus and compares
// their results and exact error texts. A test usually starts a keyring, points the process at it
// with Bus, seeds entries from outside, calls zelkora, and checks the outcome through the
// keyring's own lookup, so that reading and writing are not merely tested against each other. The
// shared state is the process environment: the keyring or daemon has to exist before Bus takes its
// address, and the calls under test have to run while that Bus is alive. SecretServiceCalls adds a
// view of the bus traffic for the test that counts round trips.
const std::string kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";

// Redirects the whole process, not one client object, for the length of a scope. Two of these may
// only be nested, since each puts back the value it found. Declared after the keyring, it is
// destroyed first, so the variable no longer names that bus when the keyring goes.
class Bus {
public:
    explicit Bus(const std::string& address) {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid once the variable is changed.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Without a display the keyring client has nowhere to show an unlock prompt, so a test
        // cannot hang on a dialog on a developer's desktop.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    ~Bus() {
        if (saved_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    // No value means the variable was absent, which the destructor restores with unsetenv; a
    // variable that was set but empty comes back as empty.
    std::optional<std::string> saved_;
};

// The Secret Service method calls seen on a keyring's bus, each as the caller's
// unique bus name and the method. A marker call (to a path of our own) brackets
// what belongs to the test, since the monitor starts listening asynchronously.
class SecretServiceCalls {
public:
    // Returns once the monitor is proven to be listening, so calls made after construction are not
    // missed. The match rule passes only calls addressed to the Secret Service name, which is why
    // the markers are sent to that name too.
    explicit SecretServiceCalls(const zktest::KeyringSession& keyring)
        : keyring_(keyring),
          monitor_({"dbus-monitor", "--address", keyring.bus_address(),
                    "type='method_call',destination='org.freedesktop.secrets'"},
                   {.env = keyring.env()}) {
        // A marker sent before the monitor listens is lost, so each attempt sends a new one. With
        // a silent monitor this gives up after 40 waits of 200 ms, 8 s, plus the time the marker
        // calls take.
        for (int attempt = 0; attempt < 40; ++attempt)
            if (seen_marker(200ms)) return;
        // A fatal ASSERT cannot be used in a constructor, so the failure is recorded and the test
        // runs on.
        ADD_FAILURE() << "dbus-monitor never saw a call";
    }

    struct Call {
        // The bus gives each connection its own unique name, so equal senders mean one connection
        // was used.
        std::string sender;
        std::string member;
    };

    // The calls made since construction (or the previous call of this).
    std::vector<Call> taken() {
        // Works because the calls under test have finished before the marker is sent: they come
        // ahead of it in the monitor's output, and reading up to the marker collects them without
        // guessing a delay.
        std::vector<Call> calls;
        send_marker();
        // The 10 s limit applies to each line, not to the whole loop.
        while (auto line = monitor_.read_line(10s)) {
            // dbus-monitor prints a header line per message and its arguments on lines below; only
            // the headers of method calls matter here.
            if (!line->starts_with("method call ")) continue;
            // Has to come before the looser marker test below, which matches this marker as well:
            // the other way round the end would be skipped and the loop would run into its
            // timeout.
            if (line->find(marker_path()) != std::string::npos) return calls;
            // A marker of the start-up wait, seen late.
            if (line->find("path=/zktest/marker") != std::string::npos) continue;
            calls.push_back({field(*line, "sender="), field(*line, "member=")});
        }
        ADD_FAILURE() << "dbus-monitor stopped before the marker call";
        return calls;
    }

private:
    // The closing semicolon, which dbus-monitor prints after the path, keeps marker 1 from
    // matching marker 10 or 12.
    std::string marker_path() const { return "path=/zktest/marker" + std::to_string(markers_) + ";"; }

    void send_marker() {
        // Counted up before the call, so that marker_path() names the marker sent last.
        ++markers_;
        // The call fails (no such object); the monitor sees it all the same.
        (void)zktest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                           "/zktest/marker" + std::to_string(markers_), "--method", "org.freedesktop.DBus.Peer.Ping"},
                          {.env = keyring_.env(), .timeout = 10s});
    }

    // Gives up when no line arrives within the wait. Lines read on the way are dropped, so traffic
    // from before the marker does not turn up in taken().
    bool seen_marker(std::chrono::milliseconds wait) {
        send_marker();
        while (auto line = monitor_.read_line(wait))
            if (line->find(marker_path()) != std::string::npos) return true;
        return false;
    }

    // Cuts one value out of a header line: "sender=:1.7 -> destination=..." gives ":1.7". A value
    // at the end of the line, as the member is, runs to the end; a missing name gives an empty
    // string.
    static std::string field(const std::string& line, std::string_view name) {
        auto at = line.find(name);
        if (at == std::string::npos) return {};
        at += name.size();
        auto end = line.find_first_of(" ;", at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    // Held by reference, so the keyring has to outlive this object.
    const zktest::KeyringSession& keyring_;
    zktest::Background monitor_;
    int markers_ = 0;
};

// Returns a string, so it cannot use ASSERT; an unexpected success is recorded and gives "", which
// then fails the caller's text check too.
std::string load_error() {
    auto creds = zelkora::load_credentials();
    EXPECT_FALSE(creds.has_value());
    return creds ? std::string() : creds.error().to_string();
}

}  // namespace

TEST(Credentials, StoredEntriesAreReadBack) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());

    // Written by secret-tool, the way a user might set them up by hand: an empty
    // and a non-ASCII secret come back unchanged.
    ASSERT_TRUE(keyring.store("username", "\u00e9l\u00e8ve \u2603"));
    // An entry with an empty secret is still an entry: it must load, unlike a missing password,
    // which is an error.
    ASSERT_TRUE(keyring.store("password", ""));
    auto creds = zelkora::load_credentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().to_string();
    EXPECT_EQ(creds->username, "\u00e9l\u00e8ve \u2603");
    EXPECT_EQ(creds->password, "");
}

TEST(Credentials, BothEntriesAreReadInOneVisitToTheStore) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    ASSERT_TRUE(keyring.store("username", "alice"));
    ASSERT_TRUE(keyring.store("password", "pw"));
    // Started after the entries are stored, so the calls that wrote them are not counted.
    SecretServiceCalls watch(keyring);

    auto creds = zelkora::load_credentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().to_string();
    EXPECT_EQ(creds->username, "alice");
    EXPECT_EQ(creds->password, "pw");

    // One connection, one session, a search per entry, and both secrets in one call.
    const auto calls = watch.taken();
    std::vector<std::string> members;
    for (const auto& c : calls) {
        members.push_back(c.member);
        // front() is valid here, as the loop body runs only when there is at least one call.
        EXPECT_EQ(c.sender, calls.front().sender) << c.member;
    }
    // Compares order as well as number, so an added call such as a second OpenSession fails the
    // test.
    EXPECT_EQ(members, (std::vector<std::string>{"OpenSession", "SearchItems", "SearchItems", "GetSecrets"}));
}

TEST(Credentials, StoringReplacesWhateverWasThere) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());

    // Seeded by the other tool, so the first set_password has to find and replace an entry it did
    // not write, and the second one its own.
    ASSERT_TRUE(keyring.store("password", "from secret-tool"));
    auto entry = zelkora::get_entry("password");
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->set_password("first").has_value());
    // The double space inside and the space at the end show that the secret is not trimmed or
    // collapsed.
    ASSERT_TRUE(entry->set_password("second  with spaces ").has_value());

    EXPECT_EQ(keyring.lookup("password"), "second  with spaces ");
    auto read = entry->get_password();
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, "second  with spaces ");
    // The other key is a separate entry.
    auto user = zelkora::get_entry("username")->get_password();
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().kind, StoreError::Kind::NoEntry);
}

TEST(Credentials, NothingStoredGivesTheNoEntryHint) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    EXPECT_EQ(load_error(),
              "config error: Failed to load credentials: No matching entry found in secure storage \u2014 " +
                  kNoEntryHint);
}

TEST(Credentials, UsernameWithoutPasswordNamesThePassword) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    ASSERT_TRUE(keyring.store("username", "alice"));
    // Full equality also pins that no hint follows when just the password is missing, unlike with
    // an empty keyring.
    EXPECT_EQ(load_error(),
              "config error: Failed to load password from keyring: No matching entry found in secure storage");
}

TEST(Credentials, NoSessionBusMeansNoStorageAccess) {
    zktest::TempDir home;
    // The directory exists but holds no such socket, so connecting itself fails.
    Bus bus("unix:path=" + (home.path() / "no-such-bus").string());
    auto read = zelkora::get_entry("username")->get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, StoreError::Kind::NoStorageAccess);

    const std::string text = load_error();
    const std::string prefix = "config error: Failed to load credentials: ";
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the checks below it fixes the order: prefix, D-Bus cause, then the hint.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find("org.freedesktop.DBus.Error.FileNotFound"), std::string::npos) << text;
    const std::string hint = std::string(zelkora::credentials_hint(StoreError::Kind::NoStorageAccess));
    EXPECT_EQ(hint.rfind("No keyring backend available.", 0), 0u);
    EXPECT_NE(hint.find("gnome-keyring-daemon"), std::string::npos);
    EXPECT_TRUE(text.ends_with(" \u2014 " + hint)) << text;

    auto write = zelkora::get_entry("password")->set_password("x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind, StoreError::Kind::NoStorageAccess);
}

TEST(Credentials, BusWithoutSecretServiceMeansNoStorageAccess) {
    // A bus with no service files, so nothing can be activated on it.
    zktest::TempDir dir;
    const auto conf = dir.write("bus.conf",
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:dir=" +
                                    dir.path().string() +
                                    "</listen><auth>EXTERNAL</auth>"
                                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                    "</policy></busconfig>\n");
    // With unix:dir the daemon picks the socket name itself, so its address has to be read from
    // standard output, descriptor 1. --nofork keeps the daemon as the process that Background
    // started.
    zktest::Background daemon({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                               "--config-file=" + conf.string()});
    auto address = daemon.read_line(10s);
    ASSERT_TRUE(address && !address->empty());
    Bus bus(*address);

    auto read = zelkora::get_entry("username")->get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, StoreError::Kind::NoStorageAccess);
    // Here the connection succeeds and the service name has no owner, a different cause from a
    // missing bus, yet it maps to the same kind.
    EXPECT_NE(read.error().text.find("ServiceUnknown"), std::string::npos) << read.error().text;
    EXPECT_NE(load_error().find("No keyring backend available."), std::string::npos);
}

TEST(Credentials, LockedKeyringWithoutADisplayFailsQuickly) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    ASSERT_TRUE(keyring.store("username", "alice"));
    ASSERT_TRUE(keyring.store("password", "pw"));
    // Locks the collection after the entries are in it, so they exist but cannot be read without
    // an unlock.
    auto locked = zktest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                               "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                               "['/org/freedesktop/secrets/collection/login']"},
                              {.env = keyring.env(), .unset = {"DISPLAY", "WAYLAND_DISPLAY"}, .timeout = 10s});
    ASSERT_EQ(locked.status, 0) << locked.err;

    // The unlock prompt cannot be shown: a failure, not a wait.
    const auto started = std::chrono::steady_clock::now();
    // Calls the lower layer directly to choose the limits. The prompt may take 20 s and the test
    // allows 15 s, so sitting out the prompt's timeout would fail it.
    auto read = zelkora::secret_service::lookup({{"service", "zelkora"}, {"username", "username"}},
                                                {.call = 10s, .prompt = 20s});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, zelkora::secret_service::Failure::Kind::Other);
    EXPECT_NE(read.error().text.find("prompt"), std::string::npos) << read.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    const std::string text = load_error();
    EXPECT_TRUE(text.ends_with(" \u2014 Check that your OS keyring service is running.")) << text;

    // Saving needs the collection unlocked: the same quick failure.
    auto saved = zelkora::get_entry("password")->set_password("new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, StoreError::Kind::Other);
    EXPECT_NE(saved.error().text.find("prompt"), std::string::npos) << saved.error().text;
}

// Loading keeps the file's login for the run; once the broker accepted it, it
// moves into the store and its lines out of the file, the rest of the file as it was.
TEST(Credentials, AnAcceptedLoginMovesIntoTheStoreAndOutOfTheFile) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    // Only the password is seeded, so the move has to replace one entry and create the other.
    ASSERT_TRUE(keyring.store("password", "older"));
    zktest::TempDir dir;
    const auto path = dir.write("config.toml",
                                "# comment\n[broker]\nbase_url = \"https://demo.example\"\n"
                                "username = \"alice\"\npassword = \"p\u00e4ss w0rd\"\n");
    // A mode unlike the usual 0644 of a new file or 0600 of a temporary one, so a rewrite that did
    // not carry the mode over would show below.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto loaded = zelkora::Config::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->broker.username, std::nullopt);
    EXPECT_EQ(loaded->broker.password, std::nullopt);
    ASSERT_TRUE(loaded->broker.file_login);
    // Until then the store keeps what it had.
    EXPECT_EQ(keyring.lookup("password"), "older");
    EXPECT_EQ(keyring.lookup("username"), std::nullopt);

    zelkora::move_accepted_secrets(*loaded->broker.file_login);
    EXPECT_EQ(keyring.lookup("username"), "alice");
    EXPECT_EQ(keyring.lookup("password"), "p\u00e4ss w0rd");
    EXPECT_EQ(zktest::read_file(path), "# comment\n[broker]\nbase_url = \"https://demo.example\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Later loads read from the store, not the file.
    auto creds = zelkora::load_credentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().to_string();
    EXPECT_EQ(creds->username, "alice");
    EXPECT_EQ(creds->password, "p\u00e4ss w0rd");
    auto again = zelkora::Config::load(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->broker.file_login);
}

TEST(Credentials, AnAcceptedFlexTokenMovesAloneAndOnlyOnce) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    zktest::TempDir dir;
    // Holds both a login and a token, so moving one can be seen to leave the other alone. The
    // token line has to stay last, because the expected remainder is made by erasing from it to
    // the end.
    const std::string text = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\nusername = \"alice\"\n"
                             "password = \"pw-123456\"\n[ibkr.flex]\nquery_id = \"900001\"\n"
                             "token = \"918273645546372819\"\n";
    const auto path = dir.write("config.toml", text);
    auto loaded = zelkora::Config::load_report(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_TRUE(loaded->flex_token_in_file);
    ASSERT_TRUE(loaded->config.ibkr.flex && loaded->config.ibkr.flex->file_token);
    // The token waits in file_token, apart from the configured value, until it is moved.
    EXPECT_EQ(loaded->config.ibkr.flex->token, std::nullopt);
    EXPECT_EQ(loaded->config.ibkr.flex->query_id, "900001");

    zelkora::move_accepted_secrets(*loaded->config.ibkr.flex->file_token);
    EXPECT_EQ(keyring.lookup("flex_token"), "918273645546372819");
    EXPECT_EQ(keyring.lookup("username"), std::nullopt) << "the login was never used";
    std::string left = text;
    left.erase(left.find("token = "));
    EXPECT_EQ(zktest::read_file(path), left);

    // A second call in the same run changes nothing, even after the store changed.
    ASSERT_TRUE(keyring.store("flex_token", "newer"));
    zelkora::move_accepted_secrets(*loaded->config.ibkr.flex->file_token);
    EXPECT_EQ(keyring.lookup("flex_token"), "newer");

    auto token = zelkora::load_flex_token();
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(*token, "newer");
    EXPECT_EQ(zelkora::inspect_flex_token(), zelkora::EntryState::Readable);
}

TEST(Credentials, NoFlexTokenNamesWhereItGoes) {
    zktest::KeyringSession keyring;
    Bus bus(keyring.bus_address());
    // Inspecting reports a missing entry as a state, while loading it is an error with
    // instructions.
    EXPECT_EQ(zelkora::inspect_flex_token(), zelkora::EntryState::Missing);
    auto token = zelkora::load_flex_token();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().to_string(),
              "config error: No Flex token saved: put token = \"...\" (from Client Portal, Flex Web Service) in the "
              "config's [ibkr.flex] table; a run uses it from there and moves it into the keyring once IB accepted it");
}
