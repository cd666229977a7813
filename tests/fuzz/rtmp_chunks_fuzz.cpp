// Chunk-stream bytes from outside, after the handshake, cut into blocks of a size the
// input chooses: the parser reassembles, answers and refuses them without reading out of
// bounds, holding more than its limits or ending the process.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "tessaline/rtmp/rtmpparser.hpp"

namespace {

class Server : public RtmpParser {
public:
    Server() : RtmpParser(&RtmpParser::STARTPACKET) {}

protected:
    void send_reply(IBuffer::sptr) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0)
        return 0;
    std::size_t const step = data[0] + 1u;
    auto const* bytes = reinterpret_cast<char const*>(data + 1);
    Server server;
    try {
        for (std::size_t at = 0; at < size - 1; at += step)
            server.parse_data(bytes + at, std::min(step, size - 1 - at));
    } catch (std::exception const&) {
        // Refused input is the parser's answer, not a fault.
    }
    return 0;
}
