#ifndef TSTOOLS_COMMON_H
#define TSTOOLS_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

bool file_exists(const char *path);
/* Size in bytes, or -1 when the file's status cannot be read. */
off_t file_size(const char *path);

/* "0x" followed by more text is hexadecimal, anything else decimal; higher bits than
   16 are dropped, as the tools keep the PID in 16 bits. */
unsigned short parse_pid(const char *text);

struct file_tool {
    const char *version;
    const char *description;
};

/* The command line muxslicer and muxprobe share. Returns -1 when the tool goes on with
   *pid and *path set; otherwise the usage, help or version was printed and the result is
   the exit status. */
int read_file_tool_args(const struct file_tool *tool, int argc, char **argv,
                        unsigned short *pid, const char **path);

/* Opens a transport-stream file for reading after refusing a missing file and one that is
   not made of whole packets; prints the reason and returns NULL when it cannot. */
FILE *open_ts_file(const char *path);

/* Reads the next packet of TS_PACKET_SIZE bytes: 1 when one was read, 0 when no whole
   packet is left, -1 after reporting a read error. */
int read_ts_packet(FILE *in, const char *path, uint8_t *packet);

/* One output file, never opened over an existing one. */
struct output {
    FILE *file;
    char name[64];
};

/* Creates "<stem>.ts" or, when that name is taken, "<stem>_N.ts" with the first free N.
   On failure errno tells why and out->name holds the name that failed. */
bool output_open(struct output *out, const char *stem);
/* Writes len bytes; on failure the file is closed and errno tells why. */
bool output_write(struct output *out, const void *data, size_t len);
/* Flushes and closes; false (with errno) when buffered data could not be written. */
bool output_close(struct output *out);

#ifdef __cplusplus
}
#endif

#endif
