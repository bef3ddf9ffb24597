// The parts of the chat engine that touch the modem lines (WAIT DCD, DTR
// drop, break), run in chat_run with the pty modem-line emulation.
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "chat/tests/chat_fixture.h"

namespace {

struct LinesTest : ::testing::Test {
    chatfix::LogSink log;
    harness::Pty pty;
    pid_t pid = -1;

    void SetUp() override { ASSERT_EQ(ptyemu::init(log.area.state), 0); }
    void TearDown() override {
        if (pid > 0)
            harness::reap(pid);
    }
    void run(const std::string &script) {
        pid = harness::spawn({harness::bin("chat_run"), pty.slave_path, script});
        ASSERT_GT(pid, 0);
    }
    // Exit status of chat_run, or -1 when it did not end in time.
    int status(int timeout_ms = 10000) {
        int st = harness::wait_exit(pid, timeout_ms);
        if (st == -1)
            return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void carrier(bool on) { carrier(log.area.state, on); }
    void carrier(const std::string &state, bool on) {
        ptyemu::set_inputs(state, pty.slave_path, TIOCM_DSR | TIOCM_CTS | (on ? TIOCM_CD : 0));
    }
    bool waiting() {
        return log.has("debug", "chatarray: special word: WAIT, index: 1, code: 1, req. words: 2");
    }
};

TEST_F(LinesTest, WaitWithLimitReturnsWhenCarrierRises) {
    carrier(false);
    run("TIMEOUT 30 WAIT DCD");
    ASSERT_TRUE(harness::wait_for([&] { return waiting(); }));
    carrier(true);
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(log.has("debug", "Carrier detected"));
}

TEST_F(LinesTest, WaitWithLimitTimesOut) {
    carrier(false);
    run("TIMEOUT 1 WAIT DCD");
    EXPECT_EQ(status(), 1);
    EXPECT_TRUE(log.has("debug", "special_chat_wait: timed out"));
}

TEST_F(LinesTest, WaitWithoutLimitEndsOnAnyCarrierChange) {
    // A drop ends the wait as well as a rise; the change must come after the
    // wait has begun, so the carrier is flipped until the program ends.
    for (bool start : {true, false}) {
        chatfix::LogSink round;
        ASSERT_EQ(ptyemu::init(round.area.state), 0);
        carrier(round.area.state, start);
        run("TIMEOUT 0 WAIT DCD");
        ASSERT_TRUE(harness::wait_for([&] { return round.has("debug",
            "chatarray: special word: WAIT, index: 1, code: 1, req. words: 2"); }));
        int st = -1;
        bool on = start;
        for (int i = 0; i < 50 && st == -1; ++i) {
            on = !on;
            carrier(round.area.state, on);
            st = status(200);
        }
        EXPECT_EQ(st, 0) << "carrier " << (start ? "dropping" : "rising");
        EXPECT_TRUE(round.has("debug", "Carrier detected"));
    }
}

TEST_F(LinesTest, SendDropsDtrAndSendsABreak) {
    run("\"\" A\\lB\\K");
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(pty.expect("AB\r"));
    std::vector<ptyemu::event> ev = ptyemu::events(log.area.state, pty.slave_path);
    int dtr_drops = 0, dtr_raises = 0, breaks = 0;
    bool low = false;
    for (const ptyemu::event &e : ev) {
        if (e.kind == ptyemu::EV_BREAK) {
            EXPECT_FALSE(low);
            ++breaks;
        } else if (!(e.value & TIOCM_DTR) && !low) {
            low = true;
            ++dtr_drops;
        } else if ((e.value & TIOCM_DTR) && low) {
            low = false;
            ++dtr_raises;
        }
    }
    EXPECT_EQ(dtr_drops, 1);
    EXPECT_EQ(dtr_raises, 1);
    EXPECT_EQ(breaks, 1);
}

}  // namespace
