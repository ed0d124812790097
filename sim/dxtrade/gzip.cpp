/*
 * Compresses a string into one gzip member in memory: a fixed header, the raw deflate output, then
 * a trailer whose checksum and length come from the uncompressed input.
 */
#include "scenario.hpp"

#include <boost/beast/zlib/deflate_stream.hpp>

#include <array>
#include <stdexcept>

namespace dxsim {

namespace {

std::uint32_t crc32(const std::string& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// RFC 1952 member: fixed header, raw deflate data, CRC-32 and length of the input.
std::string gzip(const std::string& data) {
    namespace zlib = boost::beast::zlib;
    zlib::deflate_stream ds;
    // The bound covers the worst case, so one write with Flush::finish takes the whole input;
    // total_out then cuts off the unused tail.
    std::string deflated(ds.upper_bound(data.size()) + 64, '\0');
    zlib::z_params zs;
    zs.next_in = data.data();
    zs.avail_in = data.size();
    zs.next_out = deflated.data();
    zs.avail_out = deflated.size();
    boost::system::error_code ec;
    ds.write(zs, zlib::Flush::finish, ec);
    // A completed finish reports end_of_stream, so that code means success here.
    if (ec && ec != zlib::error::end_of_stream) throw std::runtime_error("gzip: " + ec.message());
    deflated.resize(zs.total_out);

    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out += deflated;
    put_le32(out, crc32(data));
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

}  // namespace dxsim
