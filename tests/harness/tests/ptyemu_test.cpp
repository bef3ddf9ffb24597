// The preload library seen from a real program (ptyemu_probe) on real ptys.
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

using harness::Pty;
using harness::TestArea;

namespace {

// The probe's output lines that begin with `cmd `, without that word.
std::vector<std::string> results(const std::string &out, const std::string &cmd) {
    std::vector<std::string> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(cmd + " ", 0) == 0)
            r.push_back(line.substr(cmd.size() + 1));
    return r;
}

std::vector<std::string> probe_args(const std::string &slave, std::vector<std::string> cmds) {
    cmds.insert(cmds.begin(), {harness::bin("ptyemu_probe"), slave});
    return cmds;
}

// Runs the probe to its end; its output.
std::string probe(const std::string &slave, std::vector<std::string> cmds, double scale = 0.01) {
    std::string out;
    int st = harness::run(probe_args(slave, std::move(cmds)), &out, scale);
    EXPECT_EQ(st, 0) << out;
    return out;
}

// A probe that keeps running while the test acts on it.
struct LiveProbe {
    pid_t pid = -1;
    int out = -1;
    std::string got;

    LiveProbe(const std::string &slave, std::vector<std::string> cmds, double scale = 0.01) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        pid = harness::spawn(probe_args(slave, std::move(cmds)), scale, -1, p[1], p[1]);
        close(p[1]);
        out = p[0];
    }
    ~LiveProbe() {
        harness::reap(pid);
        close(out);
    }
    bool see(const std::string &needle, int timeout_ms = 10000) {
        return harness::read_until(out, got, needle, timeout_ms);
    }
    // Repeats act until the output shows needle: covers an act that came
    // before the probe was blocked in the call it is meant to end.
    bool see_after(const std::function<void()> &act, const std::string &needle) {
        return harness::wait_for([&] { act(); return see(needle, 50); }, 10000);
    }
};

std::vector<uint32_t> values_of(const std::vector<ptyemu::event> &evs, uint32_t kind) {
    std::vector<uint32_t> v;
    for (auto &e : evs)
        if (e.kind == kind)
            v.push_back(e.value);
    return v;
}

}  // namespace

TEST(PtyEmu, ProgramOutputsAndTestInputs) {
    TestArea a;
    Pty p;
    static_assert((TIOCM_DTR | TIOCM_RTS | TIOCM_DSR | TIOCM_CTS) == 0x126);
    // TIOCMSET with input bits in it changes only the outputs.
    std::string out = probe(p.slave_path, {"open", "get", "set", "0x1c0", "get", "bis", "0x2", "get",
                                           "bic", "0x6", "get"});
    std::vector<std::string> want = {"0 0x126 0", "0 0x120 0", "0 0x122 0", "0 0x120 0"};
    EXPECT_EQ(results(out, "get"), want) << out;
    EXPECT_EQ(values_of(ptyemu::events(a.state, p.slave_path), ptyemu::EV_LINES),
              (std::vector<uint32_t>{0x120, 0x122, 0x120}));

    // The test's inputs replace CD, RI, DSR and CTS and keep the outputs.
    ASSERT_EQ(ptyemu::set_inputs(a.state, p.slave_path, TIOCM_CD | TIOCM_RI | TIOCM_DTR), 0);
    EXPECT_EQ(ptyemu::get_lines(a.state, p.slave_path), uint32_t(TIOCM_CD | TIOCM_RI));
    ASSERT_EQ(ptyemu::set_inputs(a.state, p.slave_path, TIOCM_CD), 0);
    out = probe(p.slave_path, {"open", "bis", "0x2", "get"});
    EXPECT_EQ(results(out, "get"), std::vector<std::string>{"0 0x42 0"}) << out;

    // Lines are kept apart.
    Pty q;
    EXPECT_EQ(ptyemu::get_lines(a.state, q.slave_path), 0u);
    out = probe(q.slave_path, {"open", "get"});
    EXPECT_EQ(results(out, "get"), std::vector<std::string>{"0 0x126 0"}) << out;
}

TEST(PtyEmu, ReusedPtyNumberStartsFresh) {
    TestArea a;
    std::string name;
    {
        Pty r;
        name = r.slave_path;
        ASSERT_EQ(ptyemu::set_inputs(a.state, r.slave_path, TIOCM_CD), 0);
    }
    Pty s;  // the lowest free number: usually the one just freed
    if (s.slave_path != name)
        GTEST_SKIP() << "another process took " << name;
    EXPECT_EQ(ptyemu::get_lines(a.state, s.slave_path), 0u);
    EXPECT_TRUE(ptyemu::events(a.state, s.slave_path).empty());
}

TEST(PtyEmu, ModemWaitEndsOnRequestedLineOnly) {
    TestArea a;
    Pty p;
    LiveProbe pr(p.slave_path, {"open", "wait", "0x40", "get"});
    ASSERT_TRUE(pr.see("waiting"));
    ASSERT_EQ(ptyemu::set_inputs(a.state, p.slave_path, TIOCM_RI | TIOCM_DSR), 0);
    EXPECT_FALSE(pr.see("wait ", 300)) << "woke on a line it did not ask for: " << pr.got;
    uint32_t cd = 0;
    EXPECT_TRUE(pr.see_after(
        [&] {
            cd ^= TIOCM_CD;
            ptyemu::set_inputs(a.state, p.slave_path, TIOCM_RI | TIOCM_DSR | cd);
        },
        "wait 0 0"))
        << pr.got;
    EXPECT_EQ(harness::wait_exit(pr.pid), 0);
}

TEST(PtyEmu, ModemWaitInterruptedBySignal) {
    TestArea a;
    Pty p;
    LiveProbe pr(p.slave_path, {"open", "wait", "0x40"});
    ASSERT_TRUE(pr.see("waiting"));
    EXPECT_TRUE(pr.see_after([&] { kill(pr.pid, SIGUSR1); }, "wait -1 EINTR")) << pr.got;
}

TEST(PtyEmu, BreaksAreLoggedWithTheirDuration) {
    TestArea a;
    Pty p;
    // TCSBRK with a non-zero argument only drains output: no break.
    std::string out = probe(p.slave_path, {"open", "brk", "500", "brk", "0", "tcsbrkp", "3", "tcsbrk",
                                           "0", "tcsbrk", "1", "sbrk", "cbrk"});
    for (const char *cmd : {"brk", "tcsbrkp", "tcsbrk"})
        for (auto &r : results(out, cmd))
            EXPECT_EQ(r, "0 0") << cmd << "\n" << out;
    auto breaks = values_of(ptyemu::events(a.state, p.slave_path), ptyemu::EV_BREAK);
    ASSERT_EQ(breaks.size(), 5u) << out;
    EXPECT_EQ(std::vector<uint32_t>(breaks.begin(), breaks.begin() + 4),
              (std::vector<uint32_t>{500, 0, 3, 0}));
    EXPECT_LT(breaks[4], 10000u);  // the held break's length in ms
}

TEST(PtyEmu, EventLogKeepsTheNewestInOrder) {
    TestArea a;
    Pty p;
    for (uint32_t i = 0; i < 600; i++)
        ASSERT_EQ(ptyemu::set_inputs(a.state, p.slave_path, (i & 1) ? TIOCM_CD : 0), 0);
    auto evs = ptyemu::events(a.state, p.slave_path);
    ASSERT_EQ(evs.size(), 512u);
    for (size_t i = 1; i < evs.size(); i++) {
        EXPECT_LE(evs[i - 1].ms, evs[i].ms);
        EXPECT_NE(evs[i - 1].value & TIOCM_CD, evs[i].value & TIOCM_CD) << i;
    }
    EXPECT_EQ(evs.back().value & TIOCM_CD, uint32_t(TIOCM_CD));  // the last call raised CD
}

TEST(PtyEmu, SleepsAreScaled) {
    // Each asks for 2 s; at 0.01 the whole run takes a fraction of that.
    std::string out = probe("-", {"sleep", "2", "usleep", "2000000", "nanosleep", "2000", "cnsleep", "2000"});
    for (const char *cmd : {"sleep", "usleep", "nanosleep", "cnsleep"}) {
        auto r = results(out, cmd);
        ASSERT_EQ(r.size(), 1u) << cmd << "\n" << out;
        long ret = -2, ms = -1;
        sscanf(r[0].c_str(), "%ld %ld", &ret, &ms);
        EXPECT_EQ(ret, 0) << cmd;
        EXPECT_LT(ms, 1500) << cmd;
    }
}

TEST(PtyEmu, InterruptedSleepReportsTimeLeftInProgramTime) {
    // 100000 s at 0.01 is 1000 s of real time; a signal ends it early, and
    // what is left is counted back in the program's seconds.
    LiveProbe pr("-", {"sleep", "100000"});
    ASSERT_TRUE(pr.see("ready"));
    ASSERT_TRUE(pr.see_after([&] { kill(pr.pid, SIGUSR1); }, "sleep ")) << pr.got;
    EXPECT_EQ(harness::wait_exit(pr.pid), 0);
    pr.see("(the end)");
    unsigned left = 0;
    sscanf(pr.got.substr(pr.got.find("sleep ")).c_str(), "sleep %u", &left);
    EXPECT_GT(left, 1000u) << pr.got;
    EXPECT_LE(left, 100000u) << pr.got;
}

TEST(PtyEmu, AlarmsAreScaledAndNeverCancelled) {
    setenv("PTYEMU_ALARM_SCALE", "0.01", 1);
    std::string out = probe("-", {"alarm", "100000", "itimer", "alarm", "0"});
    // Scaled below a microsecond, the timer must still be armed, not cancelled.
    setenv("PTYEMU_ALARM_SCALE", "1e-9", 1);
    std::string tiny = probe("-", {"alarm", "1", "pause"});
    unsetenv("PTYEMU_ALARM_SCALE");

    auto alarms = results(out, "alarm");
    ASSERT_EQ(alarms.size(), 2u) << out;
    EXPECT_EQ(alarms[0], "0");
    auto it = results(out, "itimer");
    ASSERT_EQ(it.size(), 1u) << out;
    EXPECT_GT(atol(it[0].c_str()), 0);
    EXPECT_LE(atol(it[0].c_str()), 1000 * 1000);  // 1000 s, not 100000 s
    // The old alarm's time left comes back in the program's seconds.
    EXPECT_GT(atol(alarms[1].c_str()), 1000) << out;
    EXPECT_LE(atol(alarms[1].c_str()), 100000) << out;
    EXPECT_EQ(results(tiny, "signal"), std::vector<std::string>{std::to_string(SIGALRM)}) << tiny;
}

TEST(PtyEmu, EverythingElsePassesThrough) {
    Pty p;
    {
        TestArea a;
        // Not pty slaves: the kernel answers.
        for (const char *dev : {"/dev/null", "/dev/ptmx"}) {
            std::string out = probe(dev, {"open", "get"});
            EXPECT_EQ(results(out, "get"), std::vector<std::string>{"-1 0x0 ENOTTY"}) << dev;
        }
    }
    // Without a state file, a pty slave is left to the kernel, and without
    // a scale sleeps are real.
    ASSERT_EQ(getenv("PTYEMU_STATE"), nullptr);
    std::string out = probe(p.slave_path, {"open", "get", "usleep", "200000"}, 0);
    EXPECT_EQ(results(out, "get"), std::vector<std::string>{"-1 0x0 ENOTTY"}) << out;
    long ret = -2, ms = -1;
    auto us = results(out, "usleep");
    ASSERT_EQ(us.size(), 1u);
    sscanf(us[0].c_str(), "%ld %ld", &ret, &ms);
    EXPECT_GE(ms, 200);
}
