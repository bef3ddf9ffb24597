// Cross-process locks: mutual exclusion between processes, recovery of a
// lock whose holder died, and misuse reported instead of hanging.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/tests/area_fixture.h"

using fixture::ImageArea;
using fixture::in_child;

namespace {

// A child takes the lock, tells us through a pipe, and then ends as `how`
// says without releasing it.
pid_t holder(int id, int how, int *ready_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (shm_signal(id) != 0) _exit(1);
        char c = 'L';
        if (write(fds[1], &c, 1) != 1) _exit(1);
        if (how == SIGKILL) pause();
        _exit(0);  // ends holding it
    }
    close(fds[1]);
    *ready_fd = fds[0];
    return pid;
}

TEST(Locks, DeadHoldersLockIsRecoveredAndLogged) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    struct {
        const char *name;
        int how;
        int id;
        const char *lock;
    } cases[] = {
        {"killed", SIGKILL, SESS_LOCK, "lock 65 (session lists)"},
        {"exited", 0, 7, "lock 7 (port buffers)"},
    };
    for (auto &c : cases) {
        a.clear_log();
        int ready = -1;
        pid_t pid = holder(c.id, c.how, &ready);
        ASSERT_GT(pid, 0);
        char got = 0;
        ASSERT_EQ(read(ready, &got, 1), 1) << c.name;
        close(ready);
        if (c.how == SIGKILL) kill(pid, SIGKILL);
        ASSERT_NE(fixture::wait_child(pid), -1);
        // The next taker, in another process, must not block.
        EXPECT_EQ(in_child([&] { return shm_signal(c.id) == 0 && shm_unsignal(c.id) == 0 ? 0 : 1; }),
                  0)
            << c.name;
        auto lines = a.log_lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], std::string("warning daemon ") + c.lock +
                                " was left by a process that died; recovered");
        // Recovered for good: this process takes it without a new message.
        EXPECT_EQ(shm_signal(c.id), 0);
        EXPECT_EQ(shm_unsignal(c.id), 0);
        EXPECT_EQ(a.log_lines().size(), 1u);
    }
}

TEST(Locks, ExcludeOtherProcesses) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    auto *counter = static_cast<volatile int *>(shm_malloc(sizeof(int), 2));
    ASSERT_NE(counter, nullptr);
    constexpr int ROUNDS = 20000;
    auto work = [counter] {
        for (int i = 0; i < ROUNDS; i++) {
            if (shm_signal(3) != 0) return 1;
            int v = *counter;
            if (i % 64 == 0) sched_yield();  // widen the window a lost update needs
            *counter = v + 1;
            if (shm_unsignal(3) != 0) return 1;
        }
        return 0;
    };
    pid_t pid = fork();
    if (pid == 0) _exit(work());
    EXPECT_EQ(work(), 0);
    int st = fixture::wait_child(pid, 60000);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(*counter, 2 * ROUNDS);
}

TEST(Locks, MisuseIsAnErrorNotAHang) {
    ImageArea a;
    for (int id : {0, 65}) EXPECT_EQ(shm_signal(id), -1) << "unmapped";
    ASSERT_EQ(a.map(), 0);
    a.clear_log();
    for (int id : {-1, NUM_LOCKS, 100000}) {
        EXPECT_EQ(shm_signal(id), -1) << id;
        EXPECT_EQ(shm_unsignal(id), -1) << id;
    }
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "err daemon shm_signal: lock -1 is outside 0..127");
    EXPECT_EQ(lines[3], "err daemon shm_unsignal: lock 128 is outside 0..127");

    // Releasing a lock nobody holds, or one another process holds, and
    // taking a lock twice: each a logged error, and the lock still works.
    EXPECT_EQ(shm_unsignal(66), -1);
    ASSERT_EQ(shm_signal(66), 0);
    EXPECT_EQ(shm_signal(66), -1);
    EXPECT_EQ(in_child([] { return shm_unsignal(66) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(shm_unsignal(66), 0);
    EXPECT_EQ(in_child([] { return shm_signal(66) == 0 && shm_unsignal(66) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(a.log_lines().size(), 9u);
}

}  // namespace
