/* Packets as muxslicer reads them, examined with the whole trace. */
#include "tspacket.h"
#include "tstools_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* The first two bytes choose the PID; packets start after them. */
    if (size < 2)
        return 0;
    struct ts_scan scan = {.pid = fuzz_pid(data), .out = fuzz_sink(), .err = fuzz_sink(), .detail = true};
    /* One scan serves all packets, so its state carries over. A tail shorter than a packet is
       ignored. */
    for (size_t at = 2; at + TS_PACKET_SIZE <= size; at += TS_PACKET_SIZE) {
        uint8_t* packet = fuzz_block(data + at, TS_PACKET_SIZE);
        if (!packet)
            return 0;
        ts_examine(&scan, packet);
        free(packet);
    }
    return 0;
}
