// portconnect straight to a port's device: bytes both ways, the escape menu
// and its break, the review prompt, CR LF rules, carrier loss, signals, the
// end of the user's input and the idle limit; and the loop's result.
#include <chrono>
#include <climits>
#include <dirent.h>
#include <poll.h>
#include <termios.h>

#include "buffering/buffering.h"
#include "connect/tests/conn_fixture.h"

using namespace conntest;

namespace {

// The menu's tail; the "l : view log buffer" line comes before it only when the port has a
// buffering file open.
const std::string kMenu = "b : send break \r\nx : disconnect port\r\n\r\n \r\n>";

// Truncates, so cases that reuse a file name start from exactly the given content.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

TEST_F(ConnTest, DirectRelayWithEscapeMenu) {
    // db_menu_flag skips the review prompt, so core.data does not hold up the welcome text and is
    // only shown through the menu's 'l' choice.
    load("db_size = 64\ndb_menu_flag = yes\nalias = core\nbreak_interval = 300\n");
    write_file(area.dir + "/core.data", "old output\r\n");
    pid_t pid = connected();
    EXPECT_EQ(user.got(), kWelcome + kHintZ) << "nothing before the welcome text";

    dev.send("core# ");
    EXPECT_TRUE(user.expect("core# ")) << user.got();
    user.send("show version\r");
    EXPECT_TRUE(dev.expect("show version\r")) << dev.got();

    user.clear();
    // ^Z, the control code escape_code derives from escape_char z.
    user.send("\x1a");
    EXPECT_TRUE(user.expect("\r\nl : view log buffer\r\n" + kMenu)) << testing::PrintToString(user.got());
    user.send("l");
    // 'l' echoes the whole disp_txt with 'L' in front, pages the file, then adds CR LF.
    EXPECT_TRUE(user.expect("L\r\nFile content:\r\nold output\r\n\r\n")) << testing::PrintToString(user.got());

    user.clear();
    user.send("\x1a");
    EXPECT_TRUE(user.expect(kMenu));
    user.send("b");
    EXPECT_TRUE(user.expect("B\r\ncontinue..\r\n")) << testing::PrintToString(user.got());
    // The break count comes from the pty emulation's event log; its value must equal
    // break_interval.
    EXPECT_TRUE(harness::wait_for([&] { return breaks() == 1; }, 10000));
    auto evs = ptyemu::events(area.state, dev.slave_path);
    for (const ptyemu::event &ev : evs)
        if (ev.kind == ptyemu::EV_BREAK) {
            EXPECT_EQ(ev.value, 300u);
        }

    user.send("after\r");
    EXPECT_TRUE(dev.expect("after\r"));
    user.clear();
    user.send("\x1ax");  // keys after the escape character in the same read are dropped
    EXPECT_TRUE(user.expect("\r\nl : view log buffer\r\n" + kMenu));
    user.send("x");
    EXPECT_TRUE(user.expect("X\r\nport disconnect\r\n")) << testing::PrintToString(user.got());
    EXPECT_EQ(exit_code(pid), 0) << file_text(err_path);
    dev.drain(200);
    // Only relayed keys reach the device: menu keys and the escape character never do.
    EXPECT_EQ(dev.got(), "show version\rafter\r") << "menu keys never reach the port";
}

TEST_F(ConnTest, DirectBreakSequenceAndCrLfRule) {
    load("break_seq = ~b\ncrlf_mode = 1\n");
    pid_t pid = connected();
    // The connection starts with line_cleared at 0, so a sequence typed before any CR or LF is
    // plain data.
    user.send("~b");  // not at a line start: data
    EXPECT_TRUE(dev.expect("~b"));
    // crlf_mode 1 drops the LF of a CR LF, and the CR re-arms sequence matching.
    user.send("ls\r\n");
    EXPECT_TRUE(dev.expect("ls\r"));
    // Sent in two writes, so the match spans separate reads; the held "~b" never reaches the
    // device.
    user.send("~");
    user.send("b");
    EXPECT_TRUE(harness::wait_for([&] { return breaks() == 1; }, 10000));
    user.send("pwd\r");
    EXPECT_TRUE(dev.expect("pwd\r"));
    EXPECT_EQ(dev.got(), "~bls\rpwd\r") << "the LF of a CR LF read and the sequence are not sent";
    EXPECT_EQ(breaks(), 1);
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid), 0);
}

TEST_F(ConnTest, CarrierLossEndsTheConnection) {
    // With dcd_sensitive, losing CD ends the connection, shows the message to the user and logs
    // it.
    load("dcd_sensitive = yes\ndevice_lines = yes\n");
    ASSERT_EQ(ptyemu::set_inputs(area.state, dev.slave_path, TIOCM_CD | TIOCM_DSR | TIOCM_CTS), 0);
    pid_t pid = connected();
    dev.send("still here");
    EXPECT_TRUE(user.expect("still here"));
    ASSERT_EQ(ptyemu::set_inputs(area.state, dev.slave_path, TIOCM_DSR | TIOCM_CTS), 0);
    EXPECT_TRUE(user.expect("still hereError reading from device, DCD is off.")) << testing::PrintToString(user.got());
    EXPECT_EQ(exit_code(pid), 0);
    EXPECT_TRUE(harness::log_wait(area.log, "notice daemon Error reading from device, DCD is off."));

    // Carrier already off: the welcome text and hint, then the message.
    user.clear();
    pid = portconnect();
    EXPECT_TRUE(user.expect(kWelcome + kHintZ + "Error reading from device, DCD is off.")) << user.got();
    EXPECT_EQ(exit_code(pid), 0);
}

TEST_F(ConnTest, SigioNeverEndsTheLoopAndSigtermRestoresTheTerminal) {
    load("");
    // Opened before connecting, so `before` holds the settings from before raw mode.
    int tty = open(user.slave_path.c_str(), O_RDWR | O_NOCTTY);
    struct termios before;
    ASSERT_EQ(tcgetattr(tty, &before), 0);
    pid_t pid = connected();
    // Each SIGIO is followed by data, proving the relay still runs after the signal.
    for (int i = 0; i < 5; i++) {
        kill(pid, SIGIO);
        dev.send(std::to_string(i));
        EXPECT_TRUE(user.expect(std::to_string(i))) << i << " " << testing::PrintToString(user.got());
    }
    user.send("typed");
    EXPECT_TRUE(dev.expect("typed"));
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal leaves raw mode";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(tty);
}

TEST_F(ConnTest, EndOfUserInputStillDeliversWhatWasTyped) {
    load("");
    pid_t pid = connected();
    user.send("last words\r");
    EXPECT_TRUE(dev.expect("last words\r"));
    // Closing the master ends the user's input; what was already typed must still reach the device
    // before the exit.
    close(user.master);
    user.master = -1;
    EXPECT_EQ(exit_code(pid), 0);
}

// In db_menu_mode 3 only (I)gnore and (D)isplay are offered. 'd' shows the file and then relays.
// 'x' makes check_buffering_option return -1, so the connection ends before the welcome text.
TEST_F(ConnTest, ReviewPromptBeforeRelaying) {
    struct Case {
        std::string key;
        std::string shown;
        bool relays;
    } cases[] = {
        {"d", "D\r\nFile content:\r\nboot log\r\n\r\n", true},
        {"x", "X\r\n", false},
    };
    for (const Case &c : cases) {
        // Loaded inside the loop, so each case starts from a freshly written file.
        load("db_size = 64\ndb_menu_mode = 3\nalias = rt\n");
        write_file(area.dir + "/rt.data", "boot log\r\n");
        user.clear();
        pid_t pid = portconnect();
        EXPECT_TRUE(user.expect("should be performed ( (I)gnore or (D)isplay ) : ")) << user.got();
        EXPECT_EQ(user.got().find(kWelcome), std::string::npos) << "the review comes first";
        user.send(c.key);
        if (c.relays) {
            EXPECT_TRUE(user.expect(c.shown + kWelcome + kHintZ)) << testing::PrintToString(user.got());
            user.send("\x1a");
            EXPECT_TRUE(user.expect(kMenu));
            user.send("x");
        } else {
            EXPECT_TRUE(user.expect(c.shown)) << testing::PrintToString(user.got());
        }
        EXPECT_EQ(exit_code(pid), 0) << c.key;
        EXPECT_EQ(user.got().find(kWelcome) != std::string::npos, c.relays) << c.key;
    }
}

TEST_F(ConnTest, RefusesWhatItCannotServe) {
    load("");
    std::string out;
    // Usage errors and bad port numbers exit with 2; ports that cannot be served exit with 1.
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect")}, &out)), 2);
    EXPECT_NE(out.find("usage: portconnect N"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect"), "40"}, &out)), 2);
    EXPECT_NE(out.find("'40' is not a port number (0..32)"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect"), "5"}, &out)), 1);
    EXPECT_NE(out.find("port 5 is not defined"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect"), "--sniff", "1"}, &out)), 1);
    EXPECT_NE(out.find("port 1 is not served by portsrv"), std::string::npos) << out;

    // The first connection holds port 1, so a second one is refused.
    pid_t first = connected();
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect"), "1"}, &out)), 1);
    EXPECT_NE(out.find("is in use by another connection"), std::string::npos) << out;
    kill(first, SIGTERM);
    EXPECT_EQ(exit_code(first), 0);
}

// The loop's result, seen from a process that runs it with its own ptys.
struct LoopTest : ConnTest {
    // report turns the loop's result into the child's exit code.
    pid_t run_loop(int (*report)(int) = nullptr) {
        // The child makes the user's pty its raw standard input and output and opens the device
        // itself. It points pconf at port 1's shared configuration and ptrauth at an auth_info
        // without a session, then runs tty_connect_handler directly. Its exit code is the result,
        // or report(result).
        pid_t pid = fork();
        if (pid == 0) {
            int tty = open(user.slave_path.c_str(), O_RDWR | O_NOCTTY);
            dup2(tty, 0);
            dup2(tty, 1);
            struct termios t;
            tcgetattr(0, &t);
            cfmakeraw(&t);
            tcsetattr(0, TCSANOW, &t);
            DeviceFd = open(dev.slave_path.c_str(), O_RDWR | O_NOCTTY);
            pconf = &ser_shmem->ports[kE2ePort];
            static auth_info_t ai;
            ai.port = kE2ePort;
            ptrauth = &ai;
            int r = tty_connect_handler(nullptr);
            _exit(report ? report(r) : r);
        }
        kids.push_back(pid);
        EXPECT_TRUE(user.expect(kWelcome + kHintZ, 10000)) << user.got();
        return pid;
    }
};

// The result is 1 when the loop ended with the menu open: 'x' chosen in it, or SIGHUP while it
// shows. It is 0 for a signal during plain relaying, and for a key that is no choice, which prints
// the menu again and closes it.
TEST_F(LoopTest, ResultTellsWhetherTheMenuWasOpen) {
    load("");
    struct Case {
        const char *what;
        std::string keys;
        int sig;
        int result;
    } cases[] = {
        {"disconnect", "x", 0, 1},
        {"SIGTERM", "", SIGTERM, 0},
        {"SIGHUP in the menu", "\x1a", SIGHUP, 1},
        {"SIGUSR1", "", SIGUSR1, 0},
        {"a key that is no choice closes the menu", "q", SIGALRM, 0},
    };
    for (const Case &c : cases) {
        user.clear();
        pid_t pid = run_loop();
        if (!c.keys.empty()) {
            user.send("\x1a");
            EXPECT_TRUE(user.expect(kMenu)) << c.what;
            // The "\x1a" case sends nothing more, so the menu is still open when SIGHUP arrives.
            if (c.keys != "\x1a") user.send(c.keys);
            if (c.keys == "x") {
                EXPECT_TRUE(user.expect("port disconnect\r\n")) << c.what;
            }
            if (c.keys == "q") {
                EXPECT_TRUE(user.expect(kMenu + kMenu)) << c.what;
            }
        }
        // A sig of 0 sends nothing: the 'x' case ends on its own.
        if (c.sig) kill(pid, c.sig);
        EXPECT_EQ(exit_code(pid), c.result) << c.what;
    }
}

// 1 when this process still has a buffering file open.
int data_file_open(int) {
    // Each entry in /proc/self/fd links to what that descriptor has open. "." and ".." fail
    // readlink and are skipped.
    DIR *d = opendir("/proc/self/fd");
    int open_data = 0;
    while (dirent *de = readdir(d)) {
        char link[PATH_MAX] = {};
        std::string path = std::string("/proc/self/fd/") + de->d_name;
        // The array starts zeroed and readlink may fill at most one byte less, so link stays
        // terminated.
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link).ends_with(".data"))
            open_data = 1;
    }
    closedir(d);
    return open_data;
}

TEST_F(LoopTest, ASignalWhileTheMenuIsOpenLeavesNoBufferingFileOpen) {
    load("db_size = 64\nalias = core\n");
    // The exit code here reports an open buffering file, not the loop's result, so 0 means none
    // was left open.
    pid_t pid = run_loop(data_file_open);
    user.send("\x1a");
    EXPECT_TRUE(user.expect("\r\nl : view log buffer\r\n" + kMenu)) << user.got();
    kill(pid, SIGHUP);
    EXPECT_EQ(exit_code(pid), 0);
}

TEST_F(LoopTest, IdleConnectionEndsAfterItsMinute) {
    // An idle_timeout of 1 ends the connection after about a minute; the wait allows up to 150 s.
    load("idle_timeout = 1\n");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = run_loop();
    EXPECT_EQ(exit_code(pid, 150000), 0);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(took.count(), 59);
}

}  // namespace

namespace {

TEST_F(ConnTest, EndingIsBoundedWhenTheTerminalTakesNothing) {
    load("");
    pid_t pid = connected();
    // The user's terminal is no longer read: its queue fills and writes
    // to it block. The device is fed until it takes no more.
    fcntl(dev.master, F_SETFL, fcntl(dev.master, F_GETFL) | O_NONBLOCK);
    std::string flood(4096, 'f');
    int refused = 0;
    // Writes up to 1000 blocks of 4096 bytes, stopping after 20 refused writes with a 20 ms poll
    // between them. The refusals show the relay has stopped taking data.
    for (int i = 0; i < 1000 && refused < 20; i++) {
        if (write(dev.master, flood.data(), flood.size()) > 0) continue;
        refused++;
        struct pollfd p = {dev.master, POLLOUT, 0};
        poll(&p, 1, 20);
    }
    EXPECT_GE(refused, 20) << "the relay never stopped taking data";
    kill(pid, SIGTERM);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exit_code(pid, 30000), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Ending must stay bounded by DRAIN_LIMIT_MS plus 5 s, even with output blocked.
    EXPECT_LT(took.count(), DRAIN_LIMIT_MS + 5000);
}

}  // namespace
