// Local login launcher: utmp record, then /bin/login -f in a child.
#include "locallogin/locallogin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

char aux_speed[16];

namespace {

constexpr size_t NAME_LEN = sizeof(auth_info_t{}.login_name);

// Copies at most n bytes of src into the fixed field dst, leaving it
// unterminated when it fills, as utmp fields are.
template <size_t N>
void put_field(char (&dst)[N], const char *src) {
    memcpy(dst, src, strnlen(src, N));
}

// Fills the record of this process's login on `line`.
void fill_record(struct utmp *ut, const auth_info_t *a, const char *user,
                 const char *line, const char *id) {
    memset(ut, 0, sizeof *ut);
    ut->ut_type = a->login_type ? USER_PROCESS : LOGIN_PROCESS;
    ut->ut_pid = getpid();
    ut->ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    put_field(ut->ut_line, line);
    put_field(ut->ut_user, user);
    put_field(ut->ut_id, id);
}

// Takes over the id of the utmp entry of process `pid` (this process when
// 0), so that the new record replaces it.
void take_over_id(struct utmp *ut, pid_t pid) {
    if (pid)
        ut->ut_pid = pid;
    // The lookup must see the whole file, whatever an earlier call read.
    setutent();
    if (const struct utmp *found = getutpid(ut))
        memcpy(ut->ut_id, found->ut_id, sizeof ut->ut_id);
    ut->ut_pid = getpid();
}

// Waits for the login child, through signals that interrupt the wait.
void wait_child(pid_t child) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct utmp *getutpid(const struct utmp *ut) {
    while (struct utmp *e = getutent()) {
        bool live = e->ut_type == INIT_PROCESS || e->ut_type == LOGIN_PROCESS ||
                    e->ut_type == USER_PROCESS;
        if (live && e->ut_pid == ut->ut_pid)
            return e;
    }
    return nullptr;
}

int do_local(auth_info_t *a, const char *id, pid_t pid) {
    char user[NAME_LEN];
    size_t n = strnlen(a->login_name, NAME_LEN - 1);
    memcpy(user, a->login_name, n);
    user[n] = 0;
    // A leading "-" would reach /bin/login as an option.
    if (user[0] == '-')
        return -1;
    if (!user[0]) {
        nsyslog(LOG_ERR, "Local login on port %d refused: no user name", a->port);
        return -1;
    }

    if (pid) {
        setsid();
        ioctl(0, TIOCSCTTY, 1);
    }
    const char *tty = ttyname(0);
    if (!tty) {
        nsyslog(LOG_ERR, "Local login of %s on port %d refused: standard input is not a terminal (%m)",
                user, a->port);
        return -1;
    }
    const char *line = tty[0] == '/' ? tty + strnlen(tty, 5) : tty;

    struct utmp ut;
    fill_record(&ut, a, user, line, id);
    take_over_id(&ut, pid);
    setutent();
    pututline(&ut);

    c_pid = fork();
    if (c_pid < 0) {
        nsyslog(LOG_ERR, "Local login of %s on port %d: fork failed: %m", user, a->port);
        c_pid = -1;
        return -1;
    }
    if (c_pid > 0) {
        wait_child(c_pid);
        c_pid = -1;
        return 0;
    }
    execl("/bin/login", "login", "-f", user, static_cast<char *>(nullptr));
    nsyslog(LOG_ERR, "Error while executing /bin/login: %m");
    // The child must never go back into its caller's code.
    _exit(1);
}

int spawnit(auth_info_t *a) {
    if (!ser_shmem) {
        nsyslog(LOG_ERR, "Local login on port %d refused: the port area is not mapped", a->port);
        return -1;
    }
    if (a->port < 0 || a->port >= MAX_PORTS) {
        nsyslog(LOG_ERR, "Local login on port %d refused: ports are 0 to %d", a->port, MAX_PORTS - 1);
        return -1;
    }
    ser_shmem->spawn_flag[a->port] = 0;

    char id[8];
    snprintf(id, sizeof id, "T%d", a->port);

    const port_conf_t *pc = &ser_shmem->ports[a->port];
    const char *term = area_text(pc->term_type);
    if (term && term[0]) {
        setenv("TERM", term, 1);
        snprintf(aux_speed, sizeof aux_speed, "%d", pc->speed);
        setenv("TSPEED", aux_speed, 1);
    }

    // The caller keeps its own session and terminal: the launcher looks up
    // the utmp entry of its own process and takes over no other session's
    // controlling terminal.
    do_local(a, id, 0);
    return 0;
}
