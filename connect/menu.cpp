// The texts every connection begins with, the escape menu (view the
// buffering file, send a break, disconnect) and the break-sequence matcher
// that turns a configured string typed at the start of a line into a break.
#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "connect/internal.h"

// Set to 1 by a CR or LF and cleared by any other byte that does not continue the break sequence,
// by a delivered sequence and by send_menu_break, so a sequence is only recognised at the start of
// a line.
int line_cleared = 0;
// 1 while the last scanned byte extended a match of the break sequence, 0 otherwise.
int seq = 0;
// Count of sequence bytes matched so far; they are held in seq_pending rather than passed on.
int seqPendingIndx = 0;
unsigned char seq_pending[SEQ_PENDING_SIZE];
// Result of the last check_break_sequence call for its byte: BRK_PASS, BRK_HOLD while the byte is
// part of a partial match, or BRK_RELEASE with break_release giving how many held bytes to let go.
break_outcome_t break_outcome = BRK_PASS;
int break_release = 0;

// Ring scanned by check_break_sequence; when null, pInBuffer is scanned instead.
io_buffer_t *break_scan_ring = nullptr;
// Byte 0 is a placeholder overwritten with the key being echoed; echo_key sends only its first
// three bytes, while the 'l' choice sends the whole text before paging the file.
char disp_txt[] = "?\r\nFile content:\r\n";

namespace {

char welcome_txt[] = "\r\n!!Welcome!!";
char esc_hint1[] = "\r\ntype ^";
char esc_hint2[] = " to access the port escape menu\r\n";
char menu1[] = "\r\nl : view log buffer\r\n";
char menu2[] = "b : send break \r\n";
char menu3[] = "x : disconnect port\r\n";
char menu4[] = "\r\n \r\n>";
char menu5[] = "port disconnect\r\n";
char menu_exit[] = "continue..\r\n";
const char kDefaultEscText[] = "z";

constexpr int kDefaultBreakMs = 500;
constexpr int kEchoLen = 3;  // key, CR, LF
// Clearing this bit folds lowercase ASCII letters onto uppercase, so 'l' and 'L' select the same
// choice.
constexpr int kFoldBit = 0x20;

void say(const char *text, int len) { EscWriteBuffer(1, text, len, 0, -1, 1); }
void say(const char *text) { say(text, static_cast<int>(strlen(text))); }

void set_menu_flag(sess_entry_t *entry, bool on) {
    if (!entry) return;
    if (on)
        entry->sess_flags |= SF_MENU;
    else
        entry->sess_flags &= ~SF_MENU;
}

// The configured break_interval in milliseconds, or 500 when there is no port configuration or the
// interval is 0.
int break_ms() { return pconf && pconf->break_interval ? pconf->break_interval : kDefaultBreakMs; }

// A srv_pid of 0 means no server is recorded, and then nothing is signalled.
void ring_server() {
    if (ser_shmem && ser_shmem->srv_pid != 0) kill(ser_shmem->srv_pid, SIGIO);
}

// The key's echo: the key, CR, LF.
void echo_key(int key) {
    // For key 'X' the user sees "X\r\n".
    disp_txt[0] = static_cast<char>(key);
    say(disp_txt, kEchoLen);
}

}  // namespace

// SF_MENU is set only for the duration of the write and is cleared again before returning; a null
// entry is skipped.
int put_welcome_menu(int, sess_entry_t *entry) {
    set_menu_flag(entry, true);
    say(welcome_txt);
    set_menu_flag(entry, false);
    return 0;
}

// With text "z" the user sees "\r\ntype ^z to access the port escape menu\r\n".
int put_esc_menu(int, sess_entry_t *entry, const char *text) {
    set_menu_flag(entry, true);
    say(esc_hint1);
    say(text);
    say(esc_hint2);
    set_menu_flag(entry, false);
    return 0;
}

// The first character is folded to uppercase and mapped to its control code: "z" becomes 'Z'
// (0x5A), and 0x5A - 0x40 gives 0x1A with hint "z". A first character outside 'A'..'_' falls back
// to hint "z" and 0x1A; a disabled escape or missing text returns 0 with a null hint.
int escape_code(const port_conf_t *pc, const char **hint) {
    *hint = nullptr;
    const char *text = pc->escape_enabled ? area_text(pc->escape_char) : nullptr;
    if (!text) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= '_') {
        *hint = text;
        return c - 0x40;
    }
    *hint = kDefaultEscText;
    return 0x1A;
}

void page_file(int fd, int devfd) {
    // Rewinds first so the pager reads the file from its first byte.
    lseek(fd, 0, SEEK_SET);
    more(fd, devfd, read_a_char, write_a_line, 0);
}

// Consumes every key waiting in the ring, and the last key decides the result. The result is 1
// when no key was read and the menu stays open, 0 for 'l' or a key that is no choice, -1 for 'x'
// and -2 for 'b'.
int check_menu_options(io_buffer_t *in, int fd, int devfd, sess_entry_t *entry) {
    int result = 1;
    bool no_choice = false;
    while (in->rd % IO_BUFFER_SIZE != in->wr % IO_BUFFER_SIZE) {
        uint32_t rd = in->rd % IO_BUFFER_SIZE;
        int key = in->data[rd] & ~kFoldBit;
        in->rd = (rd + 1) % IO_BUFFER_SIZE;
        no_choice = false;
        if (key == 'L') {
            disp_txt[0] = static_cast<char>(key);
            say(disp_txt);
            page_file(fd, devfd);
            say("\r\n");
            // Leaves the offset at the end of the file rather than where the pager stopped.
            lseek(fd, 0, SEEK_END);
            result = 0;
        } else if (key == 'X') {
            echo_key(key);
            say(menu5);
            result = -1;
        } else if (key == 'B') {
            echo_key(key);
            result = -2;
        } else {
            result = 0;
            no_choice = true;
        }
    }
    // rd of 0 means nothing has been consumed from this ring yet; the menu is also printed again
    // after a key that is no choice. The 'l' line appears only when a buffering file is open.
    if (in->rd == 0 || no_choice) {
        if (fd >= 0) say(menu1);
        say(menu2);
        say(menu3);
        say(menu4);
    }
    if (result == -2) say(menu_exit);
    // SF_MENU stays set only while the menu is still waiting for a choice.
    set_menu_flag(entry, result == 1);
    return result;
}

// Without a session entry, the break is sent on DeviceFd directly. Otherwise its length goes into
// break_req and the server is signalled to send it. Clearing line_cleared stops a break sequence
// from starting before the next CR or LF.
void send_menu_break() {
    sess_entry_t *sess = ptrauth ? ptrauth->sess.get() : nullptr;
    if (!sess) {
        tcsendbreak(DeviceFd, break_ms());
    } else {
        sess->break_req = break_ms();
        ring_server();
    }
    line_cleared = 0;
}

namespace {

// Delivers the break the sequence asked for; false when the login is not
// attached to its entry and nothing could be sent.
bool deliver_sequence_break() {
    sess_entry_t *sess = ptrauth ? ptrauth->sess.get() : nullptr;
    if (!sess) {
        tcsendbreak(DeviceFd, break_ms());
        return true;
    }
    // An entry that is present but not attached gets no request.
    if (ptrauth->sess_attached != 1) return false;
    sess->break_req = break_ms();
    ring_server();
    return true;
}

const char *break_text() { return pconf ? area_text(pconf->break_seq) : nullptr; }

}  // namespace

// Reads the byte at offset pos from the ring's write index, wrapped by IO_BUFFER_SIZE, and decides
// its outcome before the caller handles it.
void check_break_sequence(int pos) {
    io_buffer_t *in = break_scan_ring ? break_scan_ring : pInBuffer;
    unsigned char b = in->data[(in->wr + static_cast<uint32_t>(pos)) % IO_BUFFER_SIZE];
    const char *bs = break_text();
    // Capping at SEQ_PENDING_SIZE - 1 keeps seq_pending from overflowing; with no sequence
    // configured bs_len is 0 and nothing ever matches.
    int bs_len = bs ? static_cast<int>(strnlen(bs, SEQ_PENDING_SIZE - 1)) : 0;
    break_outcome = BRK_PASS;
    break_release = 0;
    // The newline itself passes, and it arms matching for the next line.
    if (b == '\r' || b == '\n') {
        seqPendingIndx = 0;
        seq = 0;
        line_cleared = 1;
        return;
    }
    // With "~b" after a CR, '~' is held and the count becomes 1. Then 'b' is held and the count
    // becomes 2, which equals the length, so the break is delivered. If delivery fails,
    // line_cleared stays 1, and the next byte takes the release path with break_release 2.
    if (line_cleared == 1 && seqPendingIndx < bs_len &&
        b == static_cast<unsigned char>(bs[seqPendingIndx])) {
        seq_pending[seqPendingIndx++] = b;
        seq = 1;
        break_outcome = BRK_HOLD;
        if (seqPendingIndx == bs_len && deliver_sequence_break()) line_cleared = 0;
        return;
    }
    seq = 0;
    // For "~x" after a CR, '~' was held and 'x' gives BRK_RELEASE with break_release 1; the rest
    // of the line is not matched.
    if (line_cleared == 1 && seqPendingIndx > 0) {
        break_outcome = BRK_RELEASE;
        break_release = seqPendingIndx;
    }
    seqPendingIndx = 0;
    line_cleared = 0;
}
