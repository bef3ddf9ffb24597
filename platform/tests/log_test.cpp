// The log sink: exact lines with level and facility names, %m from the
// caller's errno, long messages cut, one line per message even when several
// processes write at once.
#include <gtest/gtest.h>
#include <syslog.h>

#include "platform/tests/area_fixture.h"

using fixture::ImageArea;

namespace {

TEST(Log, LinesNameLevelAndFacility) {
    ImageArea a;
    nsyslog(LOG_ERR, "bad speed %d on %s", 12, "ttyS1");
    nsyslog(LOG_DEBUG, "send (%s)", "AT^M");
    nsyslog(LOG_INFO | LOG_AUTHPRIV, "user %s", "bob");
    nportsyslog(LOG_NOTICE, LOG_LOCAL3, "%s (%s)", "Port3.router", "Router>");
    nportsyslog(LOG_EMERG, LOG_LOCAL7, "x");
    nportsyslog(LOG_WARNING, 12345, "unknown facility");
    nsyslog(LOG_CRIT, "two\nlines\r\n");
    const std::vector<std::string> want = {
        "err daemon bad speed 12 on ttyS1",
        "debug daemon send (AT^M)",
        "info authpriv user bob",
        "notice local3 Port3.router (Router>)",
        "emerg local7 x",
        "warning user unknown facility",
        "crit daemon two lines",
    };
    EXPECT_EQ(a.log_lines(), want);
}

TEST(Log, PercentMIsTheCallersErrno) {
    ImageArea a;
    errno = ENOENT;
    nsyslog(LOG_ERR, "open %s: %m", "/nope");
    EXPECT_EQ(errno, ENOENT);  // left as it was
    errno = EACCES;
    nportsyslog(LOG_ERR, LOG_LOCAL0, "%%m stays, %m");
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "err daemon open /nope: No such file or directory");
    EXPECT_EQ(lines[1], "err local0 %m stays, Permission denied");
}

TEST(Log, LongMessagesAreCut) {
    ImageArea a;
    std::string big(5000, 'y');
    nsyslog(LOG_INFO, "%s%s", big.c_str(), big.c_str());
    nsyslog(LOG_INFO, "after");
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("info daemon yyyy", 0), 0u);
    EXPECT_LE(lines[0].size(), 1100u);
    EXPECT_GE(lines[0].size(), 1000u);
    EXPECT_EQ(lines[1], "info daemon after");
}

TEST(Log, ProcessesWritingAtOnceKeepWholeLines) {
    ImageArea a;
    constexpr int PROCS = 4, LINES = 300;
    std::string pad(200, 'p');
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCS; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < LINES; i++) nsyslog(LOG_INFO, "proc %d line %d %s", p, i, pad.c_str());
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) ASSERT_NE(fixture::wait_child(pid, 30000), -1);
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(PROCS * LINES));
    std::vector<int> next(PROCS, 0);
    for (auto &l : lines) {
        int p, i;
        ASSERT_EQ(sscanf(l.c_str(), "info daemon proc %d line %d", &p, &i), 2) << l;
        ASSERT_TRUE(p >= 0 && p < PROCS);
        EXPECT_EQ(i, next[p]++);  // each process's lines in order, none torn
        EXPECT_EQ(l.size(), l.find(pad) + pad.size());
    }
}

extern "C" void log_and_leave(int) {
    nsyslog(LOG_INFO, "leaving");
    _exit(0);
}

// A handler that logs, as the services' stop handlers do, may interrupt a
// message on its way to syslog(3): the process must still end, not wait for
// ever on a lock the interrupted message holds.
TEST(Log, HandlerThatLogsCanInterruptAMessage) {
    for (int round = 0; round < 5; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("PORTSVC_LOG");  // the syslog(3) road
            struct sigaction sa = {};
            sa.sa_handler = log_and_leave;
            sigaction(SIGTERM, &sa, nullptr);
            (void)!write(ready[1], "", 1);
            for (;;) nsyslog(LOG_DEBUG, "busy %d", round);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        kill(pid, SIGTERM);
        int st = fixture::wait_child(pid, 10000);
        ASSERT_NE(st, -1) << "round " << round << ": the process hung in its handler";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

}  // namespace
