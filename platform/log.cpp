// Logging: syslog(3), or with $PORTSVC_LOG set one line per message appended
// to that file, "<level> <facility> <text>", written with a single write() so
// that lines of several processes never interleave.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr size_t MSG_MAX = 1024;  // longer messages are cut

constexpr const char *LEVELS[8] = {"emerg", "alert", "crit", "err",
                                   "warning", "notice", "info", "debug"};

struct facility_name {
    int code;
    const char *name;
};
constexpr facility_name FACILITIES[] = {
    {LOG_KERN, "kern"},     {LOG_USER, "user"},     {LOG_MAIL, "mail"},
    {LOG_DAEMON, "daemon"}, {LOG_AUTH, "auth"},     {LOG_SYSLOG, "syslog"},
    {LOG_LPR, "lpr"},       {LOG_NEWS, "news"},     {LOG_UUCP, "uucp"},
    {LOG_CRON, "cron"},     {LOG_AUTHPRIV, "authpriv"}, {LOG_FTP, "ftp"},
    {LOG_LOCAL0, "local0"}, {LOG_LOCAL1, "local1"}, {LOG_LOCAL2, "local2"},
    {LOG_LOCAL3, "local3"}, {LOG_LOCAL4, "local4"}, {LOG_LOCAL5, "local5"},
    {LOG_LOCAL6, "local6"}, {LOG_LOCAL7, "local7"},
};

// A facility syslog knows, else LOG_USER (what syslog(3) falls back to).
const facility_name &facility_of(int facility) {
    for (const facility_name &f : FACILITIES)
        if (f.code == facility) return f;
    return FACILITIES[1];
}

void sink_write(const char *path, int level, const facility_name &fac, const char *text) {
    char line[MSG_MAX + 32];
    int n = snprintf(line, sizeof line, "%s %s %s", LEVELS[level], fac.name, text);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 2);
    // One message, one line: trailing line ends go, inner ones become blanks.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
    for (size_t i = 0; i < len; i++)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    line[len++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w;
    do w = write(fd, line, len);
    while (w < 0 && errno == EINTR);
    close(fd);
}

// level may carry a facility, as syslog(3)'s priority does; an explicit
// facility (>= 0) wins over it.
void vlog(int level, int facility, const char *fmt, va_list ap) {
    int saved = errno;
    // Handlers log too (and some exit): one that ran in the middle of a
    // message would wait for ever on the lock syslog(3) or malloc holds.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (facility < 0) facility = (level & LOG_FACMASK) ? (level & LOG_FACMASK) : LOG_DAEMON;
    const facility_name &fac = facility_of(facility);
    int pri = LOG_PRI(level);
    char text[MSG_MAX];
    errno = saved;  // what %m shows
    if (!fmt || vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = 0;
    const char *sink = getenv("PORTSVC_LOG");
    if (sink && *sink)
        sink_write(sink, pri, fac, text);
    else
        syslog(pri | fac.code, "%s", text);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
}

}  // namespace

void nsyslog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, -1, fmt, ap);
    va_end(ap);
}

void nportsyslog(int level, int facility, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, facility, fmt, ap);
    va_end(ap);
}
