// Small services of the platform: signal mask, process title, port naming,
// decimal text and the wtmp record of a session start.
#include <bsd/unistd.h>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <paths.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/platform.h"

int unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, sig) < 0)
        return -1;
    return sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// setproctitle needs the program's arguments to know the room it may use;
// the loader hands them to .init_array functions, as it does for main.
// libbsd keeps a copy of the program name for the life of the process, which
// the leak checker would report at exit.
static void title_init(int argc, char **argv, char **envp) {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
    setproctitle_init(argc, argv, envp);
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
}
__attribute__((section(".init_array"), used)) static void (*title_init_entry)(int, char **,
                                                                             char **) = title_init;

// The title is shown exactly as formatted: the leading "-" of the format
// below tells setproctitle not to put the program's name in front, so
// title(2, 0, "-RW_srv %s", "pts/3") reads "-RW_srv pts/3" in ps.
void title(int, int, const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    setproctitle("-%s", text);
}

const char *get_tty_text(port_conf_t *pc) {
    static char text[256];
    if (!pc)
        return "";
    const char *alias = area_text(pc->alias);
    const char *tty = area_text(pc->tty_name);
    if (alias && *alias)
        snprintf(text, sizeof text, "%s", alias);
    else if (tty && *tty)
        snprintf(text, sizeof text, "%s", tty);
    else
        snprintf(text, sizeof text, "port%d", pc->port_no);
    return text;
}

char *itoa(int n, char *dst) {
    // Digits are taken from the unsigned magnitude so that INT_MIN works.
    unsigned int u = n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
    char rev[12];
    int len = 0;
    do {
        rev[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    char *p = dst;
    if (n < 0)
        *p++ = '-';
    while (len)
        *p++ = rev[--len];
    *p = '\0';
    return dst;
}

// Copies text into a fixed utmp field, cut to the field's size; the field
// need not be terminated when the text fills it.
template <size_t N>
static void put_field(char (&field)[N], const char *text) {
    strncpy(field, text, N);
}

int write_event(const char *user, int port, int) {
    struct utmpx ut;
    memset(&ut, 0, sizeof ut);
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = getpid();

    char line[sizeof ut.ut_line + 1];
    const char *tty = nullptr;
    if (ser_shmem && port >= 0 && port < MAX_PORTS)
        tty = area_text(ser_shmem->ports[port].tty_name);
    if (tty && strncmp(tty, "/dev/", 5) == 0)
        tty += 5;
    if (tty && *tty)
        snprintf(line, sizeof line, "%s", tty);
    else
        snprintf(line, sizeof line, "port%d", port);
    put_field(ut.ut_line, line);
    // The id is the line's last four characters, as getty and login make it.
    size_t len = strlen(line);
    put_field(ut.ut_id, line + (len > sizeof ut.ut_id ? len - sizeof ut.ut_id : 0));
    put_field(ut.ut_user, user ? user : "");

    struct timeval now;
    gettimeofday(&now, nullptr);
    ut.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
    ut.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
    updwtmpx(_PATH_WTMP, &ut);
    return 0;
}
