// The carrier wait of DCD-sensitive ports, seen from the line: the daemon
// clears CLOCAL right after the wait, and sits at the key wait later.
#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "login/tests/service.h"

namespace {

using svc::Service;
using namespace std::chrono;

constexpr uint32_t kNoCarrier = TIOCM_DSR | TIOCM_CTS;
constexpr uint32_t kCarrier = kNoCarrier | TIOCM_CD;

void set_carrier(Service &s, bool on) {
    ASSERT_EQ(0, ptyemu::set_inputs(s.area.state, s.pty.slave_path, on ? kCarrier : kNoCarrier));
}

// Sets CLOCAL on the idle line, so that its clearing shows the end of a wait.
void mark_clocal(Service &s) {
    int fd = open(s.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(fd, &t);
    t.c_cflag |= CLOCAL;
    tcsetattr(fd, TCSANOW, &t);
    close(fd);
}

bool clocal(Service &s) { return s.line_attrs().c_cflag & CLOCAL; }

bool line_open(Service &s) {
    char buf[PATH_MAX];
    ssize_t n = readlink(svc::proc(s.pid, "fd/0").c_str(), buf, sizeof buf);
    return n > 0 && std::string(buf, size_t(n)) == s.pty.slave_path;
}

// Carrier seen at single readings only, then steady: the wait ends one
// reading interval after the last rise at the earliest.
TEST(CarrierWait, NeedsCarrierAtTwoReadingsInARow) {
    const double scale = 0.2;  // one reading every 200 ms
    const auto interval = milliseconds(200);
    Service s;
    ASSERT_TRUE(s.load("dcd_sensitive = yes\n"));
    set_carrier(s, false);
    mark_clocal(s);
    ASSERT_TRUE(s.run(scale));
    ASSERT_TRUE(harness::wait_for([&] { return line_open(s); }, 10000));

    // Pulses far shorter than a reading interval, far apart: no two readings
    // in a row can see carrier.
    for (int i = 0; i < 8; i++) {
        set_carrier(s, true);
        poll(nullptr, 0, 20);
        set_carrier(s, false);
        EXPECT_FALSE(harness::wait_for([&] { return !clocal(s); }, 2 * int(interval.count())))
            << "carrier wait ended at pulse " << i;
    }
    set_carrier(s, true);
    auto rise = steady_clock::now();
    ASSERT_TRUE(harness::wait_for([&] { return !clocal(s); }, 10000));
    EXPECT_GE(steady_clock::now() - rise, interval);
    EXPECT_TRUE(s.key_wait(15000));
}

struct InitChatCase {
    const char *name;
    const char *extra;
    const char *init_chat;  // put in the area after loading; null: none
    bool waits;             // no key wait without carrier
    bool clocal_kept;       // CLOCAL still set at the key wait
};

TEST(CarrierWait, OnlyDcdPortsWithoutAnInitStringWait) {
    const InitChatCase cases[] = {
        {"dcd, init string", "dcd_sensitive = yes\ninit_chat = ATZ\n", nullptr, false, false},
        {"dcd, empty init string", "dcd_sensitive = yes\n", "", true, false},
        {"plain line", "", nullptr, false, true},
    };
    for (const InitChatCase &c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        ASSERT_TRUE(s.load(c.extra));
        if (c.init_chat)
            ser_shmem->ports[1].init_chat = shm_strdup(c.init_chat);
        set_carrier(s, false);
        mark_clocal(s);
        ASSERT_TRUE(s.run(0.05));
        if (c.waits) {
            ASSERT_TRUE(harness::wait_for([&] { return line_open(s); }, 10000));
            EXPECT_FALSE(harness::wait_for([&] { return !clocal(s) || svc::in_key_wait(s.pid); }, 1500));
            set_carrier(s, true);
        }
        ASSERT_TRUE(s.key_wait());
        EXPECT_EQ(c.clocal_kept, clocal(s));
    }
}

}  // namespace
