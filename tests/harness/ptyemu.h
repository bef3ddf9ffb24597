// Emulated modem lines and breaks on ptys.
//
// The kernel refuses TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC and TIOCMIWAIT on
// a pty and ignores breaks. libptyemu.so, preloaded into a program
// (LD_PRELOAD), answers those requests and the breaks (tcsendbreak, TCSBRK,
// TCSBRKP, TIOCSBRK/TIOCCBRK) on pty slave descriptors from a small state
// file named by $PTYEMU_STATE, which the test drives and reads through the
// functions below. Without $PTYEMU_STATE, or on any other descriptor, the
// calls go to the kernel unchanged.
//
// With $PTYEMU_SCALE set (e.g. 0.01), sleep(), usleep(), nanosleep() and
// relative clock_nanosleep() in the program are scaled by that factor, so
// the program's fixed pauses stay in the code but the tests run quickly; an
// interrupted sleep still ends early and reports the time left in the
// program's own (unscaled) time. $PTYEMU_ALARM_SCALE scales alarm() the
// same way (chat time limits); getitimer() then shows the scaled timer.
//
// The state file is a fixed array of lines keyed by the slave's device
// number. A line seen for the first time has DTR, RTS, DSR and CTS on and
// CD and RI off. The program sets the output lines (DTR, RTS); the test sets
// the input lines (CD, RI, DSR, CTS). TIOCMIWAIT returns when one of the
// requested input lines changes (a drop as well as a rise), and fails with
// EINTR when a signal arrives first. Every change of a line's modem bits
// and every break is appended to the line's event log (the last 512 are
// kept) with a monotonic time mark in milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptyemu {

// Modem bits use the TIOCM_* values of <sys/ioctl.h> (TIOCM_DTR, TIOCM_RTS,
// TIOCM_CD, TIOCM_RI, TIOCM_DSR, TIOCM_CTS).

enum event_kind : uint32_t {
    EV_LINES = 1,  // value: the new modem bits
    EV_BREAK = 2,  // value: duration argument of tcsendbreak/TCSBRK(P); for a
                   // break held by TIOCSBRK, its length in ms at TIOCCBRK
};

struct event {
    uint64_t ms;   // CLOCK_MONOTONIC in milliseconds
    uint32_t kind;
    uint32_t value;
};

// Creates (or empties) the state file; 0 or -1.
int init(const std::string &state_path);
// Sets the input lines (CD, RI, DSR, CTS) of the line whose slave is
// slave_path, keeping its output lines; logs an EV_LINES event.
int set_inputs(const std::string &state_path, const std::string &slave_path, uint32_t bits);
// Current modem bits of the line (inputs and outputs); 0 for an unknown line.
uint32_t get_lines(const std::string &state_path, const std::string &slave_path);
// Events of the line, oldest first.
std::vector<event> events(const std::string &state_path, const std::string &slave_path);
// Forgets the line (a new pty that got an old one's number starts fresh); 0 or -1.
int reset_line(const std::string &state_path, const std::string &slave_path);

}  // namespace ptyemu
