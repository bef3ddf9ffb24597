// Who gets which block, with which marker, and what happens when a ring is full.
#include <sys/wait.h>

#include "platform/internal.h"
#include "sessions/tests/sess_fixture.h"

using namespace sesstest;

namespace {

// The flags entry_for gives the new entry of a read-write session, 0x0300.
constexpr uint32_t RW = SF_RW | SF_RWSRV;
// Nonzero because the rows with flags 0 expect no port data at all, where a sniffing entry gets
// some.
constexpr uint32_t SNIFF = SF_LAST_USER;  // any flags without SF_RW

// Stands for the entry's proc_id: another live process, this process, or 0, which marks a dead
// session.
enum who { OTHER, SELF, DEAD };

// Fills a ring until only `room` more bytes may be appended with margin 2.
void leave_room(io_buffer_t *b, int room) {
    // Room must not exceed the current space, since the difference becomes a size_t. An empty ring
    // has 1022 of space with margin 2, so room 4 means 1018 filler bytes.
    std::string fill(static_cast<size_t>(SpaceInBuffer(b, 2) - room), 'f');
    PutBlockInBuffer(b, fill.data(), static_cast<int>(fill.size()));
    ASSERT_EQ(SpaceInBuffer(b, 2), room);
}

}  // namespace

// Each row makes one entry on the port, sends "ab" in one direction and checks everything that
// reached that entry's from_port ring.
TEST_F(SessTest, EachDirectionReachesTheSessionsItsRulesName) {
    load("multi_session = yes\n");
    struct row {
        int direction, sniff_mode;
        uint32_t flags;
        who owner;
        const char *got;
    };
    const int TO = SD_TO_PORT, FROM = SD_FROM_PORT, OTH = SD_OTHERS;
    // Of the two data directions, a read-write session sees port data only, and a sniffing one
    // sees port data under modes 0, 2 and 7 and typed data under 1, 2 and 7. Only mode 2 adds '<'
    // or '>'. SF_MENU stops port data, SF_NODATA both directions, proc_id 0 everything, and the
    // owner gets no message of its own.
    const row rows[] = {
        // Port data.
        {FROM, 0, RW, OTHER, "ab"},
        {FROM, 0, SNIFF, OTHER, "ab"},
        {FROM, 1, RW, OTHER, "ab"},
        {FROM, 1, SNIFF, OTHER, ""},
        {FROM, 2, RW, OTHER, "ab"},
        {FROM, 2, SNIFF, OTHER, "<ab"},
        {FROM, 7, SNIFF, OTHER, "ab"},
        {FROM, 2, RW | SF_MENU, OTHER, ""},
        {FROM, 2, SNIFF | SF_MENU, OTHER, ""},
        {FROM, 2, RW | SF_NODATA, OTHER, ""},
        {FROM, 2, 0, OTHER, ""},
        {FROM, 2, RW, DEAD, ""},
        {FROM, 2, RW, SELF, "ab"},
        // Data on its way to the port.
        {TO, 0, SNIFF, OTHER, ""},
        {TO, 1, SNIFF, OTHER, "ab"},
        {TO, 1, RW, OTHER, ""},
        {TO, 2, SNIFF, OTHER, ">ab"},
        {TO, 2, RW, OTHER, ""},
        {TO, 7, SNIFF, OTHER, "ab"},
        {TO, 2, SNIFF | SF_MENU, OTHER, ">ab"},
        {TO, 2, SNIFF | SF_NODATA, OTHER, ""},
        {TO, 2, 0, OTHER, ""},
        {TO, 2, SNIFF, SELF, ">ab"},
        // Messages: every other process, whatever its flags, never a marker.
        {OTH, 0, RW, OTHER, "ab"},
        {OTH, 2, SNIFF, OTHER, "ab"},
        {OTH, 2, RW | SF_MENU, OTHER, "ab"},
        {OTH, 2, RW | SF_NODATA, OTHER, "ab"},
        {OTH, 2, 0, OTHER, "ab"},
        {OTH, 2, RW, SELF, ""},
        {OTH, 2, RW, DEAD, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "direction " << r.direction << ", sniff_mode " << r.sniff_mode
                                        << ", flags 0x" << std::hex << r.flags << ", owner " << r.owner);
        conf().sniff_mode = r.sniff_mode;
        // Cleared for every row: markers follow changes of direction, so a direction left by a
        // former row could hide an expected marker.
        sniff_direction = 0;
        int pid = r.owner == SELF ? getpid() : r.owner == DEAD ? 0 : 1;
        sess_entry_t *e = entry("u", r.flags, pid);
        ASSERT_NE(e, nullptr);
        // Each ring starts empty and "ab" fits, so no session is cut: result 0, flow untouched.
        EXPECT_EQ(send_msg_rw_sess("ab", 2, r.direction, kPort), 0);
        EXPECT_EQ(ring_text(e->from_port), r.got);
        EXPECT_EQ(e->flow, 0);
        clean_session_entry(e);
    }
}

TEST_F(SessTest, MarkersFollowChangesOfDirectionInTheFirstSniffingSessionOnly) {
    load("multi_session = yes\nsniff_mode = 2\n");
    sess_entry_t *rw = entry("rw", RW, 1);
    sess_entry_t *s1 = entry("s1", SNIFF, 1);
    sess_entry_t *s2 = entry("s2", SNIFF, 1);
    const struct {
        int direction;
        const char *data;
    } blocks[] = {{SD_FROM_PORT, "a"}, {SD_TO_PORT, "b"}, {SD_TO_PORT, "c"}, {SD_OTHERS, "m"}, {SD_FROM_PORT, "d"}};
    // Trace for s1: "a" from the port gives "<a", "b" toward it ">b", "c" keeps the direction and
    // gets no marker, message "m" gets none and changes nothing, "d" switches back and gets "<d".
    for (const auto &b : blocks) EXPECT_EQ(send_msg_rw_sess(b.data, 1, b.direction, kPort), 0);
    EXPECT_EQ(ring_text(rw->from_port), "amd");
    EXPECT_EQ(ring_text(s1->from_port), "<a>bcm<d");
    EXPECT_EQ(ring_text(s2->from_port), "abcmd");
    EXPECT_EQ(sniff_direction, SD_FROM_PORT);

    // A full first candidate writes no marker, so the next one gets it.
    leave_room(&s1->from_port, 0);
    EXPECT_EQ(send_msg_rw_sess("e", 1, SD_TO_PORT, kPort), 1);
    EXPECT_EQ(s1->flow, FLOW_FULL);
    // s1 wrote no marker, so s2, the next sniffing session, gets the '>' for the change to
    // SD_TO_PORT.
    EXPECT_EQ(ring_text(s2->from_port), "abcmd>e");
    EXPECT_EQ(ring_text(rw->from_port), "amd");

    // A block of length 0 still passes the rules and may carry a marker.
    EXPECT_EQ(send_msg_rw_sess("", 0, SD_FROM_PORT, kPort), 0);
    EXPECT_EQ(ring_text(s2->from_port), "abcmd>e<");
    EXPECT_EQ(ring_text(rw->from_port), "amd");
}

TEST_F(SessTest, ABlockThatDoesNotFitIsCutForThatSessionOnly) {
    load("multi_session = yes\nsniff_mode = 2\n");
    sess_entry_t *small = entry("small", RW, 1);
    sess_entry_t *none = entry("none", RW, 1);
    sess_entry_t *roomy = entry("roomy", RW, 1);
    leave_room(&small->from_port, 4);
    leave_room(&none->from_port, 0);
    std::string before_small = ring_text(small->from_port), before_none = ring_text(none->from_port);

    // The 10-byte block is cut to "0123" for small, dropped for none and whole for roomy; the two
    // cuts make the result 1.
    EXPECT_EQ(send_msg_rw_sess("0123456789", 10, SD_FROM_PORT, kPort), 1);
    EXPECT_EQ(ring_text(small->from_port), before_small + "0123");
    EXPECT_EQ(small->flow, FLOW_FULL);
    EXPECT_EQ(ring_text(none->from_port), before_none);
    EXPECT_EQ(none->flow, FLOW_FULL);
    EXPECT_EQ(ring_text(roomy->from_port), "0123456789");
    EXPECT_EQ(roomy->flow, 0);
    // small held 1018 filler bytes plus the 4 it took: 1022 is the most a ring holds here.
    EXPECT_EQ(CharsInBuffer(&small->from_port), 1022) << "one byte more than the ring can hold is never written";

    // No session, or none that qualifies: nothing written, result 0.
    EXPECT_EQ(send_msg_rw_sess("x", 1, SD_FROM_PORT, 2), 0);
    EXPECT_EQ(send_msg_rw_sess("x", 1, SD_TO_PORT, kPort), 0);
    EXPECT_EQ(ring_text(roomy->from_port), "0123456789");
}

// Fan-out, counting and closing walk the list while other processes link
// and release entries: nothing may touch a released entry or the heap
// behind it.
TEST_F(SessTest, WalksStaySoundWhileOtherProcessesLinkAndReleaseEntries) {
    load("multi_session = yes\nsniff_mode = 2\nkeep_last_user = yes\n");
    // The one entry that stays linked; it sniffs under mode 2, so both directions reach it, with
    // markers.
    sess_entry_t *steady = entry("steady", SNIFF, 1);
    constexpr int kRounds = 20000;
    std::vector<pid_t> churners;
    // Two children each link and release 20000 entries and count sessions between, which walks the
    // list and may prune it.
    for (int c = 0; c < 2; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kRounds; i++) {
                auth_info_t a = auth(c ? "churn-b" : "churn-a");
                sess_entry_t *e = alloc_session_entry(&a, c ? RW : SNIFF);
                if (!e) _exit(2);
                get_session_counts(kPort);
                clean_session_entry(e);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        churners.push_back(pid);
    }
    char block[300], drain[IO_BUFFER_SIZE];
    memset(block, 'z', sizeof block);
    size_t running = churners.size();
    for (int i = 0; running > 0; i++) {
        send_msg_rw_sess(block, sizeof block, i % 2 ? SD_TO_PORT : SD_FROM_PORT, kPort);
        // Drained under the port's buffer lock, which guards from_port rings, so steady's ring
        // keeps room.
        shm_signal(kPort);
        GetBlockFromBuffer(drain, &steady->from_port, sizeof drain);
        shm_unsignal(kPort);
        if (i % 50) continue;
        for (pid_t &p : churners) {
            int st;
            if (p > 0 && waitpid(p, &st, WNOHANG) == p) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
                p = -1;
                running--;
            }
        }
        // A bound on the rounds, so a child that never ends fails the test instead of hanging it.
        ASSERT_LT(i, 50000000);
    }
    expect_links_sound();
    EXPECT_EQ(list().size(), 1u);
    char err[256] = "";
    EXPECT_EQ(area_check(reinterpret_cast<const uint8_t *>(ser_shmem), AREA_SIZE, err, sizeof err), 0) << err;
    for (const std::string &l : harness::log_lines(area.log)) EXPECT_EQ(l.find("heap"), std::string::npos) << l;
}
