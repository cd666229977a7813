// Handshake bytes from outside, cut into blocks of a size the input chooses: the parser
// answers a whole C1 first, with S0+S1+S2, echoes a plain C1 as S2, and answers nothing
// before C1 is whole or after a wrong C0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "tessaline/rtmp/hsreply.hpp"
#include "tessaline/rtmp/rtmpparser.hpp"

namespace {

constexpr std::size_t block = rtmp_handshake::block_size;
constexpr std::size_t answer = 1 + 2 * block;

class Server : public RtmpParser {
public:
    Server() : RtmpParser(&RtmpParser::START) {}
    std::vector<IBuffer::sptr> sent;

protected:
    void send_reply(IBuffer::sptr buffer) override { sent.push_back(std::move(buffer)); }
};

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0)
        return 0;
    std::size_t const step = data[0] * 16u + 1;
    auto const* bytes = reinterpret_cast<char const*>(data + 1);
    std::size_t const length = size - 1;
    Server server;
    try {
        for (std::size_t at = 0; at < length; at += step)
            server.parse_data(bytes + at, std::min(step, length - at));
    } catch (std::exception const&) {
        // Refused input is the parser's answer, not a fault.
    }
    // Far below the acknowledgement interval: the answer is all the parser sends.
    if (length >= 100000)
        return 0;
    if (length < 1 + block || data[1] != 3) {
        check(server.sent.empty());
        return 0;
    }
    check(!server.sent.empty());
    auto const reply = server.sent.front()->data();
    check(reply.size == answer && reply.data[0] == 3);
    unsigned char const* c1 = data + 2;
    if (c1[4] == 0)
        check(std::memcmp(reply.data + 1 + block, c1, block) == 0);
    return 0;
}
