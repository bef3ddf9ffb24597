// Output paths of the connection engine: toward the user's terminal
// (WriteBuffer, EscWriteBuffer and its text forms), toward the device
// through the 400-byte pending buffer, from a session's from_port ring, and
// single keys from the user for the pager.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

#include "connect/internal.h"

unsigned char OutBuffer[OUT_BUFFER_SIZE];
int OutBPos = 0;
unsigned char Buf[PRIO_BUFFER_SIZE];
int Bufwithbytes = 0;
pend_buf_t tmp_buf;
pend_buf_t *tmp = nullptr;
int closing_fd = 0;
int nretries = 0;

namespace {

constexpr int kReadKeyWaitUs = 100000;  // read_a_char's wait for a key
constexpr int kClosingRetries = 3;      // failed device writes retried after the loop
// portsrv reads no more from a port than its sessions' rings can hold; a
// ring with less room than this was holding it back (or about to).
constexpr int kServerHeldRoom = IO_BUFFER_SIZE / 4;

// Lowers *count by the n bytes written from the start of buf and moves the
// unwritten rest of the len bytes to the start.
void keep_tail(unsigned char *buf, int len, int n, int *count) {
    *count -= n;
    if (*count < 0) *count = 0;
    if (n < len) memmove(buf, buf + n, static_cast<size_t>(len - n));
}

void empty_pending() {
    tmp->pos = 0;
    tmp->len = 0;
}

}  // namespace

void WriteBuffer(int fd, unsigned char *buf, int len) {
    if (len <= 0 || fd == -1) return;
    for (;;) {
        ssize_t n = write(fd, buf, static_cast<size_t>(len));
        if (n > 0) {
            keep_tail(buf, len, static_cast<int>(n), &OutBPos);
            return;
        }
        if (!take_sigio()) return;
    }
}

int EscWriteBuffer(int fd, const void *buf, int len, int compact, int, int) {
    if (len <= 0) return 0;
    if (Bufwithbytes > 0) {
        int held = Bufwithbytes > PRIO_BUFFER_SIZE ? PRIO_BUFFER_SIZE : Bufwithbytes;
        ssize_t n = fd == -1 ? 0 : write(fd, Buf, static_cast<size_t>(held));
        if (n > 0) keep_tail(Buf, held, static_cast<int>(n), &Bufwithbytes);
        // The caller's block follows only once the priority bytes are out,
        // so that the user sees them in order.
        if (Bufwithbytes > 0) return 0;
    }
    if (fd == -1) return send_msg_rw_sess(buf, len, SD_FROM_PORT, pconf ? pconf->port_no : 0);
    ssize_t n = write(fd, buf, static_cast<size_t>(len));
    if (compact && n > 0) {
        // Only OutBuffer is passed with compact, so buf is writable here.
        keep_tail(static_cast<unsigned char *>(const_cast<void *>(buf)), len, static_cast<int>(n),
                  &OutBPos);
    }
    return 0;
}

int write_a_line(const char *text) {
    return EscWriteBuffer(1, text, static_cast<int>(strlen(text)), 0, -1, 1);
}

int write_data(const char *text, int len) {
    if (len == 0) len = static_cast<int>(strlen(text));
    return EscWriteBuffer(1, text, len, 0, -1, 1);
}

int write_pending_buffer(int fd) {
    if (!tmp) return 0;
    if (tmp->len <= 0 || tmp->pos < 0 || tmp->pos + tmp->len > PEND_BUFFER_SIZE) {
        empty_pending();
        return 0;
    }
    ssize_t n = write(fd, tmp->data + tmp->pos, static_cast<size_t>(tmp->len));
    if (n > 0) {
        tmp->pos += static_cast<int>(n);
        tmp->len -= static_cast<int>(n);
        if (tmp->len > 0) return 1;
        empty_pending();
        return 0;
    }
    if (!closing_fd) return 1;
    if (nretries++ < kClosingRetries) {
        sleep(1);
        return 1;
    }
    empty_pending();
    return 0;
}

int EscRedirectChar(int mode, int fd, io_buffer_t *in) {
    if (!tmp) return mode;
    if (mode != -2) {
        int r = write_pending_buffer(fd);
        if (r != 0) return r;
    }
    while (!IsBufferEmpty(in) && tmp->pos + tmp->len < PEND_BUFFER_SIZE) {
        int c = GetFromBuffer(in);
        if (c < 0) break;
        tmp->data[tmp->pos + tmp->len++] = static_cast<unsigned char>(c);
    }
    return mode != -2 ? write_pending_buffer(fd) : mode;
}

void ring_port_server() {
    if (ser_shmem && ser_shmem->srv_pid > 0) kill(ser_shmem->srv_pid, SIGIO);
}

int read_rw_msg(sess_entry_t *entry, unsigned char *buf, int max) {
    if (entry->sess_flags & SF_NODATA) return 0;
    int n = 0, held = 0;
    {
        shm_lock_guard lock(entry->port_index);
        if (!lock.ok()) return 0;
        n = CharsInBuffer(&entry->from_port);
        held = SpaceInBuffer(&entry->from_port, 1) < kServerHeldRoom;
        if (n > max) n = max;
        if (n > 0) n = GetBlockFromBuffer(buf, &entry->from_port, n);
    }
    if (entry->flow != 0 && !IsBufferFull(&entry->from_port, 51)) entry->flow = FLOW_RESUME;
    // The server waits for this room: it refills at once on the ring rather
    // than at its next look.
    if (held && n > 0) ring_port_server();
    return n < 0 ? 0 : n;
}

int read_a_char(int wait) {
    if (wait) {
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(0, &rs);
        struct timeval tv = {0, kReadKeyWaitUs};
        if (select(1, &rs, nullptr, nullptr, &tv) <= 0) return -1;
    }
    unsigned char c;
    if (read(0, &c, 1) != 1) return -1;
    return c;
}
