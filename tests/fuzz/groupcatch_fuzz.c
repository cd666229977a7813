/* Datagrams as groupcatch receives them, searched for keyframe packets. The byte after the
   PID shortens every datagram, so that datagrams with partial packets are tried too. */
#include "tspacket.h"
#include "tstools_fuzz.h"

enum { DATAGRAM_SIZE = 7 * TS_PACKET_SIZE };

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    struct ts_scan scan = {.pid = fuzz_pid(data), .out = fuzz_sink(), .err = fuzz_sink()};
    size_t datagram = DATAGRAM_SIZE - data[2];
    for (size_t at = 3; at < size; at += datagram) {
        size_t len = size - at < datagram ? size - at : datagram;
        uint8_t* block = fuzz_block(data + at, len);
        if (!block)
            return 0;
        long keyframe = ts_find_keyframe(&scan, block, len);
        if (keyframe >= 0 && ((size_t)keyframe % TS_PACKET_SIZE != 0 || (size_t)keyframe + TS_PACKET_SIZE > len))
            abort();
        free(block);
    }
    return 0;
}
