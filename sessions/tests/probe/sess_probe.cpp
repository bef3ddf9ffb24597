// A session process for the tests: opens a read-write session on a port of
// the area named by $PORTSVC_AREA and behaves as told.
//   sess_probe open   PORT USER   open, no main routine; exit with the result
//   sess_probe hold   PORT USER   open; main routine waits; on SIGINT marks
//                                 its entry dead (proc_id 0) and exits 0
//   sess_probe ignore PORT USER   open; main routine ignores SIGINT for ever
//   sess_probe leave  PORT USER   open, then exit without releasing the entry
// Messages to the user go to standard output; "ready" follows once the
// session runs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"
#include "sessions/sessions.h"

namespace {

volatile sig_atomic_t got_int = 0;
const char *mode = "";

int out(const char *text, int) {
    fputs(text, stdout);
    fflush(stdout);
    return 0;
}

void on_int(int) { got_int = 1; }

int run(sess_entry_t *e) {
    out("ready\n", 0);
    sigset_t none;
    sigemptyset(&none);
    if (strcmp(mode, "ignore") == 0) {
        signal(SIGINT, SIG_IGN);
        for (;;) pause();
    }
    while (!got_int) sigsuspend(&none);
    e->proc_id = 0;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    mode = argv[1];
    static auth_info_t ai;
    if (con_init(atoi(argv[2]), &ai, 0, 0) < 0) return 3;
    strncpy(ai.login_name, argv[3], sizeof ai.login_name - 1);
    bool with_main = strcmp(mode, "hold") == 0 || strcmp(mode, "ignore") == 0;
    if (with_main) {
        struct sigaction sa {};
        sa.sa_handler = on_int;
        sigaction(SIGINT, &sa, nullptr);
    }
    int r = open_rw_session(&ai, 2, nullptr, out, with_main ? run : nullptr);
    if (r == 0 && strcmp(mode, "leave") == 0) out("ready\n", 0);
    return r;
}
