/* muxprobe: checks the continuity counters of one PID in a transport-stream file. */
#include <stdio.h>

#include "common.h"
#include "continuity.h"
#include "tspacket.h"

static const char description[] =
    "Check MPEG TS continuity counter\n"
    "\n"
    "Optional arguments:\n"
    "  -h, --help            show this help message and exit\n"
    "  -v, --version         show program's version number and exit\n"
    "  -p PID, --pid PID     stream pid to check continuity counter\n"
    "                        (default: 200 [0xc8])\n";

/* Checks every packet; false after a fault that was reported. */
static bool probe(const struct ts_input* in, struct continuity* cc) {
    /* One buffer serves the whole file, since continuity_check keeps only numbers from a packet
       and no pointer to it. */
    uint8_t packet[TS_PACKET_SIZE];
    int got;
    while ((got = read_ts_packet(in, packet)) > 0) {
        if (packet[0] != TS_SYNC_BYTE) {
            printf("error: wrong start marker [0x%x], must be 0x47\n", packet[0]);
            return false;
        }
        continuity_check(cc, packet, stdout);
    }
    /* The loop ends with 0 at the end of the file or -1 after a read error, and only the first
       counts as a completed check. */
    return got == 0;
}

int main(int argc, char** argv) {
    static const struct file_tool tool = {"0.1.1", description};
    struct ts_input in;
    int status = open_file_tool_input(&tool, argc, argv, &in);
    if (status >= 0)
        return status;
    /* The members not named here start at zero, and continuity_check relies on that to skip the
       comparison for the PID's first packet. */
    struct continuity cc = {.pid = in.pid};
    bool done = probe(&in, &cc);
    /* The input is closed before the result is looked at, so both exits release it. */
    fclose(in.file);
    if (!done)
        return 1;
    printf("Checked: %d packets, [pid %d]: %d packets, CC errors: %d\n", cc.packets, in.pid, cc.pid_packets, cc.errors);
    return 0;
}
