// portconnect: one user's connection to a port. The user's terminal is
// standard input and output, in raw mode for the whole connection and
// restored on every way out. A port that portsrv serves ("shared = yes") is
// reached through a session entry; any other port's device is opened here.
// A non-empty buffering file is offered for review before relaying.
//
//   portconnect N           relay to port N
//   portconnect --sniff N   watch port N's traffic through portsrv; nothing
//                           typed reaches the port
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "auth/auth.h"
#include "buffering/buffering.h"
#include "connect/connect.h"

// tools/portconnect_sniff.cpp: the sniffing road; its exit status.
int sniff_port(auth_info_t *ai);
int run_session(auth_info_t *ai, sess_main_t main_routine);

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: portconnect N          connect this terminal to port N (0..32)\n"
    "       portconnect --sniff N  watch port N's traffic (a port served by portsrv)\n"
    "The area is $PORTSVC_AREA, or /run/portsvc/area.\n"
    "Exit status: 0 the connection ran, 1 it could not be made, 2 bad usage.\n";

struct termios saved_tty;
volatile sig_atomic_t tty_saved = 0;
int connected = 0;  // the relay ran

void restore_tty() {
    if (tty_saved) tcsetattr(0, TCSANOW, &saved_tty);
}

void on_deadly(int sig) {
    restore_tty();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Outside the relay (authentication, session start, review), a signal that
// ends the process first gives the terminal back. The relay installs its
// own handlers and ends by itself.
void install_handlers() {
    signal(SIGPIPE, SIG_IGN);
    // portsrv rings a session's process with SIGIO when port data waits for
    // it; before the relay takes the doorbell over there is nothing to wake,
    // and its default action would end the connection.
    signal(SIGIO, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_deadly;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGABRT})
        sigaction(sig, &sa, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
#endif
}

void raw_tty() {
    if (!isatty(0) || tcgetattr(0, &saved_tty) != 0) return;
    tty_saved = 1;
    atexit(restore_tty);
    struct termios t = saved_tty;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
}

int parse_port(const char *s) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (!*s || *end || errno || n < 0 || n >= MAX_PORTS) return -1;
    return static_cast<int>(n);
}

bool alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The review of a non-empty buffering file, keys read from the user until
// it decides; -1 when the user disconnects (X, or the terminal goes away).
int review(int fd, sess_entry_t *entry) {
    io_buffer_t keys;
    InitBuffer(&keys);
    int r;
    while ((r = check_buffering_option(&keys, fd, DeviceFd, entry)) == 1) {
        int room = MaxContiguosFree(&keys);
        if (room <= 0) {
            InitBuffer(&keys);
            room = MaxContiguosFree(&keys);
        }
        ssize_t n = read(0, keys.data + keys.wr % IO_BUFFER_SIZE, static_cast<size_t>(room));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        keys.wr = (keys.wr % IO_BUFFER_SIZE + static_cast<uint32_t>(n)) % IO_BUFFER_SIZE;
    }
    // Keys typed after the decision were typed at the prompt, not for the port.
    return r;
}

// Main routine of a connection, direct (entry null) or shared.
int relay(sess_entry_t *entry) {
    int fd = -1;
    int size = buffer_mode_check(pconf, &fd, entry);
    int r = 0;
    if (size != 0 && fd >= 0) r = review(fd, entry);
    if (fd >= 0) close(fd);
    if (r == -1) return 0;
    tty_connect_handler(entry);
    return 0;
}

__attribute__((format(printf, 1, 2))) int fail(const char *fmt, ...) {
    restore_tty();
    fputs("portconnect: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return kExitFail;
}

int connect_direct(int port) {
    int owner = ser_shmem->owner_pid[port];
    if (alive(owner)) return fail("port %d is held by its login service (pid %d)", port, owner);
    struct termios save;
    DeviceFd = serial_open(pconf, 0, &save);
    const char *dev = area_text(pconf->tty_name);
    if (DeviceFd < 0) return fail("cannot open the device of port %d (/dev/%s); see the system log", port, dev);
    // One direct connection per device: a second one would split its data.
    if (flock(DeviceFd, LOCK_EX | LOCK_NB) != 0) {
        serial_close(DeviceFd, &save);
        return fail("port %d (/dev/%s) is in use by another connection", port, dev);
    }
    relay(nullptr);
    serial_close(DeviceFd, &save);
    DeviceFd = -1;
    return kExitOk;
}

sess_main_t session_main = nullptr;

int run_main(sess_entry_t *entry) {
    connected = 1;
    return session_main(entry);
}

}  // namespace

// Runs a session of portsrv's port with main_routine and releases its
// entry; the exit status (1 when the session did not start).
int run_session(auth_info_t *ai, sess_main_t main_routine) {
    session_main = main_routine;
    check_session(ai, 0, 0, read_a_char, write_data, run_main);
    if (ai->sess) clean_session_entry(ai->sess);
    ai->sess = nullptr;
    if (connected) return kExitOk;
    return fail("the session on port %d did not start (port in use, no carrier, or no answer from portsrv)",
                ai->port);
}

namespace {

}  // namespace

int main(int argc, char **argv) {
    bool sniff = argc == 3 && strcmp(argv[1], "--sniff") == 0;
    if (argc != 2 && !sniff) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    int port = parse_port(argv[argc - 1]);
    if (port < 0) {
        fprintf(stderr, "portconnect: '%s' is not a port number (0..%d)\n%s", argv[argc - 1],
                MAX_PORTS - 1, kUsage);
        return kExitUsage;
    }
    install_handlers();
    static auth_info_t ai;
    if (con_init(port, &ai, 0, 0) < 0)
        return fail("cannot reach port %d in the area %s; see the system log", port, area_path());
    pconf = &ser_shmem->ports[port];
    ptrauth = &ai;
    if (!area_text(pconf->tty_name)) return fail("port %d is not defined (it has no tty_name)", port);
    if (do_authentication(&ai) != 0) return fail("authentication for port %d failed", port);
    if (!ai.login_name[0]) {
        struct passwd *pw = getpwuid(getuid());
        snprintf(ai.login_name, sizeof ai.login_name, "%s", pw ? pw->pw_name : "unknown");
    }
    bool shared = pconf->shared != 0;
    int rc;
    if (sniff && !shared) {
        rc = fail("port %d is not served by portsrv: there is no traffic to watch", port);
    } else if (shared && !alive(ser_shmem->srv_pid)) {
        rc = fail("port %d is shared, but no port server (portsrv) is running", port);
    } else {
        raw_tty();
        if (sniff)
            rc = sniff_port(&ai);
        else
            rc = shared ? run_session(&ai, relay) : connect_direct(port);
    }
    if (ai.login_type == 2) do_pam_close();
    restore_tty();
    return rc;
}
