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
    // Every function is resolved up front (RTLD_NOW), so a broken install fails
    // here, with the loader's message, and not in the middle of a transfer.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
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
