// The review prompt for a non-empty buffering file: the user ignores,
// displays, erases, or displays and erases it, or the port's configuration
// decides without asking.
#include <cstring>
#include <unistd.h>

#include "connect/internal.h"

namespace {

char op0_txt[] =
    "\r\nA non-empty Data Buffering File was found. Choose which action \r\n"
    "should be performed ( (I)gnore, (D)isplay, (E)rase or (S)how and erase ) : ";
char op3_txt[] =
    "\r\nA non-empty Data Buffering File was found. Choose which action \r\n"
    "should be performed ( (I)gnore or (D)isplay ) : ";
char del_txt[] = "?\r\nFile erased !\r\n";
char inv_txt[] = "\r\n'?' is an invalid option";
constexpr int kInvKeyAt = 3;  // the question mark between the quotes
constexpr int kEchoLen = 3;   // key, CR, LF
constexpr int kFoldBit = 0x20;

// db_menu_mode values.
constexpr int kAskAll = 0;
constexpr int kNoReview = 1;
constexpr int kShowAtOnce = 2;
constexpr int kAskIgnoreDisplay = 3;

void say(const char *text, int len) { EscWriteBuffer(1, text, len, 0, -1, 1); }
void say(const char *text) { say(text, static_cast<int>(strlen(text))); }

void show_file(int fd, int devfd) {
    page_file(fd, devfd);
    say("\r\n");
    lseek(fd, 0, SEEK_END);
}

void erase_file(int fd) {
    lseek(fd, 0, SEEK_SET);
    if (ftruncate(fd, 0) != 0) {
        // Not reported: the prompt ends as if the file was erased.
    }
}

// Acts on one folded key: 0, 1 or -1 when it decides, 2 when it was
// refused as invalid.
int review_key(int key, int mode, int fd, int devfd) {
    bool all = mode != kAskIgnoreDisplay;
    switch (key) {
    case 'I':
        disp_txt[0] = static_cast<char>(key);
        say(disp_txt, kEchoLen);
        return 0;
    case 'D':
        disp_txt[0] = static_cast<char>(key);
        say(disp_txt);
        show_file(fd, devfd);
        return 0;
    case 'S':
        if (!all) break;
        disp_txt[0] = static_cast<char>(key);
        say(disp_txt);
        page_file(fd, devfd);
        say(del_txt + 1);
        erase_file(fd);
        return 0;
    case 'E':
        if (!all) break;
        del_txt[0] = static_cast<char>(key);
        say(del_txt);
        erase_file(fd);
        return 0;
    case 'B':
    case 'X':
        disp_txt[0] = static_cast<char>(key);
        say(disp_txt, kEchoLen);
        return key == 'B' ? 1 : -1;
    default:
        break;
    }
    inv_txt[kInvKeyAt] = static_cast<char>(key);
    say(inv_txt);
    return 2;
}

int review(io_buffer_t *in, int fd, int devfd, int mode) {
    if (mode == kShowAtOnce) {
        say(disp_txt + 1);
        show_file(fd, devfd);
        return 0;
    }
    bool invalid = false;
    while (in->rd % IO_BUFFER_SIZE != in->wr % IO_BUFFER_SIZE) {
        uint32_t rd = in->rd % IO_BUFFER_SIZE;
        int key = in->data[rd] & ~kFoldBit;
        in->rd = (rd + 1) % IO_BUFFER_SIZE;
        int r = review_key(key, mode, fd, devfd);
        if (r != 2) return r;
        invalid = true;
    }
    if (in->rd == 0 || invalid) say(mode == kAskAll ? op0_txt : op3_txt);
    InitBuffer(in);
    return 1;
}

}  // namespace

int check_buffering_option(io_buffer_t *in, int fd, int devfd, sess_entry_t *entry) {
    int mode = pconf->db_menu_mode;
    int result = pconf->db_menu_flag == 1 || mode == kNoReview ? 0 : review(in, fd, devfd, mode);
    if (result == -1) return -1;
    if (entry) {
        if (result == 1)
            entry->sess_flags |= SF_MENU;
        else
            entry->sess_flags &= ~SF_MENU;
    }
    return result;
}
