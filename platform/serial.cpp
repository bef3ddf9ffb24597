// Serial lines: opening a port's device, restoring it on close, and the two
// line modes the services put a line into.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "platform/baud.h"
#include "platform/platform.h"

namespace {

// A device name must stay under /dev: relative, and without a ".." step that
// would climb out of it.
bool device_name_ok(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return false;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (part == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        name.remove_prefix(slash + 1);
    }
    return true;
}

}  // namespace

int serial_open(port_conf_t *pc, int, struct termios *save) {
    if (!pc)
        return -1;
    const char *name = area_text(pc->tty_name);
    if (!name || !device_name_ok(name)) {
        nsyslog(LOG_ERR, "port %d: device name '%s' refused: it must name a device under /dev",
                pc->port_no, name ? name : "(none)");
        return -1;
    }
    char path[256];
    if (snprintf(path, sizeof path, "/dev/%s", name) >= static_cast<int>(sizeof path)) {
        nsyslog(LOG_ERR, "port %d: device name '%.40s...' is too long", pc->port_no, name);
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        nsyslog(LOG_ERR, "port %d: cannot open %s: %m", pc->port_no, path);
        return -1;
    }
    if (save && tcgetattr(fd, save) < 0) {
        nsyslog(LOG_ERR, "port %d: %s is not a terminal line: %m", pc->port_no, path);
        close(fd);
        return -1;
    }
    // The port's own settings from the start: its speed, 8 bits, no echo.
    // A line left echoing would send every modem answer back to the modem
    // while a chat script runs; login mode is set later by its user.
    makeRawOrStty(fd, pc);
    return fd;
}

int serial_close(int fd, struct termios *save) {
    if (fd < 0)
        return -1;
    int rc = 0;
    if (save && tcsetattr(fd, TCSANOW, save) < 0)
        rc = -1;
    if (close(fd) < 0)
        rc = -1;
    return rc;
}

int crtrans(int fd, int, int) {
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    return tcsetattr(fd, TCSANOW, &t);
}

int makeRawOrStty(int fd, port_conf_t *pc) {
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    cfmakeraw(&t);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    int rate = pc ? pc->speed : 0;
    if (rate != 0) {
        speed_t code = baud_code(rate);
        if (code == B0)
            nsyslog(LOG_ERR, "port %d: line speed %d is not supported; the line keeps its speed",
                    pc->port_no, rate);
        else
            cfsetspeed(&t, code);
    }
    return tcsetattr(fd, TCSANOW, &t);
}
