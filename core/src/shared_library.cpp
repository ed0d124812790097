#include "shared_library.hpp"

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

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

bool whole_elf_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return true;  // missing or unreadable: the loader says so itself
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(file.tellg());
    Elf64_Ehdr header{};
    file.seekg(0);
    if (size < sizeof header || !file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
    const auto fits = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)))
        return false;
    if (header.e_shnum != 0 && !fits(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) return false;
    file.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
        if (segment.p_type == PT_LOAD && !fits(segment.p_offset, segment.p_filesz)) return false;
    }
    return true;
}

void* find(void* handle, const char* name, std::string& missing) {
    dlerror();
    void* address = dlsym(handle, name);
    if (!address && missing.empty()) missing = loader_message(name);
    return address;
}

}  // namespace zelkora::shared_library
