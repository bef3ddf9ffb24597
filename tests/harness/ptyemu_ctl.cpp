// The test's side of the emulated lines: empties the state file, drives the
// input lines and reads the lines and their events back.
#include "tests/harness/ptyemu.h"

#include <cstdio>

#include "tests/harness/ptyemu_state.h"

namespace ptyemu {

using namespace ptyemu_state;

namespace {

// Device number of the slave at path; false (with a message) when it is not
// a pty slave.
bool slave_rdev(const std::string &slave_path, uint64_t *rdev) {
    struct stat sb;
    if (stat(slave_path.c_str(), &sb) < 0) {
        fprintf(stderr, "ptyemu: %s: %s\n", slave_path.c_str(), strerror(errno));
        return false;
    }
    if (!is_pty_slave(sb)) {
        fprintf(stderr, "ptyemu: %s is not a pty slave\n", slave_path.c_str());
        return false;
    }
    *rdev = sb.st_rdev;
    return true;
}

int open_state(locked_state &ls, const std::string &state_path, bool create) {
    if (ls.open(state_path.c_str(), create) == 0)
        return 0;
    if (create || errno != ENOENT)
        fprintf(stderr, "ptyemu: state file %s: %s\n", state_path.c_str(), strerror(errno));
    return -1;
}

}  // namespace

int init(const std::string &state_path) {
    locked_state ls;
    if (open_state(ls, state_path, true) < 0)
        return -1;
    // Cut to nothing and back: a zero-filled file is the empty state, and a
    // program holding the lock meanwhile can not see it half-cleared.
    if (ftruncate(ls.fd, 0) < 0 || ftruncate(ls.fd, sizeof(state_file)) < 0) {
        fprintf(stderr, "ptyemu: state file %s: %s\n", state_path.c_str(), strerror(errno));
        return -1;
    }
    ls.st->magic = MAGIC;
    ls.st->version = VERSION;
    ls.st->nlines = NLINES;
    ls.st->nevents = NEVENTS;
    return 0;
}

int set_inputs(const std::string &state_path, const std::string &slave_path, uint32_t bits) {
    uint64_t rdev;
    locked_state ls;
    if (!slave_rdev(slave_path, &rdev) || open_state(ls, state_path, true) < 0)
        return -1;
    line_rec *l = line_find(ls.st, rdev, true);
    if (!l) {
        fprintf(stderr, "ptyemu: state file %s: all %d lines taken\n", state_path.c_str(), NLINES);
        return -1;
    }
    line_set(l, (l->bits & ~INPUT_BITS) | (bits & INPUT_BITS));
    return 0;
}

uint32_t get_lines(const std::string &state_path, const std::string &slave_path) {
    uint64_t rdev;
    locked_state ls;
    if (!slave_rdev(slave_path, &rdev) || open_state(ls, state_path, false) < 0)
        return 0;
    const line_rec *l = line_find(ls.st, rdev, false);
    return l ? l->bits : 0;
}

std::vector<event> events(const std::string &state_path, const std::string &slave_path) {
    std::vector<event> out;
    uint64_t rdev;
    locked_state ls;
    if (!slave_rdev(slave_path, &rdev) || open_state(ls, state_path, false) < 0)
        return out;
    const line_rec *l = line_find(ls.st, rdev, false);
    if (!l)
        return out;
    uint32_t first = l->nev > uint32_t(NEVENTS) ? l->nev - NEVENTS : 0;
    for (uint32_t i = first; i != l->nev; i++)
        out.push_back(l->ev[i % NEVENTS]);
    return out;
}

int reset_line(const std::string &state_path, const std::string &slave_path) {
    uint64_t rdev;
    locked_state ls;
    if (!slave_rdev(slave_path, &rdev) || open_state(ls, state_path, true) < 0)
        return -1;
    line_rec *l = line_find(ls.st, rdev, false);
    if (l)
        memset(l, 0, sizeof *l);
    return 0;
}

}  // namespace ptyemu
