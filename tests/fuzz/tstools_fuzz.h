#ifndef TSTOOLS_FUZZ_H
#define TSTOOLS_FUZZ_H
/* What the transport-stream tool fuzz targets share: inputs start with a big-endian PID,
   and every packet is handed over in a heap block of its own size, so that a read past
   it is caught even in the middle of the input. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline FILE* fuzz_sink(void) {
    static FILE* sink;
    if (!sink)
        sink = fopen("/dev/null", "w");
    return sink;
}

static inline unsigned fuzz_pid(const uint8_t* data) {
    return (unsigned)data[0] << 8 | data[1];
}

static inline uint8_t* fuzz_block(const uint8_t* data, size_t size) {
    uint8_t* block = malloc(size ? size : 1);
    if (block && size)
        memcpy(block, data, size);
    return block;
}

#endif
