#pragma once
// libcurl, opened on the first HTTP request of the process (see shared_library.hpp).
// Only its types come from <curl/curl.h>; every call goes through the table.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace zelkora::libcurl {

#define ZELKORA_LIBCURL_FUNCTIONS(X) \
    X(global_init)                   \
    X(easy_init)                     \
    X(easy_cleanup)                  \
    X(easy_reset)                    \
    X(easy_setopt)                   \
    X(easy_perform)                  \
    X(easy_getinfo)                  \
    X(easy_strerror)                 \
    X(slist_append)                  \
    X(slist_free_all)                \
    X(url)                           \
    X(url_set)                       \
    X(url_get)                       \
    X(url_cleanup)                   \
    X(free)

// The functions of libcurl the program uses, typed after their declarations.
struct Api {
#define ZELKORA_LIBCURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    ZELKORA_LIBCURL_FUNCTIONS(ZELKORA_LIBCURL_MEMBER)
#undef ZELKORA_LIBCURL_MEMBER
};

// Opens libcurl and runs its global initialisation, the first time it is
// called in the process (thread-safe); every later call returns the same table,
// or the same text saying why libcurl could not be used.
std::expected<const Api*, std::string> load();

// The file name load() opens, e.g. "libcurl.so.4".
const char* soname();

}  // namespace zelkora::libcurl
