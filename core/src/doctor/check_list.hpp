#pragma once
// The results of a diagnose run as they are found, and the checks that were
// never run because one they need failed.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelkora/doctor.hpp>

namespace zelkora::doctor {

class CheckList {
public:
    void ok(std::string_view name, std::string detail) {
        checks_.push_back({std::string(name), CheckResult::Outcome::Ok, std::move(detail), std::nullopt});
    }
    void failed(std::string_view name, std::string detail, std::string fix) {
        checks_.push_back({std::string(name), CheckResult::Outcome::Failed, std::move(detail), std::move(fix)});
    }
    // Each of `names` is recorded as not run, because the check `because` failed.
    void skip(std::initializer_list<std::string_view> names, std::string_view because) {
        for (auto name : names)
            checks_.push_back({std::string(name), CheckResult::Outcome::Skipped,
                               "not run: " + std::string(because) + " failed", std::nullopt});
    }
    std::vector<CheckResult> take() { return std::move(checks_); }

private:
    std::vector<CheckResult> checks_;
};

}  // namespace zelkora::doctor
