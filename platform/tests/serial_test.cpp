// Serial lines on real ptys: opening a port's device, restoring it on close,
// the two line modes, and the small services that name a port.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <paths.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/harness/harness.h"

namespace {

// Matches only lines that begin with "err ", so a message logged at another level does not count.
bool log_has(const harness::TestArea &ta, const std::string &needle) {
    for (const std::string &l : harness::log_lines(ta.log))
        if (l.rfind("err ", 0) == 0 && l.find(needle) != std::string::npos)
            return true;
    return false;
}

// The line settings of two attribute records are the same (the records'
// padding is not part of them).
void expect_same_line(const struct termios &a, const struct termios &b) {
    // The fields are compared one at a time rather than the whole record with memcmp.
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0);
    // The speeds are read through cfgetispeed and cfgetospeed, so they are checked however the
    // record stores them.
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
}

// Each test gets a fresh area and pty. SetUp loads port 1 on the pty's slave at 9600 and points pc
// at that port's record in the shared area.
struct LineTest : ::testing::Test {
    harness::TestArea ta;
    harness::Pty pty;
    port_conf_t *pc = nullptr;

    void SetUp() override {
        ASSERT_EQ(ta.load("[port 1]\ntty_name = " + pty.tty_name + "\nspeed = 9600\n"), 0) << ta.err();
        pc = &ser_shmem->ports[1];
    }
};

TEST_F(LineTest, OpenSavesAttributesAndCloseRestoresThem) {
    struct termios save;
    // save receives the line's attributes as they were before serial_open applied the port's
    // settings, and serial_close puts them back.
    int fd = serial_open(pc, 0, &save);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // Opened with the port's own settings: raw, no echo, at its speed.
    struct termios now;
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
    // If the saved and the current modes were equal, the restore check at the end would prove
    // nothing.
    ASSERT_NE(now.c_lflag, save.c_lflag) << "the saved attributes are not the line's first ones";
    EXPECT_EQ(serial_close(fd, &save), 0);
    // F_GETFD fails on a descriptor that is no longer open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";

    // The master keeps the line alive, so its attributes can be read again.
    int again = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    ASSERT_EQ(tcgetattr(again, &now), 0);
    close(again);
    expect_same_line(now, save);
}

TEST_F(LineTest, DeviceNamesOutsideDevAreRefusedAndNamed) {
    struct {
        const char *ini_value;  // as written in the file; empty: no tty_name at all
        std::string logged;
    } cases[] = {
        {"", "port 1: device name '(none)' refused"},
        {"\"\"", "port 1: device name '' refused"},
        {"/etc/passwd", "port 1: device name '/etc/passwd' refused"},
        {"../etc/passwd", "port 1: device name '../etc/passwd' refused"},
        {"pts/../../etc/passwd", "port 1: device name 'pts/../../etc/passwd' refused"},
        {"pts/..", "port 1: device name 'pts/..' refused"},
        {"pts/999999", "port 1: cannot open /dev/pts/999999: No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string ini = "[port 1]\n";
        // An empty value leaves out the tty_name line entirely, while "\"\"" writes a quoted empty
        // name; the two must log different names.
        if (*c.ini_value)
            ini += std::string("tty_name = ") + c.ini_value + "\n";
        ASSERT_EQ(ta.load(ini), 0) << ta.err();
        struct termios save;
        EXPECT_EQ(serial_open(&ser_shmem->ports[1], 0, &save), -1) << c.ini_value;
        // log_wait lets the message reach the log before log_has checks that it was written at err
        // level.
        EXPECT_TRUE(harness::log_wait(ta.log, c.logged)) << c.logged;
        EXPECT_TRUE(log_has(ta, c.logged)) << c.logged << " not logged at err level";
    }
}

TEST_F(LineTest, RawModeTakesThePortSpeedOrKeepsTheLines) {
    int fd = serial_open(pc, 0, nullptr);
    ASSERT_GE(fd, 0);
    struct {
        int speed;
        speed_t want;  // B0: the line keeps the speed it had
    } cases[] = {
        {9600, B9600}, {115200, B115200}, {50, B50}, {4000000, B4000000}, {0, B0}, {12345, B0},
    };
    for (const auto &c : cases) {
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Each case starts from a cooked line at 1200, so makeRawOrStty has to clear these flags
        // itself rather than find them already clear.
        cfsetspeed(&t, B1200);
        t.c_lflag |= ICANON | ECHO;
        t.c_iflag |= ICRNL;
        t.c_oflag |= OPOST;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

        pc->speed = c.speed;  // an area written by another tool may hold any rate
        EXPECT_EQ(makeRawOrStty(fd, pc), 0) << c.speed;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // B0 stands for "speed unchanged", so the expected speed is the 1200 set above. For
        // example, speed 0 and speed 12345 both leave the line at 1200.
        speed_t want = c.want == B0 ? B1200 : c.want;
        EXPECT_EQ(cfgetospeed(&t), want) << c.speed;
        EXPECT_EQ(cfgetispeed(&t), want) << c.speed;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.speed;
        EXPECT_EQ(t.c_iflag & ICRNL, 0u) << c.speed;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.speed;
        EXPECT_EQ(t.c_cflag & (CSIZE | CREAD), static_cast<tcflag_t>(CS8 | CREAD)) << c.speed;
        EXPECT_EQ(t.c_cc[VMIN], 1) << c.speed;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.speed;
    }
    // Only the unsupported rate 12345 is checked for a message; whether speed 0 logs anything is
    // not checked.
    EXPECT_TRUE(log_has(ta, "port 1: line speed 12345 is not supported; the line keeps its speed"));
    serial_close(fd, nullptr);
}

TEST_F(LineTest, CrTranslationOnARawLine) {
    int fd = serial_open(pc, 0, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(makeRawOrStty(fd, pc), 0);
    // After this call, output "\n" reaches the pty as "\r\n" and an incoming "\r" is read as "\n",
    // as the two checks below show.
    ASSERT_EQ(crtrans(fd, 0, 0), 0);

    ASSERT_EQ(write(fd, "ok\n", 3), 3);
    EXPECT_TRUE(pty.expect("ok\r\n"));

    pty.send("in\r");
    std::string got;
    // The descriptor is non-blocking, so reads that find nothing yet return -1 and are ignored.
    // Polling continues until three bytes have gathered.
    ASSERT_TRUE(harness::wait_for([&] {
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, "in\n");
    serial_close(fd, nullptr);
}

// get_tty_text gives the alias when it is non-empty, else the tty_name, else "port" followed by
// the port number.
TEST(PortText, AliasElseDeviceElsePortNumber) {
    harness::TestArea ta;
    ASSERT_EQ(ta.load("[port 1]\ntty_name = ttyS0\nalias = router\n"
                      "[port 2]\ntty_name = ttyS1\nalias = \"\"\n"
                      "[port 3]\n"),
              0)
        << ta.err();
    EXPECT_STREQ(get_tty_text(&ser_shmem->ports[1]), "router");
    EXPECT_STREQ(get_tty_text(&ser_shmem->ports[2]), "ttyS1");
    EXPECT_STREQ(get_tty_text(&ser_shmem->ports[3]), "port3");
}

TEST(Itoa, WholeIntRange) {
    struct {
        int n;
        const char *want;
    } cases[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {1000, "1000"},
                 {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto &c : cases) {
        char buf[12];
        // Filling with 'x' makes a missing terminator fail EXPECT_STREQ. Twelve bytes hold
        // "-2147483648" and its NUL.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(itoa(c.n, buf), buf);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(Title, ShowsTheTextAsFormatted) {
    title(2, 0, "-RW_srv %s", "pts/3");
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the first NUL-terminated part of /proc/self/cmdline is compared.
    EXPECT_EQ(cmd.substr(0, cmd.find('\0')), "-RW_srv pts/3");
}

TEST(WtmpRecord, SessionStartIsAppended) {
    // The test is skipped rather than failed where the wtmp file cannot be written.
    if (access(_PATH_WTMP, W_OK) != 0)
        GTEST_SKIP() << _PATH_WTMP << " is not writable here";
    harness::TestArea ta;
    ASSERT_EQ(ta.load("[port 4]\ntty_name = pts/77\n"), 0) << ta.err();
    ASSERT_EQ(write_event("psvwtmp", 4, 0), 0);

    FILE *f = fopen(_PATH_WTMP, "r");
    ASSERT_NE(f, nullptr);
    struct utmpx ut, last;
    bool found = false;
    // Every record is read, and the last one matching this pid and user is kept, so the newest
    // record is the one checked.
    while (fread(&ut, sizeof ut, 1, f) == 1)
        if (ut.ut_pid == getpid() && strncmp(ut.ut_user, "psvwtmp", sizeof ut.ut_user) == 0) {
            last = ut;
            found = true;
        }
    fclose(f);
    ASSERT_TRUE(found);
    EXPECT_EQ(last.ut_type, USER_PROCESS);
    EXPECT_EQ(std::string(last.ut_line, strnlen(last.ut_line, sizeof last.ut_line)), "pts/77");
    // The record must carry a time within the last 60 seconds, which shows it was written by this
    // run.
    EXPECT_LE(time(nullptr) - last.ut_tv.tv_sec, 60);
}

}  // namespace
