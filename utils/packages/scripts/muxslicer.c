/* muxslicer: splits a transport-stream file into pieces that begin at IDR pictures. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common.h"
#include "tspacket.h"

static const char description[] =
    "Split MPEG TS file by key frames\n"
    "\n"
    "Optional arguments:\n"
    "  -h, --help            show this help message and exit\n"
    "  -v, --version         show program's version number and exit\n"
    "  -p PID, --pid PID     stream pid to split chunk on\n"
    "                        (default: 200 [0xc8])\n"
    "\n"
    "Positional arguments:\n"
    "  filename              MPEG TS file name to split\n";

/* Each piece is named by the time of day it was opened at, to the microsecond. */
static bool open_piece(struct output* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char stem[48];
    /* The microseconds are padded to six digits: 1700000000 s and 1234567 ns give
       1700000000001234. Should two pieces get the same stem, output_open adds a suffix to the
       later one. */
    snprintf(stem, sizeof stem, "%ld%06ld", (long)now.tv_sec, now.tv_nsec / 1000);
    if (output_open(out, stem))
        return true;
    fprintf(stderr, "Create file %s error: %s\n", out->name, strerror(errno));
    return false;
}

/* Has to run right after the failed call, while errno still holds its reason. The constant false
   lets callers chain it after ||. */
static bool write_failed(const struct output* out) {
    fprintf(stderr, "Write to file %s error: %s\n", out->name, strerror(errno));
    return false;
}

static bool write_piece(struct output* out, const uint8_t* packet) {
    return output_write(out, packet, TS_PACKET_SIZE) || write_failed(out);
}

/* The old piece is closed first, because buffered data may fail to reach the file only then; in
   that case no new piece is opened. */
static bool cut_piece(struct output* out) {
    return (output_close(out) || write_failed(out)) && open_piece(out);
}

/* Copies every packet into pieces; false after a fault that was reported. */
static bool split(const struct ts_input* in, struct output* out) {
    struct ts_scan scan = {.pid = in->pid, .out = stdout, .err = stderr, .detail = true};
    uint8_t packet[TS_PACKET_SIZE];
    int packets = 0;
    int got;
    while ((got = read_ts_packet(in, packet)) > 0) {
        if (packet[0] != TS_SYNC_BYTE) {
            fprintf(stderr, "Error: wrong start marker [0x%x], must be 0x%x\n", packet[0], TS_SYNC_BYTE);
            return false;
        }
        ++packets;
        /* The cut comes before the write, so the keyframe packet becomes the first one of the new
           piece. Packets ahead of the first keyframe go to the piece that main opened. */
        if (ts_examine(&scan, packet) == TS_KEYFRAME) {
            printf("Frame: %d [%d] is IDR\n", scan.frames, packets);
            if (!cut_piece(out))
                return false;
        }
        if (!write_piece(out, packet))
            return false;
    }
    if (got < 0)
        return false;
    /* Closing here, not just in main, lets a failed final flush turn the result into false. */
    if (!output_close(out))
        return write_failed(out);
    ts_report_damaged(&scan);
    printf("Checked %d packets\n", packets);
    return true;
}

int main(int argc, char** argv) {
    static const struct file_tool tool = {"0.1.1", description};
    struct ts_input in;
    int status = open_file_tool_input(&tool, argc, argv, &in);
    if (status >= 0)
        return status;
    struct output out = {0};
    bool done = open_piece(&out) && split(&in, &out);
    /* Closes the piece that a failed split may have left open; after a successful one the file
       pointer is already NULL and nothing happens. */
    output_close(&out);
    fclose(in.file);
    return done ? 0 : 1;
}
