// Output paths: writes toward the user that the terminal takes in part, the
// priority buffer, blocks handed to the port's sessions, the pending buffer
// toward the device, session reads, and single keys for the pager.
#include <chrono>
#include <csignal>
#include <sys/resource.h>

#include "connect/tests/engine_fixture.h"

using namespace conntest;

namespace {

// A descriptor that takes only `room` more bytes: a file under a size limit.
struct ShortFile {
    int fd;
    struct rlimit old;
    ShortFile(const std::string &path, rlim_t room) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lim = {room, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~ShortFile() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
        close(fd);
    }
};

TEST_F(EngineTest, AFlushTheTerminalTakesInPartKeepsTheTailAtTheStart) {
    load();
    for (int compact : {0, 1}) {
        ShortFile f(area.dir + "/short", 4);
        memcpy(OutBuffer, "0123456789", 10);
        OutBPos = 10;
        if (compact)
            EscWriteBuffer(f.fd, OutBuffer, OutBPos, 1, -1, 1);
        else
            WriteBuffer(f.fd, OutBuffer, OutBPos);
        EXPECT_EQ(OutBPos, 6) << compact;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(OutBuffer), 6), "456789") << compact;
    }
    // A write that fails outright leaves everything in place.
    int full = open("/dev/full", O_WRONLY);
    memcpy(OutBuffer, "abc", 3);
    OutBPos = 3;
    WriteBuffer(full, OutBuffer, OutBPos);
    EXPECT_EQ(OutBPos, 3);
    close(full);
}

TEST_F(EngineTest, ADoorbellNeverHidesASignalThatEndsTheConnection) {
    load();
    // SIGIO held back outside the wait arrives right after a SIGTERM.
    got_int(SIGTERM);
    got_int(SIGIO);
    EXPECT_EQ(got_int_flag, SIGTERM);
    // A failed write to the user retries after a doorbell only, and leaves
    // any other signal recorded for the loop.
    int full = open("/dev/full", O_WRONLY);
    memcpy(OutBuffer, "abc", 3);
    OutBPos = 3;
    WriteBuffer(full, OutBuffer, OutBPos);
    EXPECT_EQ(got_int_flag, SIGTERM);
    EXPECT_FALSE(take_sigio());
    EXPECT_EQ(got_int_flag, SIGTERM);
    got_int_flag = 0;
    got_int(SIGIO);
    EXPECT_TRUE(take_sigio());
    EXPECT_EQ(got_int_flag, 0);
    close(full);
}

TEST_F(EngineTest, TextsAndPriorityBytes) {
    load();
    EXPECT_EQ(out_of([] { write_data("hello world", 0); }), "hello world");
    EXPECT_EQ(out_of([] { write_data("hello world", 5); }), "hello");
    EXPECT_EQ(out_of([] { write_a_line("no line end"); }), "no line end");

    memcpy(Buf, "PRIO", 4);
    Bufwithbytes = 4;
    EXPECT_EQ(out_of([] { EXPECT_EQ(EscWriteBuffer(1, "x", 0, 0, -1, 1), 0); }), "")
        << "a zero-length block sends nothing, not even priority bytes";
    EXPECT_EQ(Bufwithbytes, 4);
    EXPECT_EQ(out_of([] { write_a_line("text"); }), "PRIOtext") << "priority bytes go first";
    EXPECT_EQ(Bufwithbytes, 0);
}

TEST_F(EngineTest, ABlockForDescriptorMinusOneGoesToThePortsSessions) {
    load("sniff_mode = 2\n");
    sess_entry_t *e = attach();
    EXPECT_EQ(EscWriteBuffer(-1, "abc", 3, 0, -1, 1), 0);
    EXPECT_EQ(ring_text(e->from_port), "abc");
    std::string big(1100, 'z');
    EXPECT_EQ(EscWriteBuffer(-1, big.data(), int(big.size()), 0, -1, 1), 1) << "the fan-out's cut is reported";
}

TEST_F(EngineTest, DeviceGetsInputInPiecesOfAtMost400Bytes) {
    load();
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    tmp = &tmp_buf;
    tmp_buf.pos = tmp_buf.len = 0;
    std::string input(1000, 0);
    for (size_t i = 0; i < input.size(); i++) input[i] = char('a' + i % 26);
    put_keys(&InBuffer, input);
    EXPECT_EQ(EscRedirectChar(1, p[1], &InBuffer), 0);
    EXPECT_EQ(CharsInBuffer(&InBuffer), 600);
    std::string got(1000, 0);
    EXPECT_EQ(read(p[0], got.data(), got.size()), 400);

    // A device that takes nothing keeps the piece pending and no new bytes are taken.
    int full = open("/dev/full", O_WRONLY);
    EXPECT_EQ(EscRedirectChar(1, full, &InBuffer), 1);
    EXPECT_EQ(tmp_buf.len, 400);
    EXPECT_EQ(CharsInBuffer(&InBuffer), 200);
    EXPECT_EQ(EscRedirectChar(1, full, &InBuffer), 1);
    EXPECT_EQ(CharsInBuffer(&InBuffer), 200);
    EXPECT_EQ(EscRedirectChar(1, p[1], &InBuffer), 0);
    EXPECT_EQ(EscRedirectChar(1, p[1], &InBuffer), 0);
    EXPECT_EQ(read(p[0], got.data(), got.size()), 600);
    EXPECT_EQ(got.substr(0, 600), input.substr(400));
    close(full);
    close(p[0]);
    close(p[1]);
}

TEST_F(EngineTest, AfterTheLoopThreeFailedDeviceWritesAreRetriedThenDropped) {
    load();
    int full = open("/dev/full", O_WRONLY);
    tmp = &tmp_buf;
    memcpy(tmp_buf.data, "xyz", 3);
    tmp_buf.pos = 0;
    tmp_buf.len = 3;
    EXPECT_EQ(write_pending_buffer(full), 1) << "while the loop runs a failure only keeps the bytes";
    EXPECT_EQ(nretries, 0);
    closing_fd = 1;
    for (int i = 0; i < 3; i++) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(write_pending_buffer(full), 1) << i;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << i;
    }
    EXPECT_EQ(write_pending_buffer(full), 0);
    EXPECT_EQ(tmp_buf.len, 0);
    close(full);
}

TEST_F(EngineTest, SessionReadsTakeWhatFitsAndResumeTheFlow) {
    load();
    sess_entry_t *e = attach();
    std::string data(700, 'd');
    put_keys(&e->from_port, data);
    e->flow = FLOW_FULL;
    unsigned char buf[1024];
    EXPECT_EQ(read_rw_msg(e, buf, 0), 0);
    EXPECT_EQ(read_rw_msg(e, buf, 100), 100);
    EXPECT_EQ(CharsInBuffer(&e->from_port), 600);
    EXPECT_EQ(e->flow, FLOW_RESUME);
    e->sess_flags |= SF_NODATA;
    EXPECT_EQ(read_rw_msg(e, buf, 1000), 0);
    EXPECT_EQ(CharsInBuffer(&e->from_port), 600);
}

volatile sig_atomic_t server_rings = 0;
void count_ring(int) { server_rings = server_rings + 1; }

// The server holds a port back while a session's ring is nearly full; the
// reader that empties such a ring rings it, a reader of a few bytes does not.
TEST_F(EngineTest, TakingFromANearlyFullRingRingsTheServer) {
    load();
    sess_entry_t *e = attach();
    signal(SIGIO, count_ring);
    ser_shmem->srv_pid = getpid();
    const struct {
        int waiting, max, rings;
    } cases[] = {
        {100, 1024, 0},
        {IO_BUFFER_SIZE / 2, 1024, 0},
        {IO_BUFFER_SIZE - 1, 1024, 1},
        {IO_BUFFER_SIZE - 100, 10, 1},
        {IO_BUFFER_SIZE - 100, 0, 0},
    };
    for (const auto &c : cases) {
        InitBuffer(&e->from_port);
        put_keys(&e->from_port, std::string(static_cast<size_t>(c.waiting), 'd'));
        server_rings = 0;
        unsigned char buf[1024];
        read_rw_msg(e, buf, c.max);
        EXPECT_EQ(server_rings, c.rings) << c.waiting << " waiting, " << c.max << " taken";
    }
    ser_shmem->srv_pid = 0;
    signal(SIGIO, SIG_DFL);
}

TEST_F(EngineTest, PagerKeysComeOneAtATime) {
    load();
    with_input("k", [] {
        EXPECT_EQ(read_a_char(0), 'k');
        EXPECT_EQ(read_a_char(0), -1) << "end of input";
    });
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(0);
    dup2(p[0], 0);
    auto t0 = std::chrono::steady_clock::now();
    int r = read_a_char(1);
    auto waited = std::chrono::steady_clock::now() - t0;
    dup2(saved, 0);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(r, -1);
    EXPECT_GE(waited, std::chrono::milliseconds(90));
}

}  // namespace
