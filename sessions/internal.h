// Walking a port's session list inside the shared area. The links come from
// the area and are not trusted: a link that leaves the area ends the walk,
// and so does a list longer than the area could hold (a loop).
#pragma once

#include "platform/platform.h"
#include "sessions/sessions.h"

// The entry a link points to, or null when the link is null or leaves the area.
inline sess_entry_t *sess_next(shm_ptr<sess_entry_t> link) {
    sess_entry_t *e = link.get();
    return e && area_contains(e, sizeof *e) ? e : nullptr;
}

// The text a shared string field points to, or null when it is not in the area.
inline const char *sess_text(shm_ptr<char> p) { return p ? area_text(p) : nullptr; }

// for (sess_walk w(port); sess_entry_t *e = w.get(); w.step()) ...
// Callers hold SESS_LOCK. step() reads the link of the current entry, so an
// entry that is to be released is stepped over first.
struct sess_walk {
    static constexpr int kMaxEntries = AREA_SIZE / sizeof(sess_entry_t);
    sess_entry_t *cur;
    int seen = 0;

    explicit sess_walk(int port) : cur(sess_next(ser_shmem->sess_list[port])) {}
    sess_entry_t *get() const { return cur; }
    void step() { cur = ++seen < kMaxEntries && cur ? sess_next(cur->next_sess) : nullptr; }
};
