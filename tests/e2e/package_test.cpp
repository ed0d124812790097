// The Debian package built from this tree: packed with cpack into a scratch
// folder, unpacked with dpkg-deb into a scratch root (nothing is installed on
// the machine), and the program, its manual page and completions used from there.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "process.hpp"

namespace fs = std::filesystem;

namespace {

// The build tree this test belongs to (ZELKORA_BIN_DIR is its bin folder).
fs::path build_dir() { return fs::path(ZELKORA_BIN_DIR).parent_path(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Package, DebianPackageUnpacksIntoAWorkingProgram) {
    zktest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path root = dir.path() / "root";

    const auto packed = zktest::run({"cpack", "-G", "DEB", "--config", (build_dir() / "CPackConfig.cmake").string(),
                                     "-B", out.string()},
                                    {.timeout = std::chrono::minutes(10)});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    }
    ASSERT_EQ(debs.size(), 1u) << packed.out;
    const fs::path deb = debs.front();
    EXPECT_TRUE(deb.filename().string().starts_with("zelkora-cli_")) << deb;

    // Runtime dependencies come from the linked libraries.
    const auto depends = zktest::run({"dpkg-deb", "--field", deb.string(), "Depends"});
    ASSERT_EQ(depends.status, 0) << depends.err;
    for (const char* library : {"libc6", "libstdc++6", "libcurl4", "libssl3", "libdbus-1-3", "libpugixml1v5"}) {
        EXPECT_TRUE(contains(depends.out, library)) << library << " missing from: " << depends.out;
    }

    const auto unpacked = zktest::run({"dpkg-deb", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;

    // The packed program is the one built here.
    const auto version = zktest::run({(root / "usr/bin/zelkora-cli").string(), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, zktest::run({zktest::bin("zelkora-cli"), "--version"}).out);
    EXPECT_TRUE(version.out.starts_with("zelkora-cli ")) << version.out;

    // The WebSocket module lies where the packed program looks for it, and
    // depends on nothing the package does not pull in.
    const fs::path module = (root / "usr/bin" / ZELKORA_WEBSOCKET_MODULE).lexically_normal();
    ASSERT_TRUE(fs::is_regular_file(module)) << module;
    const auto module_libraries = zktest::run({"ldd", module.string()});
    ASSERT_EQ(module_libraries.status, 0) << module_libraries.err;
    EXPECT_FALSE(contains(module_libraries.out, "not found")) << module_libraries.out;
    EXPECT_TRUE(contains(module_libraries.out, "libssl.so")) << module_libraries.out;

    for (const char* file : {"usr/share/doc/zelkora-cli/config.example.toml", "usr/share/doc/zelkora-cli/README.md",
                             "usr/share/bash-completion/completions/zelkora-cli",
                             "usr/share/zsh/vendor-completions/_zelkora-cli",
                             "usr/share/fish/vendor_completions.d/zelkora-cli.fish"}) {
        EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    }
    EXPECT_EQ(zktest::read_file(root / "usr/share/doc/zelkora-cli/config.example.toml"),
              zktest::read_file(zktest::source_dir() / "config.example.toml"));

    // Debian's own files of a package: the copyright in the machine-readable
    // format, and the changelog whose entry carries the package's version.
    const std::string copyright = zktest::read_file(root / "usr/share/doc/zelkora-cli/copyright");
    EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        << copyright;
    EXPECT_TRUE(contains(copyright, "\nFiles: *\n")) << copyright;
    const auto package_version = zktest::run({"dpkg-deb", "--field", deb.string(), "Version"});
    ASSERT_EQ(package_version.status, 0) << package_version.err;
    const auto changelog =
        zktest::run({"gzip", "-dc", (root / "usr/share/doc/zelkora-cli/changelog.Debian.gz").string()});
    ASSERT_EQ(changelog.status, 0) << changelog.err;
    EXPECT_TRUE(changelog.out.starts_with("zelkora-cli (" + package_version.out.substr(0, package_version.out.find('\n')) +
                                          ") unstable; urgency=medium\n"))
        << changelog.out << package_version.out;

    // lintian, which scripts/setup installs, finds no error in the package.
    const auto linted = zktest::run({"lintian", "--no-cfg", deb.string()}, {.timeout = std::chrono::minutes(5)});
    EXPECT_NE(linted.status, 127) << "lintian is not installed: run scripts/setup";
    for (std::size_t at = 0; at < linted.out.size();) {
        const std::size_t end = std::min(linted.out.find('\n', at), linted.out.size());
        EXPECT_FALSE(linted.out.substr(at, end - at).starts_with("E: ")) << linted.out;
        at = end + 1;
    }

    // The packed bash completion is the program's own and loads in bash.
    const auto completed = zktest::run(
        {"bash", "--norc", "--noprofile", "-c",
         "source \"$1\" && COMP_WORDS=(zelkora-cli lo) COMP_CWORD=1 && _zelkora_cli && echo \"${COMPREPLY[*]}\"", "bash",
         (root / "usr/share/bash-completion/completions/zelkora-cli").string()});
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(completed.out, "lookup locate\n");

    // The manual page, read the way man reads an installed one.
    const auto man = zktest::run({"man", "-l", (root / "usr/share/man/man1/zelkora-cli.1.gz").string()},
                                 {.env = {{"MANPAGER", "cat"}, {"MANWIDTH", "200"}, {"LANG", "C.UTF-8"}}});
    ASSERT_EQ(man.status, 0) << man.err;
    // Installed under /usr, the page names the example configuration there.
    EXPECT_TRUE(contains(man.out, "/usr/share/doc/zelkora-cli/config.example.toml")) << man.out;
    EXPECT_FALSE(contains(man.out, "ZELKORA_DOC_DIR")) << man.out;
    const std::vector<std::string> expected = {
        "NAME",
        "SYNOPSIS",
        "zelkora-cli [OPTIONS] [SUBCOMMAND]",
        "-b,--broker BROKER",
        // Every command with its own options and arguments.
        "COMMANDS",
        "zelkora-cli status [OPTIONS]:",
        "zelkora-cli positions [OPTIONS]:",
        "zelkora-cli orders [OPTIONS]:",
        "zelkora-cli accounts [OPTIONS]:",
        "zelkora-cli probe-history [OPTIONS]:",
        "zelkora-cli order-history [OPTIONS]:",
        "-o,--output OUTPUT=table",
        "zelkora-cli fills [OPTIONS]:",
        "zelkora-cli lookup [OPTIONS] SYMBOLS...:",
        "zelkora-cli locate [OPTIONS] [SUBCOMMAND]:",
        "zelkora-cli locate destinations [OPTIONS]:",
        "zelkora-cli locate list [OPTIONS]:",
        "zelkora-cli locate request [OPTIONS] SYMBOL QUANTITY:",
        "-d,--destination DESTINATION",
        "zelkora-cli locate accept [OPTIONS] LOCATE_ID:",
        "zelkora-cli locate decline [OPTIONS] LOCATE_ID:",
        "zelkora-cli watch [OPTIONS]:",
        "--quotes SYMBOLS",
        "zelkora-cli completions [OPTIONS] SHELL:",
        "CREDENTIALS",
        "service=zelkora username=username",
        "service=zelkora username=password",
        "FILES",
        "$HOME/.config/zelkora/config.toml",
        "ENVIRONMENT",
        "ZELKORA_DEBUG",
        "EXIT STATUS",
    };
    for (const auto& text : expected) EXPECT_TRUE(contains(man.out, text)) << text << "\n" << man.out;
}

// An install under another prefix (as /usr/local): the manual page names the
// example configuration where that install put it.
TEST(Package, ManualPageFollowsTheInstallPrefix) {
    zktest::TempDir dir;
    const fs::path prefix = dir.path() / "local";
    const auto installed = zktest::run({"cmake", "--install", build_dir().string(), "--prefix", prefix.string()},
                                       {.timeout = std::chrono::minutes(5)});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const fs::path example = prefix / "share/doc/zelkora-cli/config.example.toml";
    EXPECT_TRUE(fs::is_regular_file(example)) << example;

    const auto man = zktest::run({"man", "-l", (prefix / "share/man/man1/zelkora-cli.1.gz").string()},
                                 {.env = {{"MANPAGER", "cat"}, {"MANWIDTH", "250"}, {"LANG", "C.UTF-8"}}});
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_TRUE(contains(man.out, example.string())) << man.out;
    EXPECT_FALSE(contains(man.out, "/usr/share/doc/")) << man.out;
}
