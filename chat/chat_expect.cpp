// The expect and send primitives: reading one character under the script's
// time limit, waiting for an expected text with its fall-back alternatives
// and capture, and sending a word with its in-band commands.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "chat/chat.h"

int chat_timeout = 10;
int chat_send_delay = 1;
int timed_out = 0;
void *(*chat_alloc)(size_t size) = malloc;

namespace {

// Bytes of the match window; the last byte stays 0 so the tail prints.
constexpr int WINDOW = 64;
constexpr int MAX_COMPARE = WINDOW - 1;
// Read failures (not time-outs) one expect word tolerates.
constexpr int MAX_READ_ERRORS = 3;

// Cancels the chat alarm on every way out once it has been armed.
struct alarm_guard {
    bool armed = false;
    ~alarm_guard() {
        if (armed)
            alarm(0);
    }
    void arm() {
        signal(SIGALRM, SIG_IGN);
        timed_out = 0;
        alarm(static_cast<unsigned>(chat_timeout));
        armed = true;
    }
};

char *copy_word(const char *word) {
    size_t len = strlen(word);
    char *copy = static_cast<char *>(chat_alloc(len + 1));
    if (copy)
        memcpy(copy, word, len + 1);
    return copy;
}

void write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0)
            return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void drop_dtr(int fd) {
    int lines = 0;
    ioctl(fd, TIOCMGET, &lines);
    lines &= ~TIOCM_DTR;
    ioctl(fd, TIOCMSET, &lines);
    sleep(1);
    lines |= TIOCM_DTR;
    ioctl(fd, TIOCMSET, &lines);
}

// Carries out the in-band command after a backslash; false for \c.
bool send_command(int fd, char c) {
    switch (c) {
    case 'K': tcsendbreak(fd, 0); break;
    case 'c': return false;
    case 'd': sleep(1); break;
    case 'l': drop_dtr(fd); break;
    case 'p': usleep(100000); break;
    case 'N': write_all(fd, "", 1); break;  // an octal escape of 0
    default: write_all(fd, &c, 1); break;
    }
    return true;
}

// Poll time-out for the time left on the timer, rounded up to whole
// milliseconds so the poll never ends before the limit does.
int poll_ms(const timeval &left) {
    long long ms = static_cast<long long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Reads until the last n characters received equal text; 0, or -1 when the
// limit ran out or the read failures of the word ran past the tolerance.
int await_text(int fd, const char *text, int n, int &errors) {
    char win[WINDOW] = {};
    for (;;) {
        char c;
        if (read_char(&c, fd) < 0) {
            if (timed_out)
                return -1;
            nsyslog(LOG_DEBUG, "chat_expect (%s) - got (%s) with error", text, win + MAX_COMPARE - n);
            if (errors >= MAX_READ_ERRORS)
                return -1;
            ++errors;
            continue;
        }
        memmove(win, win + 1, MAX_COMPARE - 1);
        win[MAX_COMPARE - 1] = c;
        if (memcmp(win + MAX_COMPARE - n, text, static_cast<size_t>(n)) == 0)
            return 0;
    }
}

// Stores the rest of the line (leading blanks skipped, line end dropped) in
// cap, always NUL-terminated; characters past its room are dropped. 0 at
// the line end, -1 when a read failed first.
int capture_line(int fd, char *cap, int size) {
    int pos = 0;
    cap[0] = '\0';
    for (;;) {
        char c;
        if (read_char(&c, fd) < 0)
            return -1;
        if (c == '\r' || c == '\n')
            return 0;
        if ((c == ' ' && pos == 0) || pos >= size - 1)
            continue;
        cap[pos++] = c;
        cap[pos] = '\0';
    }
}

// True when word carries the capture mark: one "@", as its last character.
bool wants_capture(const char *word) {
    const char *at = strchr(word, '@');
    return at && at[1] == '\0';
}

}  // namespace

void chat_send(int fd, const char *word) {
    if (!word)
        return;
    nsyslog(LOG_DEBUG, "chat_send(%s)", word);
    char *text = copy_word(word);
    if (!text)
        return;
    tstr(1, text);
    if (chat_send_delay > 0)
        usleep(static_cast<useconds_t>(chat_send_delay) * 100000);
    tcflush(fd, TCIFLUSH);
    bool cr = true;
    for (const char *p = text; *p;) {
        size_t run = strcspn(p, "\\");
        if (run > 0) {
            write_all(fd, p, run);
            p += run;
        } else if (p[1] == '\0') {
            break;
        } else {
            cr = send_command(fd, p[1]) && cr;
            p += 2;
        }
    }
    if (cr)
        write_all(fd, "\r", 1);
    free(text);
}

int read_char(char *c, int fd) {
    int ms = -1;
    if (chat_timeout > 0) {
        if (timed_out)
            return -1;
        itimerval it;
        if (getitimer(ITIMER_REAL, &it) < 0) {
            nsyslog(LOG_DEBUG, "read_char: getitimer: %d(%m)", errno);
            return -1;
        }
        if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) {
            nsyslog(LOG_DEBUG, "read_char: timed out outside of poll");
            timed_out = 1;
            return -1;
        }
        ms = poll_ms(it.it_value);
    }
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r == 0) {
        if (ms >= 0) {
            nsyslog(LOG_DEBUG, "read_char: timed out in poll");
            timed_out = 1;
        } else {
            nsyslog(LOG_DEBUG, "read_char: bad thinghappened: timed out in poll afterinfinite timeout had been specified");
        }
        return -1;
    }
    if (r < 0) {
        nsyslog(LOG_DEBUG, "read_char: poll: %d(%m)", errno);
        return -1;
    }
    if (r != 1) {
        nsyslog(LOG_DEBUG, "read_char: poll returned: %d", r);
        return -1;
    }
    if (!(p.revents & POLLIN)) {
        nsyslog(LOG_DEBUG, "read_char: bad poll mask: %d", p.revents);
        return -1;
    }
    ssize_t n = read(fd, c, 1);
    if (n == 1)
        return 0;
    if (n < 0)
        nsyslog(LOG_DEBUG, "read_char: read: %d(%m)", errno);
    else
        nsyslog(LOG_DEBUG, "read_char: read %d chars", static_cast<int>(n));
    return -1;
}

int chat_expect(int fd, const char *word, char *capture, int capture_size) {
    if (!word)
        word = "";
    char *copy = copy_word(word);
    if (!copy) {
        nsyslog(LOG_CRIT, "malloc: %m");
        return -1;
    }
    // Capture follows only the alternative that carries the mark, the last.
    bool capture_mode = capture && capture_size > 0 && wants_capture(word);
    alarm_guard timer;
    int errors = 0;
    int result = 0;
    for (char *alt = copy;;) {
        char *rest = skip(alt);
        nsyslog(LOG_DEBUG, "chat_expect(%s, %d)", alt, chat_timeout);
        tstr(0, alt);
        int n = std::min(static_cast<int>(strlen(alt)), MAX_COMPARE);
        if (n == 0) {
            nsyslog(LOG_DEBUG, "chat_expect - got it");
            break;
        }
        bool cap = capture_mode && !rest;
        if (cap)
            --n;
        // Without a limit nothing can time out: a flag left by an earlier
        // limited expect would pass a read failure off as a time-out.
        if (chat_timeout > 0)
            timer.arm();
        else
            timed_out = 0;
        int r = await_text(fd, alt, n, errors);
        if (r == 0 && cap)
            r = capture_line(fd, capture, capture_size);
        if (r == 0) {
            nsyslog(LOG_DEBUG, "chat_expect - got it");
            break;
        }
        if (!timed_out) {
            nsyslog(LOG_DEBUG, "chat_expect(%s): interrupted", alt);
            result = -1;
            break;
        }
        if (!rest) {
            nsyslog(LOG_DEBUG, "chat_expect(%s): timeout", alt);
            result = -1;
            break;
        }
        nsyslog(LOG_DEBUG, "chat_expect(%s): timeout (retry)", alt);
        char *next = skip(rest);
        chat_send(fd, rest);
        if (!next)
            break;
        alt = next;
    }
    free(copy);
    return result;
}
