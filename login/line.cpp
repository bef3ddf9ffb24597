// Serial line preparation for the login service: opening the port's line,
// the carrier wait of DCD-sensitive ports, modem control, login mode, and the
// one saved copy of the line's attributes restored before every close.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "login/login.h"

struct termios oldtty;

namespace {

// Reads the modem lines; logs the first failure so that a line without
// modem control does not wait for carrier in silence.
int modem_bits(int fd) {
    static bool reported;
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) < 0 && !reported) {
        reported = true;
        nsyslog(LOG_ERR, "Cannot read the modem lines of %s: %m",
                pconf ? get_tty_text(pconf) : "the line");
    }
    return bits;
}

}  // namespace

int local_getty(auth_info_t *rec, struct termios *save) {
    if (!rec || !ser_shmem || rec->port < 0 || rec->port >= MAX_PORTS)
        return -1;
    port_conf_t *pc = &ser_shmem->ports[rec->port];
    // The line then normally opens as descriptor 0.
    close(0);
    sleep(1);
    int fd = serial_open(pc, 0, save);
    if (fd < 0)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // With an initialisation string the modem sequence waits for the call.
    const char *chat = area_text(pc->init_chat);
    if (pc->dcd_sensitive && (!chat || !*chat) && wait_dcd_on(fd) != 0) {
        serial_close(fd, save);
        return -1;
    }
    if (pc->dcd_sensitive || pc->line_type == 2)
        set_clocal(fd, 0);
    crtrans(fd, 0, 0);
    sleep(5);
    return fd;
}

int wait_dcd_on(int fd) {
    int bits = modem_bits(fd) | TIOCM_DTR;
    ioctl(fd, TIOCMSET, &bits);
    bool before = false;
    for (;;) {
        bool now = modem_bits(fd) & TIOCM_CD;
        if (now && before)
            return 0;
        before = now;
        sleep(1);
    }
}

int set_clocal(int fd, int on) {
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    if (on)
        t.c_cflag |= CLOCAL;
    else
        t.c_cflag &= ~CLOCAL;
    return tcsetattr(fd, TCSANOW, &t);
}

int set_term(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    t.c_iflag &= ~(INLCR | IGNCR);
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag &= ~CLOCAL;
    t.c_lflag |= ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL | ISIG | ICANON | IEXTEN;
    return tcsetattr(fd, TCSANOW, &t);
}

int save_term(int fd) {
    return tcgetattr(fd, &oldtty);
}

int reset_term(int fd) {
    return tcsetattr(fd, TCSANOW, &oldtty);
}
