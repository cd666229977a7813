/*
 * Turns a command line into an open input stream with a PID, hands that stream out packet by
 * packet, and writes results to newly created files. open_file_tool_input parses the arguments
 * first and opens the file only when parsing leaves no exit status. For output, output_open has to
 * succeed before output_write; a NULL file pointer marks an output as closed, and output_close
 * accepts that state.
 */
#include "common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tspacket.h"

enum { DEFAULT_PID = 200 };

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

off_t file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

enum { MAX_PID = 0x1FFF };

bool parse_pid(const char* text, unsigned short* pid) {
    bool const hex = strncmp(text, "0x", 2) == 0;
    const char* digits = hex ? text + 2 : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    /* strtol alone would take blanks, a sign, and stop at the first other character. */
    if (*digits == '\0' || strspn(digits, allowed) != strlen(digits) || strlen(digits) > 8)
        return false;
    /* Eight digits give at most 99999999 or 0xFFFFFFFF, which fit even a 32-bit unsigned long, so
       strtoul cannot overflow. For example 0xc8 gives 200, while 0x2000 gives 8192, one past
       MAX_PID, and is refused. */
    unsigned long const value = strtoul(digits, NULL, hex ? 16 : 10);
    if (value > MAX_PID)
        return false;
    *pid = (unsigned short)value;
    return true;
}

static void print_usage(const char* program) {
    fprintf(stderr, "Usage: %s [-h] [-v] [-p PID] <filename>\n", program);
}

/* -1 when the tool goes on with *pid and *path set, otherwise the exit status. */
static int read_file_tool_args(const struct file_tool* tool, int argc, char** argv, unsigned short* pid,
                               const char** path) {
    const char* program = argc > 0 ? argv[0] : "";
    if (argc < 2) {
        print_usage(program);
        return 1;
    }
    const char* first = argv[1];
    if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0) {
        print_usage(program);
        fprintf(stderr, "\n%s", tool->description);
        return 0;
    }
    if (strcmp(first, "-v") == 0 || strcmp(first, "--version") == 0) {
        printf("%s version %s\n", program, tool->version);
        return 0;
    }
    if (strcmp(first, "-p") == 0 || strcmp(first, "--pid") == 0) {
        if (argc < 4) {
            print_usage(program);
            return 1;
        }
        if (!parse_pid(argv[2], pid)) {
            fprintf(stderr, "Error: PID \"%s\" is not a number from 0 to 8191 (decimal, or hexadecimal after \"0x\")\n",
                    argv[2]);
            return 1;
        }
        *path = argv[3];
        return -1;
    }
    *pid = DEFAULT_PID;
    *path = first;
    return -1;
}

static FILE* open_ts_file(const char* path) {
    if (!file_exists(path)) {
        fprintf(stderr, "Error: TS file \"%s\" does not exist\n", path);
        return NULL;
    }
    /* A size of -1 leaves a remainder of -1 and is refused here too; an empty file leaves 0 and
       passes. */
    if (file_size(path) % TS_PACKET_SIZE != 0) {
        fprintf(stderr, "Error: TS file length is not a multiple of 188 bytes\n");
        return NULL;
    }
    FILE* in = fopen(path, "rb");
    if (!in)
        fprintf(stderr, "Error: TS file \"%s\" cannot be opened: %s\n", path, strerror(errno));
    return in;
}

int read_ts_packet(const struct ts_input* in, uint8_t* packet) {
    if (fread(packet, 1, TS_PACKET_SIZE, in->file) == TS_PACKET_SIZE)
        return 1;
    /* A short count means either end of file or an error, and ferror tells them apart. Leftover
       bytes of an incomplete packet count as the end. */
    if (!ferror(in->file))
        return 0;
    fprintf(stderr, "Error: reading TS file \"%s\" failed: %s\n", in->path, strerror(errno));
    return -1;
}

int open_file_tool_input(const struct file_tool* tool, int argc, char** argv, struct ts_input* in) {
    int status = read_file_tool_args(tool, argc, argv, &in->pid, &in->path);
    if (status >= 0)
        return status;
    in->file = open_ts_file(in->path);
    return in->file ? -1 : 1;
}

static bool name_output(struct output* out, const char* stem, unsigned attempt) {
    int n = attempt == 0 ? snprintf(out->name, sizeof out->name, "%s.ts", stem)
                         : snprintf(out->name, sizeof out->name, "%s_%u.ts", stem, attempt);
    if (n < 0 || (size_t)n >= sizeof out->name) {
        /* snprintf shows truncation in its result, not in errno, so the reason is set here for the
           caller of output_open. With 64 bytes for the name, a stem of 61 characters is already
           too long once ".ts" is added. */
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool output_open(struct output* out, const char* stem) {
    out->file = NULL;
    for (unsigned attempt = 0;; ++attempt) {
        if (!name_output(out, stem, attempt))
            return false;
        /* O_EXCL makes the existence test and the creation one step, so a file that appears in
           between is not overwritten. EEXIST moves on, from a.ts to a_1.ts. */
        int fd = open(out->name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        out->file = fdopen(fd, "wb");
        if (!out->file) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        return true;
    }
}

bool output_write(struct output* out, const void* data, size_t len) {
    if (len == 0 || fwrite(data, 1, len, out->file) == len)
        return true;
    int saved = errno;
    fclose(out->file);
    /* Keeps a later output_close from closing the same stream twice. */
    out->file = NULL;
    errno = saved;
    return false;
}

bool output_close(struct output* out) {
    if (!out->file)
        return true;
    int result = fclose(out->file);
    /* fclose ends the stream even when its last flush fails, so the pointer is dropped either way. */
    out->file = NULL;
    return result == 0;
}
