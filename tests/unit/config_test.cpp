// Loading, validating and rewriting the configuration file. The credential store
// is pointed at a bus that does not exist, so nothing here can reach a keyring;
// the store itself is exercised in credentials_test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>

#include <zelkora/config.hpp>
#include "process.hpp"

namespace fs = std::filesystem;
using zelkora::BrokerType;
using zelkora::Config;
using zelkora::HotkeyBinding;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// folder. The environment belongs to the whole process instead, which is why HOME is saved before
// a test and put back after it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once a test calls setenv on the same name.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // The socket path lies inside the test's own folder and is never created there, so a
        // connection to the session bus finds nothing at that address. The last argument makes
        // setenv replace a real address inherited from the desktop session.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-such-bus").string()).c_str(), 1);
    }
    void TearDown() override {
        // An empty optional means HOME was not set when the test began. That state is restored
        // with unsetenv, since setting an empty string would leave the variable present for later
        // tests.
        if (saved_home_)
            setenv("HOME", saved_home_->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // Returns the full path for handing to Config::load. The name may contain folders, as in
    // ".config/zelkora/config.toml". Loops that keep the default name overwrite the same
    // config.toml for each case, so a case must load its file before the next one is written.
    fs::path write(std::string_view text, const std::string& name = "config.toml") const {
        return dir_.write(name, text);
    }

    zktest::TempDir dir_;
    // Empty when HOME was unset at the start; TearDown relies on telling that apart from an empty
    // value.
    std::optional<std::string> saved_home_;
};

// Only base_url differs from a default-constructed Config. Tests compare whole configurations with
// this one, so a changed default in Config moves the expected value along with it, and a loader
// that fills in something else fails.
Config minimal_dxtrade(std::string base_url) {
    Config c;
    c.broker.base_url = std::move(base_url);
    return c;
}

}  // namespace

// The vectors are compared element by element, so the order of the bindings counts as well as
// their content. The fields are key, action, quantity and price offset: both buys carry no offset,
// both sells carry 0.05, and the two closing actions carry neither number.
TEST(ConfigDefaults, DefaultHotkeysAreTheSixBindings) {
    const std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},       {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},                {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt}, {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(zelkora::default_hotkeys(), expected);
    // file_text gives the lower-case spelling used in the file, where "IBKR" is refused as an
    // unknown variant. display_name gives the capitalised form, so the two cannot stand in for
    // each other.
    EXPECT_STREQ(zelkora::file_text(BrokerType::Dxtrade), "dxtrade");
    EXPECT_STREQ(zelkora::file_text(BrokerType::Ibkr), "ibkr");
    EXPECT_STREQ(zelkora::display_name(BrokerType::Dxtrade), "Dxtrade");
    EXPECT_STREQ(zelkora::display_name(BrokerType::Ibkr), "Ibkr");
}

TEST_F(ConfigTest, FilesThatLoad) {
    // The expected value is a complete Config, so a case also fails when a key it does not mention
    // comes out different from its default.
    struct Case {
        const char* name;
        const char* text;
        Config expected;
    };
    Config minimal = minimal_dxtrade("https://demo.example");

    Config full;
    full.theme = "dark";
    // The values are positional: broker type, base URL, gateway address, client id, username,
    // password. Reordering the struct's members would silently change what this line and the
    // similar ones below mean. The client id of -7 shows that negative numbers are accepted.
    full.broker = {BrokerType::Ibkr, "unused", "10.0.0.2:4001", -7, std::nullopt, std::nullopt};
    full.account = {"D123", true};
    full.tui = {250, "/tmp/tui.log"};
    full.hotkeys = {{"Ctrl+B", "limit_buy", 100.0, -0.01}, {"Ctrl+Q", "close_position", std::nullopt, std::nullopt}};

    // The list has to be emptied by hand because a Config starts with default hotkeys. A file
    // without the key keeps those defaults, while `hotkeys = []` asks for none.
    Config no_hotkeys = minimal;
    no_hotkeys.hotkeys.clear();

    Config integer_quantity = minimal;
    integer_quantity.hotkeys = {{"K", "limit_buy", 3.0, std::nullopt}};

    Config credentials_dropped = minimal;  // nothing to import into: the pair is incomplete

    // A default IbkrFlexConfig already carries the public service's address, so setting the query
    // id alone gives the result for a file that leaves out url. The case with an empty token
    // expects this same value, with no token stored.
    Config flex_default_url = minimal;
    flex_default_url.ibkr.flex = zelkora::IbkrFlexConfig{};
    flex_default_url.ibkr.flex->query_id = "900001";
    Config flex_own_url = flex_default_url;
    flex_own_url.ibkr.flex->url = "http://127.0.0.1:8080/FlexWebService";
    // The file names http_stall_ms first, yet the expected key list has it last, because the list
    // does not follow the file. One hour equals 3600000 ms, the largest wait the loader accepts.
    Config timeouts = minimal;
    timeouts.timeouts.history_window = std::chrono::milliseconds{250};
    timeouts.timeouts.http_stall = std::chrono::hours{1};
    timeouts.timeouts.locate_window = std::chrono::milliseconds{30000};
    timeouts.timeout_keys = {"history_window_ms", "locate_window_ms", "http_stall_ms"};  // declared order
    // The file gives these four keys as stream stop, silence, first backoff, probe, and the
    // expected list orders them as silence, probe, first backoff, stream stop. A loader that
    // recorded keys as it met them would fail here.
    Config watch_waits = minimal;
    watch_waits.timeouts.watch_silence = std::chrono::milliseconds{1500};
    watch_waits.timeouts.watch_probe = std::chrono::milliseconds{400};
    watch_waits.timeouts.watch_backoff_first = std::chrono::milliseconds{50};
    watch_waits.timeouts.watch_stream_stop = std::chrono::milliseconds{300};
    watch_waits.timeout_keys = {"watch_silence_ms", "watch_probe_ms", "watch_backoff_first_ms", "watch_stream_stop_ms"};
    Config keepalive = minimal;
    keepalive.timeouts.push_keepalive_idle = std::chrono::milliseconds{1000};
    keepalive.timeouts.push_keepalive_interval = std::chrono::milliseconds{500};
    // A plain number and not a duration, although it sits in the same table and its key is
    // recorded in the same list. Its range differs too: 1 to 100, against 1 to 3600000 for the
    // waits.
    keepalive.timeouts.push_keepalive_count = 2;
    keepalive.timeout_keys = {"push_keepalive_idle_ms", "push_keepalive_interval_ms", "push_keepalive_count"};

    const Case cases[] = {
        {"minimal", "[broker]\nbase_url = \"https://demo.example\"\n", minimal},
        {"full",
         "theme = \"dark\"\n"
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_address = \"10.0.0.2:4001\"\n"
         "client_id = -7\n"
         "[account]\nid = \"D123\"\nallow_live = true\n"
         "[tui]\nrefresh_ms = 250\ndebug_log = \"/tmp/tui.log\"\n"
         "[[hotkeys]]\nkey = \"Ctrl+B\"\naction = \"limit_buy\"\nquantity = 100.0\nprice_offset = -0.01\n"
         "[[hotkeys]]\nkey = \"Ctrl+Q\"\naction = \"close_position\"\n",
         full},
        {"explicit empty hotkeys stay empty", "hotkeys = []\n[broker]\nbase_url = \"https://demo.example\"\n",
         no_hotkeys},
        {"integer quantity reads as a float",
         "[broker]\nbase_url = \"https://demo.example\"\n[[hotkeys]]\nkey = \"K\"\naction = \"limit_buy\"\nquantity = 3\n",
         integer_quantity},
        {"timeouts named, the rest default",
         "[broker]\nbase_url = \"https://demo.example\"\n[timeouts]\nhttp_stall_ms = 3600000\n"
         "history_window_ms = 250\nlocate_window_ms = 30000\n",
         timeouts},
        {"watch waits named like the others",
         "[broker]\nbase_url = \"https://demo.example\"\n[timeouts]\nwatch_stream_stop_ms = 300\n"
         "watch_silence_ms = 1500\nwatch_backoff_first_ms = 50\nwatch_probe_ms = 400\n",
         watch_waits},
        {"push socket keepalive, a count among the waits",
         "[broker]\nbase_url = \"https://demo.example\"\n[timeouts]\npush_keepalive_count = 2\n"
         "push_keepalive_interval_ms = 500\npush_keepalive_idle_ms = 1000\n",
         keepalive},
        {"username alone is not imported and not kept",
         "[broker]\nbase_url = \"https://demo.example\"\nusername = \"alice\"\n", credentials_dropped},
        {"flex query at IB's public service", "[broker]\nbase_url = \"https://demo.example\"\n[ibkr.flex]\nquery_id = \"900001\"\n",
         flex_default_url},
        {"flex query at another address",
         "[broker]\nbase_url = \"https://demo.example\"\n[ibkr.flex]\nquery_id = \"900001\"\n"
         "url = \"http://127.0.0.1:8080/FlexWebService\"\n",
         flex_own_url},
        {"empty flex token is not imported and not kept",
         "[broker]\nbase_url = \"https://demo.example\"\n[ibkr.flex]\nquery_id = \"900001\"\ntoken = \"\"\n",
         flex_default_url},
        {"empty password is not imported and not kept",
         "[broker]\nbase_url = \"https://demo.example\"\nusername = \"alice\"\npassword = \"\"\n", credentials_dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is kept because the file is read again after loading, to compare its bytes with
        // the text written here.
        const auto path = write(c.text);
        auto loaded = Config::load(path);
        // ASSERT leaves the test at the first file that does not load, since the next line
        // dereferences the result.
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_EQ(*loaded, c.expected);
        EXPECT_EQ(zktest::read_file(path), c.text) << "the file must not be rewritten";
    }
}

TEST_F(ConfigTest, FilesThatFailToParse) {
    // The detail is a fragment, so a case can pin down just the part that matters and leave the
    // parser's own wording open. Two cases put 1234 in the file as a secret, the Flex token
    // without a query id and the numeric password, and the last check of the loop searches the
    // message for it.
    struct Case {
        const char* name;
        const char* text;
        const char* detail;  // what the reader's text must mention
    };
    // Lines and columns count from 1, and a bad value is reported where the value starts, not its
    // key. In `client_id = "x"` the key, spaces and equals sign take 12 characters, so the column
    // is 13; in `locate_window_ms = 0` they take 19, so it is 20. Limits are tested one step
    // outside: 2147483648 is one more than a signed 32-bit integer holds, and 3600001 is one
    // millisecond over an hour.
    const Case cases[] = {
        {"not TOML", "[broker\nbase_url = \"x\"\n", "line 1"},
        {"no broker table", "theme = \"dark\"\n", "missing field `broker`"},
        {"broker is not a table", "broker = \"dxtrade\"\n", "invalid type for `broker`"},
        {"no base_url", "[broker]\nbroker_type = \"dxtrade\"\n", "missing field `base_url`"},
        {"broker_type in capitals", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n",
         "unknown variant `IBKR` for `broker.broker_type` at line 2"},
        {"a key twice", "[broker]\nbase_url = \"x\"\nbase_url = \"y\"\n", "line 3"},
        {"client_id as text", "[broker]\nbase_url = \"x\"\nclient_id = \"x\"\n",
         "invalid type for `broker.client_id` at line 3, column 13: expected a 32-bit integer, found string"},
        {"client_id past 32 bits", "[broker]\nbase_url = \"x\"\nclient_id = 2147483648\n", "32-bit"},
        {"client_id as float", "[broker]\nbase_url = \"x\"\nclient_id = 2.0\n", "`broker.client_id`"},
        {"flex without a query id", "[broker]\nbase_url = \"x\"\n[ibkr.flex]\ntoken = \"1234\"\n",
         "missing field `query_id` in [ibkr.flex]"},
        {"flex query id as a number", "[broker]\nbase_url = \"x\"\n[ibkr.flex]\nquery_id = 900001\n",
         "invalid type for `ibkr.flex.query_id` at line 4, column 12: expected a string, found integer"},
        {"flex url as a number", "[broker]\nbase_url = \"x\"\n[ibkr.flex]\nquery_id = \"1\"\nurl = 1\n",
         "invalid type for `ibkr.flex.url`"},
        {"negative refresh", "[broker]\nbase_url = \"x\"\n[tui]\nrefresh_ms = -1\n", "`tui.refresh_ms`"},
        {"allow_live as number", "[broker]\nbase_url = \"x\"\n[account]\nallow_live = 1\n", "`account.allow_live`"},
        {"account id as number", "[broker]\nbase_url = \"x\"\n[account]\nid = 123\n", "`account.id`"},
        {"base_url as number", "[broker]\nbase_url = 5\n", "`broker.base_url`"},
        {"hotkey without key", "[broker]\nbase_url = \"x\"\n[[hotkeys]]\naction = \"limit_buy\"\n",
         "missing field `key` in hotkeys[0]"},
        {"hotkey without action", "[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"K\"\n",
         "missing field `action` in hotkeys[0]"},
        {"quantity as text", "[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = \"1\"\n",
         "`hotkeys[0].quantity`"},
        {"hotkeys not a list of tables", "hotkeys = [1]\n[broker]\nbase_url = \"x\"\n", "`hotkeys[0]`"},
        {"password as number", "[broker]\nbase_url = \"x\"\nusername = \"u\"\npassword = 1234\n",
         "`broker.password`"},
        {"timeouts not a table", "timeouts = 5\n[broker]\nbase_url = \"x\"\n", "invalid type for `timeouts`"},
        {"timeout of zero", "[broker]\nbase_url = \"x\"\n[timeouts]\nlocate_window_ms = 0\n",
         "invalid value for `timeouts.locate_window_ms` at line 4, column 20: 0 is not between 1 and 3600000"},
        {"negative timeout", "[broker]\nbase_url = \"x\"\n[timeouts]\nhttp_stall_ms = -5\n",
         "`timeouts.http_stall_ms`"},
        {"timeout past an hour", "[broker]\nbase_url = \"x\"\n[timeouts]\ngateway_answer_ms = 3600001\n",
         "3600001 is not between 1 and 3600000"},
        {"timeout as text", "[broker]\nbase_url = \"x\"\n[timeouts]\nprobe_window_ms = \"10\"\n",
         "invalid type for `timeouts.probe_window_ms`"},
        {"timeout as float", "[broker]\nbase_url = \"x\"\n[timeouts]\nprobe_window_ms = 1.5\n",
         "invalid type for `timeouts.probe_window_ms`"},
        {"keepalive count of zero", "[broker]\nbase_url = \"x\"\n[timeouts]\npush_keepalive_count = 0\n",
         "invalid value for `timeouts.push_keepalive_count` at line 4, column 24: 0 is not between 1 and 100"},
        {"keepalive count as float", "[broker]\nbase_url = \"x\"\n[timeouts]\npush_keepalive_count = 2.5\n",
         "invalid type for `timeouts.push_keepalive_count`"},
        {"timeout in seconds by mistake", "[broker]\nbase_url = \"x\"\n[timeouts]\nhistory_window = 15\n",
         "unknown field `timeouts.history_window`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(c.text);
        auto loaded = Config::load(path);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), zelkora::Error::Kind::ConfigError);
        const std::string text = loaded.error().to_string();
        const std::string prefix = "config error: Failed to parse " + path.string() + ": ";
        // substr cuts to the length of the prefix and accepts a shorter text, so a message that is
        // too short fails the comparison instead of throwing.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << text;
        // A secret in a badly typed file is not echoed back.
        EXPECT_EQ(text.find("1234"), std::string::npos) << text;
    }
}

// A key or table the file format does not define is a mistake to point at, not
// a setting to drop in silence: `[acount]` or `ID` would otherwise leave the
// account to the broker's choice. The first one in the file is named at its
// place, with the known name of its table it most likely meant.
TEST_F(ConfigTest, UnknownKeysAndTablesAreNamedWithTheNearestKnownOne) {
    // There is no name field; the file's text itself labels a failing case.
    struct Case {
        const char* text;
        const char* message;  // after "Failed to parse {path}: "
    };
    // Unlike a bad value, an unknown name is reported where the name starts. For `[acount]` that
    // is column 2, after the bracket, and for `[ibkr.flx]` column 7, because only the last part is
    // unknown. The suggestion is that last part alone, such as 'flex'. Names with nothing close to
    // them, such as `colour`, `extra` and `qty`, get no suggestion at all.
    const Case cases[] = {
        {"[broker]\nbase_url = \"x\"\n[acount]\nid = \"U222\"\n",
         "unknown table `acount` at line 3, column 2; did you mean 'account'?"},
        {"[broker]\nbase_url = \"x\"\n[account]\nID = \"U222\"\n",
         "unknown field `account.ID` at line 4, column 1; did you mean 'id'?"},
        {"[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_adress = \"127.0.0.1:4001\"\n",
         "unknown field `broker.gateway_adress` at line 4, column 1; did you mean 'gateway_address'?"},
        {"[broker]\nbase_url = \"x\"\ncolour = 1\n", "unknown field `broker.colour` at line 3, column 1"},
        {"[broker]\nbase_url = \"x\"\n[extra]\nx = 2\n", "unknown table `extra` at line 3, column 2"},
        {"thme = \"dark\"\n[broker]\nbase_url = \"x\"\n",
         "unknown field `thme` at line 1, column 1; did you mean 'theme'?"},
        {"[broker]\nbase_url = \"x\"\n[ibkr.flex]\nquery_id = \"1\"\ntokn = \"1234\"\n",
         "unknown field `ibkr.flex.tokn` at line 5, column 1; did you mean 'token'?"},
        {"[broker]\nbase_url = \"x\"\n[ibkr.flx]\nquery_id = \"1\"\n",
         "unknown table `ibkr.flx` at line 3, column 7; did you mean 'flex'?"},
        {"[broker]\nbase_url = \"x\"\n[tui]\nrefresh = 5\n",
         "unknown field `tui.refresh` at line 4, column 1; did you mean 'refresh_ms'?"},
        {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nqty = 1\n",
         "unknown field `hotkeys[0].qty` at line 6, column 1"},
        {"[broker]\nbase_url = \"x\"\n[timeouts]\nhistory_window = 15\n",
         "unknown field `timeouts.history_window` at line 4, column 1; did you mean 'history_window_ms'?"},
        // The first mistake in the file is the one named, whatever the order of the keys.
        {"[broker]\nbase_url = \"x\"\nzzz = 1\naaa = 2\n", "unknown field `broker.zzz` at line 3, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = write(c.text);
        auto loaded = Config::load(path);
        ASSERT_FALSE(loaded.has_value());
        // The whole message is compared, so a suggestion added where none is expected fails as
        // well as a wrong one.
        EXPECT_EQ(loaded.error().to_string(),
                  fmt::format("config error: Failed to parse {}: {}", path.string(), c.message));
    }
}

// Every table and key of the format loads, those of an interactive front end included.
TEST_F(ConfigTest, EveryTableTheFormatDefinesLoads) {
    // The [timeouts] table is represented by one key, and the other tests cover more of them.
    // Adding a table to the format means adding it here too, because the loader refuses names it
    // does not know.
    const auto path = write(
        "theme = \"dark\"\n"
        "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_address = \"127.0.0.1:4002\"\n"
        "client_id = 7\n"
        "[account]\nid = \"DU1\"\nallow_live = false\n"
        "[ibkr.flex]\nquery_id = \"900001\"\nurl = \"https://flex.example\"\n"
        "[tui]\nrefresh_ms = 250\ndebug_log = \"/tmp/tui.log\"\n"
        "[[hotkeys]]\nkey = \"K\"\naction = \"limit_buy\"\nquantity = 1\nprice_offset = 0.05\n"
        "[timeouts]\nhttp_stall_ms = 500\n");
    auto loaded = Config::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    // These three values are samples from different tables, to show that the text was read and not
    // merely accepted.
    EXPECT_EQ(loaded->account.id, "DU1");
    EXPECT_EQ(loaded->tui.refresh_ms, 250u);
    EXPECT_EQ(loaded->hotkeys.size(), 1u);
}

// The DXtrade base URL is checked before any request goes to it: the login sends
// the password there. Interactive Brokers never uses it, so any text passes then.
TEST(ConfigBaseUrl, OnlyAnHttpOrHttpsAddressWithAHostIsUsed) {
    struct Case {
        BrokerType broker;
        const char* url;
        // Only the part after the quoted address. The loop builds the full sentence around it, so
        // the cases need not repeat the URL.
        std::optional<std::string> reason;  // nothing: usable
    };
    const Case cases[] = {
        {BrokerType::Dxtrade, "https://trade.example.com", std::nullopt},
        {BrokerType::Dxtrade, "http://127.0.0.1:18080/", std::nullopt},
        {BrokerType::Dxtrade, "https://[::1]:8443/path", std::nullopt},
        {BrokerType::Dxtrade, "127.0.0.1:18080", "the URL does not start with https:// or http://"},
        {BrokerType::Dxtrade, "ftp://trade.example.com", "the URL does not start with https:// or http://"},
        {BrokerType::Dxtrade, "HTTPS//trade.example.com", "the URL does not start with https:// or http://"},
        {BrokerType::Dxtrade, "", "the URL does not start with https:// or http://"},
        {BrokerType::Dxtrade, "https://", "no host name"},
        {BrokerType::Dxtrade, "https://:443/", "no host name"},
        {BrokerType::Dxtrade, "https://alice:pw@trade.example.com", "user information in the URL is not used"},
        {BrokerType::Dxtrade, "https://trade.example.com:99999", "'99999' is not a port number"},
        {BrokerType::Ibkr, "unused", std::nullopt},
        {BrokerType::Ibkr, "127.0.0.1:18080", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Config config;
        config.broker.broker_type = c.broker;
        config.broker.base_url = c.url;
        // The same judgement is available in two forms: base_url_problem returns the finding and
        // the advice separately, and check_base_url returns them as one error. Both are called for
        // each case so that they cannot drift apart.
        const auto problem = zelkora::base_url_problem(config);
        const auto checked = zelkora::check_base_url(config);
        EXPECT_EQ(checked.has_value(), !c.reason);
        if (!c.reason) {
            // The streamed text is evaluated only when the expectation fails, which is when
            // problem holds a value, so the dereference is valid.
            EXPECT_FALSE(problem) << problem->finding;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->finding, fmt::format("dxtrade at '{}': {}", c.url, *c.reason));
        EXPECT_EQ(problem->fix, "set broker.base_url to the platform's address, e.g. https://trade.example.com");
        ASSERT_FALSE(checked.has_value());
        // The error is the finding and the advice joined by a semicolon, behind the usual "config
        // error: " prefix.
        EXPECT_EQ(checked.error().to_string(), fmt::format("config error: {}; {}", problem->finding, problem->fix));
    }
}

TEST_F(ConfigTest, FilesThatCannotBeRead) {
    const fs::path missing = dir_.path() / "nope.toml";
    // write creates config.toml as a plain file, and the path then treats that file as a folder.
    // The system reports this differently from an absent file, but the user is expected to get the
    // same "not found" text.
    const fs::path under_a_file = write("x") / "config.toml";
    const fs::path folder = dir_.path() / "folder.toml";
    // A folder exists under the requested name, so this must end as a failed read that gives the
    // system's reason, not as "not found".
    fs::create_directory(folder);
    // The byte 0xE9 is é in Latin-1. In UTF-8 it begins a three-byte sequence, and the closing
    // quote that follows cannot continue one, so the file is refused before its TOML is
    // considered.
    const fs::path latin1 = write("[broker]\nbase_url = \"caf\xe9\"\n", "latin1.toml");

    struct Case {
        fs::path path;
        std::string text;
    };
    const Case cases[] = {
        {missing, fmt::format("config error: Config file not found: {0}. Copy config.example.toml to {0}",
                              missing.string())},
        {under_a_file, fmt::format("config error: Config file not found: {0}. Copy config.example.toml to {0}",
                                   under_a_file.string())},
        {folder, fmt::format("config error: Failed to read {}: Is a directory", folder.string())},
        {latin1, fmt::format("config error: Failed to read {}: stream did not contain valid UTF-8", latin1.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto loaded = Config::load(c.path);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().to_string(), c.text);
    }
}

// The steps change HOME one after another and depend on that order: unset, then not valid text,
// then the temporary folder. TearDown puts the original value back.
TEST_F(ConfigTest, DefaultPathComesFromHome) {
    unsetenv("HOME");
    ASSERT_FALSE(zelkora::default_config_path().has_value());
    EXPECT_EQ(zelkora::default_config_path().error().to_string(), "config error: Cannot determine home directory");
    // Without an argument, load works out the default path itself and passes on the error when
    // there is no home to build it from.
    auto no_home = Config::load();
    ASSERT_FALSE(no_home.has_value());
    EXPECT_EQ(no_home.error().to_string(), "config error: Cannot determine home directory");

    // The byte 0xFF never occurs in valid UTF-8, so this value is present but cannot be used.
    setenv("HOME", "/home/\xff", 1);  // not Unicode
    EXPECT_FALSE(zelkora::default_config_path().has_value());

    setenv("HOME", dir_.path().c_str(), 1);
    EXPECT_EQ(zelkora::default_config_path().value(), dir_.path() / ".config" / "zelkora" / "config.toml");
    // Writes to the very place default_config_path has just named, so the load without an argument
    // has a file to find.
    write("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"from-home\"\n", ".config/zelkora/config.toml");
    auto loaded = Config::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->broker.base_url, "from-home");
    EXPECT_EQ(loaded->broker.broker_type, BrokerType::Ibkr);
}

// The exact text is fixed here, blank lines included. Strings are written in single quotes unless
// they contain one, as the theme does; that one needs double quotes with escapes. Whole floats
// keep a decimal point, so 1.0 is not turned into an integer.
TEST(ConfigWrite, KeysComeInDeclaredOrderWithDefaults) {
    Config c;
    c.theme = "it's \"dark\"";
    // The username and password are set here, and the Flex token two lines below, to show that
    // none of them reaches the output: the expected text has no line for any of the three.
    c.broker = {BrokerType::Ibkr, "https://x.example/path", "127.0.0.1:4002", 2001, "alice", "secret"};
    c.account = {"D1", false};
    c.ibkr.flex = zelkora::IbkrFlexConfig{"900001", "https://flex.example/svc", "1234567890"};
    // An optional without a value leaves its key out altogether, so [tui] has no debug_log line
    // below. The first hotkey has no price_offset line for the same reason.
    c.tui = {100, std::nullopt};
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt}, {"Alt+1", "limit_sell", 0.1, 1e21}};
    auto text = zelkora::to_toml(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "theme = \"it's \\\"dark\\\"\"\n"
              "\n"
              "[broker]\n"
              "broker_type = 'ibkr'\n"
              "base_url = 'https://x.example/path'\n"
              "gateway_address = '127.0.0.1:4002'\n"
              "client_id = 2001\n"
              "\n"
              "[account]\n"
              "id = 'D1'\n"
              "allow_live = false\n"
              "\n"
              "[ibkr.flex]\n"
              "query_id = '900001'\n"
              "url = 'https://flex.example/svc'\n"
              "\n"
              "[tui]\n"
              "refresh_ms = 100\n"
              "\n"
              "[[hotkeys]]\n"
              "key = 'Shift+!'\n"
              "action = 'limit_buy'\n"
              "quantity = 1.0\n"
              "\n"
              "[[hotkeys]]\n"
              "key = 'Alt+1'\n"
              "action = 'limit_sell'\n"
              "quantity = 0.1\n"
              "price_offset = 1e21\n");
}

// A rewrite (after a credential import) keeps the [timeouts] keys the file
// named, with their values, even one equal to its default; the others stay
// unnamed so their defaults still apply.
TEST(ConfigWrite, TimeoutsKeepOnlyTheKeysTheFileNamed) {
    Config c;
    c.broker.base_url = "https://x.example";
    c.timeouts.probe_window = std::chrono::milliseconds{10000};
    c.timeouts.switch_settle = std::chrono::milliseconds{5};
    c.timeouts.history_window = std::chrono::milliseconds{123};  // not named: not written
    c.timeout_keys = {"probe_window_ms", "switch_settle_ms"};
    auto text = zelkora::to_toml(c);
    ASSERT_TRUE(text.has_value());
    // The comparison runs to the end of the output, so [timeouts] must be the last table, and the
    // header must be followed by exactly these two lines. A line for history_window_ms could not
    // slip in unnoticed.
    EXPECT_TRUE(text->ends_with("\n[timeouts]\nprobe_window_ms = 10000\nswitch_settle_ms = 5\n")) << *text;

    // Here a wait differs from what the Config started with but no key is listed. The list alone
    // decides what is written, so the whole table is left out.
    Config none;
    none.broker.base_url = "https://x.example";
    none.timeouts.history_window = std::chrono::milliseconds{123};
    auto plain = zelkora::to_toml(none);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->find("timeouts"), std::string::npos) << *plain;
}

TEST_F(ConfigTest, RewrittenFileReadsBackToTheSameConfig) {
    Config c;
    // This string needs the most escaping: a line break, a backslash and both kinds of quote. None
    // of it may change on the way through the file.
    c.theme = "multi\nline \\ and 'quotes' and \"double\"";
    c.broker = {BrokerType::Dxtrade, "https://dx.example", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    c.account = {std::nullopt, true};
    // The token is left empty because a rewritten file does not contain one, so a Config that had
    // it could not read back equal.
    c.ibkr.flex = zelkora::IbkrFlexConfig{"q 'x\"", "https://flex.example/a b", std::nullopt};
    // 9223372036854775807 is 2^63 - 1, the largest value a signed 64-bit TOML integer can hold.
    // The log name adds a character outside ASCII.
    c.tui = {9223372036854775807ULL, "log \u00e9"};
    // 0.30000000000000004 needs all 17 digits to read back as the same double; with fewer it would
    // become 0.3. The others cover exponents, large whole numbers and negative zero, each of which
    // must still be read as a float.
    c.hotkeys = {{"A", "b", 0.30000000000000004, -2.5e-7}, {"B", "c", 1e15, 123456789.0}, {"C", "d", 1e300, -0.0}};
    // One millisecond and one hour are the two ends of the range the loader accepts, so both have
    // to survive a load.
    c.timeouts.stream_stop = std::chrono::milliseconds{1};
    c.timeouts.gateway_answer = std::chrono::hours{1};
    c.timeout_keys = {"stream_stop_ms", "gateway_answer_ms"};
    const fs::path path = dir_.path() / "round.toml";
    ASSERT_TRUE(zelkora::write_config_file(c, path).has_value());
    auto back = Config::load(path);
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << zktest::read_file(path);
    EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
    const fs::path path = write("[broker]\nbase_url = \"old\"\n");
    // chmod sets the mode exactly, whatever the umask is, so a rewrite that simply created a new
    // file with default permissions would be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(zelkora::write_config_file(minimal_dxtrade("new"), path).has_value());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops those that give the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Config::load(path).value().broker.base_url, "new");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // The folder must hold the one file and nothing else, so a temporary file left by the rewrite
    // would show up as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, RewriteCreatesMissingFoldersAndFollowsSymlinks) {
    // Neither a nor b exists yet, so more than one level of folders has to be created.
    const fs::path nested = dir_.path() / "a" / "b" / "config.toml";
    ASSERT_TRUE(zelkora::write_config_file(minimal_dxtrade("nested"), nested).has_value());
    EXPECT_EQ(Config::load(nested).value().broker.base_url, "nested");

    const fs::path real = write("[broker]\nbase_url = \"old\"\n", "real.toml");
    const fs::path link = dir_.path() / "link.toml";
    fs::create_symlink(real, link);
    // Renaming a new file onto the link would replace the link itself and leave its target with
    // the old content. The checks that follow rule this out from both sides: the link is still a
    // link, and the new text is read through the real path.
    ASSERT_TRUE(zelkora::write_config_file(minimal_dxtrade("via-link"), link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Config::load(real).value().broker.base_url, "via-link");
}

TEST_F(ConfigTest, FailedRewriteLeavesTheOldFileAlone) {
    // The target is a non-empty folder: the final rename cannot replace it.
    const fs::path blocked = dir_.path() / "blocked.toml";
    // Writing inside blocked.toml makes it a folder with something in it, and a file cannot be
    // renamed over a folder.
    write("keep", "blocked.toml/inside");
    auto r = zelkora::write_config_file(minimal_dxtrade("x"), blocked);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // system's reason at the end is left open.
    EXPECT_EQ(r.error().to_string().rfind("config error: Failed to write " + blocked.string() + ": ", 0), 0u)
        << r.error().to_string();
    EXPECT_EQ(dir_.read("blocked.toml/inside"), "keep");

    // A parent that is a file cannot become a folder.
    const fs::path file = write("plain", "file");
    // The path asks for a folder where the plain file is. The message must name that parent, the
    // one that could not be created, and not the configuration file.
    auto p = zelkora::write_config_file(minimal_dxtrade("x"), file / "config.toml");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().to_string().rfind("config error: Failed to create config directory " + file.string() + ": ", 0),
              0u)
        << p.error().to_string();

    // A value TOML cannot hold fails before anything is written.
    const fs::path existing = write("[broker]\nbase_url = \"old\"\n");
    Config huge = minimal_dxtrade("x");
    // This is 2^64 - 1, which fits the unsigned field but is above the 2^63 - 1 that a TOML
    // integer can hold. The round-trip test uses the largest value that still works.
    huge.tui.refresh_ms = 18446744073709551615ULL;
    auto s = zelkora::write_config_file(huge, existing);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string().rfind("config error: Failed to serialize config: ", 0), 0u);
    EXPECT_EQ(zktest::read_file(existing), "[broker]\nbase_url = \"old\"\n");

    std::vector<std::string> leftovers;
    // All three targets were placed under this folder. Its direct entries are searched for the
    // ".tmp-" mark of temporary names, to show that failed rewrites clean up after themselves.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) leftovers.push_back(e.path());
    EXPECT_TRUE(leftovers.empty());
}

// Loading takes plain-text secrets out of the configuration and keeps them for
// the run; it touches neither the store nor the file.
TEST_F(ConfigTest, SecretsOfTheFileAreKeptForTheRunAndTheFileIsNotTouched) {
    const std::string text = "# mine\n[broker]\nbase_url = \"https://demo.example\"\nusername = \"alice\"\n"
                             "password = \"hunter2\"\n[ibkr.flex]\nquery_id = \"900001\"\n"
                             "token = \"918273645546372819\"\n";
    const auto path = write(text);
    // load_report returns the configuration together with flags saying which secrets the file
    // held. Without a second argument it also takes them out of the plain fields.
    auto loaded = Config::load_report(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_TRUE(loaded->credentials_in_file);
    EXPECT_TRUE(loaded->flex_token_in_file);
    const Config& c = loaded->config;
    // The plain fields end up empty and the values move to file_login, which also remembers the
    // file they came from. Code that needs the login has to look there, not in username and
    // password.
    EXPECT_EQ(c.broker.username, std::nullopt);
    EXPECT_EQ(c.broker.password, std::nullopt);
    ASSERT_TRUE(c.broker.file_login);
    EXPECT_EQ(c.broker.file_login->file, path);
    EXPECT_EQ(*c.broker.file_login->value("username"), "alice");
    EXPECT_EQ(*c.broker.file_login->value("password"), "hunter2");
    ASSERT_TRUE(c.ibkr.flex);
    EXPECT_EQ(c.ibkr.flex->token, std::nullopt);
    ASSERT_TRUE(c.ibkr.flex->file_token);
    // The value is looked up as "flex_token", although the key in the file is just token.
    EXPECT_EQ(*c.ibkr.flex->file_token->value("flex_token"), "918273645546372819");
    EXPECT_EQ(zktest::read_file(path), text);

    // The doctor only reports them: it takes none.
    auto doctor = Config::load_report(path, zelkora::CredentialImport::LeaveInFile);
    // The flag for the login is still set in this mode, but neither holder is filled, so a caller
    // must not take the flag to mean that the values are at hand.
    ASSERT_TRUE(doctor.has_value());
    EXPECT_TRUE(doctor->credentials_in_file);
    EXPECT_FALSE(doctor->config.broker.file_login);
    EXPECT_FALSE(doctor->config.ibkr.flex->file_token);
}

// The lines that held the secrets go, and every other byte of the file stays.
TEST(ConfigSecretLines, OnlyTheSecretsLinesAreRemoved) {
    // The table is given as a dotted path such as "ibkr.flex", and the keys are names inside it.
    // The name field only labels a failure.
    struct Case {
        const char* name;
        std::string text;
        std::string table;
        std::vector<std::string> keys;
        std::optional<std::string> left;  // nothing: refused
    };
    // The # in 'p#w' is part of the password, not the start of a comment, and the blank line after
    // it stays. The triple-quoted password covers two lines, and both go. The last line of that
    // file has no line end and goes too, while the CRLF ends of the rest are kept. In the Flex
    // case the username stays because it belongs to another table. A key that is not found is
    // refused, not answered with the text unchanged.
    const Case cases[] = {
        {"comments, blank lines and order kept",
         "# my setup\n\n[broker]\n  # the platform\nbase_url = \"https://x\"   # trailing\nusername = \"u\"\n"
         "password = 'p#w' # mine\n\n[account]\nid = \"A1\"\n[timeouts]\nhttp_stall_ms = 500\n",
         "broker",
         {"username", "password"},
         "# my setup\n\n[broker]\n  # the platform\nbase_url = \"https://x\"   # trailing\n\n[account]\nid = \"A1\"\n"
         "[timeouts]\nhttp_stall_ms = 500\n"},
        {"a multi-line password and CRLF line ends",
         "[broker]\r\npassword = \"\"\"p\r\nw\"\"\"\r\nbase_url = \"https://x\"\r\nusername = \"u\"",
         "broker",
         {"username", "password"},
         "[broker]\r\nbase_url = \"https://x\"\r\n"},
        {"the Flex token alone",
         "[broker]\nbase_url = \"https://x\"\nusername = \"u\"\n[ibkr.flex]\ntoken = \"123\"\nquery_id = \"9\"\n",
         "ibkr.flex",
         {"token"},
         "[broker]\nbase_url = \"https://x\"\nusername = \"u\"\n[ibkr.flex]\nquery_id = \"9\"\n"},
        {"dotted keys at the top",
         "broker.base_url = \"https://x\"\nbroker.username = \"u\"\nbroker.password = \"p\"\n",
         "broker",
         {"username", "password"},
         "broker.base_url = \"https://x\"\n"},
        {"an inline table shares the line with other settings",
         "broker = { base_url = \"https://x\", username = \"u\", password = \"p\" }\n",
         "broker",
         {"username", "password"},
         std::nullopt},
        {"the key is gone", "[broker]\nbase_url = \"https://x\"\n", "broker", {"password"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto left = zelkora::without_secret_lines(c.text, c.table, c.keys);
        // Stops before the dereference below if one side has a value and the other has not. The
        // message prints the remaining text or the reason, whichever the result holds.
        ASSERT_EQ(left.has_value(), c.left.has_value()) << (left ? *left : left.error());
        if (c.left) {
            EXPECT_EQ(*left, *c.left);
        }
    }
    // The table above only records that a shared line is refused. This repeats that input to check
    // the wording, which names the first of the requested keys, with its table in front.
    auto shared = zelkora::without_secret_lines(
        "broker = { base_url = \"https://x\", username = \"u\", password = \"p\" }\n", "broker", {"username", "password"});
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error(), "a line that holds broker.username holds other settings too; put each on a line of its own");
}

// Ties the example file to the built-in defaults: apart from base_url, its active settings must
// give exactly what an empty Config has. Changing a default that the example spells out means
// changing the example as well.
TEST_F(ConfigTest, ExampleFileLoadsToTheDefaults) {
    auto loaded = Config::load(zktest::source_dir() / "config.example.toml");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, minimal_dxtrade("https://trade.example-broker.com"));
}
