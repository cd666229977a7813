/* Packets as muxprobe reads them, checked for continuity; the PID text of its command line
   comes from the same bytes. */
#include "common.h"
#include "continuity.h"
#include "tspacket.h"
#include "tstools_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    char text[17] = {0};
    memcpy(text, data, size < 16 ? size : 16);
    unsigned short pid = 0;
    if (parse_pid(text, &pid) && pid > 0x1FFF)
        abort();

    struct continuity cc = {.pid = fuzz_pid(data)};
    for (size_t at = 2; at + TS_PACKET_SIZE <= size; at += TS_PACKET_SIZE) {
        uint8_t* packet = fuzz_block(data + at, TS_PACKET_SIZE);
        if (!packet)
            return 0;
        continuity_check(&cc, packet, fuzz_sink());
        free(packet);
    }
    if (cc.errors > cc.pid_packets || cc.pid_packets > cc.packets)
        abort();
    return 0;
}
