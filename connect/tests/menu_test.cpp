// The welcome text and escape hint, the escape menu's keys, and what the
// user's input commits to the port: escape character, CR LF rules and the
// break-sequence matcher (with its independence from how input is split).
#include <csignal>
#include <random>
#include <vector>

#include "buffering/buffering.h"
#include "connect/tests/engine_fixture.h"

using namespace conntest;

namespace {

// The option list the menu writes when it opens or meets a key it does not act on; with a
// buffering file open it is preceded by the log choice, as in kListWithLog.
const std::string kList = "b : send break \r\nx : disconnect port\r\n\r\n \r\n>";
const std::string kListWithLog = "\r\nl : view log buffer\r\n" + kList;

// The code is the control character of the configured letter: x gives 0x18 and ] gives 0x1D. The
// letter 1 and an empty value both fall back to 0x1A, shown as ^z. Escape disabled, or no
// escape_char, gives 0.
TEST_F(EngineTest, EscapeCodeAndHintFollowTheConfiguredLetter) {
    struct Case {
        std::string keys;
        int code;
        std::string hint;  // "" when none is written
    } cases[] = {
        {"escape_char = x\nescape_enabled = yes\n", 0x18, "\r\ntype ^x to access the port escape menu\r\n"},
        {"escape_char = ]\nescape_enabled = yes\n", 0x1D, "\r\ntype ^] to access the port escape menu\r\n"},
        {"escape_char = 1\nescape_enabled = yes\n", 0x1A, "\r\ntype ^z to access the port escape menu\r\n"},
        {"escape_char = \"\"\nescape_enabled = yes\n", 0x1A, "\r\ntype ^z to access the port escape menu\r\n"},
        {"escape_char = _\nescape_enabled = yes\n", 0x1F, "\r\ntype ^_ to access the port escape menu\r\n"},
        {"escape_char = x\nescape_enabled = no\n", 0, ""},
        {"escape_enabled = yes\n", 0, ""},
    };
    // Each case calls load with only its own keys.
    for (const Case &c : cases) {
        load(c.keys);
        const char *hint = nullptr;
        int code = escape_code(pconf, &hint);
        EXPECT_EQ(code, c.code) << c.keys;
        // The hint is written only for a non-zero code, so a disabled escape must print nothing at
        // all.
        std::string said = out_of([&] {
            if (code) put_esc_menu(1, nullptr, hint);
        });
        EXPECT_EQ(said, c.hint) << c.keys;
    }
}

TEST_F(EngineTest, WelcomeAndHintMarkTheSessionOnlyWhileWriting) {
    load();
    sess_entry_t *e = attach();
    std::string said = out_of([&] {
        put_welcome_menu(1, e);
        put_esc_menu(1, e, "z");
    });
    EXPECT_EQ(said, "\r\n!!Welcome!!\r\ntype ^z to access the port escape menu\r\n");
    // After both writes return, the entry must not be left marked as being in the menu.
    EXPECT_EQ(e->sess_flags & SF_MENU, 0u);
}

// The result follows the last key read. With no keys the list is written and 1 keeps the menu
// open; b ends in -2 with "continue..", x ends in -1 with "port disconnect", and any other key
// gives 0 and the list again. Earlier keys still echo in upper case and act, as "bx" and "xb"
// show.
TEST_F(EngineTest, MenuKeysEchoActAndDecide) {
    struct Case {
        std::string keys;
        int result;
        std::string said;
    } cases[] = {
        {"", 1, kList},
        {"bx", -1, "B\r\nX\r\nport disconnect\r\n"},
        {"xb", -2, "X\r\nport disconnect\r\nB\r\ncontinue..\r\n"},
        {"B", -2, "B\r\ncontinue..\r\n"},
        {"?", 0, kList},
        {"q", 0, kList},
        {"bq", 0, "B\r\n" + kList},
        {"l", 0, "L\r\nFile content:\r\n\r\n"},  // no buffering file
    };
    load();
    sess_entry_t *e = attach();
    for (const Case &c : cases) {
        io_buffer_t in;
        InitBuffer(&in);
        put_keys(&in, c.keys);
        int r = 99;
        std::string said = out_of([&] { r = check_menu_options(&in, -1, -1, e); });
        EXPECT_EQ(r, c.result) << c.keys;
        EXPECT_EQ(said, c.said) << c.keys;
        EXPECT_TRUE(IsBufferEmpty(&in)) << c.keys << ": every key is consumed";
        EXPECT_EQ((e->sess_flags & SF_MENU) != 0, c.result == 1) << c.keys;
    }
}

// The file is named from alias and db_dir, so router.data in the test directory is the port's
// buffering file.
TEST_F(EngineTest, MenuPagesTheRealBufferingFileAndLeavesItAtItsEnd) {
    load("db_size = 64\nalias = router\n");
    std::string data = "line one\r\nline two\r\n";
    {
        int fd = open((area.dir + "/router.data").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
    int fd = -1;
    // buffer_mode_check opens the file into fd and returns its size, here 20 bytes: two lines of 8
    // characters plus CR LF each.
    EXPECT_EQ(buffer_mode_check(pconf, &fd, nullptr), int(data.size()));
    ASSERT_GE(fd, 0);
    io_buffer_t in;
    InitBuffer(&in);
    std::string said = out_of([&] { EXPECT_EQ(check_menu_options(&in, fd, -1, nullptr), 1); });
    EXPECT_EQ(said, kListWithLog) << "the log choice is offered while a file is open";
    put_keys(&in, "l");
    said = out_of([&] { EXPECT_EQ(check_menu_options(&in, fd, -1, nullptr), 0); });
    EXPECT_EQ(said, "L\r\nFile content:\r\nline one\r\nline two\r\n\r\n");
    // Paging must leave the offset at the end, so later appends land after the existing data.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(data.size()));
    close(fd);
}

// ---------------------------------------------------------------------------
// Committing the user's input.

// This process stands in for the port server: the SIGIO that follows a
// break request takes the request, as portsrv would.
sess_entry_t *served_entry;
// Globals, because a signal handler cannot capture the test's locals.
std::vector<int> *served_breaks;
void take_break(int) {
    if (served_entry && served_entry->break_req) {
        served_breaks->push_back(served_entry->break_req);
        served_entry->break_req = 0;
    }
}

// Feeds each string as one read into the ring and returns what was
// committed; *breaks gets the break lengths asked through the entry.
std::string feed(const std::vector<std::string> &reads, int esc, sess_entry_t *e, std::vector<int> *breaks,
                 int *menu = nullptr) {
    // With srv_pid naming this process, the SIGIO raised for a break request runs take_break,
    // which records the length and clears the request.
    served_entry = e;
    served_breaks = breaks;
    signal(SIGIO, take_break);
    ser_shmem->srv_pid = getpid();
    std::string got;
    for (const std::string &r : reads) {
        io_buffer_t *in = pInBuffer;
        // The read is copied straight to data + wr, so the ring is reset whenever the contiguous
        // space there is too small; otherwise the copy could run past the end.
        if (MaxContiguosFree(in) < int(r.size())) InitBuffer(in);
        memcpy(in->data + in->wr, r.data(), r.size());
        int opened = 0;
        commit_user_input(in, int(r.size()), esc, &opened);
        // OR-ed so that any read which opened the menu counts.
        if (menu) *menu |= opened;
        got += ring_text(*in);
        // Marking the committed bytes as taken lets the next read's ring_text show only what that
        // read added.
        in->rd = in->wr;
    }
    ser_shmem->srv_pid = 0;
    signal(SIGIO, SIG_DFL);
    served_entry = nullptr;
    return got;
}

// In crlf_mode 1 only an LF that directly follows a CR at the end of the read, after any escape
// cut, is dropped. "ls\r\n" commits "ls\r", but "a\r\nb", a lone "\n" and an LF arriving in the
// next read are kept. Mode 2 drops a NUL after a final CR, as in "ls\r\0", and mode 0 keeps both.
// The escape byte and everything after it are not committed.
TEST_F(EngineTest, EscapeAndCrLfRulesCutTheRead) {
    struct Case {
        int crlf_mode;
        std::vector<std::string> reads;
        std::string committed;
        int menu;
    } cases[] = {
        {0, {"\x1a"}, "", 1},
        {0, {"ab\x1a" "cd"}, "ab", 1},
        {1, {"ls\r\n"}, "ls\r", 0},
        {1, {"ls\r", "\n"}, "ls\r\n", 0},
        {1, {"a\r\nb"}, "a\r\nb", 0},
        {1, {"\n"}, "\n", 0},
        {2, {std::string("ls\r\0", 4)}, "ls\r", 0},
        {2, {"ls\r\n"}, "ls\r\n", 0},
        {0, {"ls\r\n"}, "ls\r\n", 0},
        {1, {"ls\r\n\x1a" "x"}, "ls\r", 1},
    };
    for (const Case &c : cases) {
        load("crlf_mode = " + std::to_string(c.crlf_mode) + "\n");
        int menu = 0;
        std::vector<int> breaks;
        // No entry is passed, so these cases test only the escape and CR LF rules.
        EXPECT_EQ(feed(c.reads, 0x1a, nullptr, &breaks, &menu), c.committed) << c.crlf_mode << " " << c.reads[0];
        EXPECT_EQ(menu, c.menu) << c.reads[0];
    }
}

// "~b" counts only at the start of a line, after CR or LF, and is held back until it completes or
// fails. On a match none of it is committed and a break of 500, or break_interval, is asked. On a
// mismatch the held bytes are released ("\r~x"). After a break a new line is needed before the
// next match ("\r~b~b"). conn_mode 2 sends the sequence as text. Without an attached session no
// break is asked: a complete sequence is held until the next byte, then released before "y" but
// dropped before a newline.
TEST_F(EngineTest, BreakSequenceIsHeldBackAndSentOnlyAtLineStart) {
    struct Case {
        std::string keys;
        bool attached;
        std::vector<std::string> reads;
        std::string committed;
        std::vector<int> breaks;
    } cases[] = {
        {"", true, {"\r", "~", "b"}, "\r", {500}},
        {"", true, {"\r~b"}, "\r", {500}},
        {"", true, {"\r", "~", "x"}, "\r~x", {}},
        {"", true, {"\r", "~", "\r"}, "\r\r", {}},
        {"", true, {"~", "b"}, "~b", {}},
        {"", true, {"\r~~b"}, "\r~~b", {}},
        {"", true, {"\r~b~b"}, "\r~b", {500}},
        {"", true, {"\r~b\n~b"}, "\r\n", {500, 500}},
        {"break_interval = 250\n", true, {"\n~", "b"}, "\n", {250}},
        {"conn_mode = 2\n", true, {"\r~b"}, "\r~b", {}},
        {"", false, {"\r~b", "y"}, "\r~by", {}},
        {"", false, {"\r~b", "\n"}, "\r\n", {}},
    };
    for (const Case &c : cases) {
        load("break_seq = ~b\n" + c.keys);
        sess_entry_t *e = attach();
        // attach sets sess_attached to 1, so the detached cases clear it afterwards.
        ai.sess_attached = c.attached ? 1 : 0;
        std::vector<int> breaks;
        EXPECT_EQ(feed(c.reads, 0, e, &breaks), c.committed) << c.keys << c.reads[0];
        EXPECT_EQ(breaks, c.breaks) << c.keys << c.reads[0];
        clean_session_entry(e);
        // Nulled so that TearDown does not clean the entry a second time.
        ai.sess = nullptr;
    }
}

TEST_F(EngineTest, MenuBreakNeedsANewLineBeforeTheNextSequence) {
    load("break_seq = ~b\n");
    sess_entry_t *e = attach();
    std::vector<int> breaks;
    EXPECT_EQ(feed({"\r"}, 0, e, &breaks), "\r");
    // With srv_pid cleared the menu's request stays in break_req, where the test reads it.
    ser_shmem->srv_pid = 0;
    send_menu_break();
    EXPECT_EQ(e->break_req, 500);
    e->break_req = 0;
    // A break sent from the menu counts like a matched sequence. The "~b" right after it is plain
    // text even though the line had just ended with "\r", and only the following "\r~b" matches.
    EXPECT_EQ(feed({"~b", "\r~b"}, 0, e, &breaks), "~b\r");
    EXPECT_EQ(breaks, std::vector<int>{500});
}

// The same random input is fed once a byte at a time and once in chunks of 1 to 7 bytes. Both runs
// must commit the same bytes and ask the same breaks. The fixed seed makes a failing input
// reproducible, and the doubled '~' and 'b' make partial and full matches of each sequence
// frequent.
TEST_F(EngineTest, CommittedBytesDoNotDependOnHowInputIsSplit) {
    std::mt19937 rng(20240601);
    const char alphabet[] = {'\r', '\n', '~', '~', 'b', '.', 'x', 'b'};
    for (const char *bs : {"~b", "~~.", "b"}) {
        load(std::string("break_seq = ") + bs + "\n");
        sess_entry_t *e = attach();
        for (int round = 0; round < 200; round++) {
            std::string input;
            int len = 1 + int(rng() % 60);
            for (int i = 0; i < len; i++) input += alphabet[rng() % sizeof alphabet];
            std::vector<std::string> bytes, chunks;
            for (char ch : input) bytes.push_back(std::string(1, ch));
            for (size_t at = 0; at < input.size();) {
                // The last chunk may be shorter, because substr stops at the end of the input.
                size_t n = 1 + rng() % 7;
                chunks.push_back(input.substr(at, n));
                at += n;
            }
            auto run = [&](const std::vector<std::string> &reads, std::vector<int> *breaks) {
                // Both runs start at a line start with no partial match, so the second run does
                // not inherit the first one's matcher state.
                line_cleared = 1;
                seq = seqPendingIndx = 0;
                return feed(reads, 0, e, breaks);
            };
            std::vector<int> b1, b2;
            std::string one = run(bytes, &b1), split = run(chunks, &b2);
            ASSERT_EQ(split, one) << "break_seq " << bs << ", input " << testing::PrintToString(input);
            ASSERT_EQ(b2, b1) << "break_seq " << bs << ", input " << testing::PrintToString(input);
        }
        clean_session_entry(e);
        ai.sess = nullptr;
    }
}

}  // namespace
