// Fan-out of one block of bytes into the from_port rings of a port's
// sessions, with direction markers for sniffing sessions.
//
// The walk holds SESS_LOCK so that no entry is released under it; each
// delivery holds the port's buffer lock, as the reader of the ring does.
// Per call: one getpid and the locks, no allocation. A block that does not
// fit is cut, never waited for.
#include "sessions/internal.h"

#include <unistd.h>

int sniff_direction = 0;

namespace {

// Whether an entry takes a block of this direction; the order of the tests
// is the rule (see the table in the sessions tests).
bool wanted(const sess_entry_t *e, int direction, int sniff_mode, int self) {
    uint32_t f = e->sess_flags;
    bool rw = f & SF_RW;
    if (direction == SD_FROM_PORT && (f & SF_MENU)) return false;
    if (direction == SD_OTHERS && e->proc_id == self) return false;
    if (direction != SD_OTHERS && f == 0) return false;
    if (e->proc_id == 0) return false;
    if ((f & SF_NODATA) && direction != SD_OTHERS) return false;
    if (direction == SD_TO_PORT && rw) return false;
    if (sniff_mode == 0 && direction == SD_TO_PORT) return false;
    if (sniff_mode == 1 && direction == SD_FROM_PORT && !rw) return false;
    return true;
}

// Appends the block (and a marker when due) to one entry; 1 when cut.
int deliver(sess_entry_t *e, const unsigned char *data, int len, int direction, int sniff_mode,
            int port) {
    shm_lock_guard lock(port);
    if (!lock.ok()) return 0;
    io_buffer_t *b = &e->from_port;
    if (!IsBufferFull(b, 2) && sniff_mode == 2 && direction != SD_OTHERS &&
        !(e->sess_flags & SF_RW) && sniff_direction != direction) {
        sniff_direction = direction;
        PutInBuffer(b, direction == SD_TO_PORT ? '>' : '<');
    }
    int room = SpaceInBuffer(b, 2);
    int cut = room < len;
    int count = cut ? room : len;
    if (cut) e->flow = FLOW_FULL;
    if (count > 0) PutBlockInBuffer(b, data, count);
    return cut;
}

}  // namespace

void PutInBuffer(io_buffer_t *buffer, unsigned char byte) {
    uint32_t wr = buffer->wr % IO_BUFFER_SIZE;
    buffer->data[wr] = byte;
    buffer->wr = (wr + 1) % IO_BUFFER_SIZE;
}

int send_msg_rw_sess(const void *data, int len, int direction, int port) {
    int self = getpid();
    int result = 0;
    if (!ser_shmem || port < 0 || port >= MAX_PORTS || len < 0 || (len > 0 && !data)) return 0;
    int sniff_mode = ser_shmem->ports[port].sniff_mode;
    auto *bytes = static_cast<const unsigned char *>(data);
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return 0;
    for (sess_walk w(port); sess_entry_t *e = w.get(); w.step()) {
        if (!wanted(e, direction, sniff_mode, self)) continue;
        if (deliver(e, bytes, len, direction, sniff_mode, port)) result = 1;
    }
    return result;
}
