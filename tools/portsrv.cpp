// portsrv: owns the devices of the shared ports (ports with "shared = yes"
// in the configuration) and relays between each device and the sessions of
// its port in the shared area:
//   - device data goes to every session through send_msg_rw_sess (from the
//     port), read no faster than the slowest session takes it, so that
//     nothing is cut while every session keeps reading;
//   - each session's to_port bytes go to the device and, for sniffing
//     sessions, through send_msg_rw_sess (to the port);
//   - carrier requests (dcd_req) are answered from the device's lines, break
//     requests (break_req) are carried out with tcsendbreak;
//   - a session whose flow is FLOW_RESUME goes back to normal flow.
// Sessions ring the server with SIGIO; without one it still looks every
// 50 ms. The server rings a session's process with SIGIO when the data it
// delivers should not wait for the session's own 50 ms tick (see
// wake_readers), and when it has made room in a nearly full to_port.
// SIGTERM, SIGINT or SIGHUP end it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "buffering/buffering.h"
#include "platform/platform.h"
#include "sessions/internal.h"
#include "sessions/sessions.h"

namespace {

constexpr int kTickMs = 50;           // longest wait without a SIGIO
constexpr int kHeldTickMs = 10;       // the same while a port waits for room; a
                                      // reader that empties a nearly full ring
                                      // rings at once, this is the fallback
constexpr int kReopenMs = 1000;       // pause before a failed device is opened again
constexpr int kStallMs = 2000;        // a session without room holds the port this long at most
constexpr int kChunk = 4096;          // device read when no session takes data
constexpr int kQuietMs = 20;          // data after this long without any is rung in
constexpr int kEchoMs = 100;          // a session that typed this recently awaits an answer
constexpr int kHalfRing = IO_BUFFER_SIZE / 2;
// A ring this full is rung at once. 115200 baud fills 576 bytes in a
// session's 50 ms, which stays below it: such a stream costs no rings.
constexpr int kFullishRing = IO_BUFFER_SIZE * 3 / 4;

constexpr int kBellMs = 1000;         // how long a look at a process's SIGIO handling holds

// A session whose typed bytes went to the device lately.
struct typed_ref {
    sess_entry_t *e;
    int pid;
    long long at;  // monotonic ms of the last move
};

struct srv_port {
    int port;
    int fd = -1;
    struct termios save {};
    long long retry_at = 0;   // monotonic ms when a closed device is opened again
    long long full_since = 0; // monotonic ms since a session has had no room, 0 when none
    int room = kChunk;        // bytes the next device read may take
    bool stalled = false;     // a full session has held the port for kStallMs
    int db_fd = -1;           // the port's buffering file, -1 when none is open
    long long db_retry_at = 0; // monotonic ms when a failed open is tried again
    log_acc_t db_acc {};      // the writer's held bytes for this port alone
    long long last_data = 0;  // monotonic ms of the last device read with data
    std::vector<typed_ref> typed {};  // sessions awaiting an echo or an answer
};

std::vector<srv_port> served;
volatile sig_atomic_t stop_sig = 0;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void on_stop(int sig) { stop_sig = sig; }
void on_io(int) {}  // only ends the wait

const char *device_of(const srv_port &sp) {
    const char *t = area_text(ser_shmem->ports[sp.port].tty_name);
    return t ? t : "?";
}

// ---------------------------------------------------------------------------
// Device.

void open_device(srv_port &sp) {
    port_conf_t *pc = &ser_shmem->ports[sp.port];
    int fd = serial_open(pc, 0, &sp.save);
    if (fd < 0) {
        nsyslog(LOG_ERR, "Port %d: cannot open /dev/%s: %m", sp.port, device_of(sp));
        sp.retry_at = now_ms() + kReopenMs;
        return;
    }
    makeRawOrStty(fd, pc);
    sp.fd = fd;
    nsyslog(LOG_INFO, "Port %d: serving /dev/%s", sp.port, device_of(sp));
}

void close_device(srv_port &sp, const char *why) {
    nsyslog(LOG_ERR, "Port %d: /dev/%s %s; opening it again", sp.port, device_of(sp), why);
    serial_close(sp.fd, &sp.save);
    sp.fd = -1;
    sp.retry_at = now_ms() + kReopenMs;
}

// ---------------------------------------------------------------------------
// Data buffering: a port that buffers keeps what its device sends in its
// buffering file and forwards it to syslog, whoever is connected.

constexpr int kDbRetryMs = 10000;  // pause before a failed buffering open is tried again

bool buffers_data(const port_conf_t *pc) {
    return pc->conn_mode >= 0 && pc->conn_mode <= 2 && (pc->db_size != 0 || pc->db_alt_flag != 0);
}

void buffer_data(srv_port &sp, const unsigned char *buf, int n, int flags) {
    port_conf_t *pc = &ser_shmem->ports[sp.port];
    if (!buffers_data(pc)) return;
    if (sp.db_fd < 0 && pc->db_size != 0 && now_ms() >= sp.db_retry_at) {
        buffer_mode_check(pc, &sp.db_fd, nullptr);
        if (sp.db_fd < 0) sp.db_retry_at = now_ms() + kDbRetryMs;
    }
    // One accumulation area per port, so that a line held back on one port
    // never takes in another port's data.
    curr_log = &sp.db_acc;
    check_file_size(sp.db_fd, reinterpret_cast<const char *>(buf), n, flags, pc, sp.port);
}

void end_buffering(srv_port &sp) {
    buffer_data(sp, nullptr, 0, DB_FLUSH);
    if (sp.db_fd >= 0) close(sp.db_fd);
    sp.db_fd = -1;
}

// Every chunk read from a port's device passes here.
void port_data(srv_port &sp, const unsigned char *buf, int n) {
    send_msg_rw_sess(buf, n, SD_FROM_PORT, sp.port);
    buffer_data(sp, buf, n, 0);
}

void answer_carrier(srv_port &sp) {
    uint8_t *req = &ser_shmem->dcd_req[sp.port];
    if (__atomic_load_n(req, __ATOMIC_SEQ_CST) == 0) return;
    int bits = 0;
    // A line that reports no modem lines is taken as one with carrier.
    int cd = ioctl(sp.fd, TIOCMGET, &bits) != 0 || (bits & TIOCM_CD);
    __atomic_store_n(&ser_shmem->dcd_state[sp.port], cd ? 1 : 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(req, 0, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Sessions.

struct sess_ref {
    sess_entry_t *e;
    int pid;
};
std::vector<sess_ref> refs;

// Room of the session with the least room among those that take port data
// and have not been cut (one byte kept for a direction marker); the same
// over sessions that have any room; whether any takes data; and the most
// bytes waiting in one of their rings. Notes the sessions with typed bytes
// or a break request in refs, and resets FLOW_RESUME. SESS_LOCK held.
struct room_scan {
    int least = kChunk, least_nonzero = kChunk, takers = 0, most_waiting = 0;
};
room_scan scan_sessions(int port) {
    room_scan r;
    refs.clear();
    for (sess_walk w(port); sess_entry_t *e = w.get(); w.step()) {
        if (e->flow == FLOW_RESUME) e->flow = 0;
        if (e->break_req != 0 || !IsBufferEmpty(&e->to_port)) refs.push_back({e, e->proc_id});
        uint32_t f = e->sess_flags;
        // A session that has lost data already holds nothing back until
        // its reader makes room and resumes it.
        if (e->proc_id == 0 || f == 0 || (f & (SF_MENU | SF_NODATA)) || e->flow == FLOW_FULL) continue;
        int room = SpaceInBuffer(&e->from_port, 2) - 1;
        if (room < 0) room = 0;
        r.takers++;
        int waiting = CharsInBuffer(&e->from_port);
        if (waiting > r.most_waiting) r.most_waiting = waiting;
        if (room < r.least) r.least = room;
        if (room > 0 && room < r.least_nonzero) r.least_nonzero = room;
    }
    return r;
}

// Copies the bytes waiting in a ring without taking them out.
int peek_ring(const io_buffer_t *b, unsigned char *dst) {
    uint32_t rd = b->rd % IO_BUFFER_SIZE, wr = b->wr % IO_BUFFER_SIZE;
    int n = 0;
    for (; rd != wr; rd = (rd + 1) % IO_BUFFER_SIZE) dst[n++] = b->data[rd];
    return n;
}

// Notes that a session's typed bytes have just gone to the device.
void note_typed(srv_port &sp, const sess_ref &r, long long t) {
    for (typed_ref &x : sp.typed)
        if (x.e == r.e && x.pid == r.pid) {
            x.at = t;
            return;
        }
    sp.typed.push_back({r.e, r.pid, t});
}

// Whether a process handles SIGIO, from /proc/PID/status. A session
// process that has not (yet) taken the doorbell over, or a pid now used by
// some other program, would be ended by SIGIO's default action.
bool catches_sigio(int pid) {
    char path[32], line[128];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    unsigned long long caught = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "SigCgt: %llx", &caught) == 1;
    fclose(f);
    return found && (caught >> (SIGIO - 1) & 1);
}

// Rings a session's process when it handles SIGIO. A positive answer is
// kept for kBellMs, so that a steady stream costs no look per ring; a
// negative one is not kept, as the process may install its handler later.
struct bell {
    int pid;
    long long at;
};
std::vector<bell> bells;

void ring_session(int pid) {
    if (pid <= 0) return;
    long long t = now_ms();
    std::erase_if(bells, [&](const bell &b) { return t - b.at > kBellMs; });
    bool known = false;
    for (const bell &b : bells) known = known || b.pid == pid;
    if (!known) {
        if (!catches_sigio(pid)) return;
        bells.push_back({pid, t});
    }
    kill(pid, SIGIO);
}

bool awaits_answer(const srv_port &sp, const sess_entry_t *e, int pid) {
    for (const typed_ref &x : sp.typed)
        if (x.e == e && x.pid == pid) return true;
    return false;
}

// Moves one session's typed bytes to the device, then its break request.
void serve_session(srv_port &sp, const sess_ref &r) {
    unsigned char buf[IO_BUFFER_SIZE];
    int n, brk;
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok() || !sess_linked(sp.port, r.e, r.pid)) return;
        n = peek_ring(&r.e->to_port, buf);
        brk = r.e->break_req;
        r.e->break_req = 0;
    }
    ssize_t w = n > 0 ? write(sp.fd, buf, n) : 0;
    if (w > 0) {
        {
            shm_lock_guard lock(SESS_LOCK);
            if (lock.ok() && sess_linked(sp.port, r.e, r.pid)) {
                r.e->to_port.rd = (r.e->to_port.rd % IO_BUFFER_SIZE + w) % IO_BUFFER_SIZE;
                // A session that filled half its ring is sending in bulk and
                // may be waiting for room; the entry is still linked under
                // the list lock, so the pid is still the session's.
                if (n >= kHalfRing) ring_session(r.pid);
            }
        }
        note_typed(sp, r, now_ms());
        send_msg_rw_sess(buf, static_cast<int>(w), SD_TO_PORT, sp.port);
    }
    if (brk > 0 && tcsendbreak(sp.fd, brk) != 0)
        nsyslog(LOG_ERR, "Port %d: break of %d ms on /dev/%s failed: %m", sp.port, brk, device_of(sp));
}

// How much the next device read may take: no more than the session with
// the least room can hold, or, once the port has been held for a full
// session for kStallMs, as much as the others can hold.
int room_for(const room_scan &r, bool stalled) {
    if (r.takers == 0) return kChunk;
    return stalled ? r.least_nonzero : r.least;
}

// A session without room holds the port for kStallMs at most; then it no
// longer holds up the others (it is cut, and left out until it resumes).
void watch_stall(srv_port &sp, const room_scan &r) {
    sp.stalled = false;
    if (r.takers == 0 || r.least > 0) {
        sp.full_since = 0;
        return;
    }
    long long t = now_ms();
    if (sp.full_since == 0) sp.full_since = t;
    if (t - sp.full_since >= kStallMs) {
        sp.stalled = true;
        sp.full_since = 0;  // whoever is full next gets a wait of its own
    }
}

void serve_port(srv_port &sp) {
    if (sp.fd < 0) {
        if (now_ms() < sp.retry_at) return;
        open_device(sp);
        if (sp.fd < 0) return;
    }
    answer_carrier(sp);
    room_scan r;
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok()) return;
        r = scan_sessions(sp.port);
    }
    for (const sess_ref &ref : refs) serve_session(sp, ref);
    watch_stall(sp, r);
    sp.room = room_for(r, sp.stalled);
}

// Rings the processes of the sessions that should take the chunk just
// delivered at once rather than at their own 50 ms tick: those that typed
// lately (an echo or an answer is awaited), those whose ring is three
// quarters full (a bulk stream must not wait for the tick), and all of
// them when the chunk ends a quiet spell (first output after silence). A
// steady stream that fits is left to the tick, so that a busy port costs
// no wake-up beyond it. Only entries still linked are rung, under the list
// lock (a session that ends unlinks its entry first), and only processes
// that handle SIGIO (ring_session).
void wake_readers(srv_port &sp, long long t, bool quiet) {
    std::erase_if(sp.typed, [&](const typed_ref &x) { return t - x.at > kEchoMs; });
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return;
    for (sess_walk w(sp.port); sess_entry_t *e = w.get(); w.step()) {
        int pid = e->proc_id;
        uint32_t f = e->sess_flags;
        if (pid <= 0 || f == 0 || (f & (SF_MENU | SF_NODATA))) continue;
        // The count is read without the buffer lock: a reader taking bytes
        // meanwhile only makes a ring less needed.
        if (quiet || CharsInBuffer(&e->from_port) >= kFullishRing || awaits_answer(sp, e, pid)) ring_session(pid);
    }
}

// Reads what the sessions can take now (counted again just before the read,
// so that a session that came during the wait is not overrun) and hands it on.
void read_device(srv_port &sp) {
    int room, most_waiting;
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok()) return;
        room_scan r = scan_sessions(sp.port);
        room = room_for(r, sp.stalled);
        most_waiting = r.most_waiting;
    }
    if (room == 0) return;
    unsigned char buf[kChunk];
    ssize_t n = read(sp.fd, buf, room < kChunk ? room : kChunk);
    if (n > 0) {
        long long t = now_ms();
        bool quiet = t - sp.last_data >= kQuietMs;
        sp.last_data = t;
        port_data(sp, buf, static_cast<int>(n));
        // Most reads of a steady stream need no ring: no walk for them.
        if (quiet || !sp.typed.empty() || most_waiting + n >= kFullishRing) wake_readers(sp, t, quiet);
    } else if (n == 0) {
        close_device(sp, "was hung up");
    } else if (errno != EAGAIN && errno != EINTR) {
        close_device(sp, strerror(errno));
    }
}

// ---------------------------------------------------------------------------
// Start and end.

int gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Records this process in srv_pid unless another live server holds it.
int claim_server() {
    int self = getpid();
    int cur = __atomic_load_n(&ser_shmem->srv_pid, __ATOMIC_SEQ_CST);
    for (;;) {
        if (cur != 0 && cur != self && !gone(cur)) return cur;
        if (__atomic_compare_exchange_n(&ser_shmem->srv_pid, &cur, self, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return 0;
    }
}

void release_server() {
    int self = getpid();
    __atomic_compare_exchange_n(&ser_shmem->srv_pid, &self, 0, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

void install_signals(sigset_t *wait_mask) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_io;
    sigaction(SIGIO, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The signals are taken only inside ppoll, so none slips in between a
    // check and the wait.
    sigset_t block;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGIO}) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, wait_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGIO}) sigdelset(wait_mask, s);
}

void wait_devices(const sigset_t *wait_mask) {
    struct pollfd fds[MAX_PORTS];
    srv_port *who[MAX_PORTS];
    int n = 0;
    for (srv_port &sp : served)
        if (sp.fd >= 0 && sp.room > 0) {
            fds[n] = {sp.fd, POLLIN, 0};
            who[n++] = &sp;
        }
    bool held = false;
    for (const srv_port &sp : served) held = held || (sp.fd >= 0 && sp.room == 0);
    struct timespec tick = {0, (held ? kHeldTickMs : kTickMs) * 1000000L};
    if (ppoll(fds, n, &tick, wait_mask) <= 0) return;
    for (int i = 0; i < n; i++)
        if (fds[i].revents && who[i]->fd >= 0) read_device(*who[i]);
}

}  // namespace

int main() {
    char err[256];
    if (area_map(err, sizeof err) != 0) {
        fprintf(stderr, "portsrv: %s\n", err);
        nsyslog(LOG_ERR, "portsrv: %s", err);
        return 1;
    }
    if (int other = claim_server()) {
        fprintf(stderr, "portsrv: another port server (pid %d) is running on %s\n", other, area_path());
        nsyslog(LOG_ERR, "portsrv: another port server (pid %d) is running on %s", other, area_path());
        return 1;
    }
    sigset_t wait_mask;
    install_signals(&wait_mask);
    for (int p = 0; p < MAX_PORTS; p++)
        if (ser_shmem->ports[p].shared && area_text(ser_shmem->ports[p].tty_name))
            served.push_back(srv_port{p});
    nsyslog(LOG_INFO, "portsrv started (pid %d), %zu shared port(s)", (int)getpid(), served.size());
    while (!stop_sig) {
        for (srv_port &sp : served) serve_port(sp);
        wait_devices(&wait_mask);
    }
    for (srv_port &sp : served) {
        if (sp.fd >= 0) serial_close(sp.fd, &sp.save);
        end_buffering(sp);
    }
    release_server();
    nsyslog(LOG_INFO, "portsrv stopped on signal %d", (int)stop_sig);
    return 0;
}
