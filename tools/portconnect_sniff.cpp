// portconnect --sniff N: a sniffing session (no SF_RW) on a port that
// portsrv serves. It shows the port's traffic as the fan-out gives it, with
// the direction markers of the port's sniff_mode, and sends nothing to the
// port: typed keys are read only to learn when to leave.
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "connect/connect.h"

int run_session(auth_info_t *ai, sess_main_t main_routine);

namespace {

constexpr int kWaitMs = 50;
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;

// A session entry needs some flag for the fan-out to serve it; SF_RWSRV
// alone marks a session of portsrv that is not read-write.
constexpr uint32_t kSniffFlags = SF_RWSRV;

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = got_int;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGIO})
        sigaction(sig, &sa, nullptr);
}

// True when the keys typed ask to leave, or the user has gone.
bool user_leaves(int esc) {
    unsigned char keys[256];
    ssize_t n = read(0, keys, sizeof keys);
    if (n < 0) return errno != EINTR && errno != EAGAIN;
    if (n == 0) return true;
    for (ssize_t i = 0; i < n; i++)
        if (keys[i] == kCtrlC || keys[i] == kCtrlD || (esc && keys[i] == esc)) return true;
    return false;
}

int sniff_main(sess_entry_t *entry) {
    install_handlers();
    const char *hint = nullptr;
    int esc = escape_code(pconf, &hint);
    char text[128];
    snprintf(text, sizeof text,
             "\r\nWatching port %d: nothing typed reaches the port. Type ^C to leave.\r\n",
             pconf->port_no);
    write_a_line(text);
    for (;;) {
        int n = read_rw_msg(entry, OutBuffer + OutBPos, OUT_BUFFER_SIZE - OutBPos);
        if (n > 0) {
            OutBPos += n;
            WriteBuffer(1, OutBuffer, OutBPos);
        }
        int sig = got_int_flag;
        if (sig != 0 && sig != SIGIO) break;
        take_sigio();
        struct pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) > 0 && user_leaves(esc)) break;
    }
    WriteBuffer(1, OutBuffer, OutBPos);
    return 0;
}

}  // namespace

int sniff_port(auth_info_t *ai) {
    if (!alloc_session_entry(ai, kSniffFlags)) return 1;
    return run_session(ai, sniff_main);
}
