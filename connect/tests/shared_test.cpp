// portconnect through portsrv: a read-write session relaying both ways,
// its menu break carried out by the server, and a sniffing session that
// shows the traffic with its markers and sends nothing.
#include "connect/tests/conn_fixture.h"
#include "sessions/sessions.h"

using namespace conntest;

namespace {

// The menu that Ctrl-Z (\x1a) brings up. Both menu steps compare it byte for byte, with the
// trailing prompt.
const std::string kMenuList = "b : send break \r\nx : disconnect port\r\n\r\n \r\n>";

TEST_F(ConnTest, SharedRelayAndMenuBreakThroughTheServer) {
    // break_interval is the length checked on every break event at the end of the test. break_seq
    // ~b is typed later as a second way to send a break.
    load("shared = yes\nmulti_session = yes\nbreak_interval = 200\nbreak_seq = ~b\n");
    start_server();
    pid_t pid = connected();
    EXPECT_EQ(user.got(), "\r\n" + kWelcome + kHintZ);
    // The server holds a session entry for the port while the client is connected. The test later
    // checks that this entry is released.
    ASSERT_NE(ser_shmem->sess_list[kE2ePort].get(), nullptr);

    dev.send("switch> ");
    EXPECT_TRUE(user.expect("switch> ")) << user.got();
    user.send("show ports\r");
    EXPECT_TRUE(dev.expect("show ports\r")) << dev.got();

    user.clear();
    user.send("\x1a");
    EXPECT_TRUE(user.expect(kMenuList));
    user.send("b");
    EXPECT_TRUE(user.expect("B\r\ncontinue..\r\n")) << testing::PrintToString(user.got());
    // The server carries out the menu break, and breaks() counts it on the emulated device.
    EXPECT_TRUE(harness::wait_for([&] { return breaks() == 1; }, 10000));

    // Only the "\r" reaches the device, which gives the second "\r" in the final device text. The
    // "~b" is taken as the break sequence.
    user.send("\r~b");
    EXPECT_TRUE(harness::wait_for([&] { return breaks() == 2; }, 10000)) << "the break sequence, too";

    user.clear();
    user.send("\x1a");
    EXPECT_TRUE(user.expect(kMenuList));
    user.send("x");
    EXPECT_TRUE(user.expect("X\r\nport disconnect\r\n"));
    EXPECT_EQ(exit_code(pid), 0) << file_text(err_path);
    EXPECT_EQ(ser_shmem->sess_list[kE2ePort].get(), nullptr) << "the entry is released";
    dev.drain(200);
    EXPECT_EQ(dev.got(), "show ports\r\r") << testing::PrintToString(dev.got());
    // Each break the device saw must last the configured 200.
    for (const ptyemu::event &ev : ptyemu::events(area.state, dev.slave_path))
        if (ev.kind == ptyemu::EV_BREAK) {
            EXPECT_EQ(ev.value, 200u);
        }
}

TEST_F(ConnTest, SniffingShowsTrafficWithMarkersAndSendsNothing) {
    load("shared = yes\nmulti_session = yes\nsniff_mode = 2\n");
    start_server();
    pid_t rw = connected();
    harness::Pty watcher;
    int tty = open(watcher.slave_path.c_str(), O_RDWR | O_NOCTTY);
    pid_t sn = harness::spawn({harness::bin("portconnect"), "--sniff", "1"}, 0.01, tty, tty);
    close(tty);
    kids.push_back(sn);
    EXPECT_TRUE(watcher.expect("Type ^C to leave.\r\n")) << watcher.got();

    dev.send("login: ");
    EXPECT_TRUE(user.expect("login: "));
    user.send("admin\r");
    EXPECT_TRUE(dev.expect("admin\r"));
    // Device output shows inside angle brackets and the user's input shows bare.
    EXPECT_TRUE(watcher.expect("<login: >admin\r")) << testing::PrintToString(watcher.got());

    // The sniffer's typing, then Ctrl-C to leave. The device text checked afterwards proves none
    // of it was relayed.
    watcher.send("reboot\r");
    watcher.send("\x03");
    EXPECT_EQ(exit_code(sn), 0);
    dev.drain(200);
    EXPECT_EQ(dev.got(), "admin\r") << "nothing typed by the sniffer reaches the port";
    kill(rw, SIGTERM);
    EXPECT_EQ(exit_code(rw), 0);
}

TEST_F(ConnTest, SharedPortNeedsItsServer) {
    load("shared = yes\n");
    std::string out;
    // No start_server here, so portconnect must refuse the shared port with status 1.
    EXPECT_EQ(WEXITSTATUS(harness::run({harness::bin("portconnect"), "1"}, &out)), 1);
    EXPECT_NE(out.find("port 1 is shared, but no port server (portsrv) is running"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(ConnTest, EndingIsBoundedWhenTheServerTakesNothing) {
    load("shared = yes\n");
    start_server();
    pid_t pid = connected();
    // A stopped server takes nothing, so the user's bytes stay queued in the entry's to_port
    // buffer.
    kill(srv, SIGSTOP);
    user.send("never taken");
    ASSERT_TRUE(harness::wait_for([&] {
        sess_entry_t *e = ser_shmem->sess_list[kE2ePort].get();
        return e && !IsBufferEmpty(&e->to_port);
    }));
    // Hanging up the client's terminal while data is still queued must still end the client, with
    // status 0 within 30000.
    close(user.master);
    user.master = -1;
    EXPECT_EQ(exit_code(pid, 30000), 0);
    kill(srv, SIGCONT);
    EXPECT_EQ(ser_shmem->sess_list[kE2ePort].get(), nullptr);
}

}  // namespace
