#include "libssl.hpp"

#include <fmt/core.h>

#include "shared_library.hpp"

namespace zelkora::libssl {

namespace {

std::expected<Api, std::string> open() {
    auto handle = shared_library::open(ZELKORA_LIBSSL_SONAME);
    if (!handle) return std::unexpected(fmt::format("cannot load OpenSSL: {}", handle.error()));
    Api api;
    std::string missing;
    // libcrypto's functions are found through libssl, which depends on it.
#define ZELKORA_LIBSSL_RESOLVE(name) shared_library::resolve(*handle, #name, api.name, missing);
    ZELKORA_LIBSSL_FUNCTIONS(ZELKORA_LIBSSL_RESOLVE)
#undef ZELKORA_LIBSSL_RESOLVE
    if (!missing.empty()) return std::unexpected(fmt::format("cannot use OpenSSL: {}", missing));
    return api;
}

}  // namespace

std::expected<const Api*, std::string> load() { return shared_library::load_once<Api, open>(); }

}  // namespace zelkora::libssl
