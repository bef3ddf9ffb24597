// The review prompt for a non-empty buffering file: every mode, and the keys
// that decide, refuse or wait.
#include <sys/stat.h>

#include "connect/tests/engine_fixture.h"

using namespace conntest;

namespace {

// Mode 0's prompt offers four actions; mode 3's, kOp3, offers only ignore and display.
const std::string kOp0 =
    "\r\nA non-empty Data Buffering File was found. Choose which action \r\n"
    "should be performed ( (I)gnore, (D)isplay, (E)rase or (S)how and erase ) : ";
const std::string kOp3 =
    "\r\nA non-empty Data Buffering File was found. Choose which action \r\n"
    "should be performed ( (I)gnore or (D)isplay ) : ";
const std::string kData = "boot ok\r\nlogin:\r\n";
const std::string kShown = "boot ok\r\nlogin:\r\n";  // as the pager shows it

struct ReviewTest : EngineTest {
    int fd = -1;
    std::string path;

    // Writes kData to rt.data, the port's buffering file for alias rt, then reopens it read-write
    // at its end, as a buffering file open for appending.
    void open_file(const std::string &keys) {
        load("db_size = 64\nalias = rt\n" + keys);
        path = area.dir + "/rt.data";
        int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(write(w, kData.data(), kData.size()), ssize_t(kData.size()));
        close(w);
        fd = open(path.c_str(), O_RDWR);
        lseek(fd, 0, SEEK_END);
    }
    // Closes a file left open when an assertion ended a case early.
    void TearDown() override {
        if (fd >= 0) close(fd);
        EngineTest::TearDown();
    }
    off_t file_size() {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// Mode 1, and mode 0 with db_menu_flag set, pass over the file silently, while mode 2 shows it
// without asking. Modes 0 and 3 prompt and return 1 until a key decides. An invalid key is named
// in upper case, and the prompt is repeated only when no key follows it ("qi"). e erases, s shows
// then erases, d shows, i ignores and x gives -1. b echoes and returns 1, leaving the rest of the
// keys in the ring.
TEST_F(ReviewTest, ModesAndKeys) {
    struct Case {
        std::string conf;
        std::string keys;
        int result;
        std::string said;
        bool erased;
        std::string left;  // keys still in the ring afterwards
    } cases[] = {
        {"db_menu_flag = yes\ndb_menu_mode = 0\n", "", 0, "", false, ""},
        {"db_menu_mode = 1\n", "", 0, "", false, ""},
        {"db_menu_mode = 2\n", "", 0, "\r\nFile content:\r\n" + kShown + "\r\n", false, ""},
        {"db_menu_mode = 0\n", "", 1, kOp0, false, ""},
        {"db_menu_mode = 0\n", "q", 1, "\r\n'Q' is an invalid option" + kOp0, false, ""},
        {"db_menu_mode = 3\n", "e", 1, "\r\n'E' is an invalid option" + kOp3, false, ""},
        {"db_menu_mode = 3\n", "s", 1, "\r\n'S' is an invalid option" + kOp3, false, ""},
        {"db_menu_mode = 0\n", "e", 0, "E\r\nFile erased !\r\n", true, ""},
        {"db_menu_mode = 0\n", "s", 0, "S\r\nFile content:\r\n" + kShown + "\r\nFile erased !\r\n", true, ""},
        {"db_menu_mode = 3\n", "d", 0, "D\r\nFile content:\r\n" + kShown + "\r\n", false, ""},
        {"db_menu_mode = 0\n", "dx", 0, "D\r\nFile content:\r\n" + kShown + "\r\n", false, "x"},
        {"db_menu_mode = 0\n", "i", 0, "I\r\n", false, ""},
        {"db_menu_mode = 0\n", "x", -1, "X\r\n", false, ""},
        {"db_menu_mode = 0\n", "bi", 1, "B\r\n", false, "i"},
        {"db_menu_mode = 0\n", "qi", 0, "\r\n'Q' is an invalid option" "I\r\n", false, ""},
    };
    for (const Case &c : cases) {
        open_file(c.conf);
        sess_entry_t *e = attach();
        e->sess_flags |= SF_MENU;  // as the mode check leaves it for a non-empty file
        io_buffer_t in;
        InitBuffer(&in);
        put_keys(&in, c.keys);
        int r = 99;
        std::string said = out_of([&] { r = check_buffering_option(&in, fd, -1, e); });
        std::string what = c.conf + " keys '" + c.keys + "'";
        EXPECT_EQ(r, c.result) << what;
        EXPECT_EQ(said, c.said) << what;
        EXPECT_EQ(file_size(), c.erased ? 0 : off_t(kData.size())) << what;
        EXPECT_EQ(ring_text(in), c.left) << what;
        if (r == 1) {
            EXPECT_EQ(in.rd == 0 && in.wr == 0, c.left.empty()) << what << ": emptied for the next keys";
        }
        // The menu mark is not checked after x, which gives -1.
        if (r != -1) {
            EXPECT_EQ((e->sess_flags & SF_MENU) != 0, r == 1) << what;
        }
        // Displaying pages through the file, so the offset must be back at its end.
        if (r == 0 && !c.erased) {
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(kData.size())) << what << ": appends go to the end";
        }
        // fd is reset so that TearDown does not close it again, and ai.sess is nulled so that the
        // entry is not cleaned twice.
        close(fd);
        fd = -1;
        clean_session_entry(e);
        ai.sess = nullptr;
    }
}

}  // namespace
