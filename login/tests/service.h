// A portlogin daemon serving port 1 on a private pty and area, and what the
// tests read of it.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tests/harness/harness.h"

namespace svc {

inline std::string proc(pid_t pid, const char *what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// True while pid sits in the key wait: a one-byte read of descriptor 0.
inline bool in_key_wait(pid_t pid) {
    std::ifstream f(proc(pid, "syscall"));
    long nr;
    std::string fd, buf, count;
    return f >> nr >> fd >> buf >> count && nr == SYS_read && fd == "0x0" && count == "0x1";
}

// True when pid has ended (gone, or a zombie nobody reaped yet).
inline bool dead(pid_t pid) {
    std::ifstream f(proc(pid, "stat"));
    std::string line;
    if (!std::getline(f, line))
        return true;
    size_t paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

// The first child of pid, or -1.
inline pid_t child_of(pid_t pid) {
    std::string path = "task/" + std::to_string(pid) + "/children";
    std::ifstream f(proc(pid, path.c_str()));
    pid_t c = -1;
    f >> c;
    return c;
}

inline int count_lines(const std::string &log, const std::string &needle) {
    int n = 0;
    for (const std::string &l : harness::log_lines(log))
        n += l.find(needle) != std::string::npos;
    return n;
}

struct Service {
    harness::TestArea area;
    harness::Pty pty;
    pid_t pid = -1;

    ~Service() { harness::reap(pid); }

    // Loads port 1 on this pty, plus `extra` key lines.
    bool load(const std::string &extra = "") {
        std::string ini = "[port 1]\ntty_name = " + pty.tty_name + "\nline_type = 1\n" + extra;
        if (area.load(ini) == 0)
            return true;
        ADD_FAILURE() << area.err();
        return false;
    }

    // Starts portlogin 1 with its pauses scaled.
    bool run(double scale = 0.01) {
        pid = harness::spawn({harness::bin("portlogin"), "1"}, scale);
        return pid > 0;
    }

    bool start(const std::string &extra = "", double scale = 0.01) { return load(extra) && run(scale); }

    bool key_wait(int timeout_ms = 10000) {
        return harness::wait_for([&] { return in_key_wait(pid); }, timeout_ms);
    }

    termios line_attrs() {
        termios t{};
        int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        tcgetattr(fd, &t);
        close(fd);
        return t;
    }

    // Sends s after forgetting what was read so far, then waits for needle.
    bool say(const std::string &s, const std::string &needle, int timeout_ms = 10000) {
        pty.clear();
        pty.send(s);
        return pty.expect(needle, timeout_ms);
    }

    // From the key wait to the test user's shell prompt.
    bool log_in() {
        return key_wait() && say("\r", "login: ") &&
               say(std::string(harness::kTestUser) + "\r", "Password: ") &&
               say(std::string(harness::kTestPassword) + "\r", "$ ", 20000);
    }

    // The shell's pid, asked of the shell itself.
    pid_t shell_pid() {
        if (!say("echo pid-$$-$((6*7))\r", "-42\r"))
            return -1;
        const std::string &g = pty.got();
        size_t end = g.rfind("-42\r"), start = g.rfind("pid-", end);
        return start == std::string::npos ? -1 : std::stoi(g.substr(start + 4, end - start - 4));
    }
};

}  // namespace svc
