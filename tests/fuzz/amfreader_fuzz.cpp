// AMF bodies from outside: the reader must neither read out of bounds nor go past its
// depth and size limits, and whatever it decodes must print and write back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>

#include "tessaline/rtmp/amfreader.hpp"
#include "tessaline/rtmp/packetwriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    try {
        auto const values = AMF::Reader(reinterpret_cast<char const*>(data), size, 0).read();
        std::ostringstream text;
        text << values;
        RTMP::PacketWriter writer(RTMP::Header(12, 3, 0), 20, 128);
        writer.writeArray(values);
        writer.finish();
    } catch (std::exception const&) {
        // Refused input is the reader's answer, not a fault.
    }
    return 0;
}
