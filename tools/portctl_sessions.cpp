// portctl sessions [N]: lists the session entries of port N, or of every
// port that has any.
// portctl kill N PID: closes the session of process PID on port N.
// portctl kill N all: closes every session of port N.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sessions/internal.h"
#include "sessions/sessions.h"
#include "tools/portctl.h"

namespace {

// Exit statuses as portctl's usage text states them: 0 success, 1 failure, 2 bad usage.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// Text fit for a terminal: control bytes as '?'; "-" when empty or absent.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; p && *p; p++)
        out += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    return out.empty() ? "-" : out;
}

// Parses a decimal number in [lo, hi]; 0, or -1 with a message naming it.
int parse_num(const char *cmd, const char *text, const char *what, long lo, long hi, int *out) {
    char *end;
    // errno is cleared so that an out-of-range value, which strtol reports through ERANGE, is told
    // apart from a real result. An empty text (end == text) or trailing bytes (*end) fail too, so
    // "7x" or "" is refused, and with hi 32, "33" is refused.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        fprintf(stderr, "portctl: %s: '%s' is not a %s (%ld..%ld)\n", cmd, printable(text).c_str(),
                what, lo, hi);
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int map_area() {
    // A mapping already present is kept, so callers may call this more than once without mapping
    // the area again.
    if (ser_shmem) return 0;
    char err[256];
    if (area_map(err, sizeof err) == 0) return 0;
    fprintf(stderr, "portctl: %s\n", err);
    return -1;
}

// A snapshot of one session entry, taken under the lock; to_port and from_port hold the byte
// counts waiting in each ring at that moment.
struct row {
    int pid;
    std::string user;
    uint32_t flags;
    shm_time start;
    int to_port, from_port;
};

std::string flag_names(uint32_t f) {
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{SF_CLOSED, "closed"}, {SF_NODATA, "nodata"}, {SF_RW, "rw"},
                 {SF_RWSRV, "rwsrv"},   {SF_MENU, "menu"},     {SF_LAST_USER, "lastuser"}};
    std::string s;
    auto add = [&s](const char *name) {
        if (!s.empty()) s += ',';
        s += name;
    };
    for (const auto &n : names)
        if (f & n.bit) add(n.name);
    // Sessions without SF_RW are listed as sniffing. For example, SF_CLOSED|SF_MENU without SF_RW
    // gives "closed,menu,sniff".
    if (!(f & SF_RW)) add("sniff");
    return s;
}

std::string when(shm_time t) {
    // A zero start or last time is shown as "-" instead of being formatted as the clock's epoch.
    if (t == 0) return "-";
    time_t tt = t;
    struct tm tm;
    char buf[32];
    localtime_r(&tt, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string text_or_dash(shm_ptr<char> p) { return printable(sess_text(p)); }

// Copies the port's entries under the lock, so printing holds nothing.
int read_rows(int port, std::vector<row> &rows, std::string &last_user, shm_time &last_time) {
    // The guard holds SESS_LOCK until the function returns. If the lock cannot be taken, rows
    // stays untouched and -1 is returned.
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return -1;
    for (sess_walk w(port); sess_entry_t *e = w.get(); w.step())
        rows.push_back({e->proc_id, text_or_dash(e->user), e->sess_flags, e->start_time,
                        CharsInBuffer(&e->to_port), CharsInBuffer(&e->from_port)});
    // An absent last user leaves the string empty, which keeps show_port from printing its line. A
    // present but empty name comes back as "-".
    last_user = ser_shmem->last_user[port] ? text_or_dash(ser_shmem->last_user[port]) : "";
    last_time = ser_shmem->last_time[port];
    return 0;
}

// Set by to_stdout when kill_session_pid's messages say that nothing was closed; portctl_kill
// reads it to choose its exit status.
bool said_none = false;
int to_stdout(const char *text, int) {
    fputs(text, stdout);
    fflush(stdout);
    if (strstr(text, "No session closed")) said_none = true;
    return 0;
}

int show_port(int port, bool quiet_if_empty) {
    std::vector<row> rows;
    std::string last_user;
    shm_time last_time;
    if (read_rows(port, rows, last_user, last_time)) {
        fprintf(stderr, "portctl: sessions: cannot take the session lock of %s\n", area_path());
        return kExitFail;
    }
    // When every port is listed, ports without sessions are left out; a port asked for by number
    // is always shown.
    if (rows.empty() && quiet_if_empty) return kExitOk;
    printf("Port %d (%s): %zu session(s)\n", port,
           printable(get_tty_text(&ser_shmem->ports[port])).c_str(), rows.size());
    if (!rows.empty())
        printf("%-8s %-16s %-29s %-19s %7s %9s\n", "PID", "USER", "FLAGS", "STARTED",
               "TO_PORT", "FROM_PORT");
    for (const row &r : rows)
        printf("%-8d %-16s 0x%04x %-22s %-19s %7d %9d\n", r.pid, r.user.c_str(), r.flags,
               flag_names(r.flags).c_str(), when(r.start).c_str(), r.to_port, r.from_port);
    if (!last_user.empty()) printf("Last user: %s, %s\n", last_user.c_str(), when(last_time).c_str());
    return kExitOk;
}

}  // namespace

int portctl_sessions(int argc, char **argv) {
    int port = -1;
    if (argc > 2) {
        fprintf(stderr, "usage: portctl sessions [PORT]\n");
        return kExitUsage;
    }
    if (argc == 2 && parse_num("sessions", argv[1], "port number", 0, MAX_PORTS - 1, &port))
        return kExitUsage;
    if (map_area()) return kExitFail;
    if (port >= 0) return show_port(port, false);
    // The walk stops at the first port whose lock fails, after the earlier ports have already been
    // printed.
    for (int p = 0; p < MAX_PORTS; p++)
        if (show_port(p, true) != kExitOk) return kExitFail;
    return kExitOk;
}

int portctl_kill(int argc, char **argv) {
    // pid stays 0 when the second argument is "all", since it is parsed only otherwise.
    int port, pid = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: portctl kill PORT PID|all\n");
        return kExitUsage;
    }
    if (parse_num("kill", argv[1], "port number", 0, MAX_PORTS - 1, &port)) return kExitUsage;
    bool all = strcmp(argv[2], "all") == 0;
    if (!all && parse_num("kill", argv[2], "process id", 0, INT_MAX, &pid)) return kExitUsage;
    if (map_area()) return kExitFail;
    if (all) {
        // The confirmation and status 0 follow whatever kill_session_list does.
        kill_session_list(port, SF_CLOSED);
        printf("Sessions of port %d closed.\n", port);
        return kExitOk;
    }
    // kill_session_pid reports through write_line_method. Routing that output here prints it and
    // lets said_none turn "No session closed" into exit status 1. said_none is reset before each
    // call.
    write_line_method = to_stdout;
    said_none = false;
    kill_session_pid(port, pid);
    return said_none ? kExitFail : kExitOk;
}
