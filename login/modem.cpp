// Modem lines: the answer sequence that runs before the key wait. It pulses
// DTR, resets and checks the modem, sends the port's initialisation string
// and waits for a call, answers it and waits for the connection, each step
// a chat script run on the line.
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "chat/chat.h"
#include "login/login.h"

namespace {

constexpr const char RESET_CHAT[] = "TIMEOUT 10 \"\" ATZ OK";
constexpr const char ATTENTION_CHAT[] = "TIMEOUT 10 \"\" AT OK";
constexpr const char INIT_CHAT_FORMAT[] = "TIMEOUT 10 \"\" %s OK";
constexpr const char ANSWER_CHAT[] =
    "TIMEOUT 3600 RING \"\"             STATUS Incoming %p:I.HANDSHAKE \"\" ATA"
    "            TIMEOUT 360 CONNECT \"\"             STATUS Connected %p:I.HANDSHAKE";

// Room for the initialisation script; a longer init_chat is refused whole,
// since a cut one would be a different modem command.
constexpr size_t INIT_SCRIPT_SIZE = 256;
constexpr size_t INIT_CHAT_MAX = INIT_SCRIPT_SIZE - 1 - (sizeof INIT_CHAT_FORMAT - 1 - 2);

void set_dtr(int fd, bool on) {
    int lines = 0;
    ioctl(fd, TIOCMGET, &lines);
    if (on)
        lines |= TIOCM_DTR;
    else
        lines &= ~TIOCM_DTR;
    ioctl(fd, TIOCMSET, &lines);
}

// The port's initialisation string, or null when it has none.
const char *init_chat() {
    if (!ser_shmem || ai.port < 0 || ai.port >= MAX_PORTS)
        return nullptr;
    const char *s = area_text(ser_shmem->ports[ai.port].init_chat);
    return s && *s ? s : nullptr;
}

// Runs the initialisation script; 0 when there is none or it ran to its end.
int run_init(int fd) {
    const char *init = init_chat();
    if (!init)
        return 0;
    char script[INIT_SCRIPT_SIZE];
    int n = snprintf(script, sizeof script, INIT_CHAT_FORMAT, init);
    if (n < 0 || static_cast<size_t>(n) >= sizeof script) {
        nsyslog(LOG_ERR, "init_chat of port %d is too long: %zu characters, at most %zu", ai.port,
                strlen(init), INIT_CHAT_MAX);
        return -1;
    }
    return modemtalk(fd, script, &ai);
}

}  // namespace

int modem_answer(int fd, int *send_atz) {
    set_dtr(fd, true);
    set_dtr(fd, false);
    sleep(2);
    set_dtr(fd, true);
    if (*send_atz)
        modemtalk(fd, RESET_CHAT, &ai);  // the attention script decides
    sleep(2);
    if (modemtalk(fd, ATTENTION_CHAT, &ai) < 0) {
        *send_atz = 1;
        return -1;
    }
    *send_atz = 0;
    if (run_init(fd) < 0) {
        *send_atz = 1;
        return -1;
    }
    if (modemtalk(fd, ANSWER_CHAT, &ai) < 0) {
        sleep(5);
        *send_atz = 1;
        return -1;
    }
    return 0;
}
