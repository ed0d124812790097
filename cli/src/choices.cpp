#include "choices.hpp"

#include <CLI/CLI.hpp>

#include <string_view>

namespace zelkora::cli {
namespace {

// CLI11 describes a set-membership check as "{a,b,c}"; a map check as
// "{a->x,...}", which offers nothing here.
std::vector<std::string> set_members(std::string_view description) {
    if (description.size() < 2 || !description.starts_with('{') || !description.ends_with('}')) return {};
    description = description.substr(1, description.size() - 2);
    std::vector<std::string> members;
    while (!description.empty()) {
        const auto comma = description.find(',');
        std::string_view member = description.substr(0, comma);
        if (member.empty() || member.find("->") != std::string_view::npos) return {};
        members.emplace_back(member);
        if (comma == std::string_view::npos) break;
        description.remove_prefix(comma + 1);
    }
    return members;
}

}  // namespace

void offer_values(CLI::Option& option, const std::vector<std::string>& values) {
    // An inactive check is never run and adds nothing to the help's type name.
    option.check(CLI::IsMember(values).active(false));
}

std::vector<std::string> allowed_values(const CLI::Option& option) {
    // CLI11 hands out an option's checks only through a non-const accessor;
    // they are only read here.
    auto& opt = const_cast<CLI::Option&>(option);
    for (int i = 0;; ++i) {
        const CLI::Validator* check = nullptr;
        try {
            check = opt.get_validator(i);
        } catch (const CLI::OptionNotFound&) {
            return {};
        }
        if (!check) return {};
        // An inactive check describes itself as nothing; its active copy tells the set.
        auto members = set_members(check->active(true).get_description());
        if (!members.empty()) return members;
    }
}

}  // namespace zelkora::cli
