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
    // The first initialisation decides whether OpenSSL registers its cleanup with atexit.
    if (api.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 ||
        api.OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return std::unexpected(std::string("cannot initialise OpenSSL"));
    return api;
}

}  // namespace

std::expected<const Api*, std::string> load() { return shared_library::load_once<Api, open>(); }

}  // namespace zelkora::libssl
