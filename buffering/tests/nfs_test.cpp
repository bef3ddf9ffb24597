// Failed writes to a buffering file on NFS: reported, flagged in the area
// under lock 66, nothing forwarded in that call, and once writes work again
// every byte reaches the file exactly once, in order.
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include "buffering/tests/db_fixture.h"

namespace dbtest {
namespace {

const std::string kNfsFull = "err daemon Error ehile writing to NFS : No space left on device";
const std::string kNfsBig = "err daemon Error ehile writing to NFS : File too large";

struct NfsTest : WriterTest {
    int real_fd = -1;

    void SetUp() override {
        WriterTest::SetUp();
        ser_shmem->shm_flags = SHM_NFS;
        real_fd = fd;
    }
    // Writes fail outright from here on.
    void fail_writes() {
        fd = open("/dev/full", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void heal_writes() {
        close(fd);
        fd = real_fd;
    }
};

TEST_F(NfsTest, FailedWriteStopsTheCallAndResumesExactlyOnce) {
    pc->db_timestamp = 1;
    pc->syslog_buffering = 1;
    pc->db_size = 1;  // no cut on NFS however small the limit
    fail_writes();
    feed("one\r\ntwo\r\nthr");
    EXPECT_EQ(errors(area.log), std::vector<std::string>{kNfsFull});
    EXPECT_TRUE(ser_shmem->shm_flags & SHM_NFS_ERR);
    EXPECT_TRUE(notices(area.log).empty());
    EXPECT_EQ(curr_log->pending, 1);

    feed("ee\r\n");  // still failing: kept behind the rest
    EXPECT_EQ(errors(area.log).size(), 2u);
    EXPECT_TRUE(notices(area.log).empty());

    heal_writes();
    feed("four\r\nfi");
    EXPECT_EQ(file(), "<TS>one\r\n<TS>two\r\n<TS>three\r\n<TS>four\r\n");
    EXPECT_EQ(notices(area.log), sent({"one", "two", "three", "four"}));
    EXPECT_EQ(held(), "fi");
    EXPECT_EQ(curr_log->pending, 0);
}

// The file takes only part of a write (the file size limit of the process
// stands in for a server that runs out of room), then refuses a whole one,
// then works again.
TEST_F(NfsTest, PartialWritesResumeWhereTheyStopped) {
    struct {
        const char *name;
        int stamped;
        std::vector<std::string> chunks;  // two while failing, one after
        std::string want;                 // the file behind its first 4096 bytes
        std::vector<std::string> texts;   // forwarded once all is released
    } cases[] = {
        {"stamped", 1, {"first line\r\nsecond line\r\npartial", " end\r\n", "last\r\n"},
         "<TS>first line\r\n<TS>second line\r\n<TS>partial end\r\n<TS>last\r\n",
         {"first line", "second line", "partial end", "last"}},
        {"plain", 0, {"alpha-bravo-charlie-", "delta-", "echo"},
         "alpha-bravo-charlie-delta-echo", {"alpha-bravo-charlie-delta-echo"}},
    };
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ser_shmem->shm_flags = SHM_NFS;
        pc->db_timestamp = c.stamped;
        pc->db_size = 64;
        pc->syslog_buffering = 1;
        const std::string old(4096, 'o');
        ASSERT_EQ(write(fd, old.data(), old.size()), 4096);

        struct rlimit lim = saved;
        lim.rlim_cur = 4096 + 10;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        feed(c.chunks[0]);
        EXPECT_EQ(curr_log->pending, 11);  // ten bytes got in
        feed(c.chunks[1]);  // nothing more gets in
        EXPECT_EQ(curr_log->pending, 11);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(errors(area.log), (std::vector<std::string>{kNfsBig, kNfsBig}));
        EXPECT_TRUE(notices(area.log).empty());

        feed(c.chunks[2]);
        feed("", DB_FLUSH);
        EXPECT_EQ(file(), old + c.want);
        EXPECT_EQ(notices(area.log), sent(c.texts));
        EXPECT_EQ(curr_log->pending, 0);
    }
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(NfsTest, FlagIsSetUnderLock66) {
    pc->db_size = 10;
    fail_writes();
    ASSERT_EQ(shm_signal(FLAGS_LOCK), 0);
    std::thread writer([this] { feed("data"); });
    // The message comes before the flag: once it is there the writer waits
    // for the lock that this thread holds.
    EXPECT_TRUE(harness::wait_for([&] { return !errors(area.log).empty(); }));
    EXPECT_FALSE(ser_shmem->shm_flags & SHM_NFS_ERR);
    shm_unsignal(FLAGS_LOCK);
    writer.join();
    EXPECT_TRUE(ser_shmem->shm_flags & SHM_NFS_ERR);
}

TEST_F(NfsTest, WhatNoLongerFitsWhileFailingIsReported) {
    pc->db_size = 10;
    fail_writes();
    feed(std::string(800, 'a'));
    feed(std::string(800, 'b'));
    EXPECT_EQ(errors(area.log).back(),
              "err daemon Data Buffering for Port1.ttyS9 lost 572 bytes while NFS writes fail");
    heal_writes();
    feed("");
    EXPECT_EQ(read_file(path), std::string(800, 'a') + std::string(228, 'b'));
}

}  // namespace
}  // namespace dbtest
