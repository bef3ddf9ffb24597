// The data buffering writer: port data into the buffering file, line by
// line behind a time stamp or as it comes, under a size limit, and into
// syslog.
//
// Stamped lines are gathered into one local block and written with one
// write() per call (or per block when many lines end at once), so that the
// file costs about as many system calls as plain writes of the same data.
// A failed write to an NFS file leaves in the accumulation area everything
// that has still to reach the file (see log_acc_t); the next call finishes
// that write first, so every byte lands in the file once and in order.
#include "buffering/buffering.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

log_acc_t log_buffer;
log_acc_t *curr_log;

namespace {

constexpr int OUT_SIZE = 4096;  // stamped lines gathered for one write
static_assert(OUT_SIZE >= LOG_BUF_SIZE + DB_STAMP_SIZE, "a whole line fits one block");

enum chunk_result { CHUNK_DONE, CHUNK_STOP, CHUNK_NFS };

// One call's view of its port.
struct db_call {
    int fd;
    int flags;
    port_conf_t *pc;
    bool attached;  // sess_list[port] was set when the call began
    int label_len;  // -1 until the label is needed
    char label[DB_LABEL_SIZE];
};

// Stamped lines on their way to the file: buf[from..) behind one stamp each.
struct batch {
    int from;       // where its first line starts in buf
    int first_end;  // where its first line ends; -1 while it has none
    int out_len;
    char out[OUT_SIZE];
};

uint32_t shm_flags_now() { return ser_shmem ? ser_shmem->shm_flags : 0; }

bool is_eol(char c) { return c == '\r' || c == '\n'; }

// End of the first line that ends in buf[from..end): past its first CR or
// LF and the whole run of CR and LF after it; -1 when no line ends there.
int line_end(const char *buf, int from, int end) {
    if (from >= end) return -1;
    // memchr is much faster than a byte loop over 80-byte lines.
    const char *p = buf + from;
    const char *lf = static_cast<const char *>(memchr(p, '\n', size_t(end - from)));
    size_t before_lf = lf ? size_t(lf - p) : size_t(end - from);
    const char *cr = static_cast<const char *>(memchr(p, '\r', before_lf));
    const char *first = cr ? cr : lf;
    if (!first) return -1;
    int i = int(first - buf);
    while (i < end && is_eol(buf[i])) i++;
    return i;
}

// The stamp of the current second; the formatting is done once per second.
int now_stamp(char *out) {
    static time_t last = -1;
    static char text[DB_STAMP_SIZE];
    static int len;
    time_t now = time(nullptr);
    if (now != last) {
        struct tm t {};
        localtime_r(&now, &t);
        len = db_format_stamp(t, text);
        last = now;
    }
    memcpy(out, text, len);
    return len;
}

// Sends text to syslog when the port's rule lets it through.
void forward(db_call &c, const char *text, int len) {
    int cond = c.pc->syslog_cond;
    if (cond != 0 && (cond != 1 || c.attached)) return;
    if (c.label_len < 0) c.label_len = db_port_label(c.pc, c.label);
    nportsyslog(LOG_NOTICE, db_facility(c.pc->syslog_facility), "%s (%.*s)", c.label, len, text);
}

// Forwards each line of buf[from..to), the first ending at first_end,
// without its line end; lines with no text before it are not sent.
void forward_lines(db_call &c, const char *buf, int from, int first_end, int to) {
    for (int start = from, end = first_end; end > start; start = end, end = line_end(buf, start, to)) {
        int text = start;
        while (text < end && !is_eol(buf[text])) text++;
        if (text > start) forward(c, buf + start, text - start);
        if (end >= to) break;
    }
}

// Keeps a chunk that arrives while NFS writes fail behind the held bytes,
// as far as there is room; what does not fit is lost and reported.
void keep(log_acc_t *a, const char *data, int len, const port_conf_t *pc) {
    if (!a || !data || len <= 0) return;
    int room = std::max(0, LOG_BUF_SIZE - a->len);
    int take = std::min(room, len);
    memcpy(a->buf + a->len, data, take);
    a->len += take;
    if (take < len) {
        char label[DB_LABEL_SIZE];
        db_port_label(pc, label);
        nsyslog(LOG_ERR, "Data Buffering for %s lost %d bytes while NFS writes fail", label,
                len - take);
    }
}

// Writes the batch, whose lines end at `to`, and forwards its lines. On an
// NFS failure moves buf[b.from..end) to the start of buf and records how to
// finish the write.
chunk_result send_batch(db_call &c, log_acc_t *a, batch &b, int to, int end, const char *stamp,
                        int stamp_len) {
    if (b.first_end < 0) return CHUNK_DONE;
    if (b.out_len > 0 && check_write(c.fd, b.out, b.out_len)) {
        memmove(a->buf, a->buf + b.from, end - b.from);
        a->len = end - b.from;
        a->rs_stamp_len = stamp_len;
        memcpy(a->rs_stamp, stamp, stamp_len);
        a->rs_first = b.first_end - b.from;
        a->rs_end = to - b.from;
        return CHUNK_NFS;
    }
    a->pending = 0;
    if (c.pc->syslog_buffering) forward_lines(c, a->buf, b.from, b.first_end, to);
    b.from = to;
    b.first_end = -1;
    b.out_len = 0;
    return CHUNK_DONE;
}

// Time-stamp mode: the held line starts at buf[0]; buf[scan_from..a->len)
// has not been scanned. Complete lines go to the file behind the stamp and
// to syslog; an incomplete line stays held unless it is dropped.
chunk_result stamped(db_call &c, log_acc_t *a, int scan_from) {
    const int end = a->len;
    char stamp[DB_STAMP_SIZE];
    int stamp_len = 0;
    int start = 0;
    batch b;
    b.from = 0;
    b.first_end = -1;
    b.out_len = 0;
    for (int e; (e = line_end(a->buf, scan_from, end)) >= 0; start = scan_from = e) {
        if (stamp_len == 0) stamp_len = now_stamp(stamp);
        int n = e - start;
        if (c.fd != -1) {
            if (b.out_len + stamp_len + n > OUT_SIZE &&
                send_batch(c, a, b, start, end, stamp, stamp_len) == CHUNK_NFS)
                return CHUNK_NFS;
            memcpy(b.out + b.out_len, stamp, stamp_len);
            memcpy(b.out + b.out_len + stamp_len, a->buf + start, n);
            b.out_len += stamp_len + n;
        }
        if (b.first_end < 0) b.first_end = e;
    }
    if (send_batch(c, a, b, start, end, stamp, stamp_len) == CHUNK_NFS) return CHUNK_NFS;
    int held = end - start;
    if (held == 0 || (c.flags & DB_FLUSH) || held > DB_TS_HOLD_MAX) {
        a->len = 0;
    } else {
        memmove(a->buf, a->buf + start, held);
        a->len = held;
    }
    a->pending = 0;
    return CHUNK_DONE;
}

// Plain mode: buf[scan_from..a->len) goes to the file; the held text goes to
// syslog once it reaches DB_PLAIN_SEND bytes, or at a flush.
chunk_result plain(db_call &c, log_acc_t *a, int scan_from) {
    const port_conf_t *pc = c.pc;
    int todo = a->len - scan_from;
    if (todo > 0 && pc->db_size != 0 && c.fd != -1 &&
        check_write(c.fd, a->buf + scan_from, todo)) {
        a->rs_stamp_len = 0;
        a->rs_first = scan_from;
        return CHUNK_NFS;
    }
    if (!pc->syslog_buffering) {
        a->len = 0;
    } else if ((c.flags & DB_FLUSH) || a->len >= DB_PLAIN_SEND) {
        forward(c, a->buf, a->len);
        a->len = 0;
    }
    a->pending = 0;
    return CHUNK_DONE;
}

// Rebuilds the stamped lines of a failed write into out; their length.
int rebuild_stamped(const log_acc_t *a, char *out) {
    int n = 0;
    for (int start = 0, end = a->rs_first; end > start; start = end, end = line_end(a->buf, start, a->rs_end)) {
        if (n + a->rs_stamp_len + (end - start) > OUT_SIZE) break;
        memcpy(out + n, a->rs_stamp, a->rs_stamp_len);
        memcpy(out + n + a->rs_stamp_len, a->buf + start, end - start);
        n += a->rs_stamp_len + (end - start);
        if (end >= a->rs_end) break;
    }
    return n;
}

// Finishes the write that failed on NFS: CHUNK_DONE with *scan_from at the
// first byte that still has to be written or scanned and *wrote the bytes
// it wrote, or CHUNK_NFS when the file refuses them again.
chunk_result resume(db_call &c, log_acc_t *a, int *scan_from, int *wrote) {
    int done = a->pending - 1;
    *wrote = 0;
    *scan_from = a->len;
    if (a->rs_stamp_len == 0) {
        int from = std::clamp(a->rs_first, 0, a->len);
        from = std::min(a->len, from + std::max(done, 0));
        if (from < a->len && c.pc->db_size != 0 && c.fd != -1) {
            if (check_write(c.fd, a->buf + from, a->len - from)) return CHUNK_NFS;
            *wrote = a->len - from;
        }
        a->pending = 0;
        return CHUNK_DONE;
    }
    bool sound = a->rs_stamp_len <= DB_STAMP_SIZE && a->rs_first > 0 &&
                 a->rs_first <= a->rs_end && a->rs_end <= a->len;
    if (sound) {
        char out[OUT_SIZE];
        int n = rebuild_stamped(a, out);
        int skip = std::clamp(done, 0, n);
        if (skip < n && c.fd != -1) {
            if (check_write(c.fd, out + skip, n - skip)) return CHUNK_NFS;
            *wrote = n - skip;
        }
        if (c.pc->syslog_buffering) forward_lines(c, a->buf, 0, a->rs_first, a->rs_end);
        a->len -= a->rs_end;
        memmove(a->buf, a->buf + a->rs_end, a->len);
    }
    a->pending = 0;
    *scan_from = 0;
    return CHUNK_DONE;
}

void report_move_error(const port_conf_t *pc) {
    int err = errno;
    const char *tty = area_text(pc->tty_name);
    errno = err;
    nsyslog(LOG_ERR, "Could not open Data Buffering file for %s : %m", tty ? tty : "");
}

// One chunk that fits behind the held bytes.
chunk_result write_chunk(int fd, const char *data, int len, int flags, port_conf_t *pc, int port) {
    db_call c;
    c.fd = fd;
    c.flags = flags;
    c.pc = pc;
    c.attached = port >= 0 && port < MAX_PORTS && ser_shmem && ser_shmem->sess_list[port];
    c.label_len = -1;

    off_t size = 0;
    if (fd != -1) {
        size = lseek(fd, 0, SEEK_END);
        if (size < 0) return CHUNK_STOP;
    } else if (!pc->syslog_buffering) {
        return CHUNK_STOP;
    }
    log_acc_t *a = curr_log;
    if (!a) return CHUNK_STOP;
    if (a->len < 0 || a->len > LOG_BUF_SIZE) a->len = 0;
    if (a->len == 0) a->pending = 0;

    int scan_from = a->len;
    if (a->pending) {
        int wrote;
        if (resume(c, a, &scan_from, &wrote) == CHUNK_NFS) {
            keep(a, data, len, pc);
            return CHUNK_NFS;
        }
        size += wrote;
    }
    if (data && len > 0) {
        memcpy(a->buf + a->len, data, len);
        a->len += len;
    }

    int64_t limit = int64_t(pc->db_size) * 1024;
    int64_t todo = a->len - scan_from;
    if (limit > 0 && !(shm_flags_now() & SHM_NFS) && !(flags & DB_FLUSH) && fd != -1 &&
        size + todo > limit) {
        if (todo > limit) {
            scan_from += int(todo - limit);
            todo = limit;
        }
        int64_t cut = std::max(size + todo - (9 * limit) / 10, todo);
        trunc_file(fd, size, off_t(cut), pc);
    }
    if (a->len == 0) return CHUNK_DONE;
    return pc->db_timestamp ? stamped(c, a, scan_from) : plain(c, a, scan_from);
}

}  // namespace

void check_file_size(int fd, const char *data, int len, int flags, port_conf_t *pc, int port) {
    if (!pc) return;
    if (!data || len < 0) len = 0;
    for (;;) {
        int held = curr_log ? std::clamp(curr_log->len, 0, LOG_BUF_SIZE) : 0;
        int piece = std::min(len, LOG_BUF_SIZE - held);
        bool last = piece == len;
        chunk_result r = write_chunk(fd, data, piece, last ? flags : flags & ~DB_FLUSH, pc, port);
        data += piece;
        len -= piece;
        if (last || r == CHUNK_STOP) return;
        if (r == CHUNK_NFS || (piece == 0 && curr_log->len >= LOG_BUF_SIZE)) {
            keep(curr_log, data, len, pc);
            return;
        }
    }
}

int check_write(int fd, const char *data, int len) {
    if (fd == -1) return 0;
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, size_t(len - done));
        if (n > 0) {
            done += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (done >= len) return 0;
    if (!(shm_flags_now() & SHM_NFS)) {
        nsyslog(LOG_ERR, "Error while writitng to data Buffering file : %m");
        return 0;
    }
    nsyslog(LOG_ERR, "Error ehile writing to NFS : %m");
    if (log_acc_t *a = curr_log) a->pending = a->pending == 0 ? done + 1 : a->pending + done;
    if (shm_signal(FLAGS_LOCK) == 0) {
        ser_shmem->shm_flags |= SHM_NFS_ERR;
        shm_unsignal(FLAGS_LOCK);
    }
    return 1;
}

void trunc_file(int fd, off_t size, off_t from, port_conf_t *pc) {
    char block[1024];
    off_t to = 0;
    while (from < size) {
        ssize_t n = pread(fd, block, sizeof block, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (pwrite(fd, block, size_t(n), to) != n) report_move_error(pc);
        from += n;
        to += n;
    }
    if (ftruncate(fd, to) != 0) {
        report_move_error(pc);
        lseek(fd, 0, SEEK_END);
        return;
    }
    // A read that failed part-way leaves the position beyond the new end.
    lseek(fd, to, SEEK_SET);
}

int db_format_stamp(const struct tm &t, char *out) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
    int hour12 = t.tm_hour > 12 ? t.tm_hour - 12 : t.tm_hour;
    int n = snprintf(out, DB_STAMP_SIZE, "<%.3s/%02d %02d:%02d %s>", months + 3 * mon, t.tm_mday,
                     hour12, t.tm_min, t.tm_hour < 12 ? "am" : "pm");
    return std::clamp(n, 0, DB_STAMP_SIZE - 1);
}

int db_port_label(const port_conf_t *pc, char *out) {
    const char *name = area_text(pc->alias);
    if (!name || !*name) name = area_text(pc->tty_name);
    int n = snprintf(out, DB_LABEL_SIZE, "Port%d.%s", pc->port_no, name ? name : "");
    return std::clamp(n, 0, DB_LABEL_SIZE - 1);
}

int db_facility(int syslog_facility) {
    static constexpr int table[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                     LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    return syslog_facility >= 0 && syslog_facility < 8 ? table[syslog_facility] : LOG_LOCAL0;
}
