// The writer against a real file: stamped lines, plain chunks, syslog
// forwarding and its conditions, the size limit and chunks larger than the
// room behind the held bytes.
#include <sys/stat.h>
#include <syslog.h>

#include "buffering/tests/db_fixture.h"
#include "sessions/sessions.h"

namespace dbtest {
namespace {

// One call of the writer: the bytes handed to feed and that call's flags, which are 0 or DB_FLUSH
// in these tables.
struct step {
    std::string data;
    int flags = 0;
};

struct stamped_case {
    const char *name;
    std::vector<step> steps;
    std::string file;               // "<TS>" stands for each stamp
    std::vector<std::string> sent;  // texts forwarded to syslog
    // What the accumulation area still holds after the last step, such as an unfinished line kept
    // for the next call.
    std::string held;
};

// Builds count CR LF lines, each exactly width + 2 bytes long, by padding or cutting the "line i "
// prefix to width with a letter that cycles a to z; many_lines(40, 38) gives 40 * 40 = 1600 bytes.
std::string many_lines(int count, int width) {
    std::string s;
    for (int i = 0; i < count; i++) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(size_t(width), char('a' + i % 26));
        s += line + "\r\n";
    }
    return s;
}

// Every line, the last included, has to end in CR LF for the walk to find its end.
std::string with_stamps(const std::string &lines) {
    std::string out;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find("\r\n", at) + 2;
        out += "<TS>" + lines.substr(at, end - at);
        at = end;
    }
    return out;
}

// The text of each CR LF line.
std::vector<std::string> texts(const std::string &lines) {
    std::vector<std::string> out;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find("\r\n", at);
        out.push_back(lines.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

TEST_F(WriterTest, StampedLines) {
    const std::string a1022(1022, 'a');
    const std::string big = many_lines(40, 38);  // 1600 bytes behind three held ones
    // In "CR and LF apart" the lone CR ends a line at the end of its chunk, so the LF that follows
    // is a line of its own: it is stamped in the file but, having no text, not sent. The "1022
    // held" and "1023 dropped" cases put the limit on a held line between those two sizes.
    const std::vector<stamped_case> cases = {
        {"ten bytes", {{"abc\r\n\r\nxyz"}}, "<TS>abc\r\n\r\n", {"abc"}, "xyz"},
        {"line completed", {{"abc\r\n\r\nxyz"}, {"\r\n"}}, "<TS>abc\r\n\r\n<TS>xyz\r\n",
         {"abc", "xyz"}, ""},
        {"CR and LF apart", {{"abc\r"}, {"\ndef\n"}}, "<TS>abc\r<TS>\n<TS>def\n",
         {"abc", "def"}, ""},
        {"lines of one chunk", {{"a\nb\r\n\n\rc"}}, "<TS>a\n<TS>b\r\n\n\r", {"a", "b"}, "c"},
        {"release only", {{"abc"}, {""}}, "", {}, "abc"},
        {"flush drops", {{"abc"}, {"", DB_FLUSH}, {"d\n"}}, "<TS>d\n", {"d"}, ""},
        {"1022 held", {{a1022}}, "", {}, a1022},
        {"1023 dropped", {{a1022}, {"b"}, {"c\n"}}, "<TS>c\n", {"c"}, ""},
        {"chunk past the room", {{"abc"}, {big}}, with_stamps("abc" + big), texts("abc" + big), ""},
    };
    for (const stamped_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pc->db_timestamp = 1;
        // A db_size of 1000 sets a limit of 1,024,000 bytes, far above what any case writes, so no
        // cut reaches the stamped output.
        pc->db_size = 1000;
        pc->syslog_buffering = 1;
        for (const step &s : c.steps) feed(s.data, s.flags);
        EXPECT_EQ(file(), c.file);
        EXPECT_EQ(notices(area.log), sent(c.sent));
        EXPECT_EQ(held(), c.held);
    }
}

// The hour is not wrapped at 12, so 0 prints as 00 am, 12 as 12 pm and 13 as 01 pm; every stamp is
// 17 characters, as in "<Jan/05 00:07 am>".
TEST(StampFormat, TwelveHourClock) {
    struct {
        int mon, mday, hour, min;
        const char *want;
    } cases[] = {
        {0, 5, 0, 7, "<Jan/05 00:07 am>"},  {5, 30, 11, 59, "<Jun/30 11:59 am>"},
        {6, 1, 12, 0, "<Jul/01 12:00 pm>"}, {8, 9, 13, 5, "<Sep/09 01:05 pm>"},
        {11, 31, 23, 59, "<Dec/31 11:59 pm>"},
    };
    for (const auto &c : cases) {
        struct tm t {};
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        char out[DB_STAMP_SIZE];
        EXPECT_EQ(db_format_stamp(t, out), 17);
        EXPECT_STREQ(out, c.want);
    }
}

struct plain_case {
    const char *name;
    // Copied into the port's db_size, syslog_buffering and syslog_cond.
    int db_size, syslog, cond;
    bool attached;
    std::vector<step> steps;
    std::string file;
    std::vector<std::string> sent;
    std::string held;
};

TEST_F(WriterTest, PlainChunksAndForwarding) {
    const std::string p99(99, 'p');
    const std::string p5000 = many_lines(100, 48);
    // forward drops a text when cond is nonzero, unless cond is 1 and no session is attached: cond
    // 0 always sends, cond 1 sends only when nobody is attached, and cond 2 never sends. The 99
    // and 100 cases show held plain text going to syslog from 100 bytes on, and a db_size of 0
    // keeps plain data out of the file.
    const std::vector<plain_case> cases = {
        {"99 held", 10, 1, 0, false, {{p99}}, p99, {}, p99},
        {"100 sent", 10, 1, 0, false, {{p99}, {"q"}}, p99 + "q", {p99 + "q"}, ""},
        {"flush sends one byte", 10, 1, 0, false, {{"z"}, {"", DB_FLUSH}}, "z", {"z"}, ""},
        {"no file without a limit", 0, 1, 0, false, {{"abc"}, {"", DB_FLUSH}}, "", {"abc"}, ""},
        {"file only", 10, 0, 0, false, {{"abc"}, {"def"}}, "abcdef", {}, ""},
        {"cond 1, nobody attached", 10, 1, 1, false, {{"x", DB_FLUSH}}, "x", {"x"}, ""},
        {"cond 1, session attached", 10, 1, 1, true, {{p99 + "q"}}, p99 + "q", {}, ""},
        {"cond 2", 10, 1, 2, false, {{"x", DB_FLUSH}}, "x", {}, ""},
        {"chunk past the room", 10, 0, 0, false, {{"abc"}, {p5000}}, "abc" + p5000, {}, ""},
    };
    for (const plain_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pc->db_size = c.db_size;
        pc->syslog_buffering = c.syslog;
        pc->syslog_cond = c.cond;
        auth_info_t auth {};
        auth.port = 1;
        strcpy(auth.login_name, "watcher");
        // This entry is what makes the "session attached" case see a session on the port.
        sess_entry_t *entry = c.attached ? alloc_session_entry(&auth, SF_RW | SF_RWSRV) : nullptr;
        ASSERT_EQ(entry != nullptr, c.attached);
        for (const step &s : c.steps) feed(s.data, s.flags);
        EXPECT_EQ(file(), c.file);
        EXPECT_EQ(notices(area.log), sent(c.sent));
        EXPECT_EQ(held(), c.held);
        // Freed in each case so the next case starts with nobody attached.
        if (entry) clean_session_entry(entry);
    }
}

TEST_F(WriterTest, NothingWithoutFileOrSyslog) {
    // With fd -1 and forwarding off, write_chunk stops before it copies anything into the area.
    check_file_size(-1, "abc", 3, 0, pc, 1);
    EXPECT_EQ(curr_log->len, 0);
    EXPECT_TRUE(harness::log_lines(area.log).empty());
    curr_log = nullptr;  // no area: the writer leaves the file alone too
    feed("abc\n");
    EXPECT_EQ(read_file(path), "");
}

TEST_F(WriterTest, SyslogOnlyStampedLines) {
    pc->db_timestamp = 1;
    pc->syslog_buffering = 1;
    // With fd -1 and forwarding on, stamped mode skips building the file block but still sends
    // each complete line and holds the unfinished one.
    check_file_size(-1, "up\r\ndown", 8, 0, pc, 1);
    EXPECT_EQ(notices(area.log), sent({"up"}));
    EXPECT_EQ(held(), "down");
}

TEST_F(WriterTest, LabelAndFacility) {
    pc->syslog_buffering = 1;
    pc->alt_name = shm_strdup("second");  // names the file, never the label
    struct {
        const char *alias;
        int facility;
        std::string prefix;
    } cases[] = {
        {"", 5, "notice local5 Port1.ttyS9"},
        {"lab switch", 7, "notice local7 Port1.lab switch"},
        {"lab switch", 8, "notice local0 Port1.lab switch"},
        {"lab switch", -1, "notice local0 Port1.lab switch"},
        {"an alias long enough to go past the sixty-three characters of a label",
         0, "notice local0 Port1.an alias long enough to go past the sixty-three character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        clear_file(area.log);
        pc->alias = shm_strdup(c.alias);
        pc->syslog_facility = c.facility;
        feed("boot", DB_FLUSH);
        EXPECT_EQ(notices(area.log), sent({"boot"}, c.prefix));
    }
}

// A file of `size` bytes whose every byte tells its offset apart from its
// neighbours'.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    // Values run over the 94 printable characters from '!' to '~', and the i / 94 term shifts each
    // round, so a block moved to the wrong offset shows up as a mismatch.
    for (size_t i = 0; i < size; i++) s[i] = char('!' + (i * 7 + i / 94) % 94);
    return s;
}

TEST_F(WriterTest, SizeLimitKeepsNewestBytes) {
    // With db_size 10 the limit is 10240, and 10000 + 300 passes it. The cut is therefore
    // max(10300 - 9216, 300) = 1084, which leaves 8916 old bytes plus the chunk: 9216 bytes, or 90
    // % of the limit.
    const std::string old = pattern(10000), chunk(300, '#');
    struct {
        const char *name;
        uint32_t shm_flags;
        int flags;
        std::string want;
    } cases[] = {
        {"cut to 90 %", 0, 0, old.substr(10000 - 8916) + chunk},
        {"NFS: never cut", SHM_NFS, 0, old + chunk},
        {"flush: never cut", 0, DB_FLUSH, old + chunk},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        pc->db_size = 10;
        ser_shmem->shm_flags = c.shm_flags;
        // Written straight to fd so that the writer's lseek to the end finds a 10000-byte file.
        ASSERT_EQ(write(fd, old.data(), old.size()), ssize_t(old.size()));
        feed(chunk, c.flags);
        std::string got = read_file(path);
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want);
    }
}

TEST_F(WriterTest, SizeLimitStaysUnderLimitOverManyChunks) {
    pc->db_size = 2;
    pc->db_timestamp = 1;
    std::string all;
    for (int i = 0; i < 200; i++) {
        std::string line = "message " + std::to_string(i) + "\n";
        all += "<TS>" + line;
        feed(line);
        // The limit check counts each line without its 17-character stamp, so a file just under
        // 2048 bytes can still take one whole stamped line past the limit.
        ASSERT_LE(read_file(path).size(), 2048u + 17 + line.size());
    }
    std::string got = file();
    EXPECT_EQ(all.substr(all.size() - got.size()), got);  // the newest bytes, in order
}

TEST_F(WriterTest, ChunkLargerThanLimitKeepsItsEnd) {
    pc->db_size = 1;
    std::string chunk = pattern(1028);
    feed(chunk);
    // A db_size of 1 gives a 1024-byte limit, so only the newest 1024 bytes of the chunk survive
    // and its first 1028 - 1024 = 4 bytes are lost.
    EXPECT_EQ(read_file(path), chunk.substr(4));
}

TEST_F(WriterTest, FailedReadDuringCutWritesAtTheEnd) {
    // A descriptor that can not be read makes the move stop at once: the file
    // is emptied, and the chunk must land at its start, not past a hole.
    ASSERT_EQ(write(fd, pattern(10000).data(), 10000), 10000);
    close(fd);
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pc->db_size = 10;
    // The cut would start at offset 1084, but pread on the write-only descriptor fails at once, so
    // trunc_file truncates to 0 and seeks to 0.
    feed(std::string(300, '#'));
    EXPECT_EQ(read_file(path), std::string(300, '#'));
}

TEST_F(WriterTest, LocalWriteFailureIsReportedAndPassedOver) {
    close(fd);
    // Every write to /dev/full fails with ENOSPC. Without the NFS flag, check_write logs the error
    // and returns 0, so the line is still forwarded and pending stays 0.
    fd = open("/dev/full", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pc->db_timestamp = 1;
    pc->syslog_buffering = 1;
    feed("one\ntwo");
    EXPECT_EQ(errors(area.log),
              std::vector<std::string>{"err daemon Error while writitng to data Buffering file : "
                                       "No space left on device"});
    EXPECT_EQ(notices(area.log), sent({"one"}));
    EXPECT_EQ(held(), "two");
    EXPECT_EQ(curr_log->pending, 0);
}

TEST_F(WriterTest, TruncFileMovesDownInOneKiBlocks) {
    const std::string data = pattern(5000);
    ASSERT_EQ(write(fd, data.data(), data.size()), 5000);
    // Moves the 3500 bytes that start at offset 1500 in blocks of 1024, 1024, 1024 and 428, then
    // truncates the file to 3500 bytes and leaves the position there.
    trunc_file(fd, 5000, 1500, pc);
    EXPECT_TRUE(read_file(path) == data.substr(1500));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3500);
    // from equals size, so no bytes move and the file is truncated to 0.
    trunc_file(fd, 3500, 3500, pc);
    EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace dbtest
