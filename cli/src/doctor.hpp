#pragma once
// doctor: runs the setup checks and prints one line per check, or one JSON document.

#include <string>
#include <vector>

#include <zelkora/doctor.hpp>

#include "app.hpp"

namespace zelkora::cli {

// Exit status 0 when every check passed, 1 otherwise.
int run_doctor(const Cli& cli, const cmd::Doctor& command);

// The printed forms of a result list.
std::string doctor_table(const std::vector<CheckResult>& checks);
std::string doctor_json(const std::vector<CheckResult>& checks);

}  // namespace zelkora::cli
