// Interposed writes for the job tests: below a folder, writes fail while a flag file exists.
//
// Loaded into the tessaline program with LD_PRELOAD where a test may not mount a small
// file system to fill. FAILWRITE_ROOT names the folder (an absolute path) and
// FAILWRITE_FLAG the flag file, which holds the name of the error: "ENOSPC" (a full disk:
// writes to files below the folder fail) or "EROFS" (a read-only one: writes, and the
// creation, opening for writing and renaming of files and folders below it, fail too).
// Without the flag file every call goes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The next definition of a function (the C library's), looked up once.
#define REAL(name, type)                            \
    ({                                              \
        static type real_##name;                    \
        if (!real_##name)                           \
            real_##name = (type)next_symbol(#name); \
        real_##name;                                \
    })

static void* next_symbol(char const* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f)
        abort();
    return f;
}

typedef int (*open_fn)(char const*, int, ...);
typedef int (*openat_fn)(int, char const*, int, ...);
typedef ssize_t (*write_fn)(int, void const*, size_t);
typedef ssize_t (*pwrite_fn)(int, void const*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, void const*, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, struct iovec const*, int);
typedef int (*rename_fn)(char const*, char const*);
typedef int (*mkdir_fn)(char const*, mode_t);

// The error the flag file names, or 0 while there is none.
static int failing_error(void) {
    char const* flag = getenv("FAILWRITE_FLAG");
    if (!flag)
        return 0;
    int fd = REAL(open, open_fn)(flag, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    char text[16] = {0};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    if (strncmp(text, "ENOSPC", 6) == 0)
        return ENOSPC;
    if (strncmp(text, "EROFS", 5) == 0)
        return EROFS;
    return 0;
}

static int below_root(char const* path) {
    char const* root = getenv("FAILWRITE_ROOT");
    if (!root || !path)
        return 0;
    size_t const len = strlen(root);
    return strncmp(path, root, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

static int fd_below_root(int fd) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t const n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return below_root(path);
}

// The error a write to fd meets, or 0.
static int write_error(int fd) {
    int const saved = errno;
    int const e = fd > 2 ? failing_error() : 0;
    int const fails = e && fd_below_root(fd);
    errno = saved;
    return fails ? e : 0;
}

// The error a change of the folder's names meets (a read-only file system only), or 0.
static int name_error(char const* path) {
    int const saved = errno;
    int const fails = below_root(path) && failing_error() == EROFS;
    errno = saved;
    return fails ? EROFS : 0;
}

static int opens_for_writing(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

#define FAIL_WITH(e, value) \
    do {                    \
        errno = (e);        \
        return (value);     \
    } while (0)

ssize_t write(int fd, void const* buf, size_t count) {
    int const e = write_error(fd);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(write, write_fn)(fd, buf, count);
}

ssize_t pwrite(int fd, void const* buf, size_t count, off_t offset) {
    int const e = write_error(fd);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(pwrite, pwrite_fn)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, void const* buf, size_t count, off64_t offset) {
    int const e = write_error(fd);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(pwrite64, pwrite64_fn)(fd, buf, count, offset);
}

ssize_t writev(int fd, struct iovec const* iov, int iovcnt) {
    int const e = write_error(fd);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(writev, writev_fn)(fd, iov, iovcnt);
}

int rename(char const* from, char const* to) {
    int const e = name_error(to) | name_error(from);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(rename, rename_fn)(from, to);
}

int mkdir(char const* path, mode_t mode) {
    int const e = name_error(path);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(mkdir, mkdir_fn)(path, mode);
}

int symlink(char const* target, char const* path) {
    int const e = name_error(path);
    if (e)
        FAIL_WITH(e, -1);
    return REAL(symlink, rename_fn)(target, path);
}

// open and openat take a mode only with O_CREAT or O_TMPFILE.
static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t const mode = mode_of(flags, args);
    va_end(args);
    if (opens_for_writing(flags) && name_error(path))
        FAIL_WITH(EROFS, -1);
    return REAL(open, open_fn)(path, flags, mode);
}

int open64(char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t const mode = mode_of(flags, args);
    va_end(args);
    if (opens_for_writing(flags) && name_error(path))
        FAIL_WITH(EROFS, -1);
    return REAL(open64, open_fn)(path, flags, mode);
}

int openat(int dirfd, char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t const mode = mode_of(flags, args);
    va_end(args);
    if (opens_for_writing(flags) && name_error(path))
        FAIL_WITH(EROFS, -1);
    return REAL(openat, openat_fn)(dirfd, path, flags, mode);
}
