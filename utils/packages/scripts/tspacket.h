// Transport-stream packet examination: finding the keyframe packets of a video PID.
#ifndef TSTOOLS_TSPACKET_H
#define TSTOOLS_TSPACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TS_PACKET_SIZE = 188, TS_SYNC_BYTE = 0x47 };

enum ts_kind {
    TS_OTHER,    /* not the start of an IDR picture on the selected PID */
    TS_KEYFRAME, /* the packet a new piece of the stream begins with */
    TS_DAMAGED   /* announces fields that do not fit in the packet; examined no further */
};

/* How packets of one stream are examined, and what was found so far. */
struct ts_scan {
    unsigned pid; /* the video PID keyframes are sought on */
    FILE* out;    /* trace lines; NULL keeps quiet */
    FILE* err;    /* complaints about the stream; NULL keeps quiet */
    bool detail;  /* trace adaptation flags, PES headers and NAL units as well */
    int frames;   /* packets of the PID that start a PES packet */
    int damaged;  /* packets counted as TS_DAMAGED */
};

/* The 33-bit timestamp of the five PES header bytes at p. */
long parse_pts_dts(const uint8_t* p);

/* True when an IDR picture's NAL unit starts within the size bytes at es. */
bool parse_es(const uint8_t* es, int size, FILE* trace);

/* Examines one packet of TS_PACKET_SIZE bytes; the sync byte is the caller's business. */
enum ts_kind ts_examine(struct ts_scan* scan, const uint8_t* packet);

/* Offset of the first keyframe packet among the whole packets of a datagram of len bytes,
   or -1. A packet with a wrong sync byte is complained about and examined all the same. */
long ts_find_keyframe(struct ts_scan* scan, const uint8_t* data, size_t len);

/* Tells on standard error how many damaged packets were passed on unexamined, if any. */
void ts_report_damaged(const struct ts_scan* scan);

#ifdef __cplusplus
}
#endif

#endif
