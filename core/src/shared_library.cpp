#include "shared_library.hpp"

#include <dlfcn.h>

namespace zelkora::shared_library {

namespace {

std::string loader_message(const char* fallback) {
    const char* message = dlerror();
    return message ? message : fallback;
}

}  // namespace

std::expected<void*, std::string> open(const char* soname) {
    // Lazy binding, as the loader does for a library linked in: binding every
    // function of the whole dependency tree up front costs milliseconds. The
    // functions the program calls are checked by find() right after.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return std::unexpected(loader_message(soname));
    return handle;
}

void* find(void* handle, const char* name, std::string& missing) {
    dlerror();
    void* address = dlsym(handle, name);
    if (!address && missing.empty()) missing = loader_message(name);
    return address;
}

}  // namespace zelkora::shared_library
