// Push frames from the server, down to the events and the state they change
// (push_input.hpp), with the debug log on: the decoder then walks each
// envelope twice and writes what it read, which is its own path through the
// text. The lines go to a sink that drops them once they are escaped (the
// escaping is part of that path); scripts/fuzz also closes this target's
// standard error (-close_fd_mask=2).
#include <cstdlib>
#include <string_view>

#include "push_input.hpp"
#include <zelkora/log.hpp>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Read once per process, on the first decode.
    setenv("ZELKORA_DEBUG", "1", 1);
    zelkora::set_log_sink([](zelkora::LogLevel, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_push::run(data, size);
    return 0;
}
