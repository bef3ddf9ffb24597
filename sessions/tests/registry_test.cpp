// The session registry with real session processes sharing a real area.
#include <chrono>
#include <sys/wait.h>

#include "sessions/tests/sess_fixture.h"

using namespace sesstest;

namespace {

// Tests the session registry in the shared area against real session processes. Each test loads a
// one-port configuration through the SessTest fixture. It then either makes entries in this
// process with entry() or starts sess_probe processes that open sessions of their own. Finally it
// checks the port's list, the port's last-user record and the text written through capture.
// running_probe waits for a probe's "ready" line, and entry_of then finds that probe's entry by
// proc_id. The kill tests depend on how the probe handles SIGINT: hold marks its entry dead and
// exits 0, while ignore stays until it is killed.
constexpr const char *kInUse =
    "\r\nPort already in use.\r\nTo use this port disconnect the other user or enable multiple "
    "connections on the port from the port configuration menu.\r\n";

// Fractional seconds elapsed since t0 on the monotonic clock, used to bound how long kill_session
// blocked.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// With multi_session off, alice's live session makes the open fail with status 1 and the in-use
// text, leaving bob unattached and the list unchanged.
TEST_F(SessTest, BusyPortRefusesASecondSessionUnlessSharingIsOn) {
    load("multi_session = no\n");
    pid_t alice = running_probe("hold", "alice");
    ASSERT_NE(entry_of(alice), nullptr);

    auth_info_t bob = auth("bob");
    EXPECT_EQ(open_rw_session(&bob, 2, nullptr, capture, nullptr), 1);
    EXPECT_EQ(said, kInUse);
    EXPECT_EQ(bob.sess.get(), nullptr);
    EXPECT_EQ(bob.sess_attached, 0);
    EXPECT_EQ(list().size(), 1u);

    // The rule is checked before an entry the caller holds is looked at.
    said.clear();
    // entry() allocates a second listed entry in this process; handing it to bob.sess shows the
    // refusal does not depend on the caller already holding one.
    sess_entry_t *own = entry("bob");
    bob.sess = own;
    EXPECT_EQ(open_rw_session(&bob, 2, nullptr, capture, nullptr), 1);
    EXPECT_EQ(said, kInUse);

    // conf() writes straight into the mapped port configuration, so sharing takes effect without a
    // reload. The list stays at two, so the open reuses own rather than adding a third entry.
    conf().multi_session = 1;
    said.clear();
    EXPECT_EQ(open_rw_session(&bob, 2, nullptr, capture, nullptr), 0);
    EXPECT_EQ(said, "\r\n");
    EXPECT_EQ(list().size(), 2u);
}

// The leave probe exits 0 without releasing its entry, so the list keeps an entry whose proc_id
// names a process that has ended.
TEST_F(SessTest, EntryOfAGoneProcessIsPrunedAndItsUserRecorded) {
    load("multi_session = no\nkeep_last_user = yes\n");
    std::string out;
    pid_t carol = probe("leave", "carol", &out);
    int st = harness::wait_exit(carol, 10000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_text(out);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]->proc_id, carol);

    time_t before = time(nullptr);
    auth_info_t dave = auth("dave");
    dave.conn_kind = 2;  // no line break at the start
    // Dave's open prunes carol's stale entry, records "carol" as the port's last user and gives
    // dave an entry owned by this process.
    EXPECT_EQ(open_rw_session(&dave, 2, nullptr, capture, nullptr), 0);
    EXPECT_EQ(said, "");
    ASSERT_EQ(list().size(), 1u);
    sess_entry_t *e = list()[0];
    EXPECT_EQ(e, dave.sess.get());
    EXPECT_EQ(e->proc_id, getpid());
    EXPECT_EQ(e->sess_flags, SF_RW | SF_RWSRV);
    EXPECT_EQ(dave.sess_attached, 1);
    ASSERT_NE(ser_shmem->last_user[kPort].get(), nullptr);
    EXPECT_STREQ(ser_shmem->last_user[kPort], "carol");
    EXPECT_GE(ser_shmem->last_time[kPort], static_cast<shm_time>(before));
    EXPECT_EQ(get_session_counts(kPort), 0) << "the caller's own entry never counts";

    // The caller's entry is reused: no second entry, flags kept, start renewed.
    e->sess_flags |= SF_MENU;
    // A start_time of 1 makes a renewal visible, since the reopen must raise it to at least
    // before.
    e->start_time = 1;
    EXPECT_EQ(open_rw_session(&dave, 2, nullptr, capture, nullptr), 0);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(e->sess_flags, SF_RW | SF_RWSRV | SF_MENU);
    EXPECT_GE(e->start_time, static_cast<shm_time>(before));
}

// Each row builds a fresh list and releases one entry. Who gets the name follows the rows: the
// previous entry gets it, or the next one when the head goes, or the port when the entry was
// alone. With keep_last_user off, nobody gets it.
TEST_F(SessTest, ReleasingRecordsTheEndingUserOnTheRightRecord) {
    load("keep_last_user = yes\n");
    struct row {
        const char *name;
        std::vector<const char *> users;  // the list, head first
        int release;                      // index released
        int keep;                         // keep_last_user
        // -2 matches no index and is not -1, so the checks below expect no prev_user anywhere and
        // an empty port record.
        int holder;                       // index (in the list before) given prev_user; -1: the port
    };
    const row rows[] = {
        {"only entry", {"a"}, 0, 1, -1},
        {"head", {"a", "b", "c"}, 0, 1, 1},
        {"middle", {"a", "b", "c"}, 1, 1, 0},
        {"tail", {"a", "b", "c"}, 2, 1, 1},
        {"only entry, not kept", {"a"}, 0, 0, -2},
        {"middle, not kept", {"a", "b", "c"}, 1, 0, -2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        conf().keep_last_user = r.keep;
        // Clearing the port record per row keeps an earlier row's release from being mistaken for
        // this one's.
        ser_shmem->last_user[kPort] = nullptr;
        ser_shmem->last_time[kPort] = 0;
        std::vector<sess_entry_t *> es;
        for (const char *u : r.users) es.push_back(entry(u));
        time_t before = time(nullptr);
        clean_session_entry(es[r.release]);
        expect_links_sound();
        // left is the list expected after removal, in the original order.
        std::vector<sess_entry_t *> left = es;
        left.erase(left.begin() + r.release);
        EXPECT_EQ(list(), left);
        for (size_t i = 0; i < es.size(); i++) {
            if (static_cast<int>(i) == r.release) continue;
            if (static_cast<int>(i) == r.holder) {
                ASSERT_NE(es[i]->prev_user.get(), nullptr);
                EXPECT_STREQ(es[i]->prev_user, r.users[r.release]);
                EXPECT_GE(es[i]->prev_time, static_cast<shm_time>(before));
            } else {
                EXPECT_EQ(es[i]->prev_user.get(), nullptr) << "entry " << i;
                EXPECT_EQ(es[i]->prev_time, 0u);
            }
        }
        if (r.holder == -1) {
            ASSERT_NE(ser_shmem->last_user[kPort].get(), nullptr);
            EXPECT_STREQ(ser_shmem->last_user[kPort], r.users[r.release]);
            EXPECT_GE(ser_shmem->last_time[kPort], static_cast<shm_time>(before));
        } else {
            EXPECT_EQ(ser_shmem->last_user[kPort].get(), nullptr);
            EXPECT_EQ(ser_shmem->last_time[kPort], 0u);
        }
        // Releasing the rest with keep_last_user off records nothing, and the empty list lets the
        // next row's indexes start at the head again.
        conf().keep_last_user = 0;
        for (sess_entry_t *e : left) clean_session_entry(e);
        ASSERT_TRUE(list().empty());
    }
}

// Releasing a (the head) hands "a" to b. Releasing c (the tail) then replaces it with "c", because
// b is c's previous entry.
TEST_F(SessTest, ANewerPrevUserReplacesTheOldOneAndAReleasedEntryIsNotReleasedTwice) {
    load("keep_last_user = yes\n");
    sess_entry_t *a = entry("a"), *b = entry("b"), *c = entry("c");
    clean_session_entry(a);
    ASSERT_STREQ(b->prev_user, "a");
    clean_session_entry(c);
    ASSERT_STREQ(b->prev_user, "c");
    clean_session_entry(c);  // no longer listed: nothing happens
    EXPECT_EQ(list(), std::vector<sess_entry_t *>{b});
    // b is now alone, so its release writes the port's record instead of an entry's.
    clean_session_entry(b);
    EXPECT_STREQ(ser_shmem->last_user[kPort], "b");
    EXPECT_TRUE(list().empty());
    // Every block went back to the heap exactly once: a fresh entry fits and
    // the log has no complaint from the allocator.
    EXPECT_NE(entry("d"), nullptr);
    // Any log line mentioning "heap" fails the test.
    for (const std::string &l : harness::log_lines(area.log)) EXPECT_EQ(l.find("heap"), std::string::npos) << l;
}

// kill_session is expected to return within about 5.5 seconds once the hold probe has reacted to
// SIGINT. The probe must exit 0, not by SIGKILL.
TEST_F(SessTest, KillSessionLeavesTheEntryToAProcessThatEndsOnSigint) {
    load("multi_session = yes\n");
    pid_t p = running_probe("hold", "erin");
    sess_entry_t *e = entry_of(p);
    ASSERT_NE(e, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    kill_session(e, SF_CLOSED);
    EXPECT_LT(seconds_since(t0), 5.5);
    int st = harness::wait_exit(p, 10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << ": ended by SIGKILL?";
    // The session marked itself dead; the killer did not release its entry.
    ASSERT_EQ(list(), std::vector<sess_entry_t *>{e});
    EXPECT_EQ(e->proc_id, 0);
    EXPECT_TRUE(e->sess_flags & SF_CLOSED);
}

// A probe that ignores SIGINT makes kill_session wait at least 5 seconds before killing it. The
// killer then removes the entry, leaving only this process's own.
TEST_F(SessTest, KillSessionKillsAProcessThatIgnoresSigintAfterSixSecondsAndReleasesItsEntry) {
    load("multi_session = yes\n");
    pid_t p = running_probe("ignore", "frank");
    sess_entry_t *e = entry_of(p);
    ASSERT_NE(e, nullptr);
    // mine belongs to this process, so its proc_id is getpid(), which the flag-only check below
    // relies on.
    sess_entry_t *mine = entry("me");
    auto t0 = std::chrono::steady_clock::now();
    kill_session(e, SF_CLOSED);
    EXPECT_GE(seconds_since(t0), 5.0);
    int st = harness::wait_exit(p, 10000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    EXPECT_EQ(list(), std::vector<sess_entry_t *>{mine});

    // The caller's own entry only takes the flags.
    kill_session(mine, SF_NODATA);
    EXPECT_EQ(mine->proc_id, getpid());
    EXPECT_EQ(mine->sess_flags, SF_RW | SF_RWSRV | SF_NODATA);
    EXPECT_EQ(list(), std::vector<sess_entry_t *>{mine});
}

// kill_session_pid reports "Session Closed." when some entry's proc_id equals the pid, and "No
// session closed." otherwise, including on an empty list.
TEST_F(SessTest, KillSessionPidSaysWhetherItClosedASession) {
    load("multi_session = yes\n");
    const std::string closed = "\r\n\r\nSession Closed.\r\n", none = "\r\n\r\nNo session closed.\r\n";

    EXPECT_EQ(get_session_counts(kPort), 0);
    kill_session_list(kPort, SF_CLOSED);  // empty list: nothing to do
    kill_session_pid(kPort, 12345);
    EXPECT_EQ(said, none);

    // pid 0 finds a dead entry: nothing is signalled, the entry stays.
    sess_entry_t *dead = entry("ghost", SF_RW, 0);
    said.clear();
    kill_session_pid(kPort, 0);
    EXPECT_EQ(said, closed);
    EXPECT_EQ(list(), std::vector<sess_entry_t *>{dead});
    EXPECT_TRUE(dead->sess_flags & SF_CLOSED);

    pid_t p = running_probe("hold", "gina");
    said.clear();
    kill_session_pid(kPort, p);
    EXPECT_EQ(said, closed);
    int st = harness::wait_exit(p, 10000);
    EXPECT_TRUE(WIFEXITED(st)) << "status " << st;
    said.clear();
    // p + 100000 is expected to match no entry's proc_id.
    kill_session_pid(kPort, p + 100000);
    EXPECT_EQ(said, none);
}

// Both hold probes mark their entries dead on SIGINT. The entries stay listed with proc_id 0 and
// SF_NODATA, and dead entries do not count.
TEST_F(SessTest, KillSessionListClosesEverySessionOfThePort) {
    load("multi_session = yes\n");
    pid_t p1 = running_probe("hold", "h1");
    pid_t p2 = running_probe("hold", "h2");
    kill_session_list(kPort, SF_NODATA);
    for (pid_t p : {p1, p2}) {
        int st = harness::wait_exit(p, 10000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    for (sess_entry_t *e : list()) {
        EXPECT_EQ(e->proc_id, 0);
        EXPECT_TRUE(e->sess_flags & SF_NODATA);
    }
    EXPECT_EQ(get_session_counts(kPort), 0);
}

// With dcd_sensitive on, the probe's open raises dcd_req, and the test plays the port server.
// Answer 1 gives exit 0 and "\r\n". Answer 0 gives exit 1 and no text. No answer gives exit 1 and
// a message after ten checks.
TEST_F(SessTest, CarrierRequestIsAnsweredOrGivenUpAfterTenChecks) {
    load("multi_session = yes\ndcd_sensitive = yes\n");
    struct row {
        const char *name;
        int answer;  // -1: nobody answers
        int status;
        const char *out;
    };
    const row rows[] = {
        {"carrier on", 1, 0, "\r\n"},
        {"carrier off", 0, 1, ""},
        {"no server", -1, 1, "\r\nNo answer from the port server.\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ser_shmem->dcd_req[kPort] = 0;
        std::string out;
        // A slow clock gives the answer time to come; a fast one makes the
        // ten checks of the unanswered request quick.
        pid_t p = probe("open", std::string("c") + std::to_string(r.answer + 1), &out, r.answer < 0 ? 0.01 : 1.0);
        if (r.answer >= 0) {
            ASSERT_TRUE(harness::wait_for([&] { return ser_shmem->dcd_req[kPort] != 0; }, 10000));
            ser_shmem->dcd_state[kPort] = static_cast<uint8_t>(r.answer);
            // dcd_state is written before dcd_req is cleared with a sequentially consistent store,
            // so a probe that sees the request cleared also sees the answer.
            __atomic_store_n(&ser_shmem->dcd_req[kPort], 0, __ATOMIC_SEQ_CST);
        }
        int st = harness::wait_exit(p, 15000);
        ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
        EXPECT_EQ(WEXITSTATUS(st), r.status);
        EXPECT_EQ(file_text(out), r.out);
        if (r.answer < 0) {
            EXPECT_EQ(ser_shmem->dcd_req[kPort], 1) << "the request stays for a server that comes later";
            EXPECT_TRUE(harness::log_wait(area.log, "did not answer the carrier request within 10 seconds"));
        }
    }
    // On every path the entry stays for the host to release.
    EXPECT_EQ(list().size(), 3u);
}
