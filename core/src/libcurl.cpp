#include "libcurl.hpp"

#include <fmt/core.h>

#include "libssl.hpp"
#include "shared_library.hpp"

namespace zelkora::libcurl {

namespace {

std::expected<Api, std::string> open_and_init() {
    // libcurl brings OpenSSL in: initialise it first, without exit-time cleanup. A
    // build of libcurl over another TLS library does not need it, so a missing
    // OpenSSL is left for libcurl itself to report.
    (void)libssl::load();
    auto handle = shared_library::open(ZELKORA_LIBCURL_SONAME);
    if (!handle) return std::unexpected(fmt::format("cannot load libcurl: {}", handle.error()));
    Api api;
    std::string missing;
#define ZELKORA_LIBCURL_RESOLVE(name) shared_library::resolve(*handle, "curl_" #name, api.name, missing);
    ZELKORA_LIBCURL_FUNCTIONS(ZELKORA_LIBCURL_RESOLVE)
#undef ZELKORA_LIBCURL_RESOLVE
    if (!missing.empty()) return std::unexpected(fmt::format("cannot use libcurl: {}", missing));
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(fmt::format("cannot initialise libcurl (code {})", static_cast<int>(code)));
    return api;
}

}  // namespace

std::expected<const Api*, std::string> load() { return shared_library::load_once<Api, open_and_init>(); }

const char* soname() { return ZELKORA_LIBCURL_SONAME; }

}  // namespace zelkora::libcurl
