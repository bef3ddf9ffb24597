// Cross-process locks: one robust, process-shared mutex per slot of the
// area's lock table. Robust so that a holder killed with the lock does not
// block everyone else; error-checking so that taking a lock twice or
// releasing one that is not held is an error instead of a hang.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <syslog.h>

#include "platform/internal.h"
#include "platform/platform.h"

static_assert(sizeof(pthread_mutex_t) <= LOCK_SLOT);
static_assert(LOCKS_OFFSET % alignof(pthread_mutex_t) == 0 && LOCK_SLOT % alignof(pthread_mutex_t) == 0);

namespace {

pthread_mutex_t *slot(uint8_t *img, int id) {
    return reinterpret_cast<pthread_mutex_t *>(img + LOCKS_OFFSET + static_cast<uint32_t>(id) * LOCK_SLOT);
}

const char *lock_name(int id) {
    switch (id) {
    case SESS_LOCK: return "session lists";
    case FLAGS_LOCK: return "area flags";
    case ALLOC_LOCK: return "shared heap";
    default: return id < MAX_PORTS ? "port buffers" : "unassigned";
    }
}

// The lock's mutex, or null (logged) when there is none to take.
pthread_mutex_t *lock_at(const char *who, int id) {
    if (id < 0 || id >= NUM_LOCKS) {
        nsyslog(LOG_ERR, "%s: lock %d is outside 0..%d", who, id, NUM_LOCKS - 1);
        return nullptr;
    }
    if (!ser_shmem) {
        nsyslog(LOG_ERR, "%s: lock %d: the area is not mapped", who, id);
        return nullptr;
    }
    return slot(reinterpret_cast<uint8_t *>(ser_shmem), id);
}

}  // namespace

void locks_format(uint8_t *img) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    for (int id = 0; id < NUM_LOCKS; id++) pthread_mutex_init(slot(img, id), &attr);
    pthread_mutexattr_destroy(&attr);
}

int shm_signal(int id) {
    pthread_mutex_t *m = lock_at("shm_signal", id);
    if (!m) return -1;
    int r;
    do r = pthread_mutex_lock(m);
    while (r == EINTR);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        nsyslog(LOG_WARNING, "lock %d (%s) was left by a process that died; recovered", id,
                lock_name(id));
        return 0;
    }
    if (r != 0) {
        nsyslog(LOG_ERR, "shm_signal: lock %d (%s): %s", id, lock_name(id), strerror(r));
        return -1;
    }
    return 0;
}

int shm_unsignal(int id) {
    pthread_mutex_t *m = lock_at("shm_unsignal", id);
    if (!m) return -1;
    int r = pthread_mutex_unlock(m);
    if (r != 0) {
        nsyslog(LOG_ERR, "shm_unsignal: lock %d (%s): %s", id, lock_name(id), strerror(r));
        return -1;
    }
    return 0;
}
