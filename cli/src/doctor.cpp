#include "doctor.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include <zelkora/connect.hpp>
#include <zelkora/terminal_text.hpp>

namespace zelkora::cli {
namespace {

const char* outcome_word(CheckResult::Outcome outcome) {
    switch (outcome) {
    case CheckResult::Outcome::Ok: return "ok";
    case CheckResult::Outcome::Failed: return "FAIL";
    case CheckResult::Outcome::Skipped: return "skip";
    }
    return "?";
}

// Details quote servers and the store: one line each, nothing a terminal would act on.
std::string one_line(std::string_view text) { return terminal_safe(text, LineFeeds::Escape); }

}  // namespace

std::string doctor_table(const std::vector<CheckResult>& checks) {
    std::size_t width = 0;
    for (const auto& c : checks) width = std::max(width, c.name.size());
    std::string out;
    for (const auto& c : checks) {
        out += fmt::format("{:<4}  {:<{}}  {}\n", outcome_word(c.outcome), c.name, width, one_line(c.detail));
        if (c.fix) out += fmt::format("{:<4}  {:<{}}  fix: {}\n", "", "", width, one_line(*c.fix));
    }
    return out;
}

std::string doctor_json(const std::vector<CheckResult>& checks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : checks) {
        nlohmann::ordered_json item;
        item["name"] = c.name;
        item["ok"] = c.outcome == CheckResult::Outcome::Ok;
        item["skipped"] = c.outcome == CheckResult::Outcome::Skipped;
        item["detail"] = c.detail;
        item["fix"] = c.fix ? nlohmann::ordered_json(*c.fix) : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json doc;
    doc["ok"] = all_passed(checks);
    doc["checks"] = std::move(list);
    // Store and server texts are not always valid UTF-8: replace, never throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int run_doctor(const Cli& cli, const cmd::Doctor& command) {
    init_process();
    DiagnoseOptions options;
    if (cli.config_path) options.config_path = std::filesystem::path(*cli.config_path);
    options.broker_override = cli.broker_override;
    const std::vector<CheckResult> checks = diagnose(options);
    const std::string text = command.output == "json" ? doctor_json(checks) : doctor_table(checks);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return all_passed(checks) ? 0 : 1;
}

}  // namespace zelkora::cli
