// The buffering file: its name, where it may be opened, its mode and
// position, and the mode check that marks a session while a non-empty file
// waits for review.
#include <functional>
#include <optional>
#include <sys/stat.h>

#include "buffering/tests/db_fixture.h"
#include "sessions/sessions.h"

namespace dbtest {
namespace {

// Port 1 has db_size 10, so buffering to a file is on unless a case turns it off, and db_dir is
// the test's own directory.
struct FileTest : ::testing::Test {
    harness::TestArea area;
    port_conf_t *pc = nullptr;
    sess_entry_t sess {};

    void SetUp() override {
        ASSERT_EQ(area.load("[area]\ndb_dir = " + area.dir +
                            "\n[port 1]\ntty_name = ttyS9\ndb_size = 10\n"),
                  0)
            << area.err();
        pc = &ser_shmem->ports[1];
    }
    std::string at(const std::string &name) const { return area.dir + "/" + name; }
    // lstat, so a symbolic link counts as existing even when it dangles.
    bool exists(const std::string &p) const {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // The names go through shm_strdup because the port configuration reads them as area text.
    void names(const char *alias, const char *alt, const char *tty) {
        pc->alias = shm_strdup(alias);
        pc->alt_name = shm_strdup(alt);
        pc->tty_name = shm_strdup(tty);
    }
};

constexpr int kCallerFd = 77;  // what the caller left in *fdp
constexpr int kOpened = 1000;  // stands for any descriptor

// One call of buffer_mode_check: the names and mode fields set on port 1, what the file and the
// descriptor must be afterwards, its result, and whether SF_MENU ends up set.
struct mode_case {
    const char *name;
    const char *alias, *alt;
    int conn_mode, db_size, alt_flag;
    std::optional<std::string> existing;  // the file before the call
    const char *file;                     // the file expected, or null for none
    int fd;                               // -1, kCallerFd or kOpened
    int result;
    bool menu;
};

TEST_F(FileTest, ModeCheckAndName) {
    // In "without a file", db_size 0 with db_alt_flag 1 takes neither branch, so *fdp keeps the
    // caller's value. In "conn_mode -1", the bad mode gives -1 and clears SF_MENU although a
    // non-empty file exists.
    const mode_case cases[] = {
        {"alias", "rtr", "alt", 0, 10, 0, {}, "rtr.data", kOpened, 0, false},
        {"alt_name", "", "alt", 1, 10, 0, {}, "alt.data", kOpened, 0, false},
        {"tty_name", "", "", 2, 10, 0, {}, "ttyS9.data", kOpened, 0, false},
        {"empty file", "rtr", "", 0, 10, 0, "", "rtr.data", kOpened, 0, false},
        {"one byte", "rtr", "", 0, 10, 0, "x", "rtr.data", kOpened, 1, true},
        {"conn_mode 3", "rtr", "", 3, 10, 0, {}, nullptr, -1, 0, false},
        {"conn_mode -1", "rtr", "", -1, 10, 1, "x", nullptr, -1, 0, false},
        {"no buffering", "rtr", "", 0, 0, 0, "x", nullptr, -1, 0, false},
        {"without a file", "rtr", "", 0, 0, 1, "x", nullptr, kCallerFd, 0, false},
    };
    // A nonzero mask here lets the test see that open_data_buffering leaves it at 0.
    umask(022);
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no candidate file, so existence reflects this call alone.
        for (const char *f : {"rtr.data", "alt.data", "ttyS9.data"}) unlink(at(f).c_str());
        names(c.alias, c.alt, "ttyS9");
        pc->conn_mode = c.conn_mode;
        pc->db_size = c.db_size;
        pc->db_alt_flag = c.alt_flag;
        if (c.existing) {
            // The existing file is always rtr.data and is created 0600. O_CREAT leaves its mode as
            // it is, so 0600 is expected below instead of 0744.
            int f = open(at("rtr.data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(write(f, c.existing->data(), c.existing->size()), ssize_t(c.existing->size()));
            close(f);
        }
        // SF_MENU starts opposite to the expected value, so both setting and clearing are
        // exercised. SF_RW must survive either way.
        sess.sess_flags = SF_RW | (c.menu ? 0 : SF_MENU);
        int fd = kCallerFd;
        EXPECT_EQ(buffer_mode_check(pc, &fd, &sess), c.result);
        EXPECT_EQ(bool(sess.sess_flags & SF_MENU), c.menu);
        EXPECT_TRUE(sess.sess_flags & SF_RW);
        if (c.fd == kOpened) {
            ASSERT_GE(fd, 0);
            EXPECT_NE(fd, kCallerFd);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.existing ? 0600u : 0744u);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), st.st_size);  // positioned at the end
            // umask returns the previous mask, which must still be the 0 that the open left.
            EXPECT_EQ(umask(0), 0u);                         // and the mask stays 0
            close(fd);
        } else {
            EXPECT_EQ(fd, c.fd);
        }
        EXPECT_EQ(exists(at("rtr.data")), c.existing || (c.file && !strcmp(c.file, "rtr.data")));
        for (const char *f : {"alt.data", "ttyS9.data"})
            EXPECT_EQ(exists(at(f)), c.file && !strcmp(c.file, f)) << f;
    }
}

TEST_F(FileTest, PathIsCutAt63Characters) {
    const std::string alias(60, 'n');
    names(alias.c_str(), "", "ttyS9");
    int fd = open_data_buffering(pc);
    ASSERT_GE(fd, 0);
    close(fd);
    // The directory, "/", the 60-character alias and ".data" go past 63 characters, and snprintf
    // into 64 bytes keeps only the first 63. The file is looked for under that cut name.
    std::string cut = (area.dir + "/" + alias + ".data").substr(0, 63);
    EXPECT_TRUE(exists(cut)) << cut;
}

TEST_F(FileTest, NamesThatLeaveTheDirectoryAreRefused) {
    struct {
        const char *alias, *alt, *tty, *shown;
    } cases[] = {
        {"../x", "", "ttyS9", "../x"},
        {"", "..", "ttyS9", ".."},
        {"", "", ".", "."},
        {"", "sub/x", "ttyS9", "sub/x"},
        {"/etc/passwd", "", "ttyS9", "/etc/passwd"},
    };
    // sub exists, so "sub/x" would be creatable if the slash were not refused.
    mkdir(at("sub").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        clear_file(area.log);
        names(c.alias, c.alt, c.tty);
        int fd = 5;
        // A null session is accepted. Because db_size is nonzero the open is tried and fails, so
        // *fdp becomes -1.
        EXPECT_EQ(buffer_mode_check(pc, &fd, nullptr), 0);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errors(area.log),
                  std::vector<std::string>{std::string("err daemon Data Buffering file name \"") +
                                           c.shown + "\" of port 1 is not valid"});
    }
    // Neither refused name left a file outside the buffering directory.
    EXPECT_FALSE(exists(area.dir + "/../x.data"));
    EXPECT_FALSE(exists(at("sub/x.data")));
}

TEST_F(FileTest, PlantedLinksAndOtherFilesAreRefused) {
    const std::string victim = at("victim");
    {
        int f = open(victim.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(write(f, "secret", 6), 6);
        close(f);
    }
    struct {
        const char *name;
        std::function<int(const std::string &)> plant;
        const char *error;  // the message, or null when the open fails silently
    } cases[] = {
        {"link to a file", [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()); },
         "is a symbolic link : not opened"},
        {"dangling link",
         [&](const std::string &p) { return symlink(at("made").c_str(), p.c_str()); },
         "is a symbolic link : not opened"},
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644); },
         "is not a regular file : not opened"},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0755); }, nullptr},
    };
    names("rtr", "", "ttyS9");
    const std::string p = at("rtr.data");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_file(area.log);
        // The path is planted before the call, so the open meets it in place of a fresh file.
        ASSERT_EQ(c.plant(p), 0);
        EXPECT_EQ(open_data_buffering(pc), -1);
        std::vector<std::string> errs = errors(area.log);
        // A directory fails at open itself without ELOOP, so nothing is logged. A fifo opens and
        // is refused by the regular-file check.
        if (c.error) {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0], "err daemon Data Buffering file " + p + " " + c.error);
        } else {
            EXPECT_TRUE(errs.empty());
        }
        // The link target keeps its content, and the dangling link's target is never created.
        EXPECT_EQ(read_file(victim), "secret");
        EXPECT_FALSE(exists(at("made")));
        // Only one of unlink and rmdir applies to what was planted; the other fails harmlessly.
        unlink(p.c_str());
        rmdir(p.c_str());
    }
}

TEST_F(FileTest, WriterAppendsBehindWhatTheFileHolds) {
    names("rtr", "", "ttyS9");
    int fd = open_data_buffering(pc);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    close(fd);
    fd = open_data_buffering(pc);
    // The writer does nothing while curr_log is null, so an emptied area is installed for this
    // call and cleared at the end.
    log_buffer = log_acc_t{};
    curr_log = &log_buffer;
    check_file_size(fd, "new\n", 4, 0, pc, 1);
    close(fd);
    EXPECT_EQ(read_file(at("rtr.data")), "old\nnew\n");
    curr_log = nullptr;
}

}  // namespace
}  // namespace dbtest
