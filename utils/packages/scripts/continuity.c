/*
 * Follows the 4-bit counter of one PID from packet to packet and counts the breaks, keeping its
 * state in the caller's struct between calls.
 */
#include "continuity.h"

enum { HAS_PAYLOAD = 0x10, COUNTER_MASK = 0x0F };

void continuity_check(struct continuity* cc, const uint8_t* packet, FILE* out) {
    ++cc->packets;
    unsigned pid = (packet[1] & 0x1F) << 8 | packet[2];
    if (pid != cc->pid)
        return;
    int counter = packet[3] & COUNTER_MASK;
    /* The mask wraps the counter, so 15 is followed by 0. */
    int expected = (cc->previous + 1) & COUNTER_MASK;
    /* A repeated counter is a break too: duplicated packets are what this finds. */
    if (cc->pid_packets > 0 && (packet[3] & HAS_PAYLOAD) && counter != expected) {
        if (out)
            fprintf(out, "error: prev_cc=%d, cc=%d, must be: %d, packet: %d\n", cc->previous, counter, expected,
                    cc->packets);
        ++cc->errors;
    }
    ++cc->pid_packets;
    cc->previous = counter;
}
