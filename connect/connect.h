// Port connection engine: the relay between a user's terminal (descriptors 0
// and 1) and one serial port, reached directly through DeviceFd or through a
// session entry served by portsrv; its output paths, the escape menu, the
// break sequence, the buffering review prompt and the modem-state byte.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "sessions/sessions.h"

// ---------------------------------------------------------------------------
// Buffers and process-wide state.

inline constexpr int OUT_BUFFER_SIZE = 4096;   // port data on its way to the user
inline constexpr int PRIO_BUFFER_SIZE = 8192;  // priority output for the user
inline constexpr int PEND_BUFFER_SIZE = 400;   // one piece of user input for the device

// Pending bytes for the device: `len` bytes from `pos` are still to be written.
struct pend_buf_t {
    unsigned char data[PEND_BUFFER_SIZE];
    int pos;
    int len;
};

extern unsigned char OutBuffer[OUT_BUFFER_SIZE];
extern int OutBPos;               // bytes held at the start of OutBuffer
extern unsigned char Buf[PRIO_BUFFER_SIZE];
extern int Bufwithbytes;          // bytes waiting at the start of Buf
extern io_buffer_t InBuffer;      // the user's input in direct access
extern io_buffer_t *pInBuffer;    // input ring of the connection (InBuffer or the entry's to_port)
extern pend_buf_t tmp_buf;
extern pend_buf_t *tmp;           // &tmp_buf in direct access, else null
extern sess_entry_t *this_sess;   // the session entry in shared access
extern volatile int got_int_flag; // last signal caught by got_int, 0 when none
extern int closing_fd;            // 1 once the loop has ended; never cleared
extern int InputFlow;             // the device is read only while this is 1
extern int nretries;              // failed device writes seen since closing_fd became 1
extern uint8_t FirstModemStateSent;

// Break-sequence matcher state; it lasts for the life of the process.
inline constexpr int SEQ_PENDING_SIZE = 32;
extern int line_cleared;          // 1 at the start of a line
extern int seq;                   // 1 inside a match
extern int seqPendingIndx;        // bytes held back
extern unsigned char seq_pending[SEQ_PENDING_SIZE];

// How long the end of a connection may wait for the user's terminal, for
// the device, and for portsrv to take the last typed bytes.
inline constexpr int DRAIN_LIMIT_MS = 10000;

// ---------------------------------------------------------------------------
// Connection loop.

// Relays until the connection ends; 1 when the escape menu was open at the
// end (its disconnect choice included), else 0. entry null: direct access.
int tty_connect_handler(sess_entry_t *entry);
// 1 when the port's carrier is on, 0 when it is off.
int ser_check_dcd(int port);
// Signal handler of the loop: records the signal number. No result.
void got_int(int sig);
// True when got_int_flag held SIGIO and was cleared; any other signal stays.
bool take_sigio();
// Applies the escape character, the break-sequence matcher and the CR LF
// rule to the n bytes just read into `in` at its write index, and commits
// what is kept. The number of bytes committed; *menu is set to 1 when the
// escape character was among them.
int commit_user_input(io_buffer_t *in, int n, int esc_code, int *menu);

// ---------------------------------------------------------------------------
// Output paths.

// Writes buf[0..len) to fd, lowering OutBPos by what was written and moving
// the unwritten rest to the start of buf; repeats a failed write only while
// SIGIO is recorded. No result.
void WriteBuffer(int fd, unsigned char *buf, int len);
// Writes a block (fd -1: to the port's sessions); 0, or send_msg_rw_sess's
// result for fd -1. With compact, OutBPos and buf keep the unwritten rest.
int EscWriteBuffer(int fd, const void *buf, int len, int compact, int, int);
// Writes a terminated text to the user; 0.
int write_a_line(const char *text);
// Writes len bytes of text (0: up to its terminator) to the user; 0.
int write_data(const char *text, int len);
// Writes the pending device bytes; 1 while bytes remain pending, else 0.
int write_pending_buffer(int fd);
// Moves user input from `in` to the device in pieces of at most 400 bytes
// (mode -2: fill the pending buffer only); write_pending_buffer's result,
// or mode when there is no pending buffer.
int EscRedirectChar(int mode, int fd, io_buffer_t *in);
// Bytes of port data copied from the entry's from_port into buf (at most max).
int read_rw_msg(sess_entry_t *entry, unsigned char *buf, int max);
// One byte (0..255) from descriptor 0, waiting at most 100 ms when wait is
// set; -1 on timeout, error or end of input.
int read_a_char(int wait);

// ---------------------------------------------------------------------------
// Escape menu and break sequence.

// Writes the welcome text; 0.
int put_welcome_menu(int fd, sess_entry_t *entry);
// Writes the hint naming the escape letter text; 0.
int put_esc_menu(int fd, sess_entry_t *entry, const char *text);
// The control code of the port's escape character, 0 when there is none;
// *hint gets the letter text the hint names (null when there is none).
int escape_code(const port_conf_t *pc, const char **hint);
// Carries out the keys waiting in `in`; 1 no key yet, 0 done or no choice,
// -1 disconnect, -2 send a break.
int check_menu_options(io_buffer_t *in, int fd, int devfd, sess_entry_t *entry);
// Runs the break-sequence matcher on the byte at wr + pos of pInBuffer. No
// result; break_outcome and break_release tell the caller what to commit.
void check_break_sequence(int pos);
// What the matcher did with the last byte.
enum break_outcome_t {
    BRK_PASS,     // commit the byte
    BRK_HOLD,     // the byte is held back
    BRK_RELEASE,  // commit break_release held bytes from seq_pending, then the byte
};
extern break_outcome_t break_outcome;
extern int break_release;
// Delivers the menu's break (directly or through the login's entry); no result.
void send_menu_break();

// ---------------------------------------------------------------------------
// Buffering review prompt.

// Review of a non-empty buffering file by the keys in `in`; 1 no decision
// yet, 0 the review is over, -1 the user asked to disconnect.
int check_buffering_option(io_buffer_t *in, int fd, int devfd, sess_entry_t *entry);

// ---------------------------------------------------------------------------
// Modem state byte.

// The modem-state byte of fd's lines with change marks against previous.
// When the lines can not be read: previous's line bits, no change marks.
uint8_t GetModemState(int fd, uint8_t previous);
