/*
 * Answers whether debug output is on, from an environment lookup in a static's initialiser, which
 * runs once even when threads race to it.
 */
#include "debug_switch.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace zelkora {

bool debug_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("ZELKORA_DEBUG");
        return value != nullptr && utf8::valid(value);
    }();
    return enabled;
}

}  // namespace zelkora
