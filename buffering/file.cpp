// The port's buffering file: its name in the buffering directory, its
// opening, and the check made before the escape menu whether data
// buffering applies and the file waits for review.
#include "buffering/buffering.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "sessions/sessions.h"

const char *data_buffering_name(const port_conf_t *pc) {
    const char *name = area_text(pc->alias);
    if (!name || !*name) name = area_text(pc->alt_name);
    if (!name || !*name) name = area_text(pc->tty_name);
    return name;
}

int data_buffering_path(const port_conf_t *pc, char *path) {
    const char *name = data_buffering_name(pc);
    // The name must stay a file of the buffering directory.
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -1;
    const char *dir = ser_shmem ? ser_shmem->db_dir : "";
    int dir_len = ser_shmem ? int(strnlen(dir, sizeof ser_shmem->db_dir)) : 0;
    snprintf(path, DB_PATH_SIZE, "%.*s/%s.data", dir_len, dir, name);
    return 0;
}

int open_data_buffering(port_conf_t *pc) {
    char path[DB_PATH_SIZE];
    if (!pc) return -1;
    if (data_buffering_path(pc, path) != 0) {
        const char *name = data_buffering_name(pc);
        nsyslog(LOG_ERR, "Data Buffering file name \"%s\" of port %d is not valid",
                name ? name : "", pc->port_no);
        return -1;
    }
    umask(0);
    // Never through a link planted in the directory: the port's data would
    // be appended to whatever file it names.
    int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, DB_FILE_MODE);
    if (fd < 0) {
        if (errno == ELOOP)
            nsyslog(LOG_ERR, "Data Buffering file %s is a symbolic link : not opened", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        nsyslog(LOG_ERR, "Data Buffering file %s is not a regular file : not opened", path);
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_END);
    return fd;
}

int buffer_mode_check(port_conf_t *pc, int *fdp, sess_entry_t *sess) {
    int result = 0;
    if (!pc) {
        *fdp = -1;
        return 0;
    }
    bool mode_ok = pc->conn_mode >= 0 && pc->conn_mode <= 2;
    if (!mode_ok || (pc->db_size == 0 && pc->db_alt_flag == 0)) {
        *fdp = -1;
    } else if (pc->db_size != 0) {
        int fd = open_data_buffering(pc);
        *fdp = fd;
        if (fd >= 0) {
            off_t size = lseek(fd, 0, SEEK_END);
            result = size > INT_MAX ? INT_MAX : int(size);
        }
    }
    if (sess) {
        if (result != 0)
            sess->sess_flags |= SF_MENU;
        else
            sess->sess_flags &= ~SF_MENU;
    }
    return result;
}
