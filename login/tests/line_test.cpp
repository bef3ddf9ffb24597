// Login mode and the saved line attributes, on a real pty.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "login/login.h"
#include "tests/harness/harness.h"

namespace {

struct Slave {
    harness::Pty pty;
    int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ~Slave() { close(fd); }
    termios get() const {
        termios t{};
        tcgetattr(fd, &t);
        return t;
    }
    // Applies t and returns what the line took of it.
    termios put(const termios &t) const {
        tcsetattr(fd, TCSANOW, &t);
        return get();
    }
};

struct Flags {
    tcflag_t i, o, c, l;
};

// What login mode must clear and set; every other bit stays.
constexpr Flags kCleared = {INLCR | IGNCR, 0, CLOCAL, 0};
constexpr Flags kSet = {ICRNL, OPOST | ONLCR, 0,
                        ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL | ISIG | ICANON | IEXTEN};

termios login_mode_of(termios t) {
    t.c_iflag = (t.c_iflag & ~kCleared.i) | kSet.i;
    t.c_oflag = (t.c_oflag & ~kCleared.o) | kSet.o;
    t.c_cflag = (t.c_cflag & ~kCleared.c) | kSet.c;
    t.c_lflag = (t.c_lflag & ~kCleared.l) | kSet.l;
    return t;
}

void expect_same(const termios &want, const termios &got) {
    EXPECT_EQ(want.c_iflag, got.c_iflag);
    EXPECT_EQ(want.c_oflag, got.c_oflag);
    EXPECT_EQ(want.c_cflag, got.c_cflag);
    EXPECT_EQ(want.c_lflag, got.c_lflag);
    EXPECT_EQ(0, memcmp(want.c_cc, got.c_cc, sizeof want.c_cc));
    EXPECT_EQ(cfgetispeed(&want), cfgetispeed(&got));
    EXPECT_EQ(cfgetospeed(&want), cfgetospeed(&got));
}

// Starting states: the pty's own, every flag of the table the wrong way
// round, and a raw 8-bit line at another speed with odd control characters.
termios start_state(int which, termios base) {
    if (which == 1) {
        base.c_iflag = (base.c_iflag | kCleared.i | IXOFF | IGNBRK) & ~kSet.i;
        base.c_oflag &= ~kSet.o;
        base.c_cflag |= kCleared.c | PARENB;
        base.c_lflag = (base.c_lflag | TOSTOP | NOFLSH) & ~kSet.l;
    } else if (which == 2) {
        cfmakeraw(&base);
        cfsetspeed(&base, B1200);
        base.c_cc[VINTR] = 0x18;
        base.c_cc[VMIN] = 3;
        base.c_cc[VTIME] = 7;
    }
    return base;
}

TEST(LineModes, SetTermChangesExactlyItsFlags) {
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        Slave s;
        ASSERT_GE(s.fd, 0);
        termios before = s.put(start_state(which, s.get()));
        ASSERT_EQ(0, set_term(s.fd));
        expect_same(login_mode_of(before), s.get());
    }
}

TEST(LineModes, SetClocalTouchesOnlyClocal) {
    Slave s;
    ASSERT_GE(s.fd, 0);
    termios before = s.put(start_state(2, s.get()));
    for (int on : {1, 0, 1}) {
        ASSERT_EQ(0, set_clocal(s.fd, on));
        termios want = before;
        want.c_cflag = on ? (want.c_cflag | CLOCAL) : (want.c_cflag & ~CLOCAL);
        expect_same(want, s.get());
    }
}

// The copy is taken once: later changes and a second login mode do not
// alter what is put back.
TEST(LineModes, ResetTermPutsBackTheSavedCopy) {
    Slave s;
    ASSERT_GE(s.fd, 0);
    termios saved = s.put(start_state(2, s.get()));
    ASSERT_EQ(0, save_term(s.fd));
    set_term(s.fd);
    s.put(start_state(1, s.get()));
    ASSERT_EQ(0, reset_term(s.fd));
    expect_same(saved, s.get());
}

}  // namespace
