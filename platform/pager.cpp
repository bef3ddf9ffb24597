// The pager: shows a file to a user a screenful at a time through the
// caller's key reader and line writer.
//
// The user's terminal is taken as 24 rows of 80 columns: a page is 23 lines
// and the "--More--" prompt sits on the last row. Every byte of the file is
// shown so that it cannot drive the terminal:
//   - LF ends a line; CR is dropped (port data ends its lines with CR LF);
//   - a tab moves to the next multiple of 8 columns;
//   - other control bytes show as ^X (^@ for NUL, ^? for DEL);
//   - bytes 0x80..0xFF show as '.', since some of them are controls on
//     8-bit terminals.
// A line longer than 80 columns is folded. Keys at the prompt: space, the
// next page; Enter (CR or LF), one more line; q or Q, or no key (-1), stop.
// Other keys are ignored. The device descriptor is not used: keys come only
// through the key reader.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr int kScreenRows = 24;
constexpr int kScreenCols = 80;
constexpr int kPageLines = kScreenRows - 1;
constexpr int kTabWidth = 8;
constexpr size_t kReadBlock = 4096;

constexpr const char kPrompt[] = "--More--";
constexpr const char kErasePrompt[] = "\r        \r";
static_assert(sizeof kErasePrompt == sizeof kPrompt + 2);

struct pager {
    int (*read_key)(int);
    int (*write_line)(const char *);
    char line[kScreenCols + 3];  // the line shown, then CR LF NUL
    int cols = 0;                // columns used in line
    bool open = false;           // a line has begun and is not yet shown
    int room = kPageLines;       // lines still to show before the prompt
    bool stopped = false;
};

// Asks the user whether to go on; sets how many lines may follow, or stops.
void prompt(pager &pg) {
    pg.write_line(kPrompt);
    for (;;) {
        int key = pg.read_key(0);
        if (key == ' ' || key == '\r' || key == '\n' || key == 'q' || key == 'Q' || key < 0) {
            pg.write_line(kErasePrompt);
            if (key == ' ')
                pg.room = kPageLines;
            else if (key == '\r' || key == '\n')
                pg.room = 1;
            else
                pg.stopped = true;
            return;
        }
    }
}

// Shows the line gathered so far, after the prompt when the page is full.
void flush_line(pager &pg) {
    if (pg.room == 0)
        prompt(pg);
    if (pg.stopped)
        return;
    memcpy(pg.line + pg.cols, "\r\n", 3);
    pg.write_line(pg.line);
    pg.room--;
    pg.cols = 0;
    pg.open = false;
}

// Adds one shown column, folding first when the line is full.
void put_col(pager &pg, char c) {
    if (pg.cols == kScreenCols)
        flush_line(pg);
    if (pg.stopped)
        return;
    pg.line[pg.cols++] = c;
    pg.open = true;
}

void put_byte(pager &pg, unsigned char b) {
    if (b == '\n') {
        flush_line(pg);
    } else if (b == '\r') {
        return;
    } else if (b == '\t') {
        if (pg.cols == kScreenCols)
            flush_line(pg);
        do
            put_col(pg, ' ');
        while (!pg.stopped && pg.cols % kTabWidth != 0);
    } else if (b < 0x20 || b == 0x7f) {
        // Both halves of ^X go on one line.
        if (pg.cols >= kScreenCols - 1)
            flush_line(pg);
        put_col(pg, '^');
        put_col(pg, static_cast<char>(b == 0x7f ? '?' : b + '@'));
    } else if (b >= 0x80) {
        put_col(pg, '.');
    } else {
        put_col(pg, static_cast<char>(b));
    }
}

}  // namespace

int more(int fd, int, int (*read_key)(int), int (*write_line)(const char *), int) {
    if (fd < 0 || !read_key || !write_line)
        return -1;
    pager pg{read_key, write_line, {}, 0, false, kPageLines, false};
    unsigned char block[kReadBlock];
    int rc = 0;
    while (!pg.stopped) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = -1;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && !pg.stopped; i++)
            put_byte(pg, block[i]);
    }
    if (pg.open && !pg.stopped)
        flush_line(pg);
    return rc;
}
