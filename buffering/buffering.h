// Data buffering: a port's buffering file (its name, its opening and the
// mode check made before the escape menu) and the writer that appends port
// data to it, stamps its lines, keeps it under its size limit and forwards
// the data to syslog under the port's local facility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "platform/platform.h"

// Flags of check_file_size: release (plain text) or drop (an incomplete
// stamped line) whatever is held, and apply no size limit.
inline constexpr int DB_FLUSH = 0x2;

inline constexpr int LOG_BUF_SIZE = 1028;   // bytes of log_acc_t::buf
inline constexpr int DB_TS_HOLD_MAX = 1022; // longest incomplete line kept between calls
inline constexpr int DB_PLAIN_SEND = 100;   // plain text held for syslog is sent at this length
inline constexpr int DB_STAMP_SIZE = 40;    // area a time stamp is formatted into
inline constexpr int DB_LABEL_SIZE = 64;    // "Port%d.%s", cut to 63 characters
inline constexpr int DB_PATH_SIZE = 64;     // "%s/%s.data", cut to 63 characters
inline constexpr mode_t DB_FILE_MODE = 0744;

// The writer's accumulation area: process-local, never in the shared area.
struct log_acc_t {
    int32_t pending;  // 0, or 1 + bytes that failed NFS writes got into the file since
    int32_t len;      // bytes held at the start of buf
    char buf[LOG_BUF_SIZE];
    // What a failed NFS write left to do, valid while pending != 0 and len != 0.
    // Plain mode (rs_stamp_len 0): buf[rs_first..len) had to go to the file.
    // Stamped mode: the lines buf[0..rs_end), the first ending at rs_first,
    // each behind rs_stamp, had to go to the file; buf[rs_end..len) is unscanned.
    int32_t rs_stamp_len;
    int32_t rs_first;
    int32_t rs_end;
    char rs_stamp[DB_STAMP_SIZE];
};

// The process's one accumulation area, zero at start.
extern log_acc_t log_buffer;
// The area the writer works on; the writer does nothing while it is null.
extern log_acc_t *curr_log;

// ---------------------------------------------------------------------------
// Writer.

// Appends a chunk of port data to the buffering file fd (-1: none), stamps
// its lines, cuts the file back to 90 % of db_size KiB and forwards the data
// to syslog, as pc asks; port indexes sess_list. A chunk larger than the
// room behind the held bytes is taken in pieces. No result.
void check_file_size(int fd, const char *data, int len, int flags, port_conf_t *pc, int port);
// Writes one piece: 0 when written (or a local failure was logged), 1 when
// a write to an NFS file failed (SHM_NFS_ERR set, curr_log->pending raised).
int check_write(int fd, const char *data, int len);
// Discards the first `from` bytes of a file of `size` bytes by moving the
// rest down and cutting it; the file position ends at the new end. No result.
void trunc_file(int fd, off_t size, off_t from, port_conf_t *pc);

// Time stamp of t, "<Mon/dd hh:mm am>", into out (DB_STAMP_SIZE bytes);
// its length (17).
int db_format_stamp(const struct tm &t, char *out);
// "Port%d.%s" with the alias, else tty_name, cut to 63 characters, into
// out (DB_LABEL_SIZE bytes); its length.
int db_port_label(const port_conf_t *pc, char *out);
// The LOG_LOCALn facility of syslog_facility 0..7. Any other value is a
// configuration error and forwards under LOG_LOCAL0, like the default 0.
int db_facility(int syslog_facility);

// ---------------------------------------------------------------------------
// Buffering file and mode.

// The name the port's buffering file is called after: the first of alias
// and alt_name that is set and not empty, else tty_name (null when unset).
const char *data_buffering_name(const port_conf_t *pc);
// The path of the port's buffering file, "<db_dir>/<name>.data" cut to 63
// characters, into path (DB_PATH_SIZE bytes); 0, or -1 when the name is
// missing, holds a slash or is "." or "..".
int data_buffering_path(const port_conf_t *pc, char *path);
// Descriptor of the port's buffering file opened read-write (created 0744
// under a zero umask) and positioned at its end; -1 when it can not be
// opened, is a symbolic link or is not a regular file.
int open_data_buffering(port_conf_t *pc);
// Size of the buffering file opened into *fdp when the port buffers to a
// file (0 when none was opened, -1 when its size is unknown); sets or
// clears SF_MENU on sess by that result.
int buffer_mode_check(port_conf_t *pc, int *fdp, sess_entry_t *sess);
