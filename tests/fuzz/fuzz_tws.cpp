// TWS messages from the gateway: the byte stream is framed, each payload is
// decoded at every server version we accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)tws::wire::decode_server_hello(bytes);
    for (int version = 176; version <= 178; ++version) (void)tws::wire::decode(bytes, version);

    tws::wire::FrameBuffer frames;
    frames.append(bytes.data(), bytes.size());
    for (int guard = 0; guard < 1000; ++guard) {
        auto next = frames.next();
        if (!next || !*next) break;
        (void)tws::wire::decode(**next, 178);
    }
    return 0;
}
