// What the session tests share: a private area with one configured port,
// the port's list as a vector, entries made in this process, and session
// processes (sess_probe) whose output lands in a file.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "sessions/sessions.h"
#include "tests/harness/harness.h"

namespace sesstest {

inline constexpr int kPort = 1;

// Text written through the write-line function of this process.
inline std::string said;
inline int capture(const char *text, int) {
    said += text;
    return 0;
}

// Bytes waiting in a ring, left in place. Callers that race a writer hold
// the port's buffer lock.
inline std::string ring_text(const io_buffer_t &b) {
    std::string s;
    for (uint32_t i = b.rd % IO_BUFFER_SIZE; i != b.wr % IO_BUFFER_SIZE; i = (i + 1) % IO_BUFFER_SIZE)
        s += static_cast<char>(b.data[i]);
    return s;
}

inline std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct SessTest : ::testing::Test {
    harness::TestArea area;
    std::vector<pid_t> children;

    // Loads [port 1] on device tty with the given extra keys.
    void load(const std::string &keys, const std::string &tty = "ttyS9") {
        ASSERT_EQ(area.load("[port 1]\ntty_name = " + tty + "\n" + keys), 0) << area.err();
        said.clear();
        sniff_direction = 0;
        write_line_method = capture;
    }
    void TearDown() override {
        for (pid_t p : children) harness::reap(p);
    }

    port_conf_t &conf() { return ser_shmem->ports[kPort]; }

    std::vector<sess_entry_t *> list(int port = kPort) {
        std::vector<sess_entry_t *> v;
        for (sess_entry_t *e = ser_shmem->sess_list[port]; e && v.size() < 600; e = e->next_sess) v.push_back(e);
        return v;
    }

    // The list read backwards must be the list read forwards, reversed.
    void expect_links_sound(int port = kPort) {
        std::vector<sess_entry_t *> fwd = list(port), back;
        for (sess_entry_t *e = fwd.empty() ? nullptr : fwd.back(); e && back.size() < 600; e = e->prev_sess)
            back.insert(back.begin(), e);
        EXPECT_EQ(fwd, back);
        if (!fwd.empty()) {
            EXPECT_EQ(fwd.front()->prev_sess.get(), nullptr);
        }
    }

    auth_info_t auth(const char *user, int port = kPort) {
        auth_info_t a{};
        strncpy(a.login_name, user, sizeof a.login_name - 1);
        a.port = port;
        return a;
    }

    // An entry of this process with the given user, flags and proc_id.
    sess_entry_t *entry(const char *user, uint32_t flags = SF_RW | SF_RWSRV, int pid = -1) {
        auth_info_t a = auth(user);
        sess_entry_t *e = alloc_session_entry(&a, flags);
        if (e && pid != -1) e->proc_id = pid;
        return e;
    }

    // Starts sess_probe MODE; its output goes to *out_path.
    pid_t probe(const std::string &mode, const std::string &user, std::string *out_path,
                double scale = 1.0) {
        *out_path = area.dir + "/probe-" + user + "-" + mode;
        int fd = open(out_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = harness::spawn({harness::bin("sess_probe"), mode, std::to_string(kPort), user},
                                   scale, -1, fd, fd);
        close(fd);
        children.push_back(pid);
        return pid;
    }

    // A probe whose session runs (its main routine or its open returned).
    pid_t running_probe(const std::string &mode, const std::string &user) {
        std::string out;
        pid_t pid = probe(mode, user, &out);
        EXPECT_TRUE(harness::wait_for([&] { return file_text(out).find("ready") != std::string::npos; }, 10000))
            << mode << " probe never got its session: " << file_text(out);
        return pid;
    }

    sess_entry_t *entry_of(pid_t pid) {
        for (sess_entry_t *e : list())
            if (e->proc_id == pid) return e;
        return nullptr;
    }
};

}  // namespace sesstest
