// portctl log N: prints the buffering file of port N. Written to a terminal,
// control bytes other than tab, CR and LF show as '?', so that what a
// device printed can not drive the administrator's terminal; to a pipe or a
// file the bytes go as they are.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buffering/buffering.h"
#include "platform/platform.h"
#include "tools/portctl.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// Port number in 0..32, or -1 with a message naming the text.
int parse_port(const char *text) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v >= MAX_PORTS) {
        fprintf(stderr, "portctl: log: '%s' is not a port number (0..%d)\n", text, MAX_PORTS - 1);
        return -1;
    }
    return int(v);
}

void make_safe(char *buf, ssize_t n) {
    for (ssize_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) buf[i] = '?';
    }
}

int write_all(const char *buf, ssize_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, buf, size_t(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        buf += w;
        n -= w;
    }
    return 0;
}

// Copies the open file to standard output; 0, or -1 with a message.
int copy_out(int fd, const char *path) {
    bool tty = isatty(STDOUT_FILENO);
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "portctl: log: cannot read %s: %s\n", path, strerror(errno));
            return -1;
        }
        if (n == 0) return 0;
        if (tty) make_safe(buf, n);
        if (write_all(buf, n) != 0) {
            fprintf(stderr, "portctl: log: cannot write the output: %s\n", strerror(errno));
            return -1;
        }
    }
}

}  // namespace

int portctl_log(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: portctl log N      print the buffering file of port N (0..32)\n", stderr);
        return kExitUsage;
    }
    int port = parse_port(argv[1]);
    if (port < 0) return kExitUsage;
    char err[256];
    if (!ser_shmem && area_map(err, sizeof err) != 0) {
        fprintf(stderr, "portctl: %s\n", err);
        return kExitFail;
    }
    port_conf_t *pc = &ser_shmem->ports[port];
    char path[DB_PATH_SIZE];
    if (data_buffering_path(pc, path) != 0) {
        const char *name = data_buffering_name(pc);
        fprintf(stderr, "portctl: log: port %d: buffering file name '%s' is not valid\n", port,
                name ? name : "");
        return kExitFail;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "portctl: log: port %d: cannot open %s: %s\n", port, path, strerror(errno));
        return kExitFail;
    }
    struct stat st;
    int rc = kExitFail;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fprintf(stderr, "portctl: log: port %d: %s is not a regular file\n", port, path);
    else if (copy_out(fd, path) == 0)
        rc = kExitOk;
    close(fd);
    return rc;
}
