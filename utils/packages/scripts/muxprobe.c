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

int main(int argc, char **argv)
{
    static const struct file_tool tool = {"0.1.1", description};
    unsigned short pid = 0;
    const char *path = NULL;
    int status = read_file_tool_args(&tool, argc, argv, &pid, &path);
    if (status >= 0)
        return status;

    FILE *in = open_ts_file(path);
    if (!in)
        return 1;
    struct continuity cc = {.pid = pid};
    uint8_t packet[TS_PACKET_SIZE];
    int got;
    while ((got = read_ts_packet(in, path, packet)) > 0) {
        if (packet[0] != TS_SYNC_BYTE) {
            printf("error: wrong start marker [0x%x], must be 0x47\n", packet[0]);
            fclose(in);
            return 1;
        }
        continuity_check(&cc, packet, stdout);
    }
    fclose(in);
    if (got < 0)
        return 1;
    printf("Checked: %d packets, [pid %d]: %d packets, CC errors: %d\n", cc.packets, pid,
           cc.pid_packets, cc.errors);
    return 0;
}
