// The modem-state byte of a pty's emulated lines, as a program with the
// emulation preloaded sees them.
#include <sys/ioctl.h>

#include "connect/tests/conn_fixture.h"

using namespace conntest;

namespace {

TEST(ModemState, LineStatesAndChangeMarks) {
    harness::TestArea area;
    harness::Pty line;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = harness::spawn({harness::bin("modem_probe"), line.slave_path}, 0.01, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    struct Step {
        uint32_t lines;
        const char *previous;
        const char *expected;
    } steps[] = {
        {TIOCM_CD | TIOCM_CTS, "00", "9f"},           // first byte: every change mark
        {TIOCM_CTS, "9f", "18"},                      // carrier dropped
        {TIOCM_CTS | TIOCM_RI, "18", "54"},           // ring on
        {TIOCM_CTS, "54", "14"},                      // ring off marks a change too
        {TIOCM_CTS, "14", "10"},                      // nothing changed
        {TIOCM_CD | TIOCM_DSR | TIOCM_CTS, "1f", "ba"},  // only the line bits of previous count
    };
    for (const Step &s : steps) {
        ASSERT_EQ(ptyemu::set_inputs(area.state, line.slave_path, s.lines), 0);
        std::string q = std::string(s.previous) + "\n";
        ASSERT_EQ(write(in[1], q.data(), q.size()), ssize_t(q.size()));
        std::string got;
        ASSERT_TRUE(harness::read_until(out[0], got, "\n", 10000)) << "previous " << s.previous;
        EXPECT_EQ(got, std::string(s.expected) + "\n") << "previous " << s.previous;
    }
    close(in[1]);
    close(out[0]);
    harness::wait_exit(pid, 10000);
    harness::reap(pid);
}

}  // namespace
