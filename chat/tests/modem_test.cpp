// The login service on a modem line, end to end: portlogin against the test
// modem on a pty, with the real /bin/login once a call is connected.
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>

#include "chat/tests/chat_fixture.h"
#include "chat/tests/modemsim.h"

namespace {

constexpr double kScale = 0.1;  // the daemon's pauses run at a tenth

bool is_command(const std::string &s) { return s.rfind("AT", 0) == 0; }

// The AT command lines the modem received, in order.
std::vector<std::string> at_commands(modemsim::Modem &m) {
    std::vector<std::string> v;
    for (const modemsim::line_rec &r : m.commands())
        if (is_command(r.text))
            v.push_back(r.text);
    return v;
}

// Time mark of the n-th (from 1) reception of cmd, or 0.
uint64_t when(modemsim::Modem &m, const std::string &cmd, int n) {
    for (const modemsim::line_rec &r : m.commands())
        if (r.text == cmd && --n == 0)
            return r.ms;
    return 0;
}

struct ModemLine : ::testing::Test {
    harness::TestArea area;
    harness::Pty pty;
    pid_t pid = -1;

    void SetUp() override {
        ASSERT_EQ(ptyemu::init(area.state), 0);
        ASSERT_EQ(area.load("[port 1]\ntty_name = " + pty.tty_name +
                            "\nline_type = 2\ninit_chat = ATS0=0\n"), 0)
            << area.err();
        setenv("PTYEMU_ALARM_SCALE", "0.1", 1);
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);  // its exit handler ends a running login too
            harness::wait_exit(pid);
            harness::reap(pid);
        }
        unsetenv("PTYEMU_ALARM_SCALE");
    }
    int status_words() {
        int n = 0;
        for (const std::string &l : harness::log_lines(area.log))
            n += l.find("chatarray: special word: STATUS,") != std::string::npos;
        return n;
    }
    std::string log_text() {
        std::string t;
        for (const std::string &l : harness::log_lines(area.log))
            t += l + "\n";
        return t;
    }
    void start() {
        pid = harness::spawn({harness::bin("portlogin"), "1"}, kScale);
        ASSERT_GT(pid, 0);
    }
    // Length in ms of the last DTR drop that ended before time mark t, or -1.
    int64_t dtr_drop_before(uint64_t t) {
        int64_t len = -1;
        uint64_t fell = 0;
        for (const ptyemu::event &e : ptyemu::events(area.state, pty.slave_path)) {
            if (e.kind != ptyemu::EV_LINES || e.ms > t)
                continue;
            if (!(e.value & TIOCM_DTR) && !fell)
                fell = e.ms;
            else if ((e.value & TIOCM_DTR) && fell) {
                len = static_cast<int64_t>(e.ms - fell);
                fell = 0;
            }
        }
        return len;
    }
};

TEST_F(ModemLine, AnswersACallRunsLoginAndSkipsTheResetNextTime) {
    std::string user = harness::ensure_test_user();
    if (user.empty())
        GTEST_SKIP() << "needs root for the test user";
    modemsim::Modem modem(pty, area.state);
    start();
    ASSERT_TRUE(modem.wait_command("ATS0=0", 1, 30000));
    modem.ring();
    ASSERT_TRUE(harness::wait_for([&] { return modem.online(); }, 10000));
    // The answer script ends with its second STATUS, after the last send
    // (whose input flush would eat an early key).
    ASSERT_TRUE(harness::wait_for([&] { return status_words() == 2; }, 10000));
    modem.send("x");
    ASSERT_TRUE(modem.expect("login: ", 20000)) << modem.data() << log_text();
    modem.send(user + "\r");
    ASSERT_TRUE(modem.expect("Password: ")) << modem.data();
    modem.send(std::string(harness::kTestPassword) + "\r");
    ASSERT_TRUE(modem.expect("$ ", 20000)) << modem.data();
    modem.send("echo ok-$((40+2))\r");
    ASSERT_TRUE(modem.expect("ok-42", 20000)) << modem.data();
    modem.send("exit\r");
    ASSERT_TRUE(harness::log_wait(area.log, "User Logged out on port 1(" + pty.tty_name + ")", 20000));
    ASSERT_TRUE(modem.wait_command("ATS0=0", 2, 30000));

    EXPECT_EQ(at_commands(modem),
              (std::vector<std::string>{"ATZ", "AT", "ATS0=0", "ATA", "AT", "ATS0=0"}));
    // DTR was held low for 2 s (scaled) before each attempt.
    for (uint64_t t : {when(modem, "ATZ", 1), when(modem, "AT", 2)})
        EXPECT_GE(dtr_drop_before(t), static_cast<int64_t>(2000 * kScale * 0.95));
}

TEST_F(ModemLine, ErrorToAttentionClosesTheLineAndResetsAgain) {
    modemsim::Modem modem(pty, area.state);
    modem.refuse("AT");
    start();
    ASSERT_TRUE(modem.wait_command("ATZ", 2, 30000));
    modem.accept("AT");
    ASSERT_TRUE(modem.wait_command("ATS0=0", 1, 30000));
    EXPECT_EQ(at_commands(modem), (std::vector<std::string>{"ATZ", "AT", "ATZ", "AT", "ATS0=0"}));
    EXPECT_GE(dtr_drop_before(when(modem, "ATZ", 2)), static_cast<int64_t>(2000 * kScale * 0.95));
}

TEST_F(ModemLine, ErrorToResetDoesNotStopTheAttempt) {
    modemsim::Modem modem(pty, area.state);
    modem.refuse("ATZ");
    start();
    ASSERT_TRUE(modem.wait_command("ATS0=0", 1, 30000));
    EXPECT_EQ(at_commands(modem), (std::vector<std::string>{"ATZ", "AT", "ATS0=0"}));
}

TEST_F(ModemLine, InitStringTooLongForItsScriptIsRefusedWhole) {
    std::string init = "ATS0=0" + std::string(294, 'Q');
    ser_shmem->ports[1].init_chat = shm_strdup(init.c_str());
    modemsim::Modem modem(pty, area.state);
    start();
    ASSERT_TRUE(modem.wait_command("ATZ", 2, 30000));
    EXPECT_EQ(at_commands(modem), (std::vector<std::string>{"ATZ", "AT", "ATZ"}));
    EXPECT_TRUE(harness::log_wait(area.log,
        "err daemon init_chat of port 1 is too long: 300 characters, at most 238"));
}

}  // namespace
