// The connection loop: relays the user's terminal (descriptors 0 and 1) to
// one port, straight to the device (DeviceFd) or through a session entry
// that portsrv serves, until the carrier drops, the user leaves or idles,
// a signal arrives or the escape menu disconnects; then drains and returns.
//
// Keys typed while the escape menu is open go to a ring of their own, never
// into the port's input ring: neither the device writer nor portsrv can
// take them to the port, and bytes typed before the escape character are
// never mistaken for menu keys.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "buffering/buffering.h"
#include "connect/internal.h"

io_buffer_t InBuffer;
io_buffer_t *pInBuffer = nullptr;
sess_entry_t *this_sess = nullptr;
volatile int got_int_flag = 0;
int InputFlow = 1;

// A doorbell never overwrites a signal that is still to be acted on: the
// SIGIO held back outside the wait is delivered as pselect opens, and would
// otherwise hide a SIGTERM that came just before.
void got_int(int sig) {
    if (sig != SIGIO) {
        got_int_flag = sig;
        return;
    }
    // One step, as another handler may run in the middle of this one.
    int none = 0;
    __atomic_compare_exchange_n(&got_int_flag, &none, SIGIO, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Clears a recorded doorbell, and only a doorbell: a signal that comes
// between the look and the clear stays recorded.
bool take_sigio() {
    int io = SIGIO;
    return __atomic_compare_exchange_n(&got_int_flag, &io, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

namespace {

constexpr int kWaitMs = 50;       // longest wait for input; the idle step
constexpr int kFlushMs = 10;      // output is flushed once the clock has moved this far
constexpr int kIdleUnitMs = 60000;
constexpr int kDrainPollMs = 50;  // step of the final waits
constexpr char kDcdOff[] = "Error reading from device, DCD is off.";

struct conn {
    sess_entry_t *entry;
    bool direct;
    int menu_open = 0;
    int esc = 0;
    uint32_t idle = 0;
    uint32_t idle_limit = 0;
    long last_flush = 0;
    int dbfd = -1;
    io_buffer_t keys;  // menu keys, emptied at each opening of the menu
};

enum step { GO_ON, END };

// The loop's clock in milliseconds, in steps of a 10 ms tick as the process
// clock counts them; read through the vDSO, so that the loop makes no
// system call for it.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<long>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000) * 10;
}

// SIGIO is held back outside the wait and let in only inside pselect: a
// doorbell that rings while the loop is busy is taken by the next wait at
// once, instead of being missed until the 50 ms step runs out. Other
// signals stay open, so that they still break off a blocked write.
sigset_t wait_mask;
sigset_t saved_mask;

void hold_sigio() {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, &saved_mask);
    wait_mask = saved_mask;
    sigdelset(&wait_mask, SIGIO);
}

void release_sigio() { sigprocmask(SIG_SETMASK, &saved_mask, nullptr); }

// The wait of one iteration: the 50 ms step, or less while port data read
// from the device waits for its flush, so that it is flushed once the clock
// has moved on instead of a whole step later.
long wait_ms(const conn &c) {
    if (!c.direct || OutBPos == 0) return kWaitMs;
    long left = kFlushMs - (now_ms() - c.last_flush);
    return left < 1 ? 1 : left > kWaitMs ? kWaitMs : left;
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = got_int;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig = 1; sig < 64; sig++) {
        // Faults are left to their default: a handler that only records them
        // would return into the faulting instruction for ever.
        if (sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS || sig == SIGPIPE ||
            sig == SIGWINCH)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

void close_db(conn &c) {
    if (c.dbfd >= 0) close(c.dbfd);
    c.dbfd = -1;
}

void flush_direct() {
    if (pconf->device_lines)
        EscWriteBuffer(1, OutBuffer, OutBPos, 1, -1, 1);
    else
        WriteBuffer(1, OutBuffer, OutBPos);
}

// The timed flush: only once the clock has moved on since the last one.
void flush_check(conn &c) {
    long t = now_ms();
    if (t - c.last_flush < kFlushMs) return;
    if (c.direct)
        flush_direct();
    else
        WriteBuffer(1, OutBuffer, OutBPos);
    c.last_flush = t;
}

io_buffer_t *key_ring(conn &c) { return c.menu_open ? &c.keys : pInBuffer; }

int build_sets(conn &c, fd_set *rs, fd_set *ws, fd_set *es) {
    FD_ZERO(rs);
    FD_ZERO(ws);
    FD_ZERO(es);
    if (!IsBufferFull(key_ring(c), 1)) FD_SET(0, rs);
    FD_SET(0, es);
    if (!c.direct) return 2;
    // The device is not read while OutBuffer is full: the user's terminal
    // is behind, and the data waits in the device meanwhile.
    if (InputFlow == 1 && OutBPos < OUT_BUFFER_SIZE) FD_SET(DeviceFd, rs);
    if (!IsBufferEmpty(pInBuffer) || (tmp && tmp->len > 0)) FD_SET(DeviceFd, ws);
    return DeviceFd + 1;
}

// Shared access: port data waiting in from_port goes to the user at once.
void take_port_data(conn &c) {
    int n = read_rw_msg(c.entry, OutBuffer + OutBPos, OUT_BUFFER_SIZE - OutBPos);
    if (n <= 0) return;
    c.idle = 0;
    OutBPos += n;
    WriteBuffer(1, OutBuffer, OutBPos);
    c.last_flush = now_ms();
    if (c.entry->flow == FLOW_RESUME) ring_port_server();
}

step read_device(conn &c) {
    ssize_t n = read(DeviceFd, OutBuffer + OutBPos, static_cast<size_t>(OUT_BUFFER_SIZE - OutBPos));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return GO_ON;
    if (n <= 0) return END;
    OutBPos += static_cast<int>(n);
    if (OutBPos >= OUT_BUFFER_SIZE) {
        flush_direct();
        c.last_flush = now_ms();
    }
    return GO_ON;
}

step run_menu(conn &c) {
    close_db(c);
    buffer_mode_check(pconf, &c.dbfd, c.entry);
    int r = check_menu_options(&c.keys, c.dbfd, DeviceFd, c.entry);
    if (r == 1) return GO_ON;
    close_db(c);
    if (r == -1) return END;
    if (r == -2) send_menu_break();
    c.menu_open = 0;
    return GO_ON;
}

step read_user(conn &c) {
    io_buffer_t *in = key_ring(c);
    int room = MaxContiguosFree(in);
    if (room <= 0) return GO_ON;
    ssize_t n = read(0, in->data + in->wr % IO_BUFFER_SIZE, static_cast<size_t>(room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return GO_ON;
    if (n <= 0) {
        OutBPos = 0;
        return END;
    }
    int opened = 0;
    commit_user_input(in, static_cast<int>(n), c.esc, &opened);
    if (opened && !c.menu_open) {
        InitBuffer(&c.keys);
        c.menu_open = 1;
    }
    if (!c.direct && !IsBufferEmpty(pInBuffer)) ring_port_server();
    return c.menu_open ? run_menu(c) : GO_ON;
}

// One wait and what follows it; END when the connection is over.
step iteration(conn &c) {
    if (pconf->dcd_sensitive && !ser_check_dcd(pconf->port_no)) {
        write_a_line(kDcdOff);
        nsyslog(LOG_NOTICE, "%s", kDcdOff);
        return END;
    }
    if (!c.direct) take_port_data(c);
    // A signal that came while the loop was busy ends it as one that came
    // during the wait would.
    int pending = got_int_flag;
    if (pending != 0 && pending != SIGIO) return END;
    fd_set rs, ws, es;
    int nfds = build_sets(c, &rs, &ws, &es);
    long ms = wait_ms(c);
    struct timespec ts = {0, ms * 1000000};
    int r = pselect(nfds, &rs, &ws, &es, &ts, &wait_mask);
    if (r <= 0) {
        if (take_sigio()) return GO_ON;
        if (r < 0) return END;
        // A signal that came between the check above and the wait ends the
        // loop as well; clearing it would lose it.
        if (got_int_flag != 0) return END;
        if (c.idle_limit != 0) {
            c.idle += static_cast<uint32_t>(ms);
            if (c.idle >= c.idle_limit) return END;
        }
        if (c.direct || OutBPos > 0) flush_check(c);
        return GO_ON;
    }
    c.idle = 0;
    if (c.direct && FD_ISSET(DeviceFd, &rs) && read_device(c) == END) return END;
    if ((FD_ISSET(0, &rs) || FD_ISSET(0, &es)) && read_user(c) == END) return END;
    if (c.direct && FD_ISSET(DeviceFd, &ws)) EscRedirectChar(1, DeviceFd, pInBuffer);
    if (c.direct) flush_check(c);
    return GO_ON;
}

void start(conn &c) {
    c.last_flush = now_ms();
    if (c.direct) tmp = &tmp_buf;
    if (pconf->idle_timeout > 0) c.idle_limit = static_cast<uint32_t>(pconf->idle_timeout) * kIdleUnitMs;
    install_handlers();
    if (DeviceFd != -1) {
        makeRawOrStty(DeviceFd, pconf);
        int fl = fcntl(DeviceFd, F_GETFL);
        if (fl >= 0) fcntl(DeviceFd, F_SETFL, fl & ~O_NONBLOCK);
    }
    if (c.entry) this_sess = c.entry;
    pInBuffer = c.direct ? &InBuffer : &c.entry->to_port;
    InitBuffer(pInBuffer);
    tmp_buf.pos = 0;
    tmp_buf.len = 0;
    curr_log = &log_buffer;
    log_buffer.len = 0;
    put_welcome_menu(1, c.entry);
    const char *hint = nullptr;
    c.esc = escape_code(pconf, &hint);
    if (c.esc) put_esc_menu(1, c.entry, hint);
}

// ---------------------------------------------------------------------------
// Ending: every wait has the one bound DRAIN_LIMIT_MS. From the deadline on,
// a timer interrupts every 100 ms whatever write or drain still blocks
// (got_int records its SIGALRM), and the waits give up.

constexpr int kAfterDeadlineUs = 100000;

struct drain_timer {
    long deadline;
    drain_timer() : deadline(now_ms() + DRAIN_LIMIT_MS) {
        struct itimerval it = {{0, kAfterDeadlineUs}, {DRAIN_LIMIT_MS / 1000, (DRAIN_LIMIT_MS % 1000) * 1000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~drain_timer() {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    bool over() const { return now_ms() >= deadline; }
};

void bounded_tcdrain(int fd, const drain_timer &t) {
    while (tcdrain(fd) != 0 && errno == EINTR && !t.over()) {
    }
}

bool input_pending() { return !IsBufferEmpty(pInBuffer) || (tmp && tmp->len > 0); }

// 1 when the user's terminal takes output now, 0 when it holds it back
// (flow control), -1 when it has gone.
int user_ready() {
    struct pollfd p = {1, POLLOUT, 0};
    int r = poll(&p, 1, kDrainPollMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    return r > 0 ? 1 : 0;
}

void drain(conn &c, const drain_timer &t) {
    while ((OutBPos > 0 || (c.direct && input_pending())) && !t.over()) {
        if (OutBPos > 0) {
            int before = OutBPos;
            WriteBuffer(1, OutBuffer, OutBPos);
            // A terminal that is writable yet takes nothing has failed.
            if (OutBPos == before && user_ready() != 0) OutBPos = 0;
        }
        if (c.direct && input_pending()) EscRedirectChar(1, DeviceFd, pInBuffer);
    }
    // What the terminal or the device did not take in time is given up.
    OutBPos = 0;
    if (c.direct) {
        InitBuffer(pInBuffer);
        tmp_buf.pos = tmp_buf.len = 0;
    }
}

// Shared access: lets portsrv take the last typed bytes from to_port.
void wait_to_port(const drain_timer &t) {
    while (!IsBufferEmpty(pInBuffer) && !t.over()) {
        ring_port_server();
        poll(nullptr, 0, kDrainPollMs);
    }
}

int finish(conn &c) {
    closing_fd = 1;
    drain_timer t;
    drain(c, t);
    if (c.menu_open) return 1;
    if (c.direct) {
        bounded_tcdrain(1, t);
        bounded_tcdrain(DeviceFd, t);
    } else {
        wait_to_port(t);
    }
    return 0;
}

}  // namespace

int commit_user_input(io_buffer_t *in, int n, int esc_code, int *menu) {
    uint32_t wr = in->wr % IO_BUFFER_SIZE;
    unsigned char *p = in->data + wr;
    int keep = n;
    for (int i = 0; i < n; i++)
        if (esc_code != 0 && p[i] == esc_code) {
            keep = i;
            *menu = 1;
            break;
        }
    const char *bs = area_text(pconf->break_seq);
    bool matcher = bs && *bs && pconf->conn_mode != 2;
    // The CR LF rule looks at the last two bytes of the read.
    bool cut_last = keep > 1 && ((pconf->crlf_mode == 1 && p[keep - 2] == '\r' && p[keep - 1] == '\n') ||
                                 (pconf->crlf_mode == 2 && p[keep - 2] == '\r' && p[keep - 1] == '\0'));
    if (!matcher) {
        keep -= cut_last;
        in->wr = (wr + static_cast<uint32_t>(keep)) % IO_BUFFER_SIZE;
        return keep;
    }
    // Held bytes that the matcher releases go ahead of the byte that ended
    // the match, so the bytes are gathered aside first.
    unsigned char staged[IO_BUFFER_SIZE + SEQ_PENDING_SIZE];
    int m = 0;
    break_scan_ring = in;
    for (int i = 0; i < keep; i++) {
        check_break_sequence(i);
        if (break_outcome == BRK_HOLD) continue;
        if (break_outcome == BRK_RELEASE) {
            memcpy(staged + m, seq_pending, static_cast<size_t>(break_release));
            m += break_release;
        }
        staged[m++] = p[i];
    }
    break_scan_ring = nullptr;
    // The LF or NUL that ends the read is never held, so it is the last byte.
    m -= cut_last && m > 0;
    int room = IO_BUFFER_SIZE - 1 - CharsInBuffer(in);
    if (m > room) m = room;
    for (int i = 0; i < m; i++) in->data[(wr + static_cast<uint32_t>(i)) % IO_BUFFER_SIZE] = staged[i];
    in->wr = (wr + static_cast<uint32_t>(m)) % IO_BUFFER_SIZE;
    return m;
}

int ser_check_dcd(int port) {
    if (pconf->device_lines) {
        int bits = 0;
        // Lines that can not be read are taken as carrying carrier, as the
        // port server takes them.
        if (ioctl(DeviceFd, TIOCMGET, &bits) != 0) return 1;
        return (bits & TIOCM_CD) ? 1 : 0;
    }
    if (port < 0 || port >= MAX_PORTS) return 1;
    uint8_t *req = &ser_shmem->dcd_req[port];
    if (__atomic_load_n(req, __ATOMIC_SEQ_CST) != 0) {
        __atomic_store_n(req, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    int state = __atomic_load_n(&ser_shmem->dcd_state[port], __ATOMIC_SEQ_CST);
    __atomic_store_n(req, 1, __ATOMIC_SEQ_CST);
    return state ? 1 : 0;
}

int tty_connect_handler(sess_entry_t *entry) {
    conn c{};
    c.entry = entry;
    c.direct = entry == nullptr;
    c.dbfd = -1;
    if (!pconf || !ser_shmem || (c.direct && (DeviceFd < 0 || DeviceFd >= FD_SETSIZE))) {
        nsyslog(LOG_ERR, "Connection not started: %s", !pconf || !ser_shmem ? "no port configuration"
                                                                             : "no usable device descriptor");
        return 0;
    }
    start(c);
    hold_sigio();
    while (iteration(c) == GO_ON) {
    }
    release_sigio();
    // A loop ended with the menu open still holds the buffering file.
    close_db(c);
    return finish(c);
}
