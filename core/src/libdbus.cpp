/*
 * Loads libdbus-1 at run time and hands out a table of its functions, or an error text.
 */
#include "libdbus.hpp"

#include <fmt/core.h>

#include "shared_library.hpp"

namespace zelkora::libdbus {

namespace {

std::expected<Api, std::string> open() {
    auto handle = shared_library::open(ZELKORA_LIBDBUS_SONAME);
    if (!handle) return std::unexpected(fmt::format("cannot load libdbus-1: {}", handle.error()));
    Api api;
    std::string missing;
// The entry bus_add_match, for example, looks up "dbus_bus_add_match" and fills api.bus_add_match.
#define ZELKORA_LIBDBUS_RESOLVE(name) shared_library::resolve(*handle, "dbus_" #name, api.name, missing);
    ZELKORA_LIBDBUS_FUNCTIONS(ZELKORA_LIBDBUS_RESOLVE)
#undef ZELKORA_LIBDBUS_RESOLVE
    if (!missing.empty()) return std::unexpected(fmt::format("cannot use libdbus-1: {}", missing));
    // A partly filled table is never returned: one missing function fails the whole load.
    return api;
}

}  // namespace

std::expected<const Api*, std::string> load() { return shared_library::load_once<Api, open>(); }

}  // namespace zelkora::libdbus
