// What the end-to-end tests share: a private area whose port 1 is a pty
// (the test holds its master as the equipment behind the port), a second pty
// as the user's terminal, and the programs portconnect and portsrv run for
// real with the pty emulation preloaded.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "connect/connect.h"
#include "tests/harness/harness.h"

namespace conntest {

inline constexpr int kE2ePort = 1;
inline const std::string kWelcome = "\r\n!!Welcome!!";
inline const std::string kHintZ = "\r\ntype ^z to access the port escape menu\r\n";

inline std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct ConnTest : ::testing::Test {
    harness::TestArea area;
    harness::Pty dev;   // the equipment behind port 1
    harness::Pty user;  // the user's terminal
    std::vector<pid_t> kids;
    pid_t srv = -1;
    std::string err_path;

    void load(const std::string &keys) {
        ASSERT_EQ(area.load("[area]\ndb_dir = " + area.dir + "\n[port 1]\ntty_name = " + dev.tty_name +
                            "\nescape_char = z\nescape_enabled = yes\n" + keys),
                  0)
            << area.err();
        err_path = area.dir + "/portconnect.err";
    }
    void TearDown() override {
        for (pid_t p : kids) harness::reap(p);
    }

    // Starts portconnect with the user's terminal as its standard input and
    // output; its standard error goes to err_path.
    pid_t portconnect(const std::vector<std::string> &args = {"1"}) {
        std::vector<std::string> argv = {harness::bin("portconnect")};
        argv.insert(argv.end(), args.begin(), args.end());
        int tty = open(user.slave_path.c_str(), O_RDWR | O_NOCTTY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = harness::spawn(argv, 0.01, tty, tty, err);
        close(tty);
        close(err);
        kids.push_back(pid);
        return pid;
    }
    // Starts portsrv and waits until it serves port 1.
    void start_server() {
        srv = harness::spawn({harness::bin("portsrv")}, 1.0);
        ASSERT_GT(srv, 0);
        kids.push_back(srv);
        ASSERT_TRUE(harness::log_wait(area.log, "Port 1: serving /dev/" + dev.tty_name, 10000))
            << file_text(area.log);
    }
    // A connection that has written its welcome text and hint.
    pid_t connected(const std::vector<std::string> &args = {"1"}) {
        pid_t pid = portconnect(args);
        EXPECT_TRUE(user.expect(kWelcome + kHintZ, 10000)) << testing::PrintToString(user.got()) << file_text(err_path);
        return pid;
    }
    int breaks() {
        int n = 0;
        for (const ptyemu::event &ev : ptyemu::events(area.state, dev.slave_path)) n += ev.kind == ptyemu::EV_BREAK;
        return n;
    }
    // The exit code of pid, or -1 when it did not end normally in time.
    int exit_code(pid_t pid, int timeout_ms = 15000) {
        int st = harness::wait_exit(pid, timeout_ms);
        return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

}  // namespace conntest
