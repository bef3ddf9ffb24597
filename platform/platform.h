// Port services layer: the shared state area, its records, and the calls
// every other subsystem makes into the platform (area mapping, serial line
// handling, pager, logging, shared-memory allocation, locks, ring buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>

// ---------------------------------------------------------------------------
// Shared pointers and times.
//
// The area is mapped at one fixed address below 4 GiB in every process, so a
// pointer into it fits in 32 bits. Records crossing processes hold these
// 4-byte forms instead of native pointers and time_t.

inline constexpr uintptr_t AREA_ADDR = 0x40000000u;  // fixed mapping address
inline constexpr uint32_t AREA_SIZE = 1u << 20;      // whole area file, bytes

template <typename T>
struct shm_ptr {
    uint32_t addr;

    shm_ptr() = default;
    shm_ptr(T *p) : addr(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))) {}
    shm_ptr &operator=(T *p) {
        addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
        return *this;
    }
    T *get() const { return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }
    operator T *() const { return get(); }
    T *operator->() const { return get(); }
    explicit operator bool() const { return addr != 0; }
};
static_assert(sizeof(shm_ptr<char>) == 4);

using shm_time = uint32_t;  // seconds since the epoch, unsigned so it outlasts 2038

struct sess_entry_t;  // sessions/sessions.h

// ---------------------------------------------------------------------------
// Records.

inline constexpr int MAX_PORTS = 33;  // port numbers 0..32 have entries

// Ring buffer: empty when rd == wr, so it holds at most 1023 bytes.
inline constexpr uint32_t IO_BUFFER_SIZE = 1024;
struct io_buffer_t {
    unsigned char data[IO_BUFFER_SIZE];
    uint32_t rd;  // next byte to take out
    uint32_t wr;  // where the next byte goes
};
static_assert(sizeof(io_buffer_t) == 1032);
static_assert(offsetof(io_buffer_t, rd) == 1024);
static_assert(offsetof(io_buffer_t, wr) == 1028);

struct port_conf_t {
    int32_t port_no;                  // 0
    uint8_t pf_4[4];
    shm_ptr<char> alias;              // 8
    uint8_t pf_12[4];
    shm_ptr<char> tty_name;           // 16
    uint8_t pf_20[8];
    int32_t line_type;                // 28
    uint8_t pf_32[20];
    int32_t idle_timeout;             // 52
    shm_ptr<char> escape_char;        // 56
    int32_t escape_enabled;           // 60
    shm_ptr<char> break_seq;          // 64
    uint8_t pf_68[4];
    int32_t break_interval;           // 72
    int32_t conn_mode;                // 76
    uint8_t pf_80[8];
    int32_t multi_session;            // 88
    uint8_t pf_92[24];
    int32_t speed;                    // 116
    uint8_t pf_120[20];
    int32_t crlf_mode;                // 140
    uint8_t pf_144[28];
    int32_t dcd_sensitive;            // 172
    shm_ptr<char> init_chat;          // 176
    uint8_t pf_180[12];
    int32_t syslog_cond;              // 192
    uint8_t pf_196[12];
    int32_t syslog_facility;          // 208
    uint8_t pf_212[8];
    shm_ptr<char> alt_name;           // 220
    int32_t db_timestamp;             // 224
    uint8_t pf_228[4];
    int32_t db_menu_mode;             // 232
    int32_t db_menu_flag;             // 236
    int32_t keep_last_user;           // 240
    int32_t db_size;                  // 244
    int32_t syslog_buffering;         // 248
    int32_t sniff_mode;               // 252
    uint8_t pf_256[16];
    int32_t auth_type;                // 272
    uint8_t pf_276[56];
    uint32_t host_ip;                 // 332, network byte order as inet_aton gives it
    uint8_t pf_336[44];
    shm_ptr<char> term_type;          // 380
    uint8_t pf_384[36];
    int32_t device_lines;             // 420
    int32_t db_alt_flag;              // 424
    // Platform's own fields (bytes no system record names).
    int32_t shared;                   // 428: served through portsrv
    uint8_t pf_432[32];
};
static_assert(sizeof(port_conf_t) == 464);
static_assert(offsetof(port_conf_t, port_no) == 0);
static_assert(offsetof(port_conf_t, alias) == 8);
static_assert(offsetof(port_conf_t, tty_name) == 16);
static_assert(offsetof(port_conf_t, line_type) == 28);
static_assert(offsetof(port_conf_t, idle_timeout) == 52);
static_assert(offsetof(port_conf_t, escape_char) == 56);
static_assert(offsetof(port_conf_t, escape_enabled) == 60);
static_assert(offsetof(port_conf_t, break_seq) == 64);
static_assert(offsetof(port_conf_t, break_interval) == 72);
static_assert(offsetof(port_conf_t, conn_mode) == 76);
static_assert(offsetof(port_conf_t, multi_session) == 88);
static_assert(offsetof(port_conf_t, speed) == 116);
static_assert(offsetof(port_conf_t, crlf_mode) == 140);
static_assert(offsetof(port_conf_t, dcd_sensitive) == 172);
static_assert(offsetof(port_conf_t, init_chat) == 176);
static_assert(offsetof(port_conf_t, syslog_cond) == 192);
static_assert(offsetof(port_conf_t, syslog_facility) == 208);
static_assert(offsetof(port_conf_t, alt_name) == 220);
static_assert(offsetof(port_conf_t, db_timestamp) == 224);
static_assert(offsetof(port_conf_t, db_menu_mode) == 232);
static_assert(offsetof(port_conf_t, db_menu_flag) == 236);
static_assert(offsetof(port_conf_t, keep_last_user) == 240);
static_assert(offsetof(port_conf_t, db_size) == 244);
static_assert(offsetof(port_conf_t, syslog_buffering) == 248);
static_assert(offsetof(port_conf_t, sniff_mode) == 252);
static_assert(offsetof(port_conf_t, auth_type) == 272);
static_assert(offsetof(port_conf_t, host_ip) == 332);
static_assert(offsetof(port_conf_t, term_type) == 380);
static_assert(offsetof(port_conf_t, device_lines) == 420);
static_assert(offsetof(port_conf_t, db_alt_flag) == 424);

// shm_flags bits
inline constexpr uint32_t SHM_NFS = 0x2;      // buffering directory is on NFS
inline constexpr uint32_t SHM_NFS_ERR = 0x10; // a write to a buffering file on NFS failed

inline constexpr uint32_t AREA_MAGIC = 0x41565350;  // "PSVA"
inline constexpr uint32_t AREA_VERSION = 1;

struct ser_shm_t {
    // Platform header (bytes 0..15).
    uint32_t magic;                       // 0: AREA_MAGIC
    uint32_t version;                     // 4: AREA_VERSION
    uint32_t size;                        // 8: bytes of the area file
    uint32_t map_addr;                    // 12: AREA_ADDR
    int32_t srv_pid;                      // 16
    uint32_t pf_20;                       // 20: platform
    uint32_t shm_flags;                   // 24
    char db_dir[32];                      // 28
    shm_ptr<sess_entry_t> sess_list[MAX_PORTS];  // 60
    uint8_t pf_192[124];
    int32_t owner_pid[MAX_PORTS];         // 316
    uint8_t pf_448[444];
    uint8_t spawn_flag[MAX_PORTS];        // 892
    uint8_t dcd_req[MAX_PORTS];           // 925
    uint8_t dcd_state[MAX_PORTS];         // 958
    uint8_t pf_991[33];
    shm_ptr<char> last_user[MAX_PORTS];   // 1024
    shm_time last_time[MAX_PORTS];        // 1156
    uint8_t pf_1288[2008];
    port_conf_t ports[MAX_PORTS];         // 3296
};
static_assert(offsetof(ser_shm_t, srv_pid) == 16);
static_assert(offsetof(ser_shm_t, shm_flags) == 24);
static_assert(offsetof(ser_shm_t, db_dir) == 28);
static_assert(offsetof(ser_shm_t, sess_list) == 60);
static_assert(offsetof(ser_shm_t, owner_pid) == 316);
static_assert(offsetof(ser_shm_t, spawn_flag) == 892);
static_assert(offsetof(ser_shm_t, dcd_req) == 925);
static_assert(offsetof(ser_shm_t, dcd_state) == 958);
static_assert(offsetof(ser_shm_t, last_user) == 1024);
static_assert(offsetof(ser_shm_t, last_time) == 1156);
static_assert(offsetof(ser_shm_t, ports) == 3296);
static_assert(sizeof(ser_shm_t) == 3296 + 33 * 464);

struct auth_info_t {
    int16_t auth_clear_a;                 // 0
    int16_t sess_attached;                // 2
    shm_ptr<sess_entry_t> sess;           // 4
    char login_name[256];                 // 8
    uint8_t pf_264[292];
    int16_t auth_clear_b;                 // 556
    uint8_t pf_558[12422];
    char chat_capture[128];               // 12980
    int32_t conn_kind;                    // 13108
    int32_t port;                         // 13112
    uint8_t pf_13116[4];
    int16_t login_type;                   // 13120
    int16_t auth_clear_c;                 // 13122
    uint8_t pf_13124[4];
    uint32_t remote_ip;                   // 13128
    uint8_t pf_13132[24];
    int32_t single_try;                   // 13156
    uint8_t pf_13160[8];
    char auth_text_a[65];                 // 13168
    uint8_t auth_text_b;                  // 13233
    uint8_t pf_13234[2];
};
static_assert(sizeof(auth_info_t) == 13236);
static_assert(offsetof(auth_info_t, sess_attached) == 2);
static_assert(offsetof(auth_info_t, sess) == 4);
static_assert(offsetof(auth_info_t, login_name) == 8);
static_assert(offsetof(auth_info_t, auth_clear_b) == 556);
static_assert(offsetof(auth_info_t, chat_capture) == 12980);
static_assert(offsetof(auth_info_t, conn_kind) == 13108);
static_assert(offsetof(auth_info_t, port) == 13112);
static_assert(offsetof(auth_info_t, login_type) == 13120);
static_assert(offsetof(auth_info_t, auth_clear_c) == 13122);
static_assert(offsetof(auth_info_t, remote_ip) == 13128);
static_assert(offsetof(auth_info_t, single_try) == 13156);
static_assert(offsetof(auth_info_t, auth_text_a) == 13168);
static_assert(offsetof(auth_info_t, auth_text_b) == 13233);

// ---------------------------------------------------------------------------
// Process-wide pointers.

extern ser_shm_t *ser_shmem;  // the mapped area, null before con_init
extern port_conf_t *pconf;    // the record of the port this process serves
extern auth_info_t *ptrauth;  // login record of the current user
extern int DeviceFd;          // serial device held by this process, -1 when none
extern int c_pid;             // running login child of the login service or launcher, -1 when none

// ---------------------------------------------------------------------------
// Area.

// Path of the area file: $PORTSVC_AREA, or /run/portsvc/area.
const char *area_path();
// Maps the area and fills ai->port; the port's index, or negative with a
// syslog message (missing, foreign, corrupt or wrong-version area, port
// number outside 0..32).
int con_init(int port, auth_info_t *ai, int, int);
// Maps the area without a port; 0, or negative with a message in err.
int area_map(char *err, size_t errlen);
// Nonzero when [p, p+len) lies inside the mapped area.
int area_contains(const void *p, size_t len);
// The port's text field as a C string when it points inside the area, else null.
const char *area_text(shm_ptr<char> p);

// Builds a new area from an INI file and renames it over `area`; 0, or -1
// with the file, line, key and value of the fault in err. The old area is
// left as it was on failure.
int area_load_ini(const char *ini, const char *area, char *err, size_t errlen);
// Writes the mapped area's configuration to fd in the loader's INI form: the
// [area] section for port -1, else "[port N]" and one "key = value" line per
// field. 0, or -1 when the area is not mapped or port is outside -1..32.
int area_show_conf(int port, int fd);

// ---------------------------------------------------------------------------
// Serial lines.

// Opens /dev/<tty_name> read-write, non-blocking, without becoming its
// controlling terminal; saves its attributes in *save, then sets the port's
// raw line (makeRawOrStty). Descriptor or -1.
int serial_open(port_conf_t *pc, int flags, struct termios *save);
// Restores *save on the line and closes it; 0 or -1.
int serial_close(int fd, struct termios *save);
// CR/LF translation on a fresh line (ICRNL in, ONLCR out); tcsetattr's result.
int crtrans(int fd, int, int);
// Raw 8-bit line at the port's speed; tcsetattr's result.
int makeRawOrStty(int fd, port_conf_t *pc);
// Unblocks one signal; sigprocmask's result.
int unblock(int sig);
// Sets the process title (printf style).
void title(int, int, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Text naming the port: its alias, else its device, else "port<N>". Static storage.
const char *get_tty_text(port_conf_t *pc);

// Pages the file behind fd to the user: reads keys with read_key(wait) and
// writes with write_line(text). 0, or -1 when fd can not be read.
int more(int fd, int devfd, int (*read_key)(int), int (*write_line)(const char *), int);

// ---------------------------------------------------------------------------
// Logging: syslog(3), or one line per message to $PORTSVC_LOG when set:
// "<level> <facility> <text>", e.g. "info daemon User Logged out ...".

void nsyslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void nportsyslog(int level, int facility, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Records a session start in wtmp; 0.
int write_event(const char *user, int port, int);
// Decimal text of n into dst (at least 12 bytes); dst.
char *itoa(int n, char *dst);

// ---------------------------------------------------------------------------
// Shared-memory allocation (zero-filled blocks from the area's heap).

// Block of at least size bytes, or null when the heap is full or unmapped.
void *shm_malloc(size_t size, int kind);
// Copy of s in the area, or null.
char *shm_strdup(const char *s);
// Releases a block; null is ignored. 0, or -1 (logged) for a double free or
// a pointer that is not one of the heap's blocks.
int shm_free_str(void *p);

// ---------------------------------------------------------------------------
// Cross-process locks: robust mutexes in the area's lock table. A lock left
// by a dead holder is recovered (and logged) by the next taker.

inline constexpr int SESS_LOCK = 65;   // session lists
inline constexpr int FLAGS_LOCK = 66;  // shm_flags
inline constexpr int ALLOC_LOCK = 67;  // the heap
inline constexpr int NUM_LOCKS = 128;

// 0, or -1 for an id outside the table or an unmapped area.
int shm_signal(int id);
int shm_unsignal(int id);

// ---------------------------------------------------------------------------
// Ring buffers. Indexes read from a ring are reduced modulo 1024 first.
//
// Margin: a caller asking with margin m keeps m-1 free bytes in reserve.
// IsBufferFull(b, m) is nonzero when fewer than m bytes are free, and
// SpaceInBuffer(b, m) is the free room less m-1 (never negative); so with
// margin 1 the whole free room counts, and a margin below 1 counts as 1.

void InitBuffer(io_buffer_t *b);
int IsBufferEmpty(const io_buffer_t *b);
int IsBufferFull(const io_buffer_t *b, int margin);
int SpaceInBuffer(const io_buffer_t *b, int margin);
int CharsInBuffer(const io_buffer_t *b);
// Bytes writable at wr without wrapping and without filling the ring.
int MaxContiguosFree(const io_buffer_t *b);
// Next byte (0..255), taken out; -1 when empty.
int GetFromBuffer(io_buffer_t *b);
// Takes up to count bytes into dst; the number taken.
int GetBlockFromBuffer(void *dst, io_buffer_t *b, int count);
// Appends up to count bytes (as many as fit); the number appended.
int PutBlockInBuffer(io_buffer_t *b, const void *src, int count);
