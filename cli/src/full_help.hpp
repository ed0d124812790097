#pragma once
// The help of every command in one text, laid out for help2man: the program's
// own help, then a "Commands" section with each command's usage, description,
// arguments and options. The manual page is built from it.

#include <string>

namespace CLI {
class App;
}

namespace zelkora::cli {

std::string full_help(const CLI::App& app);

}  // namespace zelkora::cli
