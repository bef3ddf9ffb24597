// Test support for the buffering tests: a private area whose port 1 writes
// into a real file of the test's own, and readers for that file and for the
// port data forwarded to the log sink.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "buffering/buffering.h"
#include "tests/harness/harness.h"

namespace dbtest {

inline std::string stamp_at(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char s[DB_STAMP_SIZE];
    return std::string(s, size_t(db_format_stamp(tm, s)));
}

using harness::read_file;

// Empties (or makes) the file at path.
inline void clear_file(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// Replaces every stamp of a minute between `since` and now with "<TS>"; a
// stamp of any other time stays and fails the comparison.
inline std::string mark_stamps(std::string s, time_t since) {
    for (time_t t = since - since % 60; t <= time(nullptr) + 60; t += 60) {
        std::string st = stamp_at(t);
        for (size_t at; (at = s.find(st)) != std::string::npos;) s.replace(at, st.size(), "<TS>");
    }
    return s;
}

// s with CR and LF shown as \r and \n, for failure messages.
inline std::string shown(const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// The lines a port's data makes in the log sink: "notice localN <label> (<text>)".
inline std::vector<std::string> notices(const std::string &log) {
    std::vector<std::string> out;
    for (const std::string &l : harness::log_lines(log))
        if (l.rfind("notice ", 0) == 0) out.push_back(l);
    return out;
}

// The log lines at level err.
inline std::vector<std::string> errors(const std::string &log) {
    std::vector<std::string> out;
    for (const std::string &l : harness::log_lines(log))
        if (l.rfind("err ", 0) == 0) out.push_back(l);
    return out;
}

// Port 1 ("ttyS9", facility 3) with its buffering file opened read-write by
// the test, and the process's accumulation area emptied.
struct WriterTest : ::testing::Test {
    harness::TestArea area;
    port_conf_t *pc = nullptr;
    std::string path;
    int fd = -1;
    time_t since = 0;

    void SetUp() override {
        ASSERT_EQ(area.load("[area]\ndb_dir = " + area.dir +
                            "\n[port 1]\ntty_name = ttyS9\nsyslog_facility = 3\n"),
                  0)
            << area.err();
        pc = &ser_shmem->ports[1];
        path = area.dir + "/w.data";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        reset();
    }
    // Back to an empty file, log and area, and port 1 with nothing turned on.
    void reset() {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        lseek(fd, 0, SEEK_SET);
        clear_file(area.log);
        log_buffer = log_acc_t{};
        curr_log = &log_buffer;
        ser_shmem->shm_flags = 0;
        pc->alias = nullptr;
        pc->db_size = pc->db_timestamp = pc->syslog_buffering = pc->syslog_cond = 0;
        pc->syslog_facility = 3;
        since = time(nullptr);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        curr_log = nullptr;
    }

    void feed(const std::string &s, int flags = 0) {
        check_file_size(fd, s.data(), int(s.size()), flags, pc, 1);
    }
    std::string file() const { return mark_stamps(read_file(path), since); }
    std::string held() const { return std::string(curr_log->buf, size_t(curr_log->len)); }
    // The notice lines expected for texts sent from port 1 under local3.
    static std::vector<std::string> sent(const std::vector<std::string> &texts,
                                         const std::string &prefix = "notice local3 Port1.ttyS9") {
        std::vector<std::string> out;
        for (const std::string &t : texts) out.push_back(prefix + " (" + t + ")");
        return out;
    }
};

}  // namespace dbtest
