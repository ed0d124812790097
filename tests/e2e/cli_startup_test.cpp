// Start-up of the real zelkora-cli binary: parsing, help and version, loading the
// configuration, the broker override and the connecting line, with the exact
// messages and exit statuses a user sees. The parser is also checked in-process
// for the values it hands to the commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "cli_args.hpp"
#include "dxtrade_sim.hpp"
#include "keyring.hpp"
#include "process.hpp"
#include "short_timeouts.hpp"

namespace {

using zktest::RunResult;
namespace cmd = zelkora::cli::cmd;

// The arguments are taken by value so that the path of the built binary can be put in front of
// them. Tests pass only what a user would type after the program name, and the result carries the
// exit status and the two output streams separately.
RunResult cli(std::vector<std::string> args, const zktest::RunOptions& options = {}) {
    args.insert(args.begin(), zktest::bin("zelkora-cli"));
    return zktest::run(args, options);
}

// The whole message, final newline included, so a test that compares it with EXPECT_EQ also proves
// that nothing else reached stderr. The path appears twice, both times through {0}: once as the
// file looked for and once as the place to copy the example to.
std::string not_found(const std::string& path) {
    return fmt::format("Error loading config: config error: Config file not found: {0}. Copy config.example.toml to {0}\n",
                       path);
}

// An Interactive Brokers config whose gateway refuses connections at once, so a
// run that gets past start-up ends quickly without touching anything real.
constexpr const char* kIbkrConfig =
    "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://demo.example\"\ngateway_address = \"127.0.0.1:1\"\n";

// Runs the parser inside the test process, which gives access to the typed values that a child
// process could not hand back. The strings behind argv die when this returns, so callers can read
// the outcome only because it keeps its own values. A caller that wants the error text passes
// err_text; what goes to the out stream is dropped.
zelkora::cli::ParseOutcome parse(std::vector<std::string> args, std::string* err_text = nullptr) {
    args.insert(args.begin(), "zelkora-cli");
    std::vector<const char*> argv;
    // The pointers are taken only after the program name has been inserted: the insert can move
    // the strings, and pointers collected before it would dangle. From here on args must not
    // change.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto outcome = zelkora::cli::parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
    if (err_text) *err_text = err.str();
    return outcome;
}

}  // namespace

// A bare call counts as a usage error, so the help goes to stderr with status 2, while an
// asked-for --help goes to stdout with status 0. The second text is a command's description, so a
// lone usage line would not be enough to pass.
TEST(CliStartup, NoArgumentsShowsTopLevelHelpOnStderr) {
    auto r = cli({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zelkora-cli"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connect and show account status"), std::string::npos) << r.err;
}

TEST(CliStartup, VersionAndHelpSucceed) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = cli({flag});
        EXPECT_EQ(r.status, 0) << flag;
        // The whole line is compared, so this literal has to change together with the version text
        // the binary prints.
        EXPECT_EQ(r.out, "zelkora-cli 0.9.296 (1f9a92f5)\n");
        EXPECT_EQ(r.err, "");
    }

    auto help = cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // These texts are looked up anywhere in the help, so its layout may change freely, but a
    // reworded description has to be changed here too.
    const char* top_texts[] = {
        "Zelkora Trader CLI",
        "-c,--config CONFIG",
        "Path to config file",
        "-b,--broker BROKER",
        "Override broker type (dxtrade or ibkr)",
        "Connect and show account status",
        "Connect and show open positions",
        "Connect and show pending orders",
        "Show accounts",
        "Probe trade journal and trade history endpoints (dumps raw JSON)",
        "Dump order history for a date range",
        "Look up a symbol and show instrument info (including ETB/HTB borrow status)",
        "Short locate operations",
        "Stream order updates, fills, positions, account metrics and short-locate updates until stopped",
    };
    for (const char* text : top_texts) EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // Declared order is help order.
    std::size_t last = 0;
    // The newline and two spaces before the name, and the space after it, tie the match to the
    // start of a row in the command list. Without them "positions" would also be found in the
    // description "Connect and show open positions". Commands left out of this list, such as
    // completions, are not checked for their place.
    for (const char* name : {"status", "positions", "orders", "accounts", "probe-history", "order-history", "fills",
                             "lookup", "locate", "watch"}) {
        const auto at = help.out.find(fmt::format("\n  {} ", name));
        // This has to stop the test: npos is the largest size_t, so a missing name would pass the
        // order check below and then, stored in last, make the next name fail instead.
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }

    struct Sub {
        std::vector<std::string> args;
        std::vector<const char*> texts;
    };
    // The rows cover the ways of asking for help: -h, --help, the word help before a command path,
    // and the word help inside locate. The last two must show the help of the action named, not
    // that of locate as a whole.
    const Sub subs[] = {
        {{"order-history", "--help"},
         {"-a,--account ACCOUNT", "Account ID (if omitted, uses the default from config)", "-f,--from FROM",
          "Start date (YYYY-MM-DD). Defaults to today", "-t,--to TO", "End date (YYYY-MM-DD). Defaults to today",
          "-o,--output OUTPUT", "Output format: table (default), csv, json"}},
        {{"fills", "--help"},
         {"Dump fills (executions) for a date range", "-a,--account ACCOUNT", "-f,--from FROM", "-t,--to TO",
          "-o,--output OUTPUT", "Output format: table (default), csv, json"}},
        {{"lookup", "-h"}, {"SYMBOLS", "Symbol(s) to look up"}},
        {{"locate", "--help"},
         {"Show available short locate destinations", "Show current short locate requests",
          "Request a short locate quote", "Accept a quoted short locate", "Decline a quoted short locate"}},
        {{"locate", "request", "--help"},
         {"SYMBOL", "Symbol to locate", "QUANTITY", "Quantity of shares", "-d,--destination DESTINATION",
          "Destination (use 'locate destinations' to see options). If omitted, uses first available"}},
        {{"help", "locate", "accept"}, {"LOCATE_ID", "Locate request ID", "Accept a quoted short locate"}},
        {{"locate", "help", "decline"}, {"LOCATE_ID", "Decline a quoted short locate"}},
    };
    // Help that was asked for is a success at each of these levels, with nothing on stderr. The
    // joined arguments in the trace tell which row failed.
    for (const auto& s : subs) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(s.args, " ")));
        auto r = cli(s.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* text : s.texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// locate needs an action after it, so on its own it behaves like the bare program one level down:
// status 2, help on stderr and nothing on stdout. The usage line must be that of locate, not the
// top-level one.
TEST(CliStartup, LocateWithoutActionShowsLocateHelpOnStderr) {
    auto r = cli({"locate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zelkora-cli locate"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Request a short locate quote"), std::string::npos) << r.err;
}

// Status 2 marks a refusal by the parser, whereas a configuration or connection failure gives 1.
// Rows that name a config use a valid one, so if the parser let such a row through, it would get
// further and show a different status.
TEST(CliStartup, ParserErrorsExitWithTwoBeforeLoadingAnything) {
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kIbkrConfig);
    // The two long quantities lie one past each end of a signed 64-bit integer; the end values
    // themselves are accepted in the tests further down. "0x10" is refused although "010" is
    // accepted, because only decimal digits count. In "bad\xc3(" the byte c3 opens a two-byte
    // character, and the bracket cannot be its second byte. The last row overrides the file's
    // broker, so the range check is seen under both.
    const std::vector<std::vector<std::string>> cases = {
        {"status", "-b", "ibkr"},                  // top-level option after the subcommand
        {"-c", config.string(), "status", "-c", config.string()},
        {"bogus"},
        {"--nope", "status"},
        {"lookup"},
        {"locate", "request", "AAPL"},
        {"locate", "request", "AAPL", "1.5"},
        {"locate", "request", "AAPL", "0x10"},
        {"locate", "request", "AAPL", "9223372036854775808"},
        {"locate", "request", "AAPL", "-9223372036854775809"},
        {"locate", "request", "AAPL", "5x"},
        {"locate", "request", "AAPL", ""},
        {"locate", "accept"},
        {"status", "orders"},
        {"-c", config.string(), "lookup", "AAPL\xff"},  // not UTF-8
        {"-c", "bad\xc3(", "status"},
        {"help", "nope"},
        {"completions"},
        {"completions", "tcsh"},
        // A range whose first day comes after its last, on either broker.
        {"-c", config.string(), "order-history", "-f", "2026-12-15", "-t", "2026-12-10"},
        {"-c", config.string(), "fills", "--from", "2026-12-15", "--to", "2026-12-14"},
        {"-c", config.string(), "-b", "dxtrade", "order-history", "-f", "2026-12-15", "-t", "2026-12-10"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto r = cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The lower-case "error: " is the parser's own prefix. Configuration failures begin with
        // "Error loading config", so the comparison also tells the two sources apart.
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("Usage: zelkora-cli"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Connecting"), std::string::npos) << r.err;
    }
    // The loop above checks only the start of the usage line. Here the message must quote both
    // days as typed and show the usage of order-history, the command the range was given to.
    const auto reversed = cli({"-c", config.string(), "order-history", "-f", "2026-12-15", "-t", "2026-12-10"});
    EXPECT_TRUE(reversed.err.starts_with(
        "error: --from 2026-12-15 is after --to 2026-12-10 (the range would be empty)\n\nUsage: zelkora-cli order-history"))
        << reversed.err;
}

// A word where a command is expected is named as not a command, with the
// nearest command when one is close; `help` says the same of a name it cannot
// find. The usage shown is that of the level the word was typed at.
TEST(CliStartup, UnknownCommandsAreNamedWithTheNearestOne) {
    const std::string top = "zelkora-cli [OPTIONS] [SUBCOMMAND]";
    const std::string locate = "zelkora-cli locate [OPTIONS] [SUBCOMMAND]";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // The names cover swapped letters ("statsu"), a missing letter ("postions") and a word cut
    // short ("complet", four letters short of "completions"). "bogus" and "nosuch" are close to
    // nothing, so the message ends without a suggestion. In the "postions" row, options stand on
    // both sides of the word, and the unknown command is still what gets reported. The ESC byte in
    // "st\x1b[2J" must come back as the four characters \x1b.
    const Case cases[] = {
        {{"statsu"}, "'statsu' is not a zelkora-cli command; did you mean 'status'?", top},
        {{"-b", "ibkr", "postions", "-o", "json"}, "'postions' is not a zelkora-cli command; did you mean 'positions'?",
         top},
        {{"order-histroy"}, "'order-histroy' is not a zelkora-cli command; did you mean 'order-history'?", top},
        {{"complet", "bash"}, "'complet' is not a zelkora-cli command; did you mean 'completions'?", top},
        {{"bogus"}, "'bogus' is not a zelkora-cli command", top},
        {{"st\x1b[2J"}, "'st\\x1b[2J' is not a zelkora-cli command", top},
        {{"locate", "lst"}, "'lst' is not a zelkora-cli locate command; did you mean 'list'?", locate},
        {{"locate", "acept", "L-1"}, "'acept' is not a zelkora-cli locate command; did you mean 'accept'?", locate},
        {{"help", "nosuch"}, "'nosuch' is not a zelkora-cli command", top},
        {{"help", "stauts"}, "'stauts' is not a zelkora-cli command; did you mean 'status'?", top},
        {{"help", "locate", "declien"}, "'declien' is not a zelkora-cli locate command; did you mean 'decline'?",
         locate},
        {{"locate", "help", "requets"}, "'requets' is not a zelkora-cli locate command; did you mean 'request'?",
         locate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto r = cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // All of stderr is compared, so the long help listing must not follow the message. c.usage
        // shows the level: "help locate declien" is answered with the usage of locate although the
        // line began with help.
        EXPECT_EQ(r.err, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", c.message,
                                     c.usage));
    }
}

// Several runs here carry more than one mistake, and the message shows which is met first. The
// file is loaded before the broker override is looked at.
TEST(CliStartup, ConfigurationFailuresComeFirst) {
    zktest::TempDir dir;
    const std::string missing = (dir.path() / "missing.toml").string();
    const auto broken = dir.write("broken.toml", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n");

    // Both the path and the broker name are wrong. Only the missing file is reported, so
    // "nonsense" was never judged.
    auto r = cli({"-c", missing, "-b", "nonsense", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_found(missing));
    EXPECT_EQ(r.out, "");

    // The file and the override both say IBKR in capitals. The message names the file and its
    // parse failure, so a bad broker_type in the file is refused on its own account, whatever -b
    // says.
    r = cli({"-c", broken.string(), "-b", "IBKR", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error loading config: config error: Failed to parse " + broken.string() +
                                  ": unknown variant `IBKR`"))
        << r.err;
    // Only the start of the message was compared above, so counting the newlines is what proves
    // that the parse error stays on a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // Without --config the file comes from HOME; without HOME there is no file.
    r = cli({"status"}, {.env = {{"HOME", dir.path().string()}}});
    EXPECT_EQ(r.status, 1);
    // The directory given as HOME holds broken.toml but no .config folder, so the "not found"
    // message reveals the default path that was tried.
    EXPECT_EQ(r.err, not_found((dir.path() / ".config/zelkora/config.toml").string()));
    r = cli({"accounts"}, {.unset = {"HOME"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error loading config: config error: Cannot determine home directory\n");
}

// What the user typed or wrote comes back in a refusal; a control character in
// it (ESC, a NUL written as a TOML escape) is shown escaped, never acted on by
// the terminal.
TEST(CliStartup, RefusalsShowControlCharactersEscaped) {
    zktest::TempDir dir;
    const std::string config = dir.write("config.toml", kIbkrConfig).string();
    const std::string timeouts_key =
        dir.write("keys.toml", std::string(kIbkrConfig) + "[timeouts]\n\"x\\u001b[2J\\u0000\" = 5\n").string();
    // No such file is created. The name holds a terminal sequence that would set the window title,
    // running from ESC to the BEL byte \x07, and it reaches stderr through the "not found"
    // message.
    const std::string odd_path = (dir.path() / "c\x1b]0;owned\x07.toml").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;  // the escaped text the refusal must carry
    };
    // Status 2 rows are refused by the parser, status 1 rows by a later step. The row with the bad
    // broker type needs the valid config, because the override is judged only after the file has
    // loaded.
    const Case cases[] = {
        {{"status", "-o", "j\x1b[2J"}, 2, "invalid value 'j\\x1b[2J'"},
        {{"status", "stray\x1b[31m"}, 2, "unexpected argument(s): 'stray\\x1b[31m'"},
        {{"watch", "--for", "9\x1b[H"}, 2, "invalid duration '9\\x1b[H'"},
        {{"completions", "ba\x1b[2Jsh"}, 2, "ba\\x1b[2Jsh"},
        {{"-b", "ib\x1b[2J", "-c", config, "status"}, 1, "Unknown broker type 'ib\\x1b[2J'"},
        {{"-c", odd_path, "status"}, 1, "c\\x1b]0;owned\\x07.toml"},
        {{"-c", timeouts_key, "status"}, 1, "unknown field `timeouts.x\\x1b[2J\\x00`"},
    };
    for (const auto& c : cases) {
        // PrintToString writes the arguments with their control characters escaped; a plain join
        // would send the raw ESC bytes into the test log.
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        // The cast matters where char is signed: a byte of 0x80 or above, as in UTF-8 text, would
        // be negative there and fail the comparison with 0x20. Newline is the one control
        // character allowed.
        for (const char ch : r.err) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << r.err;
    }
}

// A mistyped table or key stops the run before it connects, named at its place
// with the name it most likely meant.
TEST(CliStartup, AMistypedKeyIsAnError) {
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", std::string(kIbkrConfig) + "[acount]\nid = \"U222\"\n");
    auto r = cli({"-c", config.string(), "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error loading config: config error: Failed to parse " + config.string() +
                         ": unknown table `acount` at line 5, column 2; did you mean 'account'?\n");
    EXPECT_EQ(r.out, "");
}

TEST(CliStartup, BrokerOverrideIsExactAndCaseSensitive) {
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kIbkrConfig);
    // "Dxtrade" is refused even though the connecting line writes the broker that way. The empty
    // string counts as a wrong name and not as an absent option, so the message shows ''.
    for (const char* wrong : {"IBKR", "Dxtrade", "ib", ""}) {
        SCOPED_TRACE(wrong);
        auto r = cli({"-b", wrong, "-c", config.string(), "status"});
        EXPECT_EQ(r.status, 1);
        // The file is valid and the comparison is exact, so the refusal must come after loading
        // and before any connecting line.
        EXPECT_EQ(r.err, fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", wrong));
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliStartup, ConnectingLineNamesTheUrlAndTheChosenBroker) {
    zktest::TempDir dir;
    const auto config = dir.write("config.toml", kIbkrConfig);
    auto r = cli({"-c", config.string(), "status"}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 1);
    // Only the first line is fixed here; the text of the failed connection after it is left open.
    // Status 1 comes from the gateway address, where nothing accepts the connection.
    EXPECT_TRUE(r.err.starts_with("Connecting to https://demo.example (Ibkr)...\n")) << r.err;

    // Interactive Brokers never uses base_url: the README's "unused" is taken as it is.
    const auto unused = dir.write(
        "unused.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"unused\"\ngateway_address = \"127.0.0.1:1\"\n");
    r = cli({"-c", unused.string(), "status"}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Connecting to unused (Ibkr)...\n")) << r.err;
    // Made a DXtrade run, the same file has no address to log in at.
    r = cli({"-b", "dxtrade", "-c", unused.string(), "status"}, {.env = zktest::no_secret_service_env(dir.path())});
    EXPECT_EQ(r.status, 1);
    // The address is judged for the broker in force after the override, which is why a file that
    // passed as ibkr fails now. The exact comparison shows that this happens before the connecting
    // line is printed.
    EXPECT_EQ(r.err, "Error loading config: config error: dxtrade at 'unused': the URL does not start with https:// "
                     "or http://; set broker.base_url to the platform's address, e.g. https://trade.example.com\n");

    // The override wins over the file; DXtrade then needs the credential store,
    // which is unreachable here.
    r = cli({"--broker", "dxtrade", "--config", config.string(), "status"},
            {.env = zktest::no_secret_service_env(dir.path()), .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 1);
    // The connecting line must be the first output, ahead of the keyring failure, so the
    // credential store is consulted only after the broker and address have been announced.
    EXPECT_TRUE(r.err.starts_with("Connecting to https://demo.example (Dxtrade)...\n")) << r.err;
    EXPECT_NE(r.err.find("No keyring backend available."), std::string::npos) << r.err;
}

// The waits a run's connect takes: each bound's default when the file names
// none (the defaults in force are these), the file's value where it names one.
TEST(CliStartup, ConnectTakesTheTimeoutsOfTheConfiguration) {
    // This is the complete trace line, with its field order and final newline. A new timeout, a
    // changed default or a reordered field in the program has to be repeated here.
    const std::string defaults =
        "[connect] timeouts: history_window_ms=15000 probe_window_ms=10000 locate_window_ms=30000 stream_stop_ms=3000 "
        "gateway_connect_ms=10000 gateway_answer_ms=30000 client_id_retry_ms=1000 gateway_answer_total_ms=300000 "
        "http_connect_ms=30000 http_stall_ms=30000 "
        "push_open_step_ms=30000 push_keepalive_idle_ms=15000 push_keepalive_interval_ms=5000 snapshot_wait_ms=12000 snapshot_settle_ms=3000 snapshot_read_ms=15000 "
        "switch_settle_ms=2000 switch_drain_ms=2000 switch_drain_read_ms=500 settings_settle_ms=500 "
        "flex_total_ms=120000 stream_read_ms=5000 stream_keepalive_ms=30000 positions_poll_ms=10000 "
        "watch_silence_ms=150000 watch_probe_ms=5000 watch_poll_ms=200 watch_metrics_interval_ms=1000 "
        "watch_backoff_first_ms=1000 watch_backoff_max_ms=30000 watch_stream_stop_ms=1000 "
        "watch_output_stall_ms=30000 push_keepalive_count=3\n";
    auto named = defaults;
    // 23 is the length of "history_window_ms=15000" and 19, on the next line, that of
    // "http_stall_ms=30000"; a changed default may need a new count as well as new text. If find
    // came back empty-handed, replace would throw, so a stale name cannot go unnoticed.
    named.replace(named.find("history_window_ms=15000"), 23, "history_window_ms=250");
    named.replace(named.find("http_stall_ms=30000"), 19, "http_stall_ms=3600000");
    struct Case {
        const char* name;
        std::string table;
        std::string line;
    };
    // An empty table must act like no table at all. The last row names its keys in the opposite
    // order to the trace, and the line must keep its own order and leave the other values at their
    // defaults.
    const std::vector<Case> cases = {
        {"no table", "", defaults},
        {"an empty table", "\n[timeouts]\n", defaults},
        {"two keys named", "\n[timeouts]\nhttp_stall_ms = 3600000\nhistory_window_ms = 250\n", named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::TempDir dir;
        const auto config = dir.write("config.toml", std::string(kIbkrConfig) + c.table);
        // ZELKORA_DEBUG=1 brings out the trace line. The run still fails at the refusing gateway,
        // so the line is searched for among the rest of stderr.
        const auto r = cli({"-c", config.string(), "status"},
                           {.env = {{"ZELKORA_DEBUG", "1"}}, .timeout = std::chrono::seconds(60)});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
}

// libcurl and libdbus-1 pull in some thirty libraries between them (TLS stacks,
// Kerberos, LDAP, systemd), OpenSSL is large, and the WebSocket client is a
// module of its own; a run loads each only once its part (the HTTP client, the
// keyring, a TLS check or the push socket) is used. The loader's own trace
// (LD_DEBUG=files) names every object it maps, so the check needs no timing.
TEST(CliStartup, EachRunLoadsOnlyTheLibrariesItsPartUses) {
    zktest::TempDir dir;
    const std::string config = dir.write("config.toml", kIbkrConfig).string();
    // The doctor of a DXtrade account over TLS uses every part: the keyring, a
    // TLS handshake of its own, the HTTP client and the push socket.
    zktest::DxtradeSim sim(R"({"current_account": "A1", "accounts": {"A1": {"push": [
        {"type": "ACCOUNTS", "body": {"currentAccount": {"id": "A1", "paperMoney": true},
                                      "accounts": [{"id": "A1", "paperMoney": true}]}}]}}})",
                           {.tls = true});
    zktest::KeyringSession keyring;
    ASSERT_TRUE(keyring.store("username", zktest::kSimUser));
    ASSERT_TRUE(keyring.store("password", zktest::kSimPassword));
    // The file gives no broker_type, and the run is still expected to be a DXtrade one.
    const std::string dx_config =
        dir.write("dxtrade.toml",
                  fmt::format("[broker]\nbase_url = \"{}\"\n{}", sim.base_url(), zktest::kShortTimeouts))
            .string();
    // The doctor needs both sets of variables: those that lead it to the test keyring and those
    // the simulator wants its clients to have. Both objects live to the end of the test, so they
    // are still there when the last row runs.
    zktest::EnvList dx_env = keyring.env();
    for (const auto& variable : sim.client_env()) dx_env.push_back(variable);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        zktest::EnvList env;
        bool keyring;  // the run reaches the credential store
        bool network;  // the run speaks HTTP, TLS and WebSocket
    };
    // The DXtrade status row separates the two flags: it asks for credentials and so loads
    // libdbus-1, but gets none and stops before any HTTP, so libcurl and OpenSSL must stay out.
    // The IBKR row gets as far as connecting and still needs none of these libraries.
    const Case cases[] = {
        {"version", {"--version"}, zktest::no_secret_service_env(dir.path()), false, false},
        {"help", {"--help"}, zktest::no_secret_service_env(dir.path()), false, false},
        {"IBKR status, gateway refusing", {"-c", config, "status"}, zktest::no_secret_service_env(dir.path()), false,
         false},
        {"DXtrade status, no keyring", {"-b", "dxtrade", "-c", config, "status"},
         zktest::no_secret_service_env(dir.path()), true, false},
        {"DXtrade doctor over TLS", {"-c", dx_config, "doctor"}, dx_env, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zktest::EnvList env = c.env;
        // The loader writes its trace to stderr, mixed with the program's own messages, which is
        // why this test searches the text and never compares it whole.
        env.emplace_back("LD_DEBUG", "files");
        auto r = cli(c.args, {.env = env, .unset = {"SSL_CERT_FILE", "ZELKORA_DEBUG"},
                              .timeout = std::chrono::seconds(60)});
        // The trace is there: the C++ runtime is always mapped.
        ASSERT_NE(r.err.find("file=libstdc++.so.6"), std::string::npos) << r.err.substr(0, 2000);
        // The names stop at ".so", so a version suffix after it does not matter. The WebSocket
        // module is searched for without "file=", so a directory in front of its name is fine too.
        // Each result is compared with the flag, so a library loaded without need fails just as a
        // missing one does.
        auto loaded = [&r](const char* file) { return r.err.find(file) != std::string::npos; };
        EXPECT_EQ(loaded("file=libcurl.so"), c.network) << "libcurl loaded or not";
        EXPECT_EQ(loaded("file=libdbus-1.so"), c.keyring) << "libdbus-1 loaded or not";
        EXPECT_EQ(loaded("file=libssl.so"), c.network) << "libssl loaded or not";
        EXPECT_EQ(loaded("file=libcrypto.so"), c.network) << "libcrypto loaded or not";
        EXPECT_EQ(loaded("libzelkora-websocket.so"), c.network) << "the WebSocket module loaded or not";
        // The doctor passed every check, the push socket's upgrade the last of them.
        if (c.network) {
            EXPECT_EQ(r.status, 0) << r.out;
        }
    }
}

TEST(CliStartup, NumbersThatLookOddStillReachTheCommand) {
    // Past the parser, a missing config file is the first thing to fail.
    zktest::TempDir dir;
    const std::string missing = (dir.path() / "none.toml").string();
    // "-5" starts like an option but must be taken as the quantity. Status 1 with the missing-file
    // message, instead of the parser's 2, shows that these texts got through.
    for (const char* quantity : {"-5", "010", "+7", "-9223372036854775808"}) {
        SCOPED_TRACE(quantity);
        auto r = cli({"-c", missing, "locate", "request", "AAPL", quantity});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, not_found(missing));
    }
}

TEST(CliArgs, ValuesAreHandedOverAsTyped) {
    auto request = parse({"-c", "my.toml", "-b", "ibkr", "locate", "request", "GME", "-5", "-d", "LOCATE1"});
    // ASSERT and not EXPECT, because the lines below dereference the optional, which must not
    // happen when the parse failed. std::get then throws if another command was chosen.
    ASSERT_TRUE(request.cli.has_value());
    EXPECT_EQ(request.cli->config_path, "my.toml");
    EXPECT_EQ(request.cli->broker_override, "ibkr");
    const auto& r = std::get<cmd::LocateRequest>(request.cli->command);
    EXPECT_EQ(r.symbol, "GME");
    EXPECT_EQ(r.quantity, -5);
    EXPECT_EQ(r.destination, "LOCATE1");

    struct Quantity {
        const char* text;
        std::int64_t value;
    };
    // "010" is read as decimal 10, not as octal 8. The last two values are the ends of the signed
    // 64-bit range. The first element spells out its type so that the list's element type can be
    // deduced from it.
    for (const Quantity q : {Quantity{"010", 10}, {"+7", 7}, {"0", 0}, {"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN}}) {
        SCOPED_TRACE(q.text);
        auto p = parse({"locate", "request", "X", q.text});
        ASSERT_TRUE(p.cli.has_value());
        EXPECT_EQ(std::get<cmd::LocateRequest>(p.cli->command).quantity, q.value);
        EXPECT_EQ(std::get<cmd::LocateRequest>(p.cli->command).destination, std::nullopt);
    }

    // The parser does not insist on a date: "yesterday" is handed on as typed. Options that were
    // not given stay nullopt, so a command can tell "not given" from a value.
    auto history = parse({"order-history", "-f", "2024-03-11", "--to", "yesterday", "-o", "json"});
    ASSERT_TRUE(history.cli.has_value());
    EXPECT_EQ(history.cli->config_path, std::nullopt);
    EXPECT_EQ(history.cli->broker_override, std::nullopt);
    const auto& h = std::get<cmd::OrderHistory>(history.cli->command);
    EXPECT_EQ(h.account, std::nullopt);
    EXPECT_EQ(h.from, "2024-03-11");
    EXPECT_EQ(h.to, "yesterday");
    EXPECT_EQ(h.output, "json");
    // Unlike the account, the output format is filled in by the parser when it is left out.
    EXPECT_EQ(std::get<cmd::OrderHistory>(parse({"order-history", "-a", "D1"}).cli->command).output, "table");
    EXPECT_EQ(std::get<cmd::OrderHistory>(parse({"order-history", "-a", "D1"}).cli->command).account, "D1");
    auto fills = parse({"fills", "-a", "U2", "--from", "2024-03-11", "-t", "2024-03-12", "--output", "csv"});
    ASSERT_TRUE(fills.cli.has_value());
    const auto& f = std::get<cmd::Fills>(fills.cli->command);
    EXPECT_EQ(f.account, "U2");
    EXPECT_EQ(f.from, "2024-03-11");
    EXPECT_EQ(f.to, "2024-03-12");
    EXPECT_EQ(f.output, "csv");
    // The "Defaults to today" of the help text is not the parser's work: an omitted day arrives as
    // nullopt.
    EXPECT_EQ(std::get<cmd::Fills>(parse({"fills"}).cli->command).from, std::nullopt);

    auto lookup = parse({"lookup", "AAPL", "brk.b", "\u00c9T\u00c9"});
    ASSERT_TRUE(lookup.cli.has_value());
    // Symbols keep their case and order, so "brk.b" is not turned into capitals here, and letters
    // outside ASCII are accepted.
    EXPECT_EQ(std::get<cmd::Lookup>(lookup.cli->command).symbols,
              (std::vector<std::string>{"AAPL", "brk.b", "\u00c9T\u00c9"}));

    EXPECT_EQ(std::get<cmd::LocateAccept>(parse({"locate", "accept", "42"}).cli->command).locate_id, "42");
    // Locate IDs are text, not numbers, and a leading minus does not turn one into an option.
    EXPECT_EQ(std::get<cmd::LocateDecline>(parse({"locate", "decline", "-7"}).cli->command).locate_id, "-7");
    EXPECT_TRUE(std::holds_alternative<cmd::LocateList>(parse({"locate", "list"}).cli->command));
    EXPECT_TRUE(std::holds_alternative<cmd::LocateDestinations>(parse({"locate", "destinations"}).cli->command));
    EXPECT_TRUE(std::holds_alternative<cmd::ProbeHistory>(parse({"probe-history"}).cli->command));
    EXPECT_TRUE(std::holds_alternative<cmd::Accounts>(parse({"accounts"}).cli->command));
    EXPECT_TRUE(std::holds_alternative<cmd::Orders>(parse({"orders"}).cli->command));
    EXPECT_TRUE(std::holds_alternative<cmd::Positions>(parse({"positions"}).cli->command));

    // Taken as a copy, because the parse outcome is a temporary that ends with this statement. The
    // references further up are bound to named outcomes that live on.
    const auto watch = std::get<cmd::Watch>(
        parse({"watch", "--quotes", "AAPL,msft", "--for", "90s", "-a", "D1", "-o", "json"}).cli->command);
    // One argument is split at the comma into two symbols, with their case kept.
    EXPECT_EQ(watch.quotes, (std::vector<std::string>{"AAPL", "msft"}));
    EXPECT_EQ(watch.duration, "90s");
    EXPECT_EQ(watch.account, "D1");
    EXPECT_EQ(watch.output, "json");
    const auto plain = std::get<cmd::Watch>(parse({"watch"}).cli->command);
    EXPECT_TRUE(plain.quotes.empty() && !plain.duration && !plain.account);
    EXPECT_EQ(plain.output, "table");
    // Refused in turn are a zero length, a missing unit, a fraction, a missing number, a negative,
    // a unit that is not accepted and a length that is too great. The parser checks the text but
    // hands it over unchanged, as "90s" above shows.
    for (const char* duration : {"0s", "5", "1.5m", "s", "-3s", "10d", "99999999999h"}) {
        std::string why;
        EXPECT_EQ(parse({"watch", "--for", duration}, &why).status, 2) << duration;
        EXPECT_NE(why.find("invalid duration"), std::string::npos) << duration << why;
    }

    std::string err;
    auto bad = parse({"locate", "request", "X", "1.5"}, &err);
    EXPECT_FALSE(bad.cli.has_value());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(err.find("1.5"), std::string::npos) << err;
}

// Arguments go through the core's one UTF-8 rule before the parser sees them.
TEST(CliArgs, ArgumentsMustBeUtf8) {
    // The overlong forms c0 af and e0 80 af both decode to 0x2f, which must be written as a single
    // byte. ed a0 80 would be U+D800, the first surrogate, and f4 90 80 80 would be U+110000, one
    // past the last code point accepted above. A lone c3 announces a second byte that never comes.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"\u00c9T\u00c9", true},
        {"\xf0\x9f\x98\x80", true},           // U+1F600
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF, the last code point
        {"\xc0\xaf", false},                  // overlong "/"
        {"\xe0\x80\xaf", false},              // overlong "/"
        {"\xed\xa0\x80", false},              // a surrogate
        {"\xf4\x90\x80\x80", false},          // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3", false},                      // cut short
        {"\x80", false},                      // a stray continuation byte
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, so the trace does not put malformed UTF-8 into the test
        // output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        std::string err;
        auto outcome = parse({"lookup", c.text}, &err);
        EXPECT_EQ(outcome.cli.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(outcome.status, 2);
            // The message is a fixed sentence that does not quote the argument, unlike the other
            // refusals. Only its start is compared, since the usage text follows.
            EXPECT_TRUE(err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << err;
        }
    }
}
