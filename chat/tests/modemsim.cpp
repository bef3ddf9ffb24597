// The test modem: see modemsim.h.
#include "chat/tests/modemsim.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace modemsim {

namespace {

// DSR and CTS stay on at all times, so only TIOCM_CD changes with the state of a call.
constexpr uint32_t READY = TIOCM_DSR | TIOCM_CTS;

// Only lines starting with AT, in either case, get a reply. Other lines, such as the empty one
// between a CR and an LF, are recorded but get no answer.
bool is_command(const std::string &s) {
    return s.size() >= 2 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'T' || s[1] == 't');
}

}  // namespace

// Whole milliseconds of the monotonic clock. For example, 5 s and 2,500,000 ns give 5002.
uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Carrier is set off before the thread starts, so the slave never sees carrier before ATA is
// answered.
Modem::Modem(harness::Pty &pty, const std::string &state) : pty_(pty), state_(state) {
    carrier(false);
    thread_ = std::thread([this] { serve(); });
}

// serve checks stop_ on every pass, and each poll waits at most 10 ms, so join returns soon.
Modem::~Modem() {
    stop_ = true;
    thread_.join();
}

void Modem::refuse(const std::string &cmd) {
    std::lock_guard<std::mutex> g(mu_);
    refused_.insert(cmd);
}

void Modem::accept(const std::string &cmd) {
    std::lock_guard<std::mutex> g(mu_);
    refused_.erase(cmd);
}

void Modem::ring() { pty_.send("\r\nRING\r\n"); }

void Modem::send(const std::string &s) { pty_.send(s); }

std::vector<line_rec> Modem::commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

bool Modem::wait_command(const std::string &cmd, int n, int timeout_ms) {
    return harness::wait_for([&] {
        int seen = 0;
        for (const line_rec &r : commands())
            seen += r.text == cmd;
        return seen >= n;
    }, timeout_ms);
}

std::string Modem::data() {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
}

bool Modem::expect(const std::string &needle, int timeout_ms) {
    return harness::wait_for([&] { return data().find(needle) != std::string::npos; }, timeout_ms);
}

void Modem::carrier(bool on) {
    ptyemu::set_inputs(state_, pty_.slave_path, READY | (on ? TIOCM_CD : 0));
}

// A modem set to hang up on DTR loss: carrier goes and commands come back.
void Modem::watch_dtr() {
    // A fall in DTR is found by comparing with the previous pass. Only a fall while online hangs
    // up, and it throws away any half-received command line.
    bool dtr = ptyemu::get_lines(state_, pty_.slave_path) & TIOCM_DTR;
    if (dtr_seen_ && !dtr && online_) {
        online_ = false;
        partial_.clear();
        carrier(false);
    }
    dtr_seen_ = dtr;
}

void Modem::serve() {
    while (!stop_) {
        watch_dtr();
        pollfd p = {pty_.master, POLLIN, 0};
        // The 10 ms limit lets watch_dtr run even while no bytes arrive.
        if (poll(&p, 1, 10) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(pty_.master, buf, sizeof buf);
        if (n <= 0)
            poll(nullptr, 0, 10);  // the line is closed for now
        for (ssize_t i = 0; i < n; ++i)
            take(buf[i]);
    }
}

// Online, every byte goes into data_ unchanged. Offline, bytes build up a line until CR or LF. So
// "AT\r\n" records "AT" and then an empty line.
void Modem::take(char c) {
    if (online_) {
        std::lock_guard<std::mutex> g(mu_);
        data_ += c;
        return;
    }
    if (c != '\r' && c != '\n') {
        partial_ += c;
        return;
    }
    std::string line;
    line.swap(partial_);
    {
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back({now_ms(), line});
    }
    if (is_command(line))
        answer(line);
}

void Modem::answer(const std::string &cmd) {
    bool refused;
    {
        // The refused set is read under the lock, because refuse and accept run on the test's
        // thread while answer runs on the serve thread.
        std::lock_guard<std::mutex> g(mu_);
        refused = refused_.count(cmd) > 0;
    }
    if (refused) {
        pty_.send("\r\nERROR\r\n");
    } else if (cmd == "ATA") {
        // Carrier is raised before CONNECT is sent, so CD is already on when the other side reads
        // CONNECT.
        carrier(true);
        online_ = true;
        pty_.send("\r\nCONNECT 33600\r\n");
    } else {
        pty_.send("\r\nOK\r\n");
    }
}

}  // namespace modemsim
