// The script runner: splitting a script into words and walking them, with
// the special words TIMEOUT, WAIT and STATUS.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "chat/chat.h"

// chatarray passes ai->chat_capture to chat_expect with CHAT_CAPTURE_SIZE as its length, so the
// field must have exactly that size.
static_assert(sizeof(auth_info_t::chat_capture) == CHAT_CAPTURE_SIZE);

namespace {

// These are entries 0 and 1 of the sw table. STATUS, entry 2, gets no action in run_special.
enum { SW_TIMEOUT = 0, SW_WAIT = 1 };

// Polls carrier on the line once a second until it shows or the limit armed
// here runs out; carrier seen at the last reading wins. 0 or -1.
int poll_carrier() {
    // Ignoring SIGALRM keeps the alarm from ending the process; the loop finds the expiry by
    // reading the real-time timer instead.
    signal(SIGALRM, SIG_IGN);
    alarm(static_cast<unsigned>(chat_timeout));
    for (;;) {
        itimerval it;
        if (getitimer(ITIMER_REAL, &it) < 0) {
            nsyslog(LOG_DEBUG, "special_chat_wait: getitimer: %d(%m)", errno);
            alarm(0);
            return -1;
        }
        int lines = 0;
        if (ioctl(0, TIOCMGET, &lines) < 0) {
            nsyslog(LOG_DEBUG, "special_chat_wait:ioctl(0, TIOCMGET, ...): %d(%m)", errno);
            alarm(0);
            return -1;
        }
        if (lines & TIOCM_CD)
            return 0;
        if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) {
            nsyslog(LOG_DEBUG, "special_chat_wait: timed out");
            return -1;
        }
        // With TIMEOUT 1, the first reading sees under a second left; after this sleep the second
        // reading sees zero and fails.
        sleep(1);
    }
}

// Carries out special word k with its words at w; -1 when the script must stop.
int run_special(int k, char **w) {
    // A bad TIMEOUT value is only logged and the script goes on. STATUS falls through to 0, so its
    // parameters are skipped unused.
    if (k == SW_TIMEOUT)
        set_chat_timeout(w[1]);
    else if (k == SW_WAIT && special_chat_wait(w[1]) < 0)
        return -1;
    return 0;
}

}  // namespace

void set_chat_timeout(const char *text) {
    if (!text)
        text = "";
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // *end rejects trailing text such as 5x, and ERANGE or INT_MAX rejects numbers too large for
    // an int; in both cases the limit stays unchanged.
    if (*end || errno == ERANGE || v > INT_MAX) {
        nsyslog(LOG_DEBUG, "set_chat_timeout: bad integer %s", text);
        return;
    }
    if (v < 0) {
        nsyslog(LOG_DEBUG, "set_chat_timeout: negative timeout %ld", v);
        return;
    }
    chat_timeout = static_cast<int>(v);
}

int special_chat_wait(const char *param) {
    if (!param || strcmp(param, "DCD") != 0) {
        nsyslog(LOG_DEBUG, "special_chat_wait: bad wait parameter: %s", param ? param : "");
        return -1;
    }
    if (chat_timeout > 0) {
        if (poll_carrier() < 0)
            return -1;
    } else if (ioctl(0, TIOCMIWAIT, static_cast<unsigned long>(TIOCM_CD)) < 0) {
        nsyslog(LOG_DEBUG, "special_chat_wait: ioctl(0, TIOCMIWAIT, TIOCM_CD): %d(%m)", errno);
        return -1;
    }
    nsyslog(LOG_DEBUG, "Carrier detected");
    alarm(0);
    return 0;
}

int chatarray(int fd, int count, char **words, auth_info_t *ai) {
    nsyslog(LOG_DEBUG, "chatarray: %d words", count);
    char *capture = ai ? ai->chat_capture : nullptr;
    int i = 0;
    while (i < count) {
        int k = get_special_index(words[i]);
        if (k < 0) {
            if (chat_expect(fd, words[i], capture, capture ? CHAT_CAPTURE_SIZE : 0) < 0)
                return -1;
            if (i + 1 >= count)
                return 0;
            chat_send(fd, words[i + 1]);
            i += 2;
            continue;
        }
        nsyslog(LOG_DEBUG, "chatarray: special word: %s, index: %d, code: %d, req. words: %d",
                words[i], k, sw[k].code, sw[k].nwords);
        // Special words count only in an expect position, so in "OK TIMEOUT" the word TIMEOUT is
        // sent as text. A lone TIMEOUT fails here, since count - i is 1 against the 2 it needs.
        if (count - i < sw[k].nwords) {
            nsyslog(LOG_DEBUG, "Special chat word %s is missing parameter(s)", words[i]);
            return -1;
        }
        if (run_special(k, words + i) < 0)
            return -1;
        i += sw[k].nwords;
    }
    return 0;
}

int modemtalk(int fd, const char *script, auth_info_t *ai) {
    if (!script || !*script)
        return 0;
    size_t len = strlen(script);
    char *copy = static_cast<char *>(chat_alloc(len + 1));
    if (!copy) {
        nsyslog(LOG_CRIT, "malloc: %m");
        return -1;
    }
    // chat_split writes NULs into the text it splits, so it works on this copy and the caller's
    // script stays unchanged.
    memcpy(copy, script, len + 1);
    char *words[CHAT_MAX_WORDS + 1];
    int n = chat_split(copy, words);
    // A quoting error fails before chatarray runs, so no word is sent and no TIMEOUT is applied.
    int r = n < 0 ? -1 : chatarray(fd, n, words, ai);
    free(copy);
    return r;
}
