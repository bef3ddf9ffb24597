// A program for the harness's own tests: runs the commands of its command
// line in order against a pty slave and prints one line per result, so that
// a test can see what a program with libptyemu.so preloaded sees.
//
//   ptyemu_probe SLAVE COMMAND...
//     open | close               open (O_NOCTTY) or close SLAVE
//     say TEXT                   write TEXT to it
//     get                        TIOCMGET       -> "get R BITS"
//     set|bis|bic BITS           TIOCMSET/BIS/BIC -> "set R"
//     wait MASK                  TIOCMIWAIT     -> "wait R ERRNO"
//     brk MS                     tcsendbreak    -> "brk R"
//     tcsbrk N | tcsbrkp N       TCSBRK / TCSBRKP ioctl
//     sbrk | cbrk                TIOCSBRK / TIOCCBRK ioctl
//     sleep S | usleep US | nanosleep MS | cnsleep MS
//                                -> "<cmd> R ELAPSED_MS"
//     alarm S                    -> "alarm R"
//     itimer                     -> "itimer MS_LEFT"
//     pause                      waits for a signal -> "signal N"
// Numbers are read with base 0 (0x40 works). "ready" is printed once the
// signal handlers (SIGUSR1, SIGALRM, without SA_RESTART) are in place.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t last_signal;

void on_signal(int sig) { last_signal = sig; }

long num(const char *s) { return strtol(s, nullptr, 0); }

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

const char *err_name(int r) { return r < 0 ? strerrorname_np(errno) : "0"; }

timespec ms_ts(long ms) { return timespec{ms / 1000, (ms % 1000) * 1000000}; }

int modem(int fd, const char *cmd, int bits) {
    unsigned long req = strcmp(cmd, "set") == 0 ? TIOCMSET : strcmp(cmd, "bis") == 0 ? TIOCMBIS : TIOCMBIC;
    return ioctl(fd, req, &bits);
}

// Runs the timed commands; false when cmd is not one of them.
bool timed(const char *cmd, long arg) {
    long long t0 = now_ms();
    long r;
    if (strcmp(cmd, "sleep") == 0) {
        r = sleep(unsigned(arg));
    } else if (strcmp(cmd, "usleep") == 0) {
        r = usleep(useconds_t(arg));
    } else if (strcmp(cmd, "nanosleep") == 0) {
        timespec t = ms_ts(arg);
        r = nanosleep(&t, nullptr);
    } else if (strcmp(cmd, "cnsleep") == 0) {
        timespec t = ms_ts(arg);
        r = clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
    } else {
        return false;
    }
    printf("%s %ld %lld\n", cmd, r, now_ms() - t0);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a signal ends a blocking call
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    printf("ready\n");
    if (argc < 2)
        return 2;
    const char *slave = argv[1];
    int fd = -1;
    for (int i = 2; i < argc; i++) {
        const char *cmd = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "0";
        int r = 0;
        if (strcmp(cmd, "open") == 0) {
            fd = open(slave, O_RDWR | O_NOCTTY);
            printf("open %s\n", fd < 0 ? strerrorname_np(errno) : "0");
            continue;
        } else if (strcmp(cmd, "close") == 0) {
            close(fd);
            fd = -1;
            continue;
        } else if (strcmp(cmd, "get") == 0) {
            int bits = 0;
            r = ioctl(fd, TIOCMGET, &bits);
            printf("get %d 0x%x %s\n", r, bits, err_name(r));
            continue;
        } else if (strcmp(cmd, "sbrk") == 0 || strcmp(cmd, "cbrk") == 0) {
            r = ioctl(fd, cmd[0] == 's' ? TIOCSBRK : TIOCCBRK);
            printf("%s %d\n", cmd, r);
            continue;
        } else if (strcmp(cmd, "itimer") == 0) {
            itimerval it;
            getitimer(ITIMER_REAL, &it);
            printf("itimer %ld\n", long(it.it_value.tv_sec * 1000 + it.it_value.tv_usec / 1000));
            continue;
        } else if (strcmp(cmd, "pause") == 0) {
            while (!last_signal)
                pause();
            printf("signal %d\n", int(last_signal));
            last_signal = 0;
            continue;
        }
        // Commands with an argument.
        i++;
        if (strcmp(cmd, "say") == 0) {
            r = int(write(fd, arg, strlen(arg)));
        } else if (!strcmp(cmd, "set") || !strcmp(cmd, "bis") || !strcmp(cmd, "bic")) {
            r = modem(fd, cmd, int(num(arg)));
        } else if (strcmp(cmd, "wait") == 0) {
            printf("waiting\n");
            r = ioctl(fd, TIOCMIWAIT, num(arg));
        } else if (strcmp(cmd, "brk") == 0) {
            r = tcsendbreak(fd, int(num(arg)));
        } else if (strcmp(cmd, "tcsbrk") == 0 || strcmp(cmd, "tcsbrkp") == 0) {
            r = ioctl(fd, strcmp(cmd, "tcsbrkp") == 0 ? TCSBRKP : TCSBRK, num(arg));
        } else if (strcmp(cmd, "alarm") == 0) {
            printf("alarm %u\n", alarm(unsigned(num(arg))));
            continue;
        } else if (timed(cmd, num(arg))) {
            continue;
        } else {
            printf("unknown %s\n", cmd);
            return 2;
        }
        printf("%s %d %s\n", cmd, r, err_name(r));
    }
    return 0;
}
