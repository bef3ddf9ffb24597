// Ring buffers: counts and margins at every edge, wrap-around, indexes out of
// range, and a long random run against a plain queue.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "platform/platform.h"

namespace {

std::unique_ptr<io_buffer_t> ring(uint32_t rd, uint32_t wr) {
    auto b = std::make_unique<io_buffer_t>();
    memset(b->data, 0, sizeof b->data);
    b->rd = rd;
    b->wr = wr;
    return b;
}

TEST(Ring, CountsAtTheEdges) {
    struct {
        uint32_t rd, wr;
        int chars, contiguous;
    } cases[] = {
        {0, 0, 0, 1023},       // empty at the start: the last byte stays free
        {1, 1, 0, 1023},       // empty, wr may run to the end
        {1023, 1023, 0, 1},    // empty at the last byte
        {0, 1023, 1023, 0},    // full
        {5, 4, 1023, 0},       // full, wrapped
        {0, 1, 1, 1022},
        {10, 1000, 990, 24},
        {1000, 10, 34, 989},   // wrapped: room ends at rd
        {1024 + 5, 2048 + 4, 1023, 0},        // indexes beyond 1023 are reduced
        {0xffffffffu, 0xfffffc00u, 1, 1022},  // rd 1023, wr 0
    };
    for (auto &c : cases) {
        auto b = ring(c.rd, c.wr);
        SCOPED_TRACE(testing::Message() << "rd " << c.rd << " wr " << c.wr);
        EXPECT_EQ(CharsInBuffer(b.get()), c.chars);
        EXPECT_EQ(IsBufferEmpty(b.get()) != 0, c.chars == 0);
        EXPECT_EQ(MaxContiguosFree(b.get()), c.contiguous);
        EXPECT_EQ(SpaceInBuffer(b.get(), 1), 1023 - c.chars);
    }
}

// Margin m keeps m-1 bytes in reserve: full below m free bytes.
TEST(Ring, Margins) {
    struct {
        int free_bytes, margin;
        int full, space;
    } cases[] = {
        {0, 0, 1, 0},   {0, 1, 1, 0},   {0, 2, 1, 0},   {1, 0, 0, 1},   {1, 1, 0, 1},
        {1, 2, 1, 0},   {2, 2, 0, 1},   {3, 2, 0, 2},   {50, 51, 1, 0}, {51, 51, 0, 1},
        {52, 51, 0, 2}, {1023, 51, 0, 973}, {1023, 2, 0, 1022}, {5, -7, 0, 5},
    };
    for (auto &c : cases) {
        auto b = ring(300, (300 + 1023 - c.free_bytes) % 1024);
        SCOPED_TRACE(testing::Message() << "free " << c.free_bytes << " margin " << c.margin);
        EXPECT_EQ(IsBufferFull(b.get(), c.margin) != 0, c.full != 0);
        EXPECT_EQ(SpaceInBuffer(b.get(), c.margin), c.space);
    }
}

TEST(Ring, PutAndGetWrapAround) {
    auto b = ring(1000, 1000);
    unsigned char in[200], out[200] = {};
    for (int i = 0; i < 200; i++) in[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(PutBlockInBuffer(b.get(), in, 100), 100);
    EXPECT_EQ(b->wr, 76u);
    EXPECT_EQ(memcmp(b->data + 1000, in, 24), 0);
    EXPECT_EQ(memcmp(b->data, in + 24, 76), 0);
    EXPECT_EQ(GetFromBuffer(b.get()), in[0]);
    EXPECT_EQ(GetBlockFromBuffer(out, b.get(), 200), 99);  // only what is held
    EXPECT_EQ(memcmp(out, in + 1, 99), 0);
    EXPECT_EQ(b->rd, 76u);
    EXPECT_EQ(GetFromBuffer(b.get()), -1);
    EXPECT_EQ(GetBlockFromBuffer(out, b.get(), 10), 0);

    // Only what fits goes in; nothing for counts of 0 or less.
    auto f = ring(0, 1020);
    EXPECT_EQ(PutBlockInBuffer(f.get(), in, 10), 3);
    EXPECT_EQ(PutBlockInBuffer(f.get(), in, 10), 0);
    EXPECT_EQ(PutBlockInBuffer(b.get(), in, 0), 0);
    EXPECT_EQ(PutBlockInBuffer(b.get(), in, -5), 0);
    EXPECT_EQ(GetBlockFromBuffer(out, f.get(), -1), 0);
    EXPECT_EQ(CharsInBuffer(f.get()), 1023);

    // A byte of 0xff is a byte, not the empty result.
    auto g = ring(0, 0);
    unsigned char ff = 0xff;
    PutBlockInBuffer(g.get(), &ff, 1);
    EXPECT_EQ(GetFromBuffer(g.get()), 255);
    InitBuffer(f.get());
    EXPECT_TRUE(IsBufferEmpty(f.get()));
    EXPECT_EQ(f->rd, 0u);
}

// Indexes written by a damaged peer are reduced, never used as they stand
// (the sanitizer build would catch a write outside the ring).
TEST(Ring, WildIndexesStayInside) {
    auto b = ring(0xdeadbeef, 0x12345678);
    unsigned char in[1024], out[1024];
    memset(in, 'x', sizeof in);
    int room = SpaceInBuffer(b.get(), 1);
    EXPECT_EQ(PutBlockInBuffer(b.get(), in, 1024), room);
    EXPECT_LT(b->wr, 1024u);
    EXPECT_EQ(CharsInBuffer(b.get()), 1023);
    EXPECT_EQ(GetBlockFromBuffer(out, b.get(), 1024), 1023);
    EXPECT_LT(b->rd, 1024u);
}

TEST(Ring, RandomRunMatchesAQueue) {
    auto b = ring(0, 0);
    std::deque<unsigned char> model;
    std::mt19937 rng(1234);
    unsigned char buf[1100];
    for (int step = 0; step < 20000; step++) {
        int n = static_cast<int>(rng() % 1100);
        switch (rng() % 3) {
        case 0: {
            for (int i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(rng());
            int put = PutBlockInBuffer(b.get(), buf, n);
            ASSERT_EQ(put, std::min(n, 1023 - static_cast<int>(model.size())));
            model.insert(model.end(), buf, buf + put);
            break;
        }
        case 1: {
            int got = GetBlockFromBuffer(buf, b.get(), n);
            ASSERT_EQ(got, std::min(n, static_cast<int>(model.size())));
            for (int i = 0; i < got; i++, model.pop_front()) ASSERT_EQ(buf[i], model.front());
            break;
        }
        default: {
            int c = GetFromBuffer(b.get());
            if (model.empty()) {
                ASSERT_EQ(c, -1);
            } else {
                ASSERT_EQ(c, model.front());
                model.pop_front();
            }
        }
        }
        ASSERT_EQ(CharsInBuffer(b.get()), static_cast<int>(model.size()));
        ASSERT_LE(MaxContiguosFree(b.get()), SpaceInBuffer(b.get(), 1));
    }
}

}  // namespace
