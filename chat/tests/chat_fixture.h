// Shared pieces of the chat tests: a private log sink, a raw pty line with
// the chat settings reset, and small readers of the line's state.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat/chat.h"
#include "tests/harness/harness.h"

namespace chatfix {

// A private area directory whose log sink the test reads.
struct LogSink {
    harness::TestArea area;

    // Lines of the sink at this level whose text is exactly text.
    int count(const std::string &level, const std::string &text) const {
        int n = 0;
        for (const std::string &line : harness::log_lines(area.log)) {
            if (line.rfind(level + " ", 0) != 0 || line.size() < text.size() + 1)
                continue;
            size_t at = line.size() - text.size();
            if (line.compare(at, std::string::npos, text) == 0 && line[at - 1] == ' ')
                ++n;
        }
        return n;
    }
    bool has(const std::string &level, const std::string &text) const {
        return count(level, text) > 0;
    }
    bool empty() const { return harness::log_lines(area.log).empty(); }
};

// Bytes waiting to be read on fd.
inline int queued(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// True when the process's real-time timer is running.
inline bool alarm_running() {
    itimerval it;
    getitimer(ITIMER_REAL, &it);
    return it.it_value.tv_sec != 0 || it.it_value.tv_usec != 0;
}

// An allocation that always fails, as malloc does when memory runs out.
inline void *no_memory(size_t) {
    errno = ENOMEM;
    return nullptr;
}

// A pty whose slave is open raw on `fd` (the chat side) and whose master is
// the far end; chat settings start from their initial values.
struct ChatLine : ::testing::Test {
    LogSink log;
    harness::Pty pty;
    int fd = -1;

    void SetUp() override {
        fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << pty.slave_path;
        termios t;
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        alarm(0);
        chat_timeout = 10;
        chat_send_delay = 1;
        timed_out = 0;
        chat_alloc = malloc;
    }
    void TearDown() override {
        alarm(0);
        chat_alloc = malloc;
        if (fd >= 0)
            close(fd);
    }
    // Waits until the chat side has read everything sent to it.
    bool consumed() {
        return harness::wait_for([&] { return queued(fd) == 0; }, 10000);
    }
};

}  // namespace chatfix
