// The fixed value lists options carry: read back from the option's checks,
// whether the check refuses other values or only offers the list.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

#include "choices.hpp"

using zelkora::cli::allowed_values;
using zelkora::cli::offer_values;

// Nothing is parsed here, so the options can share one string. Each registers its values in a
// different way, and allowed_values has to find them from the option alone.
TEST(Choices, ValuesComeFromTheOptionsSetChecks) {
    CLI::App app;
    std::string text;
    auto* refused = app.add_option("--refused", text)->check(CLI::IsMember({"table", "csv", "json"}));
    auto* offered = app.add_option("--offered", text);
    offer_values(*offered, {"dxtrade", "ibkr"});
    // This check has no fixed list, so the expected answer is an empty vector.
    auto* free = app.add_option("--free", text)->check(CLI::NonNegativeNumber);
    auto* mapped = app.add_option("--mapped", text)->check(CLI::IsMember(std::map<std::string, int>{{"a", 1}}));
    // option_text replaces what the help shows for the option, so the two shells can only come
    // from the check.
    auto* relabeled =
        app.add_option("--relabeled", text)->check(CLI::IsMember({"bash", "zsh"}))->option_text("SHELL");

    struct Case {
        const CLI::Option* option;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {refused, {"table", "csv", "json"}},
        {offered, {"dxtrade", "ibkr"}},
        {free, {}},
        {mapped, {"a"}},  // a map check takes its keys
        {relabeled, {"bash", "zsh"}},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_values(*c.option), c.values) << c.option->get_name();
}

TEST(Choices, OfferedValuesRefuseNothingAndStayOutOfTheHelp) {
    CLI::App app;
    std::string broker;
    auto* option = app.add_option("-b,--broker", broker)->type_name("BROKER");
    offer_values(*option, {"dxtrade", "ibkr"});
    const char* argv[] = {"prog", "-b", "nonsense"};
    // CLI11 skips argv[0] as the program name, so the count of 3 covers it, the flag and the
    // value.
    EXPECT_NO_THROW(app.parse(3, argv));
    EXPECT_EQ(broker, "nonsense");
    // CLI11 appends the descriptions of an option's checks to this name, so a bare BROKER shows
    // that the offered list adds no text.
    EXPECT_EQ(option->get_type_name(), "BROKER");
}
