// The area's heap: a chain of blocks from HEAP_OFFSET to AREA_SIZE, each with
// an 8-byte header (size including the header, state, magic). First fit,
// zero-filled blocks, free neighbours merged on release.
//
// A header is always written as one aligned 8-byte store, and a new header
// is written before the header that leads to it. So the chain is sound at
// every instant: a process killed in the middle of an allocation leaves no
// broken heap behind, and a reader walking the heap without the lock (the
// check at mapping time) never sees a torn header.
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t BLK_MAGIC = 0xB10C;
constexpr uint16_t BLK_FREE = 0x4652;  // "RF"
constexpr uint16_t BLK_USED = 0x5355;  // "US"
constexpr uint32_t HDR = 8;
constexpr uint32_t MIN_BLOCK = 16;
constexpr uint32_t BASE = static_cast<uint32_t>(AREA_ADDR);

struct blk {
    uint32_t size;
    uint16_t state;
    uint16_t magic;
};
static_assert(sizeof(blk) == HDR);
static_assert(HEAP_OFFSET % 8 == 0 && AREA_SIZE % 8 == 0);

blk load(const uint8_t *img, uint32_t off) {
    const uint8_t *p = img + off;
    uint64_t w;
    if (reinterpret_cast<uintptr_t>(p) % 8 == 0)
        w = __atomic_load_n(reinterpret_cast<const uint64_t *>(p), __ATOMIC_ACQUIRE);
    else
        memcpy(&w, p, sizeof w);
    blk b;
    memcpy(&b, &w, sizeof b);
    return b;
}

void store(uint8_t *img, uint32_t off, uint32_t size, uint16_t state) {
    blk b{size, state, BLK_MAGIC};
    uint64_t w;
    memcpy(&w, &b, sizeof w);
    uint8_t *p = img + off;
    if (reinterpret_cast<uintptr_t>(p) % 8 == 0)
        __atomic_store_n(reinterpret_cast<uint64_t *>(p), w, __ATOMIC_RELEASE);
    else
        memcpy(p, &w, sizeof w);
}

// Position in a walk of the chain; prev is 0 at the first block.
struct cursor {
    uint32_t off = HEAP_OFFSET;
    uint32_t prev = 0;
    blk b{};
};

enum { BLOCK_BAD_HEADER = -2, BLOCK_BAD_SIZE = -1, HEAP_END = 0, BLOCK_OK = 1 };

// Reads the header at c.off into c.b.
int read_block(const uint8_t *img, cursor &c) {
    if (c.off == AREA_SIZE) return HEAP_END;
    c.b = load(img, c.off);
    if (c.b.magic != BLK_MAGIC || (c.b.state != BLK_FREE && c.b.state != BLK_USED))
        return BLOCK_BAD_HEADER;
    if (c.b.size < MIN_BLOCK || c.b.size % 8 != 0 || c.b.size > AREA_SIZE - c.off)
        return BLOCK_BAD_SIZE;
    return BLOCK_OK;
}

void advance(cursor &c) {
    c.prev = c.off;
    c.off += c.b.size;
}

// Releases the block whose data starts at addr; 0, or -1 with the reason.
int heap_free(uint8_t *img, uint32_t addr, char *err, size_t errlen) {
    if (addr < BASE + HEAP_OFFSET + HDR || addr >= BASE + AREA_SIZE) {
        area_errf(err, errlen, "0x%08x is not in the shared heap", addr);
        return -1;
    }
    uint32_t data = addr - BASE;
    cursor c;
    int r;
    for (; (r = read_block(img, c)) == BLOCK_OK; advance(c)) {
        if (data >= c.off + c.b.size) continue;
        if (data != c.off + HDR) {
            area_errf(err, errlen, "0x%08x is not the start of a block (inside the %s block at 0x%08x)",
                      addr, c.b.state == BLK_FREE ? "free" : "allocated", BASE + c.off + HDR);
            return -1;
        }
        if (c.b.state == BLK_FREE) {
            area_errf(err, errlen, "double free of 0x%08x", addr);
            return -1;
        }
        uint32_t size = c.b.size;
        cursor next;
        next.off = c.off + size;
        if (read_block(img, next) == BLOCK_OK && next.b.state == BLK_FREE) size += next.b.size;
        store(img, c.off, size, BLK_FREE);
        if (c.prev) {
            blk p = load(img, c.prev);
            if (p.state == BLK_FREE) store(img, c.prev, p.size + size, BLK_FREE);
        }
        return 0;
    }
    area_errf(err, errlen, "the shared heap is corrupt at offset %u", c.off);
    return -1;
}

// Holds one of the area's locks for a scope.
struct lock_guard {
    int id;
    bool held;
    explicit lock_guard(int i) : id(i), held(shm_signal(i) == 0) {}
    ~lock_guard() {
        if (held) shm_unsignal(id);
    }
};

}  // namespace

void heap_format(uint8_t *img) { store(img, HEAP_OFFSET, AREA_SIZE - HEAP_OFFSET, BLK_FREE); }

uint32_t heap_alloc(uint8_t *img, size_t size) {
    if (size > AREA_SIZE) return 0;
    uint32_t need = (static_cast<uint32_t>(size) + 7u) / 8u * 8u + HDR;
    if (need < MIN_BLOCK) need = MIN_BLOCK;
    for (cursor c; read_block(img, c) == BLOCK_OK; advance(c)) {
        if (c.b.state != BLK_FREE || c.b.size < need) continue;
        uint32_t take = c.b.size - need >= MIN_BLOCK ? need : c.b.size;
        if (take < c.b.size) store(img, c.off + take, c.b.size - take, BLK_FREE);
        store(img, c.off, take, BLK_USED);
        memset(img + c.off + HDR, 0, take - HDR);
        return BASE + c.off + HDR;
    }
    return 0;
}

int heap_check(const uint8_t *img, char *err, size_t errlen) {
    cursor c;
    int r;
    while ((r = read_block(img, c)) == BLOCK_OK) advance(c);
    if (r == HEAP_END) return 0;
    if (r == BLOCK_BAD_HEADER)
        area_errf(err, errlen, "corrupt: heap block at offset %u has a bad header", c.off);
    else
        area_errf(err, errlen, "corrupt: heap block at offset %u has a bad size %u", c.off, c.b.size);
    return -1;
}

void *shm_malloc(size_t size, int) {
    if (!ser_shmem) return nullptr;
    auto *img = reinterpret_cast<uint8_t *>(ser_shmem);
    uint32_t addr = 0;
    char why[160] = "";
    {
        lock_guard g(ALLOC_LOCK);
        if (!g.held) return nullptr;
        addr = heap_alloc(img, size);
        if (!addr) heap_check(img, why, sizeof why);
    }
    if (why[0]) nsyslog(LOG_ERR, "shm_malloc: %s", why);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

char *shm_strdup(const char *s) {
    if (!s) return nullptr;
    size_t len = strlen(s) + 1;
    auto *p = static_cast<char *>(shm_malloc(len, 2));
    if (p) memcpy(p, s, len);
    return p;
}

int shm_free_str(void *p) {
    if (!p) return 0;
    if (!ser_shmem) {
        nsyslog(LOG_ERR, "shm_free_str: the area is not mapped");
        return -1;
    }
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    char why[160] = "";
    int r = -1;
    if (a > UINT32_MAX) {
        snprintf(why, sizeof why, "%p is not in the shared heap", p);
    } else {
        lock_guard g(ALLOC_LOCK);
        if (!g.held) return -1;
        r = heap_free(reinterpret_cast<uint8_t *>(ser_shmem), static_cast<uint32_t>(a), why,
                      sizeof why);
    }
    if (r < 0) nsyslog(LOG_ERR, "shm_free_str: %s", why);
    return r;
}
