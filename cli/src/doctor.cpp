#include "doctor.hpp"

#include <fmt/core.h>

#include <cstdio>

#include <zelkora/connect.hpp>
#include <zelkora/records_json.hpp>
#include <zelkora/terminal_text.hpp>

#include "stdout_writer.hpp"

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
    // Written by the records' string writer: details quote servers and the store,
    // so controls a terminal would act on (C0, DEL, C1, bidi) become \u escapes and
    // bytes that are not UTF-8 become U+FFFD, as in every other document we print.
    const auto boolean = [](bool value) { return value ? "true" : "false"; };
    std::string out = fmt::format("{{\n  \"ok\": {},\n  \"checks\": [", boolean(all_passed(checks)));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const CheckResult& c = checks[i];
        out += fmt::format("{}\n    {{\n      \"name\": {},\n      \"ok\": {},\n      \"skipped\": {},\n"
                           "      \"detail\": {},\n      \"fix\": {}\n    }}",
                           i == 0 ? "" : ",", json::write_string(c.name),
                           boolean(c.outcome == CheckResult::Outcome::Ok),
                           boolean(c.outcome == CheckResult::Outcome::Skipped), json::write_string(c.detail),
                           c.fix ? json::write_string(*c.fix) : std::string("null"));
    }
    out += checks.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

int run_doctor(const Cli& cli, const cmd::Doctor& command) {
    init_process();
    DiagnoseOptions options;
    if (cli.config_path) options.config_path = std::filesystem::path(*cli.config_path);
    options.broker_override = cli.broker_override;
    const std::vector<CheckResult> checks = diagnose(options);
    const std::string text = command.output == "json" ? doctor_json(checks) : doctor_table(checks);
    out::write(text);
    return all_passed(checks) ? 0 : 1;
}

}  // namespace zelkora::cli
