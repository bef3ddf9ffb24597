// The expect and send primitives against a real pty: the test plays the far
// end on the master side.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

#include "chat/tests/chat_fixture.h"

namespace {

using chatfix::ChatLine;
using chatfix::alarm_running;
using chatfix::queued;

using ExpectTest = ChatLine;
using SendTest = ChatLine;

TEST_F(ExpectTest, MatchesAcrossSeparateArrivalsAndCancelsTheLimit) {
    // "xxO" arrives first and "K" only after the chat side has read everything queued, so the
    // match must span two reads.
    std::thread far([&] {
        pty.send("xxO");
        if (consumed())
            pty.send("K");
    });
    EXPECT_EQ(chat_expect(fd, "OK", nullptr, 0), 0);
    far.join();
    EXPECT_FALSE(alarm_running());
    EXPECT_TRUE(log.has("debug", "chat_expect(OK, 10)"));
    EXPECT_TRUE(log.has("debug", "chat_expect - got it"));
}

TEST_F(ExpectTest, ComparisonIsExactCase) {
    // A one-second limit makes the failed comparison end in a timeout, which chat_expect records
    // in timed_out.
    chat_timeout = 1;
    pty.send("Ok");
    EXPECT_EQ(chat_expect(fd, "OK", nullptr, 0), -1);
    EXPECT_EQ(timed_out, 1);
    EXPECT_TRUE(log.has("debug", "chat_expect(OK): timeout"));
}

TEST_F(ExpectTest, ShortLimitIsWaitedInFull) {
    chat_timeout = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(chat_expect(fd, "OK", nullptr, 0), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
    EXPECT_TRUE(log.has("debug", "read_char: timed out in poll"));
}

// The letters run A to Z and on. Only the first 63 plus three # signs are queued, yet the expect
// succeeds, reading exactly 63 bytes and leaving the 3 signs queued.
TEST_F(ExpectTest, LongTextMatchesOnItsFirst63Characters) {
    std::string text(70, 'a');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('A' + i % 26);
    pty.send(text.substr(0, 63) + "###");
    ASSERT_TRUE(harness::wait_for([&] { return queued(fd) == 66; }));
    EXPECT_EQ(chat_expect(fd, text.c_str(), nullptr, 0), 0);
    EXPECT_EQ(queued(fd), 3);
}

TEST_F(ExpectTest, EscapedDashIsNoAlternative) {
    // The text is sent with its backslash, because in expect text an escaped dash is kept as
    // backslash and dash rather than cut as an alternative.
    pty.send("a\\-b");
    EXPECT_EQ(chat_expect(fd, "a\\-b", nullptr, 0), 0);
}

TEST_F(ExpectTest, SubSendRunsAfterTimeoutThenNextAlternativeIsAwaited) {
    chat_timeout = 1;
    int r = -2;
    std::thread chat([&] { r = chat_expect(fd, "abc-\\r-abc", nullptr, 0); });
    // The far end waits for the translated CR and the CR every send adds, which shows the sub-send
    // ran after the one-second timeout, and only then supplies abc.
    bool crs = pty.expect("\r\r", 10000);
    pty.send("abc");
    chat.join();
    EXPECT_TRUE(crs);
    EXPECT_EQ(r, 0);
    pty.drain(200);
    EXPECT_EQ(pty.got(), "\r\r");  // the translated CR and the closing one
    EXPECT_TRUE(log.has("debug", "chat_expect(abc): timeout (retry)"));
}

TEST_F(ExpectTest, ChainEndingInASendSucceedsOnceSent) {
    chat_timeout = 1;
    // xyz is the sub-send after abc times out; with nothing left to expect, sending it counts as
    // success.
    EXPECT_EQ(chat_expect(fd, "abc-xyz", nullptr, 0), 0);
    EXPECT_TRUE(pty.expect("xyz\r"));
    EXPECT_FALSE(alarm_running());
}

TEST_F(ExpectTest, FourthEndOfFileEndsTheExpect) {
    chat_timeout = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Shutting the peer's write side makes every read return 0 at once, and chat_timeout 0 sets no
    // limit, so only the end-of-file count can end the expect.
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(chat_expect(sv[0], "OK", nullptr, 0), -1);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(log.count("debug", "read_char: read 0 chars"), 4);
    EXPECT_EQ(log.count("debug", "chat_expect (OK) - got () with error"), 4);
    EXPECT_TRUE(log.has("debug", "chat_expect(OK): interrupted"));
}

// A time-out left over from an earlier limited expect must not turn a dead
// line into a time-out of an unlimited one: that would run the sub-send and
// report success.
TEST_F(ExpectTest, EarlierTimeoutDoesNotMakeADeadLineSucceed) {
    timed_out = 1;
    chat_timeout = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(chat_expect(sv[0], "OK-AT", nullptr, 0), -1);
    char got[16];
    // With nothing to receive, recv fails at once under MSG_DONTWAIT; any bytes received would be
    // the AT sub-send.
    EXPECT_EQ(recv(sv[1], got, sizeof got, MSG_DONTWAIT), -1) << "the sub-send went out";
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(log.count("debug", "read_char: read 0 chars"), 4);
    EXPECT_TRUE(log.has("debug", "chat_expect(OK): interrupted"));
}

// An empty handler lets SIGUSR1 interrupt the poll without ending the process, as the signal's
// default action would.
extern "C" void on_usr1(int) {}

// Interrupts the polls of `target` with SIGUSR1 until n read failures are in
// the log, one at a time, then sends `then` to the line.
void interrupt_reads(chatfix::LogSink &log, harness::Pty &pty, pthread_t target, int n,
                     const std::string &then) {
    const std::string err = "read_char: poll: 4(Interrupted system call)";
    for (int k = 1; k <= n; ++k) {
        // A signal may land while the thread is outside poll and be lost, so up to 50 signals are
        // tried, each given a second to show in the log.
        for (int tries = 0; tries < 50 && log.count("debug", err) < k; ++tries) {
            pthread_kill(target, SIGUSR1);
            harness::wait_for([&] { return log.count("debug", err) >= k; }, 1000);
        }
    }
    pty.send(then);
}

TEST_F(ExpectTest, ThreeReadErrorsAreToleratedTheFourthIsNot) {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    for (int errors : {3, 4}) {
        chatfix::LogSink round;
        // Each round reads its own sink, so the counts below start from zero.
        std::thread far(interrupt_reads, std::ref(round), std::ref(pty), pthread_self(), errors, "OK");
        int r = chat_expect(fd, "OK", nullptr, 0);
        far.join();
        // Three failed reads are tolerated and OK then matches; the fourth failure ends the expect
        // with -1.
        EXPECT_EQ(r, errors == 3 ? 0 : -1) << errors << " errors";
        EXPECT_EQ(round.count("debug", "chat_expect (OK) - got () with error"), errors);
        EXPECT_EQ(round.has("debug", "chat_expect(OK): interrupted"), errors == 4);
        tcflush(fd, TCIFLUSH);
    }
    signal(SIGUSR1, SIG_DFL);
}

TEST_F(ExpectTest, CaptureTakesTheRestOfTheLine) {
    char cap[CHAT_CAPTURE_SIZE] = "old";
    pty.send("junkCONNECT   115200/V42\r\nrest");
    // 30 is the whole text: 4 bytes of junk, 7 of CONNECT, 3 blanks, 10 to capture, CR LF and 4 of
    // rest.
    ASSERT_TRUE(harness::wait_for([&] { return queued(fd) == 30; }));
    EXPECT_EQ(chat_expect(fd, "CONNECT@", cap, sizeof cap), 0);
    EXPECT_STREQ(cap, "115200/V42");
    // The CR ends the capture and is read, while the LF and the rest stay queued.
    EXPECT_EQ(queued(fd), 5);  // "\nrest" is left for the next reader
}

TEST_F(ExpectTest, CaptureNeverWritesPastItsBuffer) {
    char area[48];
    memset(area, 'Z', sizeof area);
    pty.send("CONNECT " + std::string(100, 'a') + "\rnext");
    // A 16-byte limit holds 15 characters and the terminator, so bytes 16 to 47 must keep their Z.
    EXPECT_EQ(chat_expect(fd, "CONNECT@", area, 16), 0);
    EXPECT_EQ(std::string(area), std::string(15, 'a'));
    for (size_t i = 16; i < sizeof area; ++i)
        ASSERT_EQ(area[i], 'Z') << "byte " << i;
    // After the capture area fills, the rest of the line through its CR is still read, leaving
    // only next queued.
    EXPECT_EQ(queued(fd), 4);  // the long line was read to its end, no further
}

TEST_F(ExpectTest, LoneCaptureMarkMatchesAnyCharacter) {
    char cap[CHAT_CAPTURE_SIZE] = "";
    pty.send("x hello\n");
    // The lone mark matches the x; the blank after it is skipped and hello is captured up to the
    // LF.
    EXPECT_EQ(chat_expect(fd, "@", cap, sizeof cap), 0);
    EXPECT_STREQ(cap, "hello");
}

TEST_F(ExpectTest, CaptureFollowsOnlyTheMarkedAlternative) {
    char cap[CHAT_CAPTURE_SIZE] = "untouched";
    pty.send("OK 123\r\n");
    ASSERT_TRUE(harness::wait_for([&] { return queued(fd) == 8; }));
    // OK is compared whole and nothing is captured after it.
    EXPECT_EQ(chat_expect(fd, "OK-AT-CONNECT@", cap, sizeof cap), 0);
    EXPECT_STREQ(cap, "untouched");
    EXPECT_EQ(queued(fd), 6);
}

TEST_F(ExpectTest, CaptureCutShortStaysTerminated) {
    chat_timeout = 1;
    char cap[CHAT_CAPTURE_SIZE];
    memset(cap, 'Z', sizeof cap);
    pty.send("CONNECT 9600");
    EXPECT_EQ(chat_expect(fd, "CONNECT@", cap, sizeof cap), -1);
    EXPECT_STREQ(cap, "9600");
    EXPECT_TRUE(log.has("debug", "chat_expect(CONNECT@): timeout"));
}

TEST_F(ExpectTest, EmptyExpectNeitherArmsNorReads) {
    timed_out = 1;
    pty.send("data");
    ASSERT_TRUE(harness::wait_for([&] { return queued(fd) == 4; }));
    EXPECT_EQ(chat_expect(fd, "", nullptr, 0), 0);
    EXPECT_FALSE(alarm_running());
    // timed_out stays 1 and all 4 bytes stay queued, because an empty expect returns 0 before
    // touching the timer or the line.
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(queued(fd), 4);
}

TEST_F(ExpectTest, FailedAllocationFailsCleanly) {
    // chat_alloc returns null with ENOMEM, which %m prints in the crit message; afterwards
    // chat_send writes nothing either.
    chat_alloc = chatfix::no_memory;
    pty.send("OK");
    EXPECT_EQ(chat_expect(fd, "OK", nullptr, 0), -1);
    EXPECT_FALSE(alarm_running());
    EXPECT_TRUE(log.has("crit", "malloc: Cannot allocate memory"));
    chat_send(fd, "ATZ");
    EXPECT_EQ(pty.drain(200), 0u);
}

TEST_F(SendTest, WritesTranslatedTextAndInBandCommands) {
    struct row {
        const char *word;
        std::string bytes;
    };
    // A | written on the chat side after each send marks that everything before it has reached the
    // far end. \c drops the closing CR, an octal NUL arrives as a NUL byte, an octal backslash
    // starts no in-band command, and \p sends nothing.
    const row rows[] = {
        {"ATZ", "ATZ\r"},
        {"", "\r"},
        {"abc\\c", "abc"},
        {"^C", "\x03\r"},
        {"a\\-b", "a-b\r"},
        {"x\\0y", std::string("x\0y\r", 4)},
        {"\\134d", "\\d\r"},
        {"a\\pb\\\\", "ab\\\r"},
        {"TIMEOUT", "TIMEOUT\r"},
    };
    chat_send_delay = 0;
    for (const row &r : rows) {
        pty.clear();
        chat_send(fd, r.word);
        ASSERT_EQ(write(fd, "|", 1), 1);
        ASSERT_TRUE(pty.expect("|")) << r.word;
        EXPECT_EQ(pty.got(), r.bytes + "|") << r.word;
    }
}

TEST_F(SendTest, PausesAndDiscardsUnreadInputFirst) {
    pty.send("stale");
    ASSERT_TRUE(harness::wait_for([&] { return queued(fd) == 5; }));
    auto t0 = std::chrono::steady_clock::now();
    chat_send(fd, "\\d\\dX");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(2100));  // 0.1 s pause and two 1 s waits
    EXPECT_EQ(queued(fd), 0);
    EXPECT_TRUE(pty.expect("X\r"));
    EXPECT_TRUE(log.has("debug", "chat_send(\\d\\dX)"));
}

}  // namespace
