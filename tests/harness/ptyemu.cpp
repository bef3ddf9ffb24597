// libptyemu.so: preloaded into the programs under test. Answers the
// modem-control and break requests on pty slaves from the state file named
// by $PTYEMU_STATE, and scales sleeps by $PTYEMU_SCALE and alarms by
// $PTYEMU_ALARM_SCALE. Everything else goes to the next definition (libc, or
// a sanitizer runtime in between).
//
// Written without the C++ runtime so that it loads into any program.
#include <dlfcn.h>
#include <poll.h>
#include <cstdarg>
#include <cstdlib>
#include <sys/time.h>
#include <termios.h>

#include "tests/harness/ptyemu_state.h"

#define PTYEMU_EXPORT extern "C" __attribute__((visibility("default")))

using namespace ptyemu_state;

namespace {

// Fixed at load time, before the program can change its environment or
// locale (strtod reads the decimal point from the locale).
char state_path[4096];
double sleep_scale;  // 0: sleeps are not scaled
double alarm_scale;  // 0: alarm() is not scaled

double parse_scale(const char *name) {
    const char *s = getenv(name);
    if (!s || !*s)
        return 0;
    char *end;
    double v = strtod(s, &end);
    if (*end || !(v > 0) || v > 1e6)
        return 0;  // unusable value: real time
    return v;
}

__attribute__((constructor)) void ptyemu_load() {
    const char *p = getenv("PTYEMU_STATE");
    if (p && strlen(p) < sizeof state_path)
        strcpy(state_path, p);
    sleep_scale = parse_scale("PTYEMU_SCALE");
    alarm_scale = parse_scale("PTYEMU_ALARM_SCALE");
}

template <typename F>
F next_fn(F &slot, const char *name) {
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

using ioctl_fn = int (*)(int, unsigned long, ...);
using brk_fn = int (*)(int, int);
using nanosleep_fn = int (*)(const timespec *, timespec *);
using cns_fn = int (*)(clockid_t, int, const timespec *, timespec *);
using sleep_fn = unsigned (*)(unsigned);
using usleep_fn = int (*)(useconds_t);
ioctl_fn next_ioctl;
brk_fn next_tcsendbreak;
nanosleep_fn next_nanosleep;
cns_fn next_clock_nanosleep;
sleep_fn next_sleep;
usleep_fn next_usleep;
sleep_fn next_alarm;

int real_nanosleep(const timespec *req, timespec *rem) {
    return next_fn(next_nanosleep, "nanosleep")(req, rem);
}

// ---------------------------------------------------------------------------
// Modem lines.

// Runs op(line) under the state lock when fd is a pty slave and the state
// file is usable; false otherwise (the caller passes the call through).
// *res is op's result, or -1 with ENOSPC when the line table is full.
template <typename Op>
bool on_line(int fd, Op op, int *res) {
    if (!state_path[0])
        return false;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !is_pty_slave(sb))
        return false;
    locked_state ls;
    if (ls.open(state_path, true) < 0)
        return false;
    line_rec *l = line_find(ls.st, sb.st_rdev, true);
    if (!l) {
        *res = -1;
        errno = ENOSPC;
        return true;
    }
    *res = op(l);
    return true;
}

uint32_t edges_now(int fd, uint32_t mask, bool *ok) {
    uint32_t n = 0;
    int res;
    *ok = on_line(fd, [&](line_rec *l) { n = line_edges(l, mask); return 0; }, &res) && res == 0;
    return n;
}

// Waits until an input line in mask changes. The state is polled with all
// signals blocked except inside ppoll, so a signal arriving at any moment
// ends the wait with EINTR, as the kernel's wait does.
bool wait_lines(int fd, uint32_t mask, int *res) {
    sigset_t all, orig;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &orig);
    bool ok;
    uint32_t start = edges_now(fd, mask, &ok);
    if (!ok) {
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        return false;
    }
    *res = 0;
    for (;;) {
        timespec tick = {0, 5 * 1000 * 1000};
        if (ppoll(nullptr, 0, &tick, &orig) < 0 && errno == EINTR) {
            *res = -1;
            break;
        }
        uint32_t now = edges_now(fd, mask, &ok);
        if (!ok) {
            *res = -1;
            errno = EIO;  // the state file went away under the wait
            break;
        }
        if (now != start)
            break;
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &orig, nullptr);
    errno = saved;
    return true;
}

int set_outputs(line_rec *l, unsigned long req, uint32_t v) {
    v &= OUTPUT_BITS;
    if (req == TIOCMSET)
        line_set(l, (l->bits & ~OUTPUT_BITS) | v);
    else if (req == TIOCMBIS)
        line_set(l, l->bits | v);
    else
        line_set(l, l->bits & ~v);
    return 0;
}

int log_break(line_rec *l, uint32_t value) {
    line_log(l, ptyemu::EV_BREAK, value);
    return 0;
}

// A break held with TIOCSBRK ... TIOCCBRK is logged when it ends, with its
// length in milliseconds.
int hold_break(line_rec *l, bool on) {
    uint64_t now = now_ms();
    if (on) {
        if (!l->brk_start)
            l->brk_start = now ? now : 1;
    } else if (l->brk_start) {
        log_break(l, uint32_t(now - l->brk_start));
        l->brk_start = 0;
    }
    return 0;
}

// Answers a modem or break request on an emulated line; false when the call
// is to go to the kernel.
bool modem_ioctl(int fd, unsigned long req, void *arg, int *res) {
    int *bits = static_cast<int *>(arg);
    uintptr_t value = reinterpret_cast<uintptr_t>(arg);
    switch (req) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        if (!bits) {
            *res = -1;
            errno = EFAULT;
            return true;
        }
        if (req == TIOCMGET)
            return on_line(fd, [&](line_rec *l) { *bits = int(l->bits); return 0; }, res);
        return on_line(fd, [&](line_rec *l) { return set_outputs(l, req, uint32_t(*bits)); }, res);
    case TIOCMIWAIT:
        return wait_lines(fd, uint32_t(value), res);
    case TCSBRK:
        if (value != 0)
            return false;  // no break: only waits for the output to drain
        return on_line(fd, [&](line_rec *l) { return log_break(l, 0); }, res);
    case TCSBRKP:
        return on_line(fd, [&](line_rec *l) { return log_break(l, uint32_t(value)); }, res);
    case TIOCSBRK:
    case TIOCCBRK:
        return on_line(fd, [&](line_rec *l) { return hold_break(l, req == TIOCSBRK); }, res);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Sleeps.

constexpr double NS = 1e9;

double ts_ns(const timespec &t) { return double(t.tv_sec) * NS + double(t.tv_nsec); }

timespec ns_ts(double ns) {
    if (ns > 9e18)
        ns = 9e18;
    timespec t;
    t.tv_sec = time_t(ns / NS);
    t.tv_nsec = long(ns - double(t.tv_sec) * NS);
    if (t.tv_nsec < 0)
        t.tv_nsec = 0;
    if (t.tv_nsec >= 1000000000L)
        t.tv_nsec = 999999999L;
    return t;
}

bool valid_ts(const timespec *t) { return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L; }

// The time left of an interrupted scaled sleep, in the program's time and
// never more than it asked for.
timespec unscale_left(const timespec &left, const timespec &asked) {
    double ns = ts_ns(left) / sleep_scale;
    return ns < ts_ns(asked) ? ns_ts(ns) : asked;
}

}  // namespace

PTYEMU_EXPORT int ioctl(int fd, unsigned long req, ...) noexcept {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int res;
    if (modem_ioctl(fd, req, arg, &res))
        return res;
    return next_fn(next_ioctl, "ioctl")(fd, req, arg);
}

PTYEMU_EXPORT int tcsendbreak(int fd, int duration) noexcept {
    int res;
    if (on_line(fd, [&](line_rec *l) { return log_break(l, uint32_t(duration)); }, &res))
        return res;
    return next_fn(next_tcsendbreak, "tcsendbreak")(fd, duration);
}

PTYEMU_EXPORT int nanosleep(const timespec *req, timespec *rem) {
    if (!sleep_scale || !valid_ts(req))
        return real_nanosleep(req, rem);
    timespec s = ns_ts(ts_ns(*req) * sleep_scale), left;
    int r = real_nanosleep(&s, &left);
    if (r < 0 && errno == EINTR && rem)
        *rem = unscale_left(left, *req);
    return r;
}

PTYEMU_EXPORT int clock_nanosleep(clockid_t clk, int flags, const timespec *req, timespec *rem) {
    auto next = next_fn(next_clock_nanosleep, "clock_nanosleep");
    if (!sleep_scale || (flags & TIMER_ABSTIME) || !valid_ts(req) ||
        (clk != CLOCK_REALTIME && clk != CLOCK_MONOTONIC))
        return next(clk, flags, req, rem);
    timespec s = ns_ts(ts_ns(*req) * sleep_scale), left;
    int r = next(clk, flags, &s, &left);
    if (r == EINTR && rem)
        *rem = unscale_left(left, *req);
    return r;
}

PTYEMU_EXPORT int usleep(useconds_t us) {
    if (!sleep_scale)
        return next_fn(next_usleep, "usleep")(us);
    timespec s = ns_ts(double(us) * 1000 * sleep_scale);
    return real_nanosleep(&s, nullptr);
}

PTYEMU_EXPORT unsigned sleep(unsigned sec) {
    if (!sleep_scale)
        return next_fn(next_sleep, "sleep")(sec);
    timespec s = ns_ts(double(sec) * NS * sleep_scale), left;
    if (real_nanosleep(&s, &left) == 0 || errno != EINTR)
        return 0;
    // Whole seconds left, rounded up so that a loop over sleep's result
    // does not end early.
    double secs = ts_ns(left) / sleep_scale / NS;
    unsigned whole = unsigned(secs);
    if (double(whole) < secs)
        whole++;
    return whole < sec ? whole : sec;
}

PTYEMU_EXPORT unsigned alarm(unsigned sec) noexcept {
    if (!alarm_scale)
        return next_fn(next_alarm, "alarm")(sec);
    itimerval nv = {}, ov = {};
    if (sec) {
        double us = double(sec) * 1e6 * alarm_scale;
        if (us < 1)
            us = 1;  // a zero timer would cancel the alarm instead of arming it
        nv.it_value.tv_sec = time_t(us / 1e6);
        nv.it_value.tv_usec = suseconds_t(us - double(nv.it_value.tv_sec) * 1e6);
    }
    if (setitimer(ITIMER_REAL, &nv, &ov) < 0)
        return 0;
    double old_us = double(ov.it_value.tv_sec) * 1e6 + double(ov.it_value.tv_usec);
    if (old_us <= 0)
        return 0;
    // Seconds the old alarm had left, in the program's time, as alarm()
    // rounds them: to the nearest, and at least 1 while one was pending.
    double secs = old_us / alarm_scale / 1e6 + 0.5;
    unsigned r = secs > 4e9 ? 4000000000u : unsigned(secs);
    return r ? r : 1;
}
