// portctl: creates the shared area from a configuration file and shows the
// ports, their owners and sessions. Subcommands of other subsystems are
// linked in when their files are part of the build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "platform/platform.h"
#include "tools/portctl.h"

// Absent subcommands resolve to null rather than failing the link.
extern int portctl_sessions(int argc, char **argv) __attribute__((weak));
extern int portctl_kill(int argc, char **argv) __attribute__((weak));
extern int portctl_log(int argc, char **argv) __attribute__((weak));

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// Where the next-entry pointer lies in a session entry, and the entry's size:
// enough to walk a port's list without the registry's own header.
constexpr size_t kSessEntrySize = 2108;
constexpr size_t kSessNextOffset = 2100;
// No list can be longer than the entries the area has room for; a longer walk
// means a loop.
constexpr int kMaxEntries = AREA_SIZE / kSessEntrySize;

const char kUsage[] =
    "usage: portctl load FILE        build the shared area from the configuration FILE\n"
    "       portctl show             list the defined ports, owners and sessions\n"
    "       portctl show N           show every field of port N (0..32)\n"
    "       portctl sessions [N]     list the sessions of every port, or of port N\n"
    "       portctl kill N PID|all   close a session of port N, or all of them\n"
    "       portctl log N            print the buffering file of port N\n"
    "The area is $PORTSVC_AREA, or /run/portsvc/area.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

int usage() {
    fputs(kUsage, stderr);
    return kExitUsage;
}

// Text fit for a terminal: control bytes as '?'.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; p && *p; p++)
        out += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    return out.empty() ? "-" : out;
}

// Entries in the port's session list, or -1 when the list leaves the area
// or loops.
int count_sessions(int port) {
    uintptr_t at = ser_shmem->sess_list[port].addr;
    int n = 0;
    while (at) {
        const uint8_t *e = reinterpret_cast<const uint8_t *>(at);
        if (n == kMaxEntries || !area_contains(e, kSessEntrySize))
            return -1;
        n++;
        uint32_t next;
        memcpy(&next, e + kSessNextOffset, sizeof next);
        at = next;
    }
    return n;
}

int map_area() {
    char err[256];
    if (area_map(err, sizeof err) < 0) {
        fprintf(stderr, "portctl: %s\n", err);
        return -1;
    }
    return 0;
}

// A port number from the command line, or -1.
int port_arg(const char *text) {
    char *end;
    long n = strtol(text, &end, 10);
    if (!*text || *end || n < 0 || n >= MAX_PORTS)
        return -1;
    return static_cast<int>(n);
}

int cmd_load(int argc, char **argv) {
    if (argc != 2)
        return usage();
    char err[512];
    if (area_load_ini(argv[1], area_path(), err, sizeof err) < 0) {
        fprintf(stderr, "portctl: %s\n", err);
        return kExitFail;
    }
    printf("loaded %s into %s\n", argv[1], area_path());
    return kExitOk;
}

void show_ports() {
    char dir[sizeof ser_shmem->db_dir + 1] = {};
    memcpy(dir, ser_shmem->db_dir, sizeof ser_shmem->db_dir);
    printf("area %s: db_dir %s, nfs %s, server pid %d\n", area_path(), printable(dir).c_str(),
           (ser_shmem->shm_flags & SHM_NFS) ? "yes" : "no", ser_shmem->srv_pid);
    printf("%-4s %-16s %-16s %-4s %-7s %-8s %s\n", "PORT", "DEVICE", "ALIAS", "TYPE", "OWNER",
           "SESSIONS", "LAST USER");
    for (int port = 0; port < MAX_PORTS; port++) {
        const port_conf_t &pc = ser_shmem->ports[port];
        const char *tty = area_text(pc.tty_name);
        if (!tty)
            continue;
        int count = count_sessions(port);
        std::string sessions = count < 0 ? "?" : std::to_string(count);
        printf("%-4d %-16s %-16s %-4d %-7d %-8s %s\n", port, printable(tty).c_str(),
               printable(area_text(pc.alias)).c_str(), pc.line_type, ser_shmem->owner_pid[port],
               sessions.c_str(), printable(area_text(ser_shmem->last_user[port])).c_str());
    }
}

// The port's record in the configuration file's form, then its run-time
// state as comments, so that the output loads back as it stands.
void show_port(int port) {
    area_show_conf(port, STDOUT_FILENO);
    int count = count_sessions(port);
    printf("# owner_pid = %d\n", ser_shmem->owner_pid[port]);
    printf("# sessions = %s\n", count < 0 ? "? (list is damaged)" : std::to_string(count).c_str());
    printf("# last_user = %s\n", printable(area_text(ser_shmem->last_user[port])).c_str());
    time_t when = ser_shmem->last_time[port];
    char stamp[32] = "-";
    if (when)
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&when));
    printf("# last_time = %s\n", stamp);
}

int cmd_show(int argc, char **argv) {
    if (argc > 2)
        return usage();
    int port = -1;
    if (argc == 2 && (port = port_arg(argv[1])) < 0) {
        fprintf(stderr, "portctl: show: '%s' is not a port number (0..%d)\n",
                printable(argv[1]).c_str(), MAX_PORTS - 1);
        return kExitUsage;
    }
    if (map_area() < 0)
        return kExitFail;
    fflush(stdout);
    if (port < 0)
        show_ports();
    else
        show_port(port);
    return kExitOk;
}

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
};

}  // namespace

int main(int argc, char **argv) {
    const command commands[] = {
        {"load", cmd_load},
        {"show", cmd_show},
        {"sessions", portctl_sessions},
        {"kill", portctl_kill},
        {"log", portctl_log},
    };
    if (argc < 2)
        return usage();
    if (!strcmp(argv[1], "help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    for (const command &c : commands) {
        if (strcmp(c.name, argv[1]) != 0)
            continue;
        if (!c.run) {
            fprintf(stderr, "portctl: %s: not available in this build\n", c.name);
            return kExitFail;
        }
        return c.run(argc - 1, argv + 1);
    }
    fprintf(stderr, "portctl: unknown command '%s'\n", printable(argv[1]).c_str());
    return usage();
}
