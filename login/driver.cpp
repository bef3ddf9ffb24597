// The login service daemon: owns one port, reopens and prepares its line
// before every login, waits for a key, runs /bin/login on the line, logs the
// logout and starts over, until SIGINT or SIGTERM.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "login/login.h"

auth_info_t ai;
struct termios old_tio;

using portlogin::got_hup;
using portlogin::got_int;

namespace {

constexpr long MAX_PORT_ARG = 33;
constexpr const char *LOGIN_PATH = "/bin/login";

// Set by got_hup when it killed a login: whatever the login left on the
// line (the user's shell, its jobs) is hung up before the line is closed.
volatile sig_atomic_t hup_killed_login = 0;

void install(int sig, void (*fn)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a handled signal ends a blocking wait
    sigaction(sig, &sa, nullptr);
}

// Puts /dev/null on descriptors 1 and 2 and closes every descriptor from
// its own down to 3.
void null_outputs() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 1);
    dup2(fd, 2);
    for (; fd > 2; --fd)
        close(fd);
}

// A session of its own, so that the line can become its controlling
// terminal. A process group leader (a shell's job) cannot make one, so it
// goes on in a child.
void detach() {
    if (setsid() >= 0 || getsid(0) == getpid())
        return;
    pid_t p = fork();
    if (p > 0)
        _exit(0);
    if (p == 0)
        setsid();
}

// Prepares the line and makes it descriptors 0, 1 and 2 and the session's
// controlling terminal, with the daemon in the foreground; 0, or -1.
int take_line() {
    int fd = local_getty(&ai, &old_tio);
    if (fd < 0)
        return -1;
    if (fd != 0) {
        dup2(fd, 0);
        for (int d = fd; d > 2; --d)
            close(d);
    }
    fcntl(0, F_SETFD, 0);  // the line must reach /bin/login across the exec
    dup2(0, 1);
    dup2(0, 2);
    ioctl(0, TIOCSCTTY, 1);
    tcsetpgrp(0, getpgrp());
    return 0;
}

// Hangs up every other user of the line (its descriptors stop working),
// without the hang-up signal this session leader would get for it.
void hang_up_line() {
    signal(SIGHUP, SIG_IGN);
    vhangup();
    install(SIGHUP, got_hup);
}

void close_line() {
    tcsetpgrp(0, getpgrp());  // back from the ended login's process group
    reset_term(0);
    if (hup_killed_login) {
        hup_killed_login = 0;
        hang_up_line();
    }
    serial_close(0, &old_tio);
    null_outputs();
}

// Waits for one typed character and drops it. The line is in key mode
// meanwhile (one byte, no echo, no signal keys), so a single key is enough
// and Ctrl-C or Ctrl-\ typed here is a key, not a signal to the daemon.
// 0 for a key or a signal, -1 when the line is gone.
int wait_key() {
    struct termios t, key;
    bool have = tcgetattr(0, &t) == 0;
    if (have) {
        key = t;
        key.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        key.c_cc[VMIN] = 1;
        key.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &key);
    }
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    int err = errno;
    if (have)
        tcsetattr(0, TCSANOW, &t);
    return n == 1 || (n < 0 && err == EINTR) ? 0 : -1;
}

// Login child: its own process group in the line's foreground, so that keys
// typed at the prompt (Ctrl-C) signal the login, never the daemon. Returns
// only when the exec failed.
void exec_login() {
    setpgid(0, 0);
    tcsetpgrp(0, getpid());
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    execl(LOGIN_PATH, "login", static_cast<char *>(nullptr));
    nsyslog(LOG_ERR, "Exit from login : %m");
    c_pid = -1;
}

// Waits for the login child itself, through any signal: one logout per
// login, and no child left unreaped. c_pid names the child until it is
// reaped, so a handler never signals a pid that could be reused.
void reap_login() {
    siginfo_t si;
    while (waitid(P_PID, c_pid, &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t child = c_pid;
    c_pid = -1;
    waitpid(child, nullptr, 0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Runs one login on the line; 1 in the child whose exec failed, else 0.
int run_login(int index) {
    fflush(stdout);
    c_pid = fork();
    if (c_pid == 0) {
        exec_login();
        return 1;
    }
    if (c_pid < 0) {
        nsyslog(LOG_ERR, "Cannot start %s on port %d: %m", LOGIN_PATH, index);
        c_pid = -1;
        return 0;
    }
    reap_login();
    const char *tty = area_text(ser_shmem->ports[index].tty_name);
    nsyslog(LOG_INFO, "User Logged out on port %d(%s)", index, tty ? tty : "");
    return 0;
}

void install_signals() {
    signal(SIGQUIT, SIG_DFL);
    unblock(SIGQUIT);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGIO, SIGALRM})
        install(sig, got_int);
    install(SIGHUP, got_hup);
    install(SIGINT, got_int);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGIO, SIGALRM})
        unblock(sig);
    // Job-control signals never stop the daemon, and its own terminal calls
    // go through while a login holds the line's foreground.
    for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP})
        signal(sig, SIG_IGN);
}

// The port number of the command line, read as atoi reads it (text that is
// not a number is 0), without overflow; exits 1 when there is none or it is
// above 33.
int port_arg(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: portlogin PORT\n", stderr);
        exit(1);
    }
    long n = strtol(argv[1], nullptr, 10);
    if (n > MAX_PORT_ARG) {
        fprintf(stderr, "portlogin: port number %s is above %ld\n", argv[1], MAX_PORT_ARG);
        exit(1);
    }
    return n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

// Maps the area and checks the port; its index. Exits 1 when it can not be
// served.
int port_init(int number) {
    int index = con_init(number, &ai, 0, 0);
    if (index < 0 || index >= MAX_PORTS)
        exit(1);
    // Mapping checked the whole area; the service reads one record and
    // writes one word of it, so it keeps only those pages mapped. The data
    // stays in the area file, and a page read again is mapped again.
    madvise(ser_shmem, AREA_SIZE, MADV_DONTNEED);
    pconf = &ser_shmem->ports[index];
    if (pconf->line_type == 0) {
        fprintf(stderr, "portlogin: port %d is not a login line (line_type 0)\n", index);
        exit(1);
    }
    if (!pconf->tty_name) {
        nsyslog(LOG_ERR, "port %d is not defined", index);
        exit(1);
    }
    return index;
}

}  // namespace

int portlogin_main(int argc, char **argv) {
    sleep(5);
    atexit(ExitFunction);
    install_signals();
    c_pid = -1;
    ai.port = port_arg(argc, argv);
    int index = port_init(ai.port);

    detach();
    null_outputs();
    ser_shmem->owner_pid[index] = getpid();
    usleep(1000000);
    int send_atz = 1;
    int line = take_line();
    if (line < 0)
        exit(0);
    sleep(2);
    save_term(0);

    for (;;) {
        sleep(1);
        if (line >= 0)
            close_line();
        line = take_line();
        if (pconf->line_type == 2)
            set_clocal(0, 0);
        install(SIGHUP, got_hup);
        if (line < 0)
            continue;
        ai.remote_ip = ser_shmem->ports[ai.port].host_ip;
        if (pconf->line_type == 2 && modem_answer(0, &send_atz) != 0)
            continue;
        if (c_pid > 0)
            kill(c_pid, SIGINT);
        if (wait_key() < 0)
            continue;
        set_term(0);
        set_term(2);
        set_term(1);
        ai.login_name[0] = 0;
        if (run_login(index))
            return 0;
    }
}

void ExitFunction() {
    nsyslog(LOG_INFO, "Exit port from user mode");
    if (c_pid > 0)
        kill(c_pid, SIGKILL);
    if (!ser_shmem || ai.port < 0 || ai.port >= MAX_PORTS)
        return;
    if (ser_shmem->owner_pid[ai.port] == getpid()) {
        ser_shmem->owner_pid[ai.port] = 0;
        serial_close(0, &old_tio);
    }
}

void portlogin::got_int(int sig) {
    if (sig == SIGINT || sig == SIGTERM) {
        nsyslog(LOG_INFO, "Exit user mode on port %d -", ai.port);
        exit(0);
    }
    install(sig, got_int);
    unblock(sig);
}

void portlogin::got_hup(int sig) {
    if (c_pid > 0) {
        kill(c_pid, SIGKILL);
        hup_killed_login = 1;
    }
    alarm(0);
    install(sig, got_hup);
}
