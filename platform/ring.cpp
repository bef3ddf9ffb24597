// Ring buffers of 1024 bytes with one byte always free. The indexes may come
// from shared memory that another process writes, so every operation reduces
// them modulo 1024 before using them and never touches data outside the ring.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr uint32_t MASK = IO_BUFFER_SIZE - 1;
static_assert((IO_BUFFER_SIZE & MASK) == 0, "ring size must be a power of two");

struct ring_idx {
    uint32_t rd, wr;
};

ring_idx indexes(const io_buffer_t *b) { return {b->rd & MASK, b->wr & MASK}; }

// Unsigned subtraction wraps and the mask folds it back: rd=1000, wr=10 gives (10-1000)&1023 = 34
// bytes held.
int held(ring_idx s) { return static_cast<int>((s.wr - s.rd) & MASK); }

// One slot stays unused so that a full ring never looks like rd == wr; an empty ring has room
// 1023.
int room(ring_idx s) { return static_cast<int>(MASK) - held(s); }

}  // namespace

void InitBuffer(io_buffer_t *b) { b->rd = b->wr = 0; }

int IsBufferEmpty(const io_buffer_t *b) { return held(indexes(b)) == 0; }

int IsBufferFull(const io_buffer_t *b, int margin) {
    return room(indexes(b)) < std::max(margin, 1);
}

int SpaceInBuffer(const io_buffer_t *b, int margin) {
    // With room 10 and margin 4, three bytes are held back, so the result is 7.
    return std::max(room(indexes(b)) - (std::max(margin, 1) - 1), 0);
}

int CharsInBuffer(const io_buffer_t *b) { return held(indexes(b)); }

int MaxContiguosFree(const io_buffer_t *b) {
    ring_idx s = indexes(b);
    // Stops at the end of data: wr=1000 with rd=0 has room 23 and 24 bytes to the end, giving 23.
    return std::min(room(s), static_cast<int>(IO_BUFFER_SIZE - s.wr));
}

int GetFromBuffer(io_buffer_t *b) {
    ring_idx s = indexes(b);
    if (held(s) == 0) return -1;
    int c = b->data[s.rd];
    b->rd = (s.rd + 1) & MASK;
    return c;
}

int GetBlockFromBuffer(void *dst, io_buffer_t *b, int count) {
    ring_idx s = indexes(b);
    int n = std::min(std::max(count, 0), held(s));
    if (n == 0) return 0;
    // A read that wraps is split: rd=1020 with n=10 copies 4 bytes from the end, then 6 from
    // data[0]; without a wrap the second copy is empty.
    uint32_t first = std::min(static_cast<uint32_t>(n), IO_BUFFER_SIZE - s.rd);
    auto *out = static_cast<unsigned char *>(dst);
    memcpy(out, b->data + s.rd, first);
    memcpy(out + first, b->data, n - first);
    b->rd = (s.rd + n) & MASK;
    return n;
}

int PutBlockInBuffer(io_buffer_t *b, const void *src, int count) {
    ring_idx s = indexes(b);
    int n = std::min(std::max(count, 0), room(s));
    if (n == 0) return 0;
    uint32_t first = std::min(static_cast<uint32_t>(n), IO_BUFFER_SIZE - s.wr);
    const auto *in = static_cast<const unsigned char *>(src);
    memcpy(b->data + s.wr, in, first);
    memcpy(b->data, in + first, n - first);
    b->wr = (s.wr + n) & MASK;
    return n;
}
