/* groupcatch: records a multicast (or unicast) UDP transport stream into chunk files that
   each begin with a keyframe packet. */
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common.h"
#include "tspacket.h"

static const char version[] = "1.2.0";

enum { DATAGRAM_SIZE = 7 * TS_PACKET_SIZE, RECEIVE_TIMEOUT_S = 3 };

/* Written by the signal handlers, read by the main loop on every pass. */
static volatile sig_atomic_t running = 1;
static volatile sig_atomic_t rotating = 1;
/* Signals caught but not yet reported; the handlers only note them, the loop prints. */
static volatile sig_atomic_t stop_signal = 0;
static volatile sig_atomic_t alarm_signal = 0;

static void stop_handler(int signum) {
    stop_signal = signum;
    rotating = 0;
    running = 0;
}

static void alarm_handler(int signum) {
    alarm_signal = signum;
    rotating = 0;
}

struct settings {
    char address[64];
    char interface[32];
    int repeats;
    int duration;
    int vs_pid;
};

static void print_usage(const char* program) {
    puts("Description:\n  Client for multicast (unicast) udp signal.");
    puts("  Writes MPEG-TS input data to file[-s].\n");
    printf("Usage: %s [OPTION]\n\n", program);
    puts("Positional arguments:");
    puts("  -a, --address=ADDRESS\t\tmulticast udp address (required)");
    puts("  -r, --repeats=REPEATS\t\tnumber of repeats (default -1 [infinite])");
    puts("  -d, --duration=DURATION\tchunk duration in seconds (default 60)");
    puts("  -p, --vs-pid=PID\t\tvideo stream pid (default 200)");
    puts(
        "  -i, --interface=IP-ADDRESS\tlocal IP address of a network interface used for\n"
        "\t\t\t\tsending packets or joining multicast groups\n");
    puts("Optional arguments:");
    puts("  -h, --help\t\t\tshow this help message and exit");
    puts("  -v, --version\t\t\tshow version information\n");
    puts("Examples:");
    printf("  %s -a 239.1.1.1:5000 -d 30\n", program);
    printf("  %s -a udp://239.1.1.1:5000 -r 5\n", program);
    printf("  %s -a udp://239.1.1.1:5000 -r4 -d100\n", program);
    printf("  %s -a udp://239.1.1.1:5000 -r4 -d100 -i 192.168.1.10\n", program);
}

/* Returns -1 when the program goes on, otherwise its exit status. */
static int read_args(int argc, char** argv, struct settings* cfg) {
    static const struct option options[] = {
        {"address", required_argument, NULL, 'a'},   {"repeats", required_argument, NULL, 'r'},
        {"duration", required_argument, NULL, 'd'},  {"vs-pid", required_argument, NULL, 'p'},
        {"interface", required_argument, NULL, 'i'}, {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'v'},         {NULL, 0, NULL, 0},
    };
    const char* program = argc > 0 ? argv[0] : "groupcatch";
    bool help = false;
    bool show_version = false;
    int option;
    while ((option = getopt_long(argc, argv, "hva:r:d:i:p:", options, NULL)) != -1) {
        switch (option) {
            case 'a':
                snprintf(cfg->address, sizeof cfg->address, "%s", optarg);
                break;
            case 'r':
                cfg->repeats = (int)strtol(optarg, NULL, 10);
                break;
            case 'd':
                cfg->duration = (int)strtol(optarg, NULL, 10);
                break;
            case 'p':
                cfg->vs_pid = (int)strtol(optarg, NULL, 10);
                break;
            case 'i':
                snprintf(cfg->interface, sizeof cfg->interface, "%s", optarg);
                break;
            case 'h':
                help = true;
                break;
            case 'v':
                show_version = true;
                break;
            default:
                print_usage(program);
                return 1;
        }
    }
    if (help) {
        print_usage(program);
        return 0;
    }
    if (show_version) {
        printf("%s version %s\n", program, version);
        return 0;
    }
    if (cfg->address[0] == '\0') {
        print_usage(program);
        return 0;
    }
    return -1;
}

static void print_settings(const struct settings* cfg) {
    puts("Starting with parametrs:");
    printf("  address  : %s\n", cfg->address);
    printf("  repeats  : %d\n", cfg->repeats);
    printf("  duration : %d\n", cfg->duration);
    printf("  vs-pid   : %d\n", cfg->vs_pid);
    if (cfg->interface[0] != '\0')
        printf("  interface: %s\n", cfg->interface);
    puts("");
}

/* Splits "[udp://]GROUP:PORT"; false (after saying why) when it is not that. */
static bool read_address(const char* address, struct sockaddr_in* to) {
    char group[16];
    char ports[8];
    const char* text = strncmp(address, "udp://", 6) == 0 ? address + 6 : address;
    const char* colon = strchr(text, ':');
    size_t group_length = colon ? (size_t)(colon - text) : 0;
    size_t port_length = colon ? strlen(colon + 1) : 0;
    bool fits = group_length > 0 && group_length < sizeof group && port_length > 0 && port_length < sizeof ports;
    if (fits) {
        memcpy(group, text, group_length);
        group[group_length] = '\0';
        memcpy(ports, colon + 1, port_length + 1);
    }
    char* end = NULL;
    long port = fits ? strtol(ports, &end, 10) : 0;
    memset(to, 0, sizeof *to);
    to->sin_family = AF_INET;
    to->sin_port = htons((uint16_t)port);
    if (!fits || *end != '\0' || port < 1 || port > 65535 || !inet_aton(group, &to->sin_addr)) {
        fprintf(stderr, "Error: wrong address \"%s\", must be [udp://]GROUP:PORT\n", address);
        return false;
    }
    return true;
}

static int fail(int sock, const char* step) {
    perror(step);
    if (sock >= 0)
        close(sock);
    return -1;
}

/* The bound socket, joined to the group when the group can be joined. */
static int multicast_client(const struct sockaddr_in* group, const struct in_addr* iface) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return fail(sock, "socket");
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail(sock, "Reusing ADDR failed");
    /* Besides ending a dead stream, the time-out makes Linux fail a receive that a signal
       interrupts with EINTR instead of restarting it; the cut at a keyframe relies on it. */
    struct timeval timeout = {.tv_sec = RECEIVE_TIMEOUT_S};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
        return fail(sock, "Timeout");
    if (bind(sock, (const struct sockaddr*)group, sizeof *group) < 0)
        return fail(sock, "bind");
    struct ip_mreq membership = {.imr_multiaddr = group->sin_addr, .imr_interface = *iface};
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
        fputs("Multicast group join error!\n", stderr);
        fputs("Switching to unicast client...\n", stderr);
    }
    return sock;
}

static void report_signals(int duration) {
    int stop = stop_signal;
    if (stop) {
        stop_signal = 0;
        fprintf(stderr, "Interrupted by %d [%s] signal!\n", stop, strsignal(stop));
    }
    int alarmed = alarm_signal;
    if (alarmed) {
        alarm_signal = 0;
        fprintf(stderr, "[%s] %d seconds passed!\n", strsignal(alarmed), duration);
    }
}

struct recorder {
    const struct settings* cfg;
    int sock;
    struct ts_scan scan;
    struct output chunk;
    int chunks;
    uint8_t msgbuf[DATAGRAM_SIZE];
};

/* One datagram's length, or -1 with errno set; caught signals are reported first. */
static ssize_t receive(struct recorder* rec) {
    ssize_t len = recv(rec->sock, rec->msgbuf, sizeof rec->msgbuf, 0);
    int saved = errno;
    report_signals(rec->cfg->duration);
    errno = saved;
    return len;
}

static bool chunk_failed(struct recorder* rec, const char* what) {
    int saved = errno;
    output_close(&rec->chunk);
    errno = saved;
    perror(what);
    return false;
}

static bool append(struct recorder* rec, const uint8_t* data, size_t len) {
    return output_write(&rec->chunk, data, len) || chunk_failed(rec, "Write to file");
}

/* Starts a chunk with the datagram's bytes from the keyframe packet at `at` on. */
static bool start_chunk(struct recorder* rec, long at, size_t len) {
    alarm(rec->cfg->duration > 0 ? (unsigned)rec->cfg->duration : 0);
    char stem[32];
    snprintf(stem, sizeof stem, "src_%ld", (long)time(NULL));
    if (!output_open(&rec->chunk, stem)) {
        fprintf(stderr, "Create file %s error: %s\n", rec->chunk.name, strerror(errno));
        return false;
    }
    return append(rec, rec->msgbuf + at, len - (size_t)at);
}

/* Drops packets until the first keyframe packet and starts the first chunk with it:
   1 when it did, 0 when a stop signal came first, -1 after a reported failure. */
static int await_keyframe(struct recorder* rec) {
    while (running) {
        ssize_t len = receive(rec);
        if (len < 0) {
            /* Nothing is recorded yet, so a quiet source is waited for. */
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            perror("recv");
            return -1;
        }
        long at = ts_find_keyframe(&rec->scan, rec->msgbuf, (size_t)len);
        if (at >= 0)
            return start_chunk(rec, at, (size_t)len) ? 1 : -1;
    }
    return 0;
}

/* Appends whole datagrams until the alarm or a stop signal asks for a cut. */
static bool record_whole(struct recorder* rec) {
    while (rotating) {
        ssize_t len = receive(rec);
        if (len < 0) {
            if (errno == EINTR)
                return true;
            return chunk_failed(rec, "recv");
        }
        if (!append(rec, rec->msgbuf, (size_t)len))
            return false;
    }
    return true;
}

/* Appends packets up to the next keyframe packet, closes the chunk there and starts the
   next one with that packet unless the chunk count is reached. */
static bool cut_at_keyframe(struct recorder* rec) {
    for (;;) {
        ssize_t len = receive(rec);
        if (len < 0) {
            if (errno == EINTR)
                continue;
            return chunk_failed(rec, "recv");
        }
        long at = ts_find_keyframe(&rec->scan, rec->msgbuf, (size_t)len);
        if (!append(rec, rec->msgbuf, at < 0 ? (size_t)len : (size_t)at))
            return false;
        if (at < 0)
            continue;
        if (!output_close(&rec->chunk))
            return chunk_failed(rec, "Write to file");
        printf("Data file %s closed\n", rec->chunk.name);
        fflush(stdout);
        ++rec->chunks;
        int repeats = rec->cfg->repeats;
        if (repeats > 0 && rec->chunks >= repeats) {
            running = 0;
            printf("Written %d chunks. Finished\n", repeats);
            return true;
        }
        if (!start_chunk(rec, at, (size_t)len))
            return false;
        rotating = 1;
        return true;
    }
}

static int record(struct recorder* rec) {
    int started = await_keyframe(rec);
    if (started <= 0)
        return started < 0 ? 1 : 0;
    while (running) {
        if (!record_whole(rec) || !cut_at_keyframe(rec))
            return 1;
    }
    if (!output_close(&rec->chunk)) {
        perror("Write to file");
        return 1;
    }
    return 0;
}

static void install_handlers(void) {
    /* No SA_RESTART: an interrupted receive has to come back with EINTR. */
    struct sigaction stop = {.sa_handler = stop_handler};
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);
    struct sigaction alarmed = {.sa_handler = alarm_handler};
    sigemptyset(&alarmed.sa_mask);
    sigaction(SIGALRM, &alarmed, NULL);
}

int main(int argc, char** argv) {
    struct settings cfg = {.repeats = -1, .duration = 60, .vs_pid = 200};
    int status = read_args(argc, argv, &cfg);
    if (status >= 0)
        return status;
    print_settings(&cfg);

    struct sockaddr_in group;
    struct in_addr iface = {.s_addr = htonl(INADDR_ANY)};
    if (!read_address(cfg.address, &group))
        return 1;
    if (cfg.interface[0] != '\0' && !inet_aton(cfg.interface, &iface)) {
        fprintf(stderr, "Error: wrong interface address \"%s\"\n", cfg.interface);
        return 1;
    }
    install_handlers();
    int sock = multicast_client(&group, &iface);
    if (sock < 0)
        return 1;
    struct recorder rec = {
        .cfg = &cfg,
        .sock = sock,
        .scan = {.pid = (unsigned)cfg.vs_pid, .out = stdout, .err = stderr},
    };
    status = record(&rec);
    report_signals(cfg.duration);
    close(sock);
    ts_report_damaged(&rec.scan);
    return status;
}
