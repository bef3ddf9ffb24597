// The pager over real files: what the user's terminal receives for given
// keys, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

std::deque<int> g_keys;  // keys the user will type; -1 once they run out
std::string g_screen;    // everything written to the user
int g_nonblocking_reads;

int read_key(int wait) {
    if (wait != 0)
        g_nonblocking_reads++;
    if (g_keys.empty())
        return -1;
    int k = g_keys.front();
    g_keys.pop_front();
    return k;
}

int write_line(const char *text) {
    g_screen += text;
    return 0;
}

// A file holding content, open for reading at its start.
struct temp_file {
    int fd = -1;
    explicit temp_file(const std::string &content) {
        char path[] = "/tmp/pager_test.XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "cannot write the test file";
        lseek(fd, 0, SEEK_SET);
    }
    ~temp_file() { close(fd); }
};

int page(int fd, std::deque<int> keys) {
    g_keys = std::move(keys);
    g_screen.clear();
    g_nonblocking_reads = 0;
    return more(fd, -1, read_key, write_line, 0);
}

const std::string kPrompt = "--More--";
const std::string kErase = "\r        \r";

std::string numbered(char prefix, int from, int to, const char *end) {
    std::string s;
    char line[16];
    for (int i = from; i <= to; i++) {
        snprintf(line, sizeof line, "%c%02d%s", prefix, i, end);
        s += line;
    }
    return s;
}

TEST(Pager, SpaceEnterAndQuitWalkTheFileAPageOrALineAtATime) {
    // 23 short lines fill the first page; a 170-column line folds into three;
    // 25 more lines follow.
    std::string longline;
    for (int i = 0; i < 170; i++)
        longline += static_cast<char>('a' + i % 26);
    temp_file f(numbered('l', 1, 23, "\n") + longline + "\r\n" + numbered('m', 1, 25, "\n"));

    ASSERT_EQ(page(f.fd, {' ', '\r', 'q'}), 0);

    std::string want = numbered('l', 1, 23, "\r\n") + kPrompt + kErase;
    want += longline.substr(0, 80) + "\r\n" + longline.substr(80, 80) + "\r\n" +
            longline.substr(160) + "\r\n" + numbered('m', 1, 20, "\r\n") + kPrompt + kErase;
    want += "m21\r\n" + kPrompt + kErase;
    EXPECT_EQ(g_screen, want);
    EXPECT_EQ(g_nonblocking_reads, 0) << "keys at the prompt are waited for";

    // Enter as LF, and Q, work the same; unknown keys are ignored.
    lseek(f.fd, 0, SEEK_SET);
    ASSERT_EQ(page(f.fd, {'x', '\n', 'Q'}), 0);
    EXPECT_EQ(g_screen, numbered('l', 1, 23, "\r\n") + kPrompt + kErase + longline.substr(0, 80) +
                            "\r\n" + kPrompt + kErase);
}

TEST(Pager, EveryByteIsShownSafelyAndNoKeyStops) {
    std::string data;
    data += "skipped\n";                          // before the file position
    data += std::string("a\tb\x01" "c\x7f\xff", 7) + "\x1b[2J" + std::string(1, '\0') + "z\n";
    data += std::string(79, 'w') + "\x02" "\n";  // ^B does not split over two lines
    data += std::string(76, 'v') + "\tt\n";      // the tab ends at the fold
    data += std::string(80, 'u') + "\n";         // exactly one screen line
    data += "lone\rcr\n";
    data += numbered('n', 1, 30, "\n");
    temp_file f(data);
    lseek(f.fd, 8, SEEK_SET);

    ASSERT_EQ(page(f.fd, {}), 0);  // no key comes: -1 at the prompt

    std::string want;
    want += "a       b^Ac^?.^[[2J^@z\r\n";
    want += std::string(79, 'w') + "\r\n^B\r\n";
    want += std::string(76, 'v') + "    \r\nt\r\n";
    want += std::string(80, 'u') + "\r\n";
    want += "lonecr\r\n";
    want += numbered('n', 1, 16, "\r\n") + kPrompt + kErase;
    EXPECT_EQ(g_screen, want);
}

TEST(Pager, ShowsTheLastLineWithoutLineEndAndNoPromptAtTheEnd) {
    temp_file f(numbered('k', 1, 22, "\n") + "tail");
    ASSERT_EQ(page(f.fd, {}), 0);
    EXPECT_EQ(g_screen, numbered('k', 1, 22, "\r\n") + "tail\r\n");

    temp_file exact(numbered('e', 1, 23, "\n"));
    ASSERT_EQ(page(exact.fd, {}), 0);
    EXPECT_EQ(g_screen, numbered('e', 1, 23, "\r\n")) << "no prompt when nothing follows";

    temp_file empty("");
    ASSERT_EQ(page(empty.fd, {}), 0);
    EXPECT_EQ(g_screen, "");
}

TEST(Pager, UnreadableDescriptorWritesNothing) {
    EXPECT_EQ(page(-1, {' '}), -1);
    EXPECT_EQ(g_screen, "");

    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(page(dir, {' '}), -1);
    EXPECT_EQ(g_screen, "");
    close(dir);
}

}  // namespace
