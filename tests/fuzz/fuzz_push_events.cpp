// Push frames from the server, down to the events and the state they change
// (push_input.hpp), as a run without the debug log decodes them.
#include "push_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_push::run(data, size);
    return 0;
}
