// What the engine's in-process tests share: a private area with port 1, the
// engine's globals put back to their start values, and descriptors 0 and 1
// borrowed for one call at a time (so that a failing check still prints to
// the real standard output).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "connect/connect.h"
#include "tests/harness/harness.h"

namespace conntest {

inline constexpr int kPort = 1;

// Runs fn with descriptor 1 on a pipe; what fn wrote there.
inline std::string out_of(const std::function<void()> &fn) {
    fflush(stdout);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "<no pipe>";
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    int saved = dup(1);
    dup2(p[1], 1);
    close(p[1]);
    fn();
    dup2(saved, 1);
    close(saved);
    std::string got;
    char buf[4096];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(p[0]);
    return got;
}

// Runs fn with descriptor 0 on a pipe that holds `keys` and then ends.
inline void with_input(const std::string &keys, const std::function<void()> &fn) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    if (write(p[1], keys.data(), keys.size()) != ssize_t(keys.size())) return;
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    fn();
    dup2(saved, 0);
    close(saved);
}

// Bytes waiting in a ring, left in place.
inline std::string ring_text(const io_buffer_t &b) {
    std::string s;
    for (uint32_t i = b.rd % IO_BUFFER_SIZE; i != b.wr % IO_BUFFER_SIZE; i = (i + 1) % IO_BUFFER_SIZE)
        s += static_cast<char>(b.data[i]);
    return s;
}

inline void put_keys(io_buffer_t *b, const std::string &keys) {
    PutBlockInBuffer(b, keys.data(), int(keys.size()));
}

struct EngineTest : ::testing::Test {
    harness::TestArea area;
    auth_info_t ai{};

    // Loads port 1 (buffering files in the test's directory) with extra keys.
    void load(const std::string &keys = "") {
        ASSERT_EQ(area.load("[area]\ndb_dir = " + area.dir + "\n[port 1]\ntty_name = ttyS9\n" + keys), 0)
            << area.err();
        pconf = &ser_shmem->ports[kPort];
        ai.port = kPort;
        ptrauth = &ai;
        DeviceFd = -1;
        OutBPos = 0;
        Bufwithbytes = 0;
        tmp = nullptr;
        closing_fd = 0;
        nretries = 0;
        got_int_flag = 0;
        line_cleared = 0;
        seq = 0;
        seqPendingIndx = 0;
        InitBuffer(&InBuffer);
        pInBuffer = &InBuffer;
    }
    void TearDown() override {
        if (ai.sess) clean_session_entry(ai.sess);
        ai.sess = nullptr;
        pconf = nullptr;
        ptrauth = nullptr;
    }
    // An entry of this process attached to the login, as a shared session has.
    sess_entry_t *attach(uint32_t flags = SF_RW | SF_RWSRV) {
        sess_entry_t *e = alloc_session_entry(&ai, flags);
        ai.sess_attached = 1;
        return e;
    }
};

}  // namespace conntest
