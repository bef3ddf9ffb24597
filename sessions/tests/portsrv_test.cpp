// portsrv on a pty, with sessions in this process, and portctl's session
// commands against real session processes.
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "sessions/tests/sess_fixture.h"

using namespace sesstest;

namespace {

constexpr uint32_t RW = SF_RW | SF_RWSRV;
constexpr uint32_t SNIFF = SF_LAST_USER;

// Reads a session's ring under the port's buffer lock, since portsrv writes into it meanwhile.
std::string locked_text(sess_entry_t *e) {
    shm_signal(kPort);
    std::string s = ring_text(e->from_port);
    shm_unsignal(kPort);
    return s;
}

// Takes everything out of a session's ring and appends it to *got.
void drain_into(sess_entry_t *e, std::string *got) {
    char buf[IO_BUFFER_SIZE];
    shm_signal(kPort);
    // n is what GetBlockFromBuffer took out; the lock is dropped before the copy is appended.
    int n = GetBlockFromBuffer(buf, &e->from_port, sizeof buf);
    shm_unsignal(kPort);
    got->append(buf, static_cast<size_t>(n));
}

// This process stands for the sessions' processes: the server rings them.
volatile sig_atomic_t wakes = 0;
// Counts SIGIO arrivals; tests set wakes to 0, make the server act, then wait for it to rise.
void on_wake(int) { wakes = wakes + 1; }

// Starts portsrv on a pseudo terminal and lets this process, which owns the test entries, be rung
// with SIGIO.
struct SrvTest : SessTest {
    harness::Pty pty;
    pid_t srv = -1;

    void start(const std::string &keys) {
        // Installed before the server starts, since SIGIO's default action would end this process
        // at its first ring.
        signal(SIGIO, on_wake);
        load("shared = yes\nmulti_session = yes\n" + keys, pty.tty_name);
        srv = harness::spawn({harness::bin("portsrv")}, 1.0);
        ASSERT_GT(srv, 0);
        children.push_back(srv);
        ASSERT_TRUE(harness::log_wait(area.log, "Port 1: serving /dev/" + pty.tty_name, 10000))
            << file_text(area.log);
        EXPECT_EQ(ser_shmem->srv_pid, srv);
    }
    // SIGIO makes the server look at what sessions ask for: typed bytes, break_req, dcd_req and
    // flow.
    void ring() { kill(srv, SIGIO); }
    void TearDown() override {
        SessTest::TearDown();
        signal(SIGIO, SIG_DFL);
    }
};

}  // namespace

TEST_F(SrvTest, RelaysBetweenTheDeviceAndEverySession) {
    start("sniff_mode = 2\n");
    sess_entry_t *rw1 = entry("rw1", RW), *rw2 = entry("rw2", RW), *sn = entry("sn", SNIFF);

    // Device output reaches both read-write sessions as is and the sniffing one after a '<' under
    // sniff_mode 2.
    pty.send("hello\n");
    for (sess_entry_t *e : {rw1, rw2})
        EXPECT_TRUE(harness::wait_for([&] { return locked_text(e) == "hello\n"; }, 10000)) << locked_text(e);
    EXPECT_TRUE(harness::wait_for([&] { return locked_text(sn) == "<hello\n"; }, 10000)) << locked_text(sn);

    // Bytes typed in rw1 go to the device once the server is rung, appear in sn after a '>', and
    // leave rw1's to_port ring empty.
    PutBlockInBuffer(&rw1->to_port, "ls\r", 3);
    ring();
    EXPECT_TRUE(pty.expect("ls\r", 10000)) << pty.got();
    EXPECT_TRUE(harness::wait_for([&] { return locked_text(sn) == "<hello\n>ls\r"; }, 10000)) << locked_text(sn);
    EXPECT_TRUE(IsBufferEmpty(&rw1->to_port));
    EXPECT_EQ(locked_text(rw1), "hello\n") << "typed bytes go to sniffing sessions only";

    // A 300 ms break request: the server sends one break on the line and sets break_req back to 0.
    rw2->break_req = 300;
    ring();
    auto breaks = [&] {
        int n = 0;
        for (const ptyemu::event &ev : ptyemu::events(area.state, pty.slave_path)) n += ev.kind == ptyemu::EV_BREAK;
        return n;
    };
    EXPECT_TRUE(harness::wait_for([&] { return breaks() == 1; }, 10000));
    EXPECT_EQ(rw2->break_req, 0);

    // Each round sets the carrier line, asks as wait_dcd_answer does and checks the answer; 1, 0,
    // 1 makes each answer differ from the last.
    for (int carrier : {1, 0, 1}) {
        ASSERT_EQ(ptyemu::set_inputs(area.state, pty.slave_path, carrier ? TIOCM_CD : 0), 0);
        __atomic_store_n(&ser_shmem->dcd_req[kPort], 1, __ATOMIC_SEQ_CST);
        ring();
        EXPECT_TRUE(harness::wait_for([&] { return ser_shmem->dcd_req[kPort] == 0; }, 10000));
        EXPECT_EQ(ser_shmem->dcd_state[kPort], carrier);
    }

    // FLOW_RESUME says the reader made room; the server answers by clearing flow to 0.
    rw1->flow = FLOW_RESUME;
    ring();
    EXPECT_TRUE(harness::wait_for([&] { return rw1->flow == 0; }, 10000));
}

// Data that should not wait for a session's own look: the first output
// after silence, and room made in a ring the session filled with input.
TEST_F(SrvTest, RingsSessionsForFirstOutputAndForRoomToType) {
    start("");
    sess_entry_t *e = entry("rw", RW);
    wakes = 0;
    pty.send("login: ");
    EXPECT_TRUE(harness::wait_for([&] { return wakes > 0; }, 10000)) << "first output after silence";
    EXPECT_EQ(locked_text(e), "login: ");

    // More than half a ring of typed bytes; once the server has sent them on, it rings the session
    // for room to type.
    std::string paste(IO_BUFFER_SIZE / 2 + 100, 'p');
    PutBlockInBuffer(&e->to_port, paste.data(), static_cast<int>(paste.size()));
    wakes = 0;
    ring();
    EXPECT_TRUE(pty.expect(paste, 10000));
    EXPECT_TRUE(harness::wait_for([&] { return wakes > 0; }, 10000)) << "room for more input";
}

// A session process that does not handle SIGIO (here one that has not
// taken the doorbell over) is never rung: SIGIO would end it.
TEST_F(SrvTest, AProcessWithoutASigioHandlerIsNotRung) {
    start("");
    pid_t probe = running_probe("hold", "ivan");
    sess_entry_t *e = entry_of(probe);
    ASSERT_NE(e, nullptr);
    // Two chunks give the server two outputs after silence to ring on; the probe must still be
    // running after both.
    for (const char *chunk : {"first", "second"}) {
        pty.send(chunk);
        EXPECT_TRUE(harness::wait_for([&] { return locked_text(e).find(chunk) != std::string::npos; }, 10000))
            << locked_text(e);
    }
    int status;
    EXPECT_EQ(waitpid(probe, &status, WNOHANG), 0) << "the session process was ended, status " << status;
}

TEST_F(SrvTest, StartsOnceAndClearsItsPidWhenItEnds) {
    start("");
    std::string out;
    // A second server must refuse with exit status 1 and a message naming the running server's
    // pid.
    int st = harness::run({harness::bin("portsrv")}, &out, 1.0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
    std::string refusal = "another port server (pid " + std::to_string(srv) + ") is running on " + area.area;
    EXPECT_NE(out.find(refusal), std::string::npos) << out;
    EXPECT_TRUE(harness::log_wait(area.log, refusal));
    EXPECT_EQ(ser_shmem->srv_pid, srv);

    // On SIGTERM the server exits with 0 and clears srv_pid.
    kill(srv, SIGTERM);
    st = harness::wait_exit(srv, 10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_EQ(ser_shmem->srv_pid, 0);
    EXPECT_TRUE(harness::log_wait(area.log, "portsrv stopped on signal 15"));

    // A pid left by a server that is gone does not hold the next one off.
    ser_shmem->srv_pid = srv;
    pid_t next = harness::spawn({harness::bin("portsrv")}, 1.0);
    children.push_back(next);
    EXPECT_TRUE(harness::wait_for([&] { return ser_shmem->srv_pid == next; }, 10000));
}

// Every session that keeps reading gets every byte; one that stops reading
// holds the device back only for a while, then loses what does not fit.
TEST_F(SrvTest, ReadersGetEveryByteAndAStalledSessionHoldsTheOthersOnlyBriefly) {
    start("");
    sess_entry_t *reader = entry("reader", RW), *stalled = entry("stalled", RW);
    std::string data;
    // About three rings of a repeating a..z pattern, so a lost or reordered byte shows.
    for (int i = 0; i < 3000; i++) data += static_cast<char>('a' + i % 26);
    pty.send(data);
    std::string got;
    EXPECT_TRUE(harness::wait_for([&] {
        drain_into(reader, &got);
        return got.size() >= data.size();
    }, 15000)) << got.size() << " bytes arrived";
    EXPECT_EQ(got, data);
    EXPECT_EQ(reader->flow, 0);
    // stalled keeps the first 1022 bytes, a full ring, with flow marked full; the later bytes are
    // the ones lost.
    std::string held = locked_text(stalled);
    EXPECT_EQ(held, data.substr(0, held.size()));
    EXPECT_EQ(held.size(), 1022u);
    EXPECT_EQ(stalled->flow, FLOW_FULL);
}

TEST_F(SessTest, PortctlListsAndClosesSessions) {
    load("multi_session = yes\n");
    pid_t p1 = running_probe("hold", "ivan");
    pid_t p2 = running_probe("hold", "judy");
    pid_t p3 = running_probe("hold", "kim");
    std::string out;
    // Lists port 1's sessions; each line holds the pid padded to nine columns, then the user.
    int st = harness::run({harness::bin("portctl"), "sessions", "1"}, &out);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Port 1 (ttyS9): 3 session(s)"), std::string::npos) << out;
    for (auto [pid, user] : {std::pair{p1, "ivan"}, {p2, "judy"}, {p3, "kim"}}) {
        std::string line = std::to_string(pid);
        line.resize(9, ' ');
        line += user;
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // At least one entry carries 0x0300, SF_RW | SF_RWSRV, printed with its names.
    EXPECT_NE(out.find("0x0300 rw,rwsrv"), std::string::npos) << out;

    // Exit status 0 when done, 1 when no session matched, 2 for a bad port number or process id.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cmds[] = {
        {{"kill", "1", std::to_string(p1)}, 0, "\r\n\r\nSession Closed.\r\n"},
        {{"kill", "1", "4000000"}, 1, "\r\n\r\nNo session closed.\r\n"},
        {{"kill", "40", "1"}, 2, "portctl: kill: '40' is not a port number (0..32)"},
        {{"kill", "1", "x1"}, 2, "portctl: kill: 'x1' is not a process id"},
        {{"sessions", "-1"}, 2, "portctl: sessions: '-1' is not a port number (0..32)"},
        {{"kill", "1", "all"}, 0, "Sessions of port 1 closed."},
    };
    for (const auto &c : cmds) {
        std::vector<std::string> argv{harness::bin("portctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        st = harness::run(argv, &out, 1.0, 20000);
        // c.args[2 % size] names the third argument, or for the two-word sessions command the
        // first: 2 % 2 is 0.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << c.args[0] << " " << c.args[2 % c.args.size()] << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    for (pid_t p : {p1, p2, p3}) {
        st = harness::wait_exit(p, 10000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    // No live session of another process is left, and counting prunes the entries of ended probes.
    EXPECT_EQ(get_session_counts(kPort), 0);
}
