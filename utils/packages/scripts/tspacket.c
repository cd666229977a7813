/*
 * Walks a buffer of 188-byte transport-stream packets and picks out the first one where a keyframe
 * begins. ts_find_keyframe hands each packet to ts_examine, which steps over the adaptation field
 * and filters by payload start and PID; examine_pes then checks the PES header and lets parse_es
 * search the payload for an IDR NAL unit. Only the current packet's bytes are searched, so nothing
 * is carried over between packets except the counters in the caller's ts_scan.
 */
#include "tspacket.h"

#include <errno.h>
#include <string.h>

enum {
    PUSI = 0x40,
    ADAPTATION = 0x20,
    KEY_FLAGS = 0x70, /* random access, elementary stream priority and PCR */
    PES_HEADER = 9,
    PTS_FLAG = 0x80,
    DTS_FLAG = 0x40,
    PTS_OFFSET = 9,
    DTS_OFFSET = 14,
    TIMESTAMP_SIZE = 5,
    NAL_IDR = 5
};

static const char* const nal_names[] = {
    [0] = "Unspecified NAL",
    [1] = "Coded slice of a non-IDR picture",
    [2] = "Coded slice data partition A",
    [3] = "Coded slice data partition B",
    [4] = "Coded slice data partition C",
    [5] = "IDR (Instantaneous Decoding Refresh) Picture",
    [6] = "SEI (Supplemental Enhancement Information)",
    [7] = "SPS (Sequence Parameter Set)",
    [8] = "PPS (Picture Parameter Set)",
    [9] = "Access Unit Delimiter",
    [12] = "Filter data",
};

/* Joins 3, 8, 7, 8 and 7 bits, dropping the marker bit at the end of bytes 0, 2 and 4. For
   example, 21 00 05 BF 21 (hex) gives 65536 + 24448 + 16 = 90000. */
long parse_pts_dts(const uint8_t* p) {
    return (long)((p[0] >> 1) & 7) << 30 | (long)p[1] << 22 | (long)(p[2] >> 1) << 15 | (long)p[3] << 7 |
           (long)(p[4] >> 1);
}

static void trace_nal(FILE* trace, int pos, int type) {
    fprintf(trace, "pos:%d\n", pos);
    /* Types 10 and 11 are NULL gaps in the table and 13 to 31 lie beyond it, so both tests are
       needed. */
    if (type < (int)(sizeof nal_names / sizeof nal_names[0]) && nal_names[type])
        fprintf(trace, "%s\n", nal_names[type]);
    else
        fprintf(trace, "[%d] NAL type unknown\n", type);
}

static bool start_code_at(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

/* Offset of the NAL header after the first start code at or after pos that leaves at
   least six bytes from its first byte, with the start code's length; -1 when none. */
static int find_nal(const uint8_t* es, int size, int pos, int* code_size) {
    /* The bound keeps the four-byte lookahead inside the buffer; a size below 6 skips the loop and
       yields -1. */
    for (int k = pos; k <= size - 6; ++k) {
        if (start_code_at(es + k)) {
            *code_size = 3;
            return k + 3;
        }
        /* Tested at the leading zero, before k reaches the three-byte code inside it, so 00 00 00
           01 is reported as four bytes long. */
        if (es[k] == 0 && start_code_at(es + k + 1)) {
            *code_size = 4;
            return k + 4;
        }
    }
    return -1;
}

bool parse_es(const uint8_t* es, int size, FILE* trace) {
    int code_size = 0;
    /* Resuming at the header just found puts the search past its start code, so each round moves
       forward. */
    for (int header = find_nal(es, size, 0, &code_size); header >= 0; header = find_nal(es, size, header, &code_size)) {
        if (trace)
            fprintf(trace, "Found a NAL unit with %d-byte startcode\n", code_size);
        /* Reached when a four-byte code starts at size - 6, which puts the header at size - 2. */
        if (header >= size - 2)
            return false;
        /* The low five bits hold the type: 0x65 gives 5, an IDR picture. */
        int type = es[header] & 0x1F;
        if (trace)
            trace_nal(trace, header, type);
        if (type == NAL_IDR)
            return true;
    }
    return false;
}

static enum ts_kind damaged(struct ts_scan* scan) {
    ++scan->damaged;
    return TS_DAMAGED;
}

static bool key_flags(int flags) {
    return (flags & KEY_FLAGS) == KEY_FLAGS;
}

/* The PES packet that starts in this packet's payload of len bytes, on the selected PID. */
static enum ts_kind examine_pes(struct ts_scan* scan, const uint8_t* payload, int len, int flags) {
    /* Without a PES start code the adaptation flags alone decide; an empty payload also ends up
       here. */
    if (len < 3 || !start_code_at(payload)) {
        if (scan->out)
            fputs("error start code\n", scan->out);
        return key_flags(flags) ? TS_KEYFRAME : TS_OTHER;
    }
    /* Must precede the reads of payload[7] and payload[8] below. */
    if (len < PES_HEADER)
        return damaged(scan);
    int header_length = payload[8];
    bool has_pts = payload[7] & PTS_FLAG;
    bool has_dts = payload[7] & DTS_FLAG;
    int es_offset = PES_HEADER + header_length;
    /* Timestamps are checked against the packet separately, because the flags may announce them
       even when header_length is too small to cover them. A DTS needs 14 + 5 = 19 bytes. */
    if (es_offset > len || (has_pts && PTS_OFFSET + TIMESTAMP_SIZE > len) ||
        (has_dts && DTS_OFFSET + TIMESTAMP_SIZE > len))
        return damaged(scan);
    FILE* trace = scan->detail ? scan->out : NULL;
    if (trace) {
        fprintf(trace, "streamId:%X\n", payload[3]);
        fprintf(trace, "pesPacketLength:%d\n", payload[4] << 8 | payload[5]);
        fprintf(trace, "pesHeaderFlags:%d\n", payload[6] << 8 | payload[7]);
        fprintf(trace, "pesHeaderLength:%d\n", header_length);
        if (has_pts)
            fprintf(trace, "pts:%ld\n", parse_pts_dts(payload + PTS_OFFSET));
        if (has_dts)
            fprintf(trace, "dts:%ld\n", parse_pts_dts(payload + DTS_OFFSET));
    }
    bool idr = parse_es(payload + es_offset, len - es_offset, trace);
    return idr || key_flags(flags) ? TS_KEYFRAME : TS_OTHER;
}

enum ts_kind ts_examine(struct ts_scan* scan, const uint8_t* packet) {
    FILE* trace = scan->detail ? scan->out : NULL;
    int payload = 4;
    int flags = 0;
    if (packet[3] & ADAPTATION) {
        int length = packet[4];
        /* Checked before the PID is known, so damaged packets of other PIDs are counted too. */
        if (length > TS_PACKET_SIZE - 5)
            return damaged(scan);
        /* A zero length means a lone stuffing byte with no flags byte after it. */
        if (length != 0) {
            flags = packet[5];
            if (trace)
                fprintf(trace, "Adaptation flags: %d\n", flags);
        }
        /* Skips the 4-byte header, the length byte and the field: length 7 puts the payload at 12,
           leaving 176 bytes. */
        payload = length + 5;
    }
    if (!(packet[1] & PUSI))
        return TS_OTHER;
    unsigned pid = (packet[1] & 0x1F) << 8 | packet[2];
    if (trace)
        fprintf(trace, "parse PES pid: %u len:%d\n", pid, TS_PACKET_SIZE - payload);
    if (pid != scan->pid)
        return TS_OTHER;
    /* Counted before the PES header is checked, so frames includes packets that then prove
       damaged. */
    ++scan->frames;
    if (trace)
        fprintf(trace, "Frame: %d\n", scan->frames);
    return examine_pes(scan, packet + payload, TS_PACKET_SIZE - payload, flags);
}

long ts_find_keyframe(struct ts_scan* scan, const uint8_t* data, size_t len) {
    /* A trailing partial packet is ignored. The scan stops at the first keyframe, so later packets
       do not reach the counters. */
    for (size_t at = 0; at + TS_PACKET_SIZE <= len; at += TS_PACKET_SIZE) {
        if (data[at] != TS_SYNC_BYTE && scan->err)
            fprintf(scan->err, "Wrong packet start byte: %s\n", strerror(errno));
        if (ts_examine(scan, data + at) == TS_KEYFRAME)
            return (long)at;
    }
    return -1;
}

void ts_report_damaged(const struct ts_scan* scan) {
    if (scan->damaged > 0)
        fprintf(stderr, "Damaged packets passed on unexamined: %d\n", scan->damaged);
}
