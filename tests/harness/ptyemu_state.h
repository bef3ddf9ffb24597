// Layout of the ptyemu state file and the locked operations on it, shared by
// the preload library and the test side. Kept free of the C++ runtime (no
// allocation, no exceptions, no guarded statics) so that the preload library
// can go into any program, /bin/login included.
#pragma once

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/harness/ptyemu.h"

namespace ptyemu_state {

inline constexpr uint32_t MAGIC = 0x4d455450;  // "PTEM"
inline constexpr uint32_t VERSION = 1;
inline constexpr int NLINES = 64;
inline constexpr int NEVENTS = 512;  // per line; older events are overwritten

inline constexpr uint32_t INPUT_BITS = TIOCM_CD | TIOCM_RI | TIOCM_DSR | TIOCM_CTS;
inline constexpr uint32_t OUTPUT_BITS = TIOCM_DTR | TIOCM_RTS;
// A line the first time it is seen: the program's outputs up, as the kernel
// raises DTR and RTS on open; the far end present (DSR, CTS) but no carrier.
inline constexpr uint32_t FRESH_BITS = TIOCM_DTR | TIOCM_RTS | TIOCM_DSR | TIOCM_CTS;
// Input lines in the order of line_rec::changes.
inline constexpr uint32_t INPUT_ORDER[4] = {TIOCM_CD, TIOCM_RI, TIOCM_DSR, TIOCM_CTS};

struct line_rec {
    uint64_t rdev;         // slave device number; 0 marks a free slot
    uint32_t bits;         // TIOCM_* bits, inputs and outputs
    uint32_t nev;          // events ever logged; the next goes to ev[nev % NEVENTS]
    uint32_t changes[4];   // edges seen on each input line (INPUT_ORDER)
    uint64_t brk_start;    // ms when TIOCSBRK began a break, 0 when none
    ptyemu::event ev[NEVENTS];
};
static_assert(sizeof(ptyemu::event) == 16);
static_assert(sizeof(line_rec) == 40 + 16 * NEVENTS);

struct state_file {
    uint32_t magic;
    uint32_t version;
    uint32_t nlines;
    uint32_t nevents;
    line_rec lines[NLINES];
};
static_assert(offsetof(state_file, lines) == 16);

inline uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// True for a UNIX98 pty slave device number.
inline bool is_pty_slave(const struct stat &st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// The state file opened, locked and mapped; unlocked and unmapped on scope
// exit. Signals stay blocked meanwhile so that a handler calling into the
// library can not wait on a lock its own process holds.
struct locked_state {
    int fd = -1;
    state_file *st = nullptr;
    sigset_t saved;
    bool masked = false;

    // 0, or -1 with errno set. With create, a missing or short file is made
    // (zero-filled, which is the empty state).
    int open(const char *path, bool create) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved);
        masked = true;
        fd = ::open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
        if (fd < 0 || flock(fd, LOCK_EX) < 0)
            return fail(errno);
        struct stat sb;
        if (fstat(fd, &sb) < 0)
            return fail(errno);
        if (sb.st_size < off_t(sizeof(state_file))) {
            if (!create)
                return fail(ENOENT);
            if (ftruncate(fd, sizeof(state_file)) < 0)
                return fail(errno);
        }
        void *p = mmap(nullptr, sizeof(state_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            return fail(errno);
        st = static_cast<state_file *>(p);
        if (st->magic == 0) {
            st->magic = MAGIC;
            st->version = VERSION;
            st->nlines = NLINES;
            st->nevents = NEVENTS;
        }
        if (st->magic != MAGIC || st->version != VERSION || st->nlines != NLINES ||
            st->nevents != NEVENTS)
            return fail(EPROTO);
        return 0;
    }
    int fail(int err) {
        close();
        errno = err;
        return -1;
    }
    void close() {
        int saved_errno = errno;
        if (st)
            munmap(st, sizeof(state_file));
        if (fd >= 0)
            ::close(fd);  // drops the flock
        if (masked)
            sigprocmask(SIG_SETMASK, &saved, nullptr);
        st = nullptr;
        fd = -1;
        masked = false;
        errno = saved_errno;
    }
    ~locked_state() { close(); }
};

// The line of device rdev; with create a free slot is taken for an unknown
// line. Null when unknown (or, with create, when the table is full).
inline line_rec *line_find(state_file *st, uint64_t rdev, bool create) {
    line_rec *free_slot = nullptr;
    for (line_rec &l : st->lines) {
        if (l.rdev == rdev)
            return &l;
        if (!free_slot && l.rdev == 0)
            free_slot = &l;
    }
    if (!create || !free_slot)
        return nullptr;
    memset(free_slot, 0, sizeof *free_slot);
    free_slot->rdev = rdev;
    free_slot->bits = FRESH_BITS;
    return free_slot;
}

inline void line_log(line_rec *l, uint32_t kind, uint32_t value) {
    ptyemu::event &e = l->ev[l->nev % NEVENTS];
    e.ms = now_ms();
    e.kind = kind;
    e.value = value;
    l->nev++;
}

// Gives the line new modem bits, counting the edges of its input lines and
// logging the change; an unchanged line logs nothing.
inline void line_set(line_rec *l, uint32_t bits) {
    uint32_t changed = l->bits ^ bits;
    if (!changed)
        return;
    for (int i = 0; i < 4; i++)
        if (changed & INPUT_ORDER[i])
            l->changes[i]++;
    l->bits = bits;
    line_log(l, ptyemu::EV_LINES, bits);
}

// Sum of the edge counts of the input lines named in mask.
inline uint32_t line_edges(const line_rec *l, uint32_t mask) {
    uint32_t n = 0;
    for (int i = 0; i < 4; i++)
        if (mask & INPUT_ORDER[i])
            n += l->changes[i];
    return n;
}

}  // namespace ptyemu_state
