// A modem on the master side of a pty, for the chat and modem tests. In
// command mode it answers each AT command line with OK (or ERROR for the
// commands it is told to refuse), sends RING when told, and answers ATA
// with CONNECT and carrier on the emulated modem lines; it then passes data
// until DTR drops, which hangs up. Everything it receives is recorded with
// monotonic time marks in milliseconds, comparable with ptyemu's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"

namespace modemsim {

struct line_rec {
    uint64_t ms;       // when its line end arrived
    std::string text;  // without the CR or LF
};

struct Modem {
    // Serves the pty's master; the modem lines of its slave are in state.
    Modem(harness::Pty &pty, const std::string &state);
    ~Modem();
    Modem(const Modem &) = delete;
    Modem &operator=(const Modem &) = delete;

    // Answers cmd (a whole command line, e.g. "AT") with ERROR, or OK again.
    void refuse(const std::string &cmd);
    void accept(const std::string &cmd);
    // Sends RING to the line.
    void ring();
    // Command lines received so far, oldest first.
    std::vector<line_rec> commands();
    // Waits until cmd has been received n times in all; true when it has.
    bool wait_command(const std::string &cmd, int n = 1, int timeout_ms = 10000);
    // Online (after CONNECT, before the hang-up).
    bool online() const { return online_; }
    // Data received while online.
    std::string data();
    // Waits until needle is in the data received online; true when it is.
    bool expect(const std::string &needle, int timeout_ms = 10000);
    // Sends s to the line as the remote caller.
    void send(const std::string &s);

  private:
    void serve();
    void take(char c);
    void answer(const std::string &cmd);
    void carrier(bool on);
    void watch_dtr();

    harness::Pty &pty_;
    std::string state_;
    std::mutex mu_;
    std::set<std::string> refused_;
    std::vector<line_rec> commands_;
    std::string partial_;
    std::string data_;
    std::atomic<bool> online_{false};
    std::atomic<bool> stop_{false};
    bool dtr_seen_ = false;
    std::thread thread_;
};

// Monotonic clock in milliseconds, as the modem-line events are stamped.
uint64_t now_ms();

}  // namespace modemsim
