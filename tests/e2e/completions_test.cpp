// Shell completion scripts: the real zelkora-cli's scripts loaded into the real
// shells and asked for candidates the way the shells ask, and the generator fed
// a command tree of its own to show it follows whatever the parser declares.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "command_tree.hpp"
#include "completions.hpp"
#include "process.hpp"

namespace {

struct Case {
    std::string line;                     // what is typed, the cursor at its end
    std::vector<std::string> candidates;  // in the order offered
};

// Sources the script, then for each line fills COMP_WORDS/COMP_CWORD as bash
// does (words split at blanks and at "=", as readline's COMP_WORDBREAKS has it)
// and calls the function `complete -p` registered for the program. One output
// line per input line: the candidates separated by blanks.
constexpr const char* kBashDriver = R"SH(
source "$1" || exit 9
shift
fn=$(complete -p zelkora-cli | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ -n $fn ]] || exit 8
for line in "$@"; do
    spaced=${line//=/ = }
    read -ra COMP_WORDS <<<"$spaced"
    [[ $line == *' ' || $line == *= ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$fn" zelkora-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "${COMPREPLY[*]}"
done
)SH";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Runs every case through bash against `script` and checks the candidates.
void expect_bash_candidates(const std::string& script, const std::vector<Case>& cases) {
    zktest::TempDir dir;
    const auto script_path = dir.write("zelkora-cli.bash", script);
    const auto driver = dir.write("driver.sh", kBashDriver);
    std::vector<std::string> argv = {"bash", "--norc", "--noprofile", driver.string(), script_path.string()};
    for (const auto& c : cases) argv.push_back(c.line);
    const auto r = zktest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto got = lines_of(r.out);
    ASSERT_EQ(got.size(), cases.size()) << r.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], fmt::format("{}", fmt::join(cases[i].candidates, " "))) << "typed: '" << cases[i].line << "'";
    }
}

std::string script_of(const std::string& shell) {
    const auto r = zktest::run({zktest::bin("zelkora-cli"), "completions", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

bool have(const std::string& program) {
    return zktest::run({"sh", "-c", "command -v " + program}).status == 0;
}

const std::vector<std::string> kTopCommands = {"status", "positions", "orders", "accounts", "probe-history",
                                               "order-history", "fills", "lookup", "locate", "watch", "doctor", "completions",
                                               "help"};

}  // namespace

TEST(Completions, BashOffersCommandsOptionsAndValues) {
    const std::vector<Case> cases = {
        {"zelkora-cli lo", {"lookup", "locate"}},
        {"zelkora-cli locate ", {"destinations", "list", "request", "accept", "decline", "help"}},
        {"zelkora-cli locate re", {"request"}},
        {"zelkora-cli order-history -o ", {"table", "csv", "json"}},
        {"zelkora-cli order-history -a D1 --output=j", {"json"}},
        {"zelkora-cli fills -o ", {"table", "csv", "json"}},
        {"zelkora-cli -b ", {"dxtrade", "ibkr"}},
        {"zelkora-cli --broker=", {"dxtrade", "ibkr"}},
        {"zelkora-cli completions ", {"bash", "zsh", "fish"}},
        {"zelkora-cli --", {"--help", "--version", "--config", "--broker"}},
        {"zelkora-cli locate request AAPL 100 -", {"-h", "--help", "-d", "--destination"}},
        // An option's value is not taken for a command, even when it is a command's name.
        {"zelkora-cli -c locate ", kTopCommands},
        {"zelkora-cli -c locate lookup --", {"--help", "--output"}},
        {"zelkora-cli positions -o ", {"table", "csv", "json"}},
        {"zelkora-cli doctor --output=", {"table", "json"}},
        // Nothing fixed to offer: the shell's own (file name) completion takes over.
        {"zelkora-cli lookup ", {}},
        {"zelkora-cli -c ", {}},
    };
    expect_bash_candidates(script_of("bash"), cases);
}

// The scripts are made from whatever tree the parser builds: a command and a
// set-membership check added there show up with no change to the generator.
TEST(Completions, FollowTheParsersCommandsAndChecks) {
    CLI::App app{"Test program", "zelkora-cli"};
    std::string output, format;
    auto* doctor = app.add_subcommand("doctor", "Check the setup");
    doctor->add_option("-o,--output", output, "Output format")->check(CLI::IsMember({"table", "json"}));
    auto* report = app.add_subcommand("report", "A report");
    report->add_option("FORMAT", format, "Format")->check(CLI::IsMember({"short", "long"}));
    report->add_option("--free", output, "Free text");
    app.add_subcommand("hidden", "Not listed")->group("");

    const auto tree = zelkora::cli::describe_commands(app);
    const auto script = zelkora::cli::completion_script("bash", "zelkora-cli", tree);
    ASSERT_TRUE(script.has_value());
    expect_bash_candidates(*script, {
                                        {"zelkora-cli ", {"doctor", "report"}},
                                        {"zelkora-cli doctor -o ", {"table", "json"}},
                                        {"zelkora-cli doctor --output ", {"table", "json"}},
                                        {"zelkora-cli report ", {"short", "long"}},
                                        {"zelkora-cli report --free ", {}},
                                        {"zelkora-cli h", {}},
                                    });
    EXPECT_EQ(zelkora::cli::completion_script("tcsh", "zelkora-cli", tree), std::nullopt);
}

TEST(Completions, FishOffersCommandsAndValues) {
    if (!have("fish")) GTEST_SKIP() << "fish is not installed";
    zktest::TempDir dir;
    const auto script = dir.write("zelkora-cli.fish", script_of("fish"));
    const std::vector<Case> cases = {
        {"zelkora-cli lo", {"locate", "lookup"}},
        {"zelkora-cli locate re", {"request"}},
        {"zelkora-cli order-history -o ", {"csv", "json", "table"}},
        {"zelkora-cli -b ", {"dxtrade", "ibkr"}},
        {"zelkora-cli -c locate lo", {"locate", "lookup"}},
        {"zelkora-cli completions ", {"bash", "fish", "zsh"}},
    };
    for (const auto& c : cases) {
        // `complete -C` prints "candidate<TAB>description" lines, sorted.
        const auto r = zktest::run(
            {"fish", "--no-config", "-c",
             fmt::format("source {}; for c in (complete -C '{}'); echo (string split -f1 \\t -- $c); end",
                         script.string(), c.line)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.candidates.empty() ? "" : fmt::format("{}\n", fmt::join(c.candidates, "\n")))
            << "typed: '" << c.line << "'";
    }
}

// zsh completes only inside its line editor: the script is autoloaded from
// $fpath by compinit in an interactive zsh on a pseudo-terminal, each line is
// typed with a TAB, and compadd is wrapped to record what is offered. A marker
// command typed after each line tells when the completion is over.
constexpr const char* kZshDriver = R"SH(
dir=$1; shift
zmodload zsh/zpty
zpty z zsh -f -i
finish() {  # waits until the typed commands so far have run
    rm -f $dir/marker
    zpty -w z "print > $dir/marker"
    local out i
    for i in {1..600}; do
        [[ -e $dir/marker ]] && return 0
        zpty -r -t z out
        sleep 0.05
    done
    print -u2 "zsh did not answer"; exit 7
}
zpty -w z "fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "zstyle ':completion:*' menu no; unsetopt automenu autolist"
zpty -w z 'compadd() { local -a hits; builtin compadd -O hits "$@"; print -rl -- $hits >> '$dir'/hits; builtin compadd "$@"; }'
finish
for line in "$@"; do
    : > $dir/hits
    zpty -w -n z "$line"$'\t'
    zpty -w -n z $'\C-u'
    finish
    print -r -- ${(j: :)${(ou)${(f)"$(<$dir/hits)"}}}
done
zpty -d z
)SH";

TEST(Completions, ZshOffersCommandsAndValues) {
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
    zktest::TempDir dir;
    dir.write("_zelkora-cli", script_of("zsh"));
    const auto driver = dir.write("driver.zsh", kZshDriver);
    // Each line's candidates, sorted.
    const std::vector<Case> cases = {
        {"zelkora-cli lo", {"locate", "lookup"}},
        {"zelkora-cli locate ", {"accept", "decline", "destinations", "help", "list", "request"}},
        {"zelkora-cli order-history -o ", {"csv", "json", "table"}},
        {"zelkora-cli order-history --", {"--account", "--from", "--help", "--output", "--to"}},
        {"zelkora-cli fills --", {"--account", "--from", "--help", "--output", "--to"}},
        {"zelkora-cli -b ", {"dxtrade", "ibkr"}},
        {"zelkora-cli --broker=", {"dxtrade", "ibkr"}},
        {"zelkora-cli -c locate lo", {"locate", "lookup"}},
        {"zelkora-cli completions ", {"bash", "fish", "zsh"}},
    };
    std::vector<std::string> argv = {"zsh", "-f", driver.string(), dir.path().string()};
    for (const auto& c : cases) argv.push_back(c.line);
    const auto r = zktest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = lines_of(r.out);
    ASSERT_EQ(got.size(), cases.size()) << r.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], fmt::format("{}", fmt::join(cases[i].candidates, " "))) << "typed: '" << cases[i].line << "'";
    }
}
