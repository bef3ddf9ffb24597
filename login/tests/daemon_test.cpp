// portlogin end to end: real /bin/login on a pty, the test user logging in
// and out, signals while a login runs, and the refused start-ups.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "login/tests/service.h"

namespace {

using svc::Service;

// Marks the test as skipped when harness::ensure_test_user gives an empty result. It has to be a
// macro because GTEST_SKIP returns from the enclosing test body.
#define NEED_TEST_USER()                                          \
    if (harness::ensure_test_user().empty())                      \
        GTEST_SKIP() << "needs root to make the test user";

// Compares the four flag words and the control characters. Line speeds are left out.
bool same_attrs(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The shell's stty changes input mapping, echo and the interrupt character. After logout, the line
// at the next key wait must match the attributes seen at the first key wait, and the same daemon
// must still own port 1.
TEST(Portlogin, LoginRunsACommandAndTheNextKeyFindsTheLineAsFirstOpened) {
    NEED_TEST_USER();
    Service s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.key_wait());
    EXPECT_EQ(s.pid, ser_shmem->owner_pid[1]);
    termios first = s.line_attrs();

    ASSERT_TRUE(s.log_in()) << s.pty.got();
    // Writing the expected text as arithmetic means "out-42" can only come from the shell's
    // output, never from the echo of the typed command. The same holds for jc-2, set-4 and
    // pid-…-42 further on.
    EXPECT_TRUE(s.say("echo out-$((6*7))\r", "out-42")) << s.pty.got();
    // The line is the shell's controlling terminal with job control: the
    // shell's group is the line's foreground group.
    EXPECT_TRUE(s.say("[ $(ps -o tpgid= -p $$) -eq $(ps -o pgid= -p $$) ] && echo jc-$((1+1))\r",
                      "jc-2"))
        << s.pty.got();
    // Settings the user leaves behind must not outlive the login.
    ASSERT_TRUE(s.say("stty -icrnl -echo intr ^X; echo set-$((2+2))\r", "set-4"));
    s.pty.send("exit\n");  // no CR mapping any more

    std::string logout = "info daemon User Logged out on port 1(" + s.pty.tty_name + ")";
    ASSERT_TRUE(harness::log_wait(s.area.log, logout, 10000));
    ASSERT_TRUE(s.key_wait());
    EXPECT_TRUE(same_attrs(first, s.line_attrs()));
    // Exactly one logout line: a second one would mean the login was recorded as ended twice.
    EXPECT_EQ(1, svc::count_lines(s.area.log, "User Logged out"));
    EXPECT_TRUE(s.say("\r", "login: "));
    EXPECT_EQ(s.pid, ser_shmem->owner_pid[1]);
}

// Ctrl-C is a key at the key wait; at the login prompt it ends that login,
// never the service.
TEST(Portlogin, CtrlCEndsOnlyTheLoginItWasTypedTo) {
    NEED_TEST_USER();
    Service s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.key_wait());
    // At the key wait, Ctrl-C is just the key that brings up the prompt. The second Ctrl-C is read
    // by login itself.
    ASSERT_TRUE(s.say("\x03", "login: "));
    s.pty.send("\x03");
    ASSERT_TRUE(harness::log_wait(s.area.log, "User Logged out on port 1", 10000));
    ASSERT_TRUE(s.key_wait());
    EXPECT_TRUE(s.say("\x1c", "login: "));
    EXPECT_FALSE(svc::dead(s.pid));
}

TEST(Portlogin, SigtermDuringALoginEndsTheServiceAndReleasesThePort) {
    NEED_TEST_USER();
    Service s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.log_in()) << s.pty.got();
    // The login is the daemon's first child in /proc. The shell reports its own pid through
    // shell_pid.
    pid_t login = svc::child_of(s.pid), shell = s.shell_pid();
    ASSERT_GT(login, 0);
    ASSERT_GT(shell, 0);

    kill(s.pid, SIGTERM);
    int st = harness::wait_exit(s.pid);
    // The daemon was reaped here, so setting pid to -1 keeps Service's destructor from reaping it
    // again.
    s.pid = -1;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    auto lines = harness::log_lines(s.area.log);
    // Gives the index of the exact line, or lines.size() when it is absent. So stop < exit < size
    // proves that both lines are present and in that order.
    auto at = [&](const std::string &t) { return std::find(lines.begin(), lines.end(), t) - lines.begin(); };
    long stop = at("info daemon Exit user mode on port 1 -"), exit = at("info daemon Exit port from user mode");
    EXPECT_LT(stop, exit);
    EXPECT_LT(exit, long(lines.size()));
    // A port with no owner has owner_pid 0.
    EXPECT_EQ(0, ser_shmem->owner_pid[1]);
    EXPECT_TRUE(harness::wait_for([&] { return svc::dead(login) && svc::dead(shell); }));
}

TEST(Portlogin, SighupKillsTheLoginAndTheServiceGoesOn) {
    NEED_TEST_USER();
    Service s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.log_in()) << s.pty.got();
    pid_t login = svc::child_of(s.pid), shell = s.shell_pid();
    ASSERT_GT(shell, 0);

    kill(s.pid, SIGHUP);
    ASSERT_TRUE(harness::log_wait(s.area.log, "User Logged out on port 1", 10000));
    // What the login left on the line goes with it.
    EXPECT_TRUE(harness::wait_for([&] { return svc::dead(login) && svc::dead(shell); }));
    ASSERT_TRUE(s.key_wait());
    EXPECT_TRUE(s.say("\r", "login: "));
    // SIGHUP leads to a single logout record, and the port keeps its owner.
    EXPECT_EQ(1, svc::count_lines(s.area.log, "User Logged out"));
    EXPECT_EQ(s.pid, ser_shmem->owner_pid[1]);
}

// status is the expected exit status of portlogin.
struct StartCase {
    const char *name;
    std::vector<std::string> args;
    bool load;              // false: the area file is missing
    int status;
    const char *out;        // on stdout/stderr, "" for none
    const char *log;        // a log line, "" when only the exit handler logs
};

TEST(Portlogin, RefusedStartUps) {
    // Port 1 is a proper login line, port 2 has line_type 0, and port 3 has no tty_name. These are
    // the cases the refusals below are aimed at.
    const StartCase cases[] = {
        {"no argument", {}, true, 1, "usage: portlogin PORT", ""},
        {"port 34", {"34"}, true, 1, "port number 34 is above 33", ""},
        {"port 33", {"33"}, true, 1, "", "err daemon con_init: port 33 is outside 0..32"},
        {"negative port", {"-1"}, true, 1, "", "err daemon con_init: port -1 is outside 0..32"},
        {"line_type 0", {"2"}, true, 1, "port 2 is not a login line (line_type 0)", ""},
        {"no tty_name", {"3"}, true, 1, "", "err daemon port 3 is not defined"},
        {"missing area", {"1"}, false, 1, "", "err daemon area file "},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh area, so the log lines and owner_pid values cannot carry over
        // from an earlier case.
        harness::TestArea area;
        if (c.load) {
            ASSERT_EQ(0, area.load("[port 1]\ntty_name = pts/0\nline_type = 1\n"
                                   "[port 2]\ntty_name = pts/0\nline_type = 0\n"
                                   "[port 3]\nline_type = 1\n"))
                << area.err();
        }
        std::vector<std::string> argv = {harness::bin("portlogin")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        // Pauses are scaled down to almost nothing. Output from both stdout and stderr ends up in
        // out.
        int st = harness::run(argv, &out, 0.001);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(c.status, WEXITSTATUS(st));
        if (*c.out)
            EXPECT_NE(std::string::npos, out.find(c.out)) << out;
        else
            EXPECT_EQ("", out);
        // The log must hold exactly these lines, in order, each starting with its expected text.
        // The exit handler's line always comes last, even when start-up is refused before the area
        // is mapped.
        std::vector<std::string> want;
        if (*c.log)
            want.push_back(c.log);
        want.push_back("info daemon Exit port from user mode");
        auto lines = harness::log_lines(area.log);
        ASSERT_EQ(want.size(), lines.size());
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(0u, lines[i].find(want[i])) << lines[i];
        // Only checked when the area was loaded, since a missing area file leaves nothing to read.
        for (int p = 0; c.load && p < MAX_PORTS; p++)
            EXPECT_EQ(0, ser_shmem->owner_pid[p]);
    }
}

}  // namespace
