// Session entries of a port: creation, release, counting, closing by signal
// and the start of a read-write session.
//
// Every walk of a list holds SESS_LOCK, and an entry pointer that a process
// keeps across an unlocked stretch (a wait, a signal) is only used again after
// it has been found once more in its port's list with the pid it had. So no
// process reads or writes an entry that another one released meanwhile.
#include "sessions/sessions.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sessions/internal.h"

sess_write_line_t write_line_method = nullptr;
sess_read_char_t read_char_method = nullptr;
sess_main_t main_routine_sess = nullptr;

namespace {

constexpr const char *kPortInUse =
    "\r\nPort already in use.\r\nTo use this port disconnect the other user or enable "
    "multiple connections on the port from the port configuration menu.\r\n";
constexpr const char *kNoServer = "\r\nNo answer from the port server.\r\n";
constexpr int kKillWaitSeconds = 6;

shm_time now() { return static_cast<shm_time>(time(nullptr)); }

// Writes a message to the session's user; on standard output when this
// process has no write-line function yet (the control tool).
void say(const char *text) {
    if (write_line_method) {
        write_line_method(text, 0);
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
}

int process_gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Replaces a shared string field with a copy of text, releasing the old one.
void replace_str(shm_ptr<char> &field, const char *text) {
    char *old = field.get();
    field = text ? shm_strdup(text) : nullptr;
    if (old) shm_free_str(old);
}

// Records the ending session's user on its neighbour or on the port.
void record_last_user(sess_entry_t *e, int port) {
    const char *user = sess_text(e->user);
    sess_entry_t *nb = sess_next(e->prev_sess);
    if (!nb) nb = sess_next(e->next_sess);
    if (nb) {
        replace_str(nb->prev_user, user);
        nb->prev_time = now();
    } else {
        // The old copy goes back to the heap, which keeping every copy would
        // slowly fill. It stays inside the mapped area, so a reader without
        // SESS_LOCK may at worst see a stale text.
        replace_str(ser_shmem->last_user[port], user);
        ser_shmem->last_time[port] = now();
    }
}

// Unlinks and frees an entry known to be in the list of port; SESS_LOCK held.
void release_locked(sess_entry_t *e, int port) {
    if (ser_shmem->ports[port].keep_last_user) record_last_user(e, port);
    sess_entry_t *prev = sess_next(e->prev_sess);
    sess_entry_t *next = sess_next(e->next_sess);
    if (prev)
        prev->next_sess = next;
    else
        ser_shmem->sess_list[port] = next;
    if (next) next->prev_sess = prev;
    if (e->prev_user) shm_free_str(e->prev_user.get());
    if (e->user) shm_free_str(e->user.get());
    shm_free_str(e);
}

// Port of an entry that is still linked with proc_id pid (-1: any), else -1.
int linked_port(const sess_entry_t *e, int pid) {
    if (!area_contains(e, sizeof *e)) return -1;
    int port = e->port_index;
    return sess_linked(port, e, pid) ? port : -1;
}

// Releases e if it is still linked with proc_id pid.
void release_if_linked(sess_entry_t *e, int pid) {
    shm_lock_guard lock(SESS_LOCK);
    int port = lock.ok() ? linked_port(e, pid) : -1;
    if (port >= 0) release_locked(e, port);
}

// Still linked with pid? Re-checked under the lock at every use.
int still_there(sess_entry_t *e, int pid) {
    shm_lock_guard lock(SESS_LOCK);
    return lock.ok() && linked_port(e, pid) >= 0;
}

// Closes the session of e, known to have had proc_id pid.
void close_session(sess_entry_t *e, int pid, uint32_t flags) {
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok() || linked_port(e, pid) < 0) return;
        e->sess_flags |= flags;
    }
    if (pid == 0 || pid == getpid()) return;
    if (kill(pid, SIGINT) != 0) {
        shm_lock_guard lock(SESS_LOCK);
        if (lock.ok() && linked_port(e, pid) >= 0) e->proc_id = 0;
        return;
    }
    for (int i = 0; i < kKillWaitSeconds; i++) {
        if (!still_there(e, pid)) return;  // the session ended itself
        if (process_gone(pid)) break;      // ended without releasing its entry
        sleep(1);
    }
    if (!still_there(e, pid)) return;
    // A process that is gone is not signalled: its pid may be reused already.
    if (!process_gone(pid)) {
        nsyslog(LOG_INFO, "Session of process %d did not end on SIGINT; killing it", pid);
        kill(pid, SIGKILL);
    }
    release_if_linked(e, pid);
}

// Waits for the server's carrier answer; 1 answered, 0 not within the bound.
int wait_dcd_answer(int port) {
    uint8_t *req = &ser_shmem->dcd_req[port];
    __atomic_store_n(req, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < DCD_WAIT_SECONDS; i++) {
        if (__atomic_load_n(req, __ATOMIC_SEQ_CST) == 0) return 1;
        sleep(1);
    }
    return __atomic_load_n(req, __ATOMIC_SEQ_CST) == 0;
}

// The caller's entry if it is still one of the port's, else a new one.
sess_entry_t *entry_for(auth_info_t *auth) {
    sess_entry_t *e = auth->sess.get();
    if (e) {
        shm_lock_guard lock(SESS_LOCK);
        if (lock.ok() && sess_linked(auth->port, e, -1)) return e;
    }
    return alloc_session_entry(auth, SF_RW | SF_RWSRV);
}

int port_ok(int port) { return ser_shmem && port >= 0 && port < MAX_PORTS; }

// The login name, terminated even when the record's field is full.
struct login_text {
    char s[sizeof auth_info_t::login_name + 1];
    explicit login_text(const auth_info_t *auth) {
        memcpy(s, auth->login_name, sizeof auth->login_name);
        s[sizeof auth->login_name] = '\0';
    }
};

}  // namespace

int sess_linked(int port, const sess_entry_t *entry, int pid) {
    if (!port_ok(port)) return 0;
    for (sess_walk w(port); sess_entry_t *e = w.get(); w.step())
        if (e == entry) return pid == -1 || e->proc_id == pid;
    return 0;
}

sess_entry_t *alloc_session_entry(auth_info_t *auth, uint32_t flags) {
    int port = auth->port;
    if (!port_ok(port)) return nullptr;
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return nullptr;
    sess_entry_t *tail = nullptr;
    for (sess_walk w(port); sess_entry_t *e = w.get(); w.step()) tail = e;
    auto *e = static_cast<sess_entry_t *>(shm_malloc(sizeof(sess_entry_t), 2));
    if (!e) {
        fputs("allocating session failed\n\r", stdout);
        fflush(stdout);
        nsyslog(LOG_ERR, "Port %d: no room in the shared area for a session entry", port);
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    e->proc_id = getpid();
    e->user = shm_strdup(login_text(auth).s);
    e->sess_flags = flags;
    e->break_req = 0;
    e->port_index = static_cast<int16_t>(port);
    InitBuffer(&e->to_port);
    InitBuffer(&e->from_port);
    e->prev_sess = tail;
    e->next_sess = nullptr;
    if (tail)
        tail->next_sess = e;
    else
        ser_shmem->sess_list[port] = e;
    auth->sess = e;
    return e;
}

void clean_session_entry(sess_entry_t *entry) {
    if (!entry || !ser_shmem) return;
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return;
    int port = linked_port(entry, -1);
    if (port < 0) {
        nsyslog(LOG_ERR, "clean_session_entry: entry %p is in no session list", (void *)entry);
        return;
    }
    release_locked(entry, port);
}

int get_session_counts(int port) {
    if (!port_ok(port)) return 0;
    int self = getpid();
    int count = 0;
    shm_lock_guard lock(SESS_LOCK);
    if (!lock.ok()) return 0;
    for (sess_walk w(port); sess_entry_t *e = w.get();) {
        int pid = e->proc_id;
        if (pid != 0 && process_gone(pid)) {
            w.step();  // take the successor before the entry goes
            release_locked(e, port);
            continue;
        }
        if (pid != 0 && pid != self) count++;
        w.step();
    }
    return count;
}

void kill_session(sess_entry_t *entry, uint32_t flags) {
    if (!entry || !ser_shmem) return;
    int pid;
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok() || linked_port(entry, -1) < 0) return;
        pid = entry->proc_id;
    }
    close_session(entry, pid, flags);
}

void kill_session_list(int port, uint32_t flags) {
    if (!port_ok(port)) return;
    struct victim {
        sess_entry_t *e;
        int pid;
    };
    std::vector<victim> list;
    {
        shm_lock_guard lock(SESS_LOCK);
        if (!lock.ok()) return;
        for (sess_walk w(port); sess_entry_t *e = w.get(); w.step()) list.push_back({e, e->proc_id});
    }
    for (const victim &v : list) close_session(v.e, v.pid, flags);
}

void kill_session_pid(int port, int pid) {
    sess_entry_t *found = nullptr;
    if (port_ok(port)) {
        shm_lock_guard lock(SESS_LOCK);
        for (sess_walk w(port); lock.ok() && w.get(); w.step())
            if (w.get()->proc_id == pid) {
                found = w.get();
                break;
            }
    }
    if (found) {
        close_session(found, pid, SF_CLOSED);
        say("\r\n\r\nSession Closed.\r\n");
    } else {
        say("\r\n\r\nNo session closed.\r\n");
    }
}

int check_session(auth_info_t *auth, int kind, int, sess_read_char_t read_char,
                  sess_write_line_t write_line, sess_main_t main_routine) {
    write_line_method = write_line;
    read_char_method = read_char;
    open_rw_session(auth, kind, read_char, write_line, main_routine);
    return 1;
}

int open_rw_session(auth_info_t *auth, int kind, sess_read_char_t read_char,
                    sess_write_line_t write_line, sess_main_t main_routine) {
    int port = auth->port;
    if (!port_ok(port)) {
        nsyslog(LOG_ERR, "open_rw_session: port %d has no entries in the shared area", port);
        return 1;
    }
    port_conf_t *pc = &ser_shmem->ports[port];
    write_line_method = write_line;
    read_char_method = read_char;
    main_routine_sess = main_routine;
    if (kind != 2) title(2, 0, "-RW_srv %s", get_tty_text(pc));
    if (pc->multi_session == 0 && get_session_counts(port) != 0) {
        if (write_line) write_line(kPortInUse, 0);
        return 1;
    }
    sess_entry_t *e = entry_for(auth);
    if (!e) return 1;
    e->start_time = now();
    auth->sess_attached = 1;
    if (pc->dcd_sensitive) {
        if (!wait_dcd_answer(port)) {
            nsyslog(LOG_ERR, "Port %d: the port server (pid %d) did not answer the carrier request within %d seconds",
                    port, ser_shmem->srv_pid, DCD_WAIT_SECONDS);
            say(kNoServer);
            return 1;
        }
        if (ser_shmem->dcd_state[port] == 0) return 1;
    }
    if (auth->conn_kind != 2) say("\r\n");
    if (!main_routine) return 0;
    if (pc->keep_last_user) {  // e is in this port's list, so port_index is port
        shm_lock_guard lock(SESS_LOCK);
        e->sess_flags |= SF_LAST_USER;
    }
    write_event(login_text(auth).s, port, 0);
    return main_routine(e) != 0 ? 1 : 0;
}
