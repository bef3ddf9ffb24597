// Test support shared by every subsystem's tests: a private area per test,
// ptys with emulated modem lines, the log sink, bounded waits, and running
// the real programs.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/harness/ptyemu.h"

namespace harness {

// Polls pred every few milliseconds until it is true or timeout_ms passes;
// true when pred became true.
bool wait_for(const std::function<bool()> &pred, int timeout_ms = 5000);

// A private directory, area and log for one test. Sets PORTSVC_AREA,
// PORTSVC_LOG and PTYEMU_STATE in this process's environment (so children
// inherit them) and removes the directory at the end. At the end it also
// kills whatever still runs with these paths in its environment (a daemon
// that detached from the test), so that nothing outlives the test.
struct TestArea {
    std::string dir;    // private temporary directory
    std::string area;   // area file
    std::string log;    // log sink file
    std::string state;  // ptyemu state file

    TestArea();
    ~TestArea();  // also unmaps the area from this process
    TestArea(const TestArea &) = delete;
    TestArea &operator=(const TestArea &) = delete;
    // Writes ini_text to dir/portsvc.ini and loads it into the area with
    // area_load_ini; on success maps the area in this process (area_map).
    // Returns 0, or -1 with the loader's message in err().
    int load(const std::string &ini_text);
    const std::string &err() const { return err_; }

  private:
    std::string err_;
};

// A pty pair. The slave's name relative to /dev ("pts/7") is what goes into
// a port's tty_name.
struct Pty {
    int master = -1;
    std::string slave_path;  // "/dev/pts/7"
    std::string tty_name;    // "pts/7"

    Pty();  // opens master, grants and unlocks; the slave stays closed
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // Writes all of s to the master (within 10 s).
    void send(const std::string &s);
    // Reads from the master until `needle` has appeared in what was read
    // (accumulated in got()) or timeout_ms passes; true when found.
    bool expect(const std::string &needle, int timeout_ms = 5000);
    // Everything read so far.
    const std::string &got() const { return got_; }
    void clear() { got_.clear(); }
    // Reads what is available within timeout_ms into got(); bytes read.
    size_t drain(int timeout_ms = 100);

  private:
    std::string got_;
};

// Reads from fd (a pipe, say) into got until `needle` is in got, the input
// ends or timeout_ms passes; true when found.
bool read_until(int fd, std::string &got, const std::string &needle, int timeout_ms = 5000);

// In a forked child: starts a new session and makes the terminal at path
// its controlling terminal and its standard input, output and error.
void take_tty(const std::string &path);

// Whole content of the file at path; empty when it can not be read.
std::string read_file(const std::string &path);
// Replaces the file at path with text; true when all of it was written.
bool write_file(const std::string &path, const std::string &text);

// The log sink ($PORTSVC_LOG): one line per message, "<level> <facility> <text>".
std::vector<std::string> log_lines(const std::string &log_path);
// Waits until a line containing `needle` is in the log; true when found.
bool log_wait(const std::string &log_path, const std::string &needle, int timeout_ms = 5000);

// Path of a built program: $PORTSVC_BIN_DIR/<name> (build/bin).
std::string bin(const std::string &name);
// Starts a program with the current environment plus LD_PRELOAD of the
// ptyemu library and PTYEMU_SCALE=scale (fixed pauses multiplied by it; a
// scale of 0 leaves them real); the child's stdin/stdout/stderr are
// /dev/null unless fds are given, and it inherits no other descriptor.
// Its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, double scale = 0.01,
            int in_fd = -1, int out_fd = -1, int err_fd = -1);
// Runs a program to its end as spawn() does, its stdout and stderr captured
// into *out; its wait status, or -1 when it did not end within timeout_ms
// (it is then killed).
int run(const std::vector<std::string> &argv, std::string *out, double scale = 0.01,
        int timeout_ms = 10000);
// Waits for pid with a bound; its wait status, or -1 on timeout.
int wait_exit(pid_t pid, int timeout_ms = 10000);
// SIGKILLs and reaps pid if it still runs.
void reap(pid_t pid);

// Makes the test user (useradd, chpasswd) if missing and sets its password
// to kTestPassword; its name, or "" when not root (the caller skips) or
// when that failed.
inline constexpr const char *kTestUser = "psvtest";
inline constexpr const char *kTestPassword = "Psv-test-9x";
std::string ensure_test_user();

}  // namespace harness
