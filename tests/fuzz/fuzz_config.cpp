// The configuration loader over arbitrary file contents. The bus address points
// nowhere, so a file with credentials exercises the failed-import path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <zelkora/config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/zelkora-fuzz-config-XXXXXX";
        return std::filesystem::path(mkdtemp(tmpl));
    }();
    auto path = dir / "config.toml";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)zelkora::Config::load(path);
    return 0;
}
