// Port sessions: the per-port list of session entries in the shared area,
// the start and end of a read-write session, closing sessions by signal,
// and the fan-out of port data and messages into the sessions' rings.
//
// Locks: SESS_LOCK guards the structure of every port's list. A port's
// buffer lock (id = port number) guards the from_port rings of its entries.
// The one lock order is SESS_LOCK, then a buffer lock: the fan-out holds the
// list lock across its walk so that no entry is released under it, and takes
// each entry's buffer lock inside. Nothing takes SESS_LOCK while it holds a
// buffer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/platform.h"

// sess_flags bits.
inline constexpr uint32_t SF_CLOSED = 0x0001;     // closed on request
inline constexpr uint32_t SF_NODATA = 0x0004;     // takes only SD_OTHERS messages
inline constexpr uint32_t SF_RW = 0x0100;         // read-write; without it a sniffing session
inline constexpr uint32_t SF_RWSRV = 0x0200;      // set with SF_RW at creation
inline constexpr uint32_t SF_MENU = 0x0800;       // showing a menu: no SD_FROM_PORT data
inline constexpr uint32_t SF_LAST_USER = 0x8000;  // the port keeps its last user

// flow values.
inline constexpr int16_t FLOW_FULL = 1;    // a block was cut for lack of room
inline constexpr int16_t FLOW_RESUME = 2;  // the reader made room again

// Direction codes of send_msg_rw_sess.
inline constexpr int SD_TO_PORT = 1;    // on its way to the port, marker '>'
inline constexpr int SD_FROM_PORT = 2;  // from the port, marker '<'
inline constexpr int SD_OTHERS = 3;     // a message for every other session

inline constexpr size_t SESS_ENTRY_SIZE = 2108;

struct sess_entry_t {
    uint8_t reserved1[2];               // 0
    int16_t port_index;                 // 2: port number, also its buffer lock id
    int16_t flow;                       // 4: 0, FLOW_FULL or FLOW_RESUME
    uint8_t reserved2[2];               // 6
    int32_t proc_id;                    // 8: 0 marks a dead session
    shm_ptr<char> user;                 // 12
    shm_time start_time;                // 16
    int32_t break_req;                  // 20: break length asked of the server, ms
    uint32_t sess_flags;                // 24
    io_buffer_t to_port;                // 28: typed by the user, for the server
    io_buffer_t from_port;              // 1060: for the user
    shm_ptr<char> prev_user;            // 2092
    shm_time prev_time;                 // 2096
    shm_ptr<sess_entry_t> next_sess;    // 2100: toward the tail
    shm_ptr<sess_entry_t> prev_sess;    // 2104: toward the head
};
static_assert(sizeof(sess_entry_t) == SESS_ENTRY_SIZE);
static_assert(offsetof(sess_entry_t, reserved1) == 0);
static_assert(offsetof(sess_entry_t, port_index) == 2);
static_assert(offsetof(sess_entry_t, flow) == 4);
static_assert(offsetof(sess_entry_t, reserved2) == 6);
static_assert(offsetof(sess_entry_t, proc_id) == 8);
static_assert(offsetof(sess_entry_t, user) == 12);
static_assert(offsetof(sess_entry_t, start_time) == 16);
static_assert(offsetof(sess_entry_t, break_req) == 20);
static_assert(offsetof(sess_entry_t, sess_flags) == 24);
static_assert(offsetof(sess_entry_t, to_port) == 28);
static_assert(offsetof(sess_entry_t, from_port) == 1060);
static_assert(offsetof(sess_entry_t, prev_user) == 2092);
static_assert(offsetof(sess_entry_t, prev_time) == 2096);
static_assert(offsetof(sess_entry_t, next_sess) == 2100);
static_assert(offsetof(sess_entry_t, prev_sess) == 2104);

// The caller's functions: write a text to the session's user (len 0: the
// whole terminated text), read one character from the user, run the session.
using sess_write_line_t = int (*)(const char *text, int len);
using sess_read_char_t = int (*)(int wait);
using sess_main_t = int (*)(sess_entry_t *entry);

extern sess_write_line_t write_line_method;
extern sess_read_char_t read_char_method;
extern sess_main_t main_routine_sess;
// Direction of the last marker this process wrote into any session; 0 at start.
extern int sniff_direction;

// Seconds open_rw_session waits for the server's carrier answer.
inline constexpr int DCD_WAIT_SECONDS = 10;

// ---------------------------------------------------------------------------
// Registry.

// Always 1: runs open_rw_session after storing the caller's functions.
int check_session(auth_info_t *auth, int kind, int spare, sess_read_char_t read_char,
                  sess_write_line_t write_line, sess_main_t main_routine);
// 0 when the session started (and its main routine, if any, returned 0);
// 1 when the port is busy, no entry could be made, the port has no carrier,
// the server did not answer the carrier request, or the main routine failed.
int open_rw_session(auth_info_t *auth, int kind, sess_read_char_t read_char,
                    sess_write_line_t write_line, sess_main_t main_routine);
// Unlinks and releases an entry that is in its port's list; no result.
void clean_session_entry(sess_entry_t *entry);
// Closes every session of the port (flags ORed into each); no result.
void kill_session_list(int port, uint32_t flags);
// Closes the first session of the port whose proc_id is pid and writes
// "Session Closed." or "No session closed."; no result.
void kill_session_pid(int port, int pid);
// Number of live sessions of other processes on the port; prunes entries
// whose process is gone.
int get_session_counts(int port);
// A new entry linked at the tail of auth->port's list (auth->sess set), or null.
sess_entry_t *alloc_session_entry(auth_info_t *auth, uint32_t flags);
// Signals the session's process to end, SIGKILL after six seconds; no result.
void kill_session(sess_entry_t *entry, uint32_t flags);

// ---------------------------------------------------------------------------
// Fan-out.

// 1 when some session got only part of the block (its flow set to
// FLOW_FULL), else 0.
int send_msg_rw_sess(const void *data, int len, int direction, int port);
// Stores one byte at wr and advances it; the caller knows there is room and
// holds the buffer's lock. No result.
void PutInBuffer(io_buffer_t *buffer, unsigned char byte);

// ---------------------------------------------------------------------------
// Helpers for tools that share the list (the server, the control tool).

// Nonzero when entry is linked in port's list with proc_id pid (any
// proc_id when pid is -1). Caller holds SESS_LOCK.
int sess_linked(int port, const sess_entry_t *entry, int pid);
// RAII holder of one cross-process lock; ok() is false when taking it failed.
struct shm_lock_guard {
    int id;
    int taken;
    explicit shm_lock_guard(int lock_id) : id(lock_id), taken(shm_signal(lock_id) == 0) {}
    ~shm_lock_guard() {
        if (taken) shm_unsignal(id);
    }
    bool ok() const { return taken != 0; }
    shm_lock_guard(const shm_lock_guard &) = delete;
    shm_lock_guard &operator=(const shm_lock_guard &) = delete;
};
