#include <cstdio>

#include "app.hpp"

namespace zelkora::cli {

int run_command(const Command&, const Config&) {
    std::fputs("Connecting to brokers is not available yet\n", stderr);
    return 1;
}

}  // namespace zelkora::cli
