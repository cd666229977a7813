// The checking of one PID's continuity counters through a transport stream.
#ifndef TSTOOLS_CONTINUITY_H
#define TSTOOLS_CONTINUITY_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Continuity of one PID's counters through a stream. */
struct continuity {
    unsigned pid;
    int packets;     /* every packet so far, the first counted as 1 */
    int pid_packets; /* packets of the PID so far */
    int previous;    /* counter of the PID's last packet */
    int errors;      /* breaks reported so far */
};

/* Checks one packet whose sync byte the caller has checked; every break is a line on out
   (NULL keeps quiet). */
void continuity_check(struct continuity* cc, const uint8_t* packet, FILE* out);

#ifdef __cplusplus
}
#endif

#endif
