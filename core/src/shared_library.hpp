#pragma once
// Opening a shared library when its part of the program is first used, rather
// than at program start. libcurl and libdbus-1 bring dozens of libraries with
// them (TLS stacks, Kerberos, LDAP, systemd); loading those for every run would
// make a `--version` or an IBKR command pay for the DXtrade connector and the
// keyring. Each such library gets a table of its functions, resolved once.
//
// The libraries opened this way do not appear in the program's DT_NEEDED list,
// so a package must declare them itself (CMake: ZELKORA_DLOPEN_LIBRARIES).

#include <expected>
#include <string>

namespace zelkora::shared_library {

// Opens the library by its soname; the handle stays open for the life of the
// process. Fails with the loader's message.
std::expected<void*, std::string> open(const char* soname);

// Whether the file at `path` is an ELF file that holds every byte its own
// headers say it has. The loader maps a cut-off file and faults on the first
// page past its end, so a file that fails this check must not be opened.
bool whole_elf_file(const char* path);

// The address of `name` in an opened library; null when it is missing, with
// the loader's message kept in `missing` (the first one wins).
void* find(void* handle, const char* name, std::string& missing);

// Resolves one function of an opened library into `slot` (see find).
template <class Function>
void resolve(void* handle, const char* name, Function& slot, std::string& missing) {
    // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
    slot = reinterpret_cast<Function>(find(handle, name, missing));
}

// A library's table of functions, made by `Open` on the first call (thread-safe,
// once) and kept for the run; a failure to open is kept too and given to every call.
template <class Api, std::expected<Api, std::string> (*Open)()>
std::expected<const Api*, std::string> load_once() {
    static const std::expected<Api, std::string> loaded = Open();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace zelkora::shared_library
