// The command-line, packet-reading and output-file helpers shared by the transport-stream tools.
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

bool file_exists(const char* path);
/* Size in bytes, or -1 when the file's status cannot be read. */
off_t file_size(const char* path);

/* A PID as the tools take it: decimal digits, or "0x" and hexadecimal digits, nothing
   else, from 0 to 8191 (13 bits). False, and *pid unchanged, for any other text. */
bool parse_pid(const char* text, unsigned short* pid);

struct file_tool {
    const char* version;
    const char* description;
};

/* The transport-stream file muxslicer or muxprobe works on, and the PID it looks at. */
struct ts_input {
    FILE* file;
    const char* path;
    unsigned short pid;
};

/* Reads the command line the two tools share and opens the file it names, after refusing
   a missing file and one that is not made of whole packets. Returns -1 when the tool goes
   on with *in; otherwise the usage, help, version or the reason was printed and the result
   is the exit status. */
int open_file_tool_input(const struct file_tool* tool, int argc, char** argv, struct ts_input* in);

/* Reads the next packet of TS_PACKET_SIZE bytes: 1 when one was read, 0 when no whole
   packet is left, -1 after reporting a read error. */
int read_ts_packet(const struct ts_input* in, uint8_t* packet);

/* One output file, never opened over an existing one. */
struct output {
    FILE* file;
    char name[64];
};

/* Creates "<stem>.ts" or, when that name is taken, "<stem>_N.ts" with the first free N.
   On failure errno tells why and out->name holds the name that failed. */
bool output_open(struct output* out, const char* stem);
/* Writes len bytes; on failure the file is closed and errno tells why. */
bool output_write(struct output* out, const void* data, size_t len);
/* Flushes and closes; false (with errno) when buffered data could not be written. */
bool output_close(struct output* out);

#ifdef __cplusplus
}
#endif

#endif
