// The shared heap: zero-filled first-fit blocks, free neighbours merged,
// null when full, and bad releases refused without harming the heap.
#include <gtest/gtest.h>

#include "platform/tests/area_fixture.h"

using fixture::ImageArea;

namespace {

// The heap runs from HEAP_OFFSET to the end of the area, so when nothing is allocated it is one
// block whose data is that span less one 8-byte header.
constexpr size_t HEAP_ROOM = AREA_SIZE - HEAP_OFFSET - 8;  // one block's data when all is free

// Runs heap_check over the mapped area and turns any fault it reports into a non-fatal test
// failure carrying its message; the result tells whether the heap walked cleanly.
bool heap_sound() {
    char err[160] = "";
    int r = heap_check(reinterpret_cast<const uint8_t *>(ser_shmem), err, sizeof err);
    if (r != 0) ADD_FAILURE() << err;
    return r == 0;
}

TEST(Alloc, BlocksAreZeroedAlignedAndDisjoint) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    std::vector<std::pair<char *, size_t>> got;
    // Sizes include zero and values on either side of multiples of 8, since requests are rounded
    // up to 8; nothing is freed here, so every new block must miss all earlier ones.
    for (size_t size : {0, 1, 7, 8, 9, 100, 2108, 4096}) {
        auto *p = static_cast<char *>(shm_malloc(size, 2));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        EXPECT_TRUE(area_contains(p, size)) << size;
        // The first block's header sits at HEAP_OFFSET, so no data can start before HEAP_OFFSET +
        // 8.
        EXPECT_GE(reinterpret_cast<uintptr_t>(p), AREA_ADDR + HEAP_OFFSET + 8) << size;
        for (auto [q, qs] : got) EXPECT_TRUE(p >= q + qs || p + size <= q) << size;
        // A non-zero fill makes a later reuse of this memory show whether it was zeroed again.
        memset(p, 0xa5, size);
        got.emplace_back(p, size);
    }
    // A released block comes back, first fit, zero-filled again.
    ASSERT_EQ(shm_free_str(got[6].first), 0);
    // got[6] held 2108 bytes, rounded to 2112; the six blocks before it are still in use, so first
    // fit hands it back for 2000 bytes, and its 0xa5 fill must be gone.
    auto *again = static_cast<char *>(shm_malloc(2000, 2));
    EXPECT_EQ(again, got[6].first);
    EXPECT_EQ(std::count(again, again + 2000, 0), 2000);
    EXPECT_TRUE(heap_sound());

    char *s = shm_strdup("ttyS0 console");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ttyS0 console");
    EXPECT_EQ(shm_strdup(nullptr), nullptr);
    EXPECT_TRUE(a.log_lines().empty());
}

TEST(Alloc, FreeMergesBothNeighbours) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    char *b[5];
    // Five adjacent 100-byte blocks, each taking 104 bytes of data and an 8-byte header.
    for (auto &p : b) ASSERT_NE(p = static_cast<char *>(shm_malloc(100, 2)), nullptr);
    // Free the outer two of the middle three first, then the one between.
    ASSERT_EQ(shm_free_str(b[1]), 0);
    ASSERT_EQ(shm_free_str(b[3]), 0);
    // Freeing b[2] last makes it merge with a free neighbour on each side at once.
    ASSERT_EQ(shm_free_str(b[2]), 0);
    // 3 blocks of 104 data + 8 header = 328 bytes of data in one block.
    EXPECT_EQ(shm_malloc(328, 2), b[1]);
    EXPECT_TRUE(heap_sound());

    // Everything released: the whole heap is one block again.
    ASSERT_EQ(shm_free_str(b[1]), 0);
    // With b[0] and b[4] released as well, all blocks merge into one starting at the heap's first
    // data address.
    for (int i : {0, 4}) ASSERT_EQ(shm_free_str(b[i]), 0);
    void *all = shm_malloc(HEAP_ROOM, 2);
    EXPECT_EQ(all, b[0]);
    EXPECT_EQ(shm_free_str(all), 0);
}

TEST(Alloc, NullWhenFullAndRecoversAfterRelease) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    // One byte more than the empty heap holds must fail, and SIZE_MAX must not wrap into a small
    // request when rounded up.
    EXPECT_EQ(shm_malloc(HEAP_ROOM + 1, 2), nullptr);
    EXPECT_EQ(shm_malloc(AREA_SIZE * 2, 2), nullptr);
    EXPECT_EQ(shm_malloc(SIZE_MAX, 2), nullptr);
    std::vector<void *> blocks;
    while (void *p = shm_malloc(2108, 2)) blocks.push_back(p);
    // Each 2108-byte request takes 2112 of data plus an 8-byte header, 2120 bytes, so the count is
    // the heap's span divided by 2120, rounded down.
    EXPECT_EQ(blocks.size(), (AREA_SIZE - HEAP_OFFSET) / 2120);  // 2112 of data + header each
    EXPECT_TRUE(heap_sound());
    for (void *p : blocks) ASSERT_EQ(shm_free_str(p), 0);
    EXPECT_NE(shm_malloc(HEAP_ROOM, 2), nullptr);
    EXPECT_TRUE(a.log_lines().empty());  // running out is the caller's to report
}

TEST(Alloc, BadReleasesAreRefusedAndLogged) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    // The three blocks are adjacent, so p lies between two live blocks whose contents must survive
    // every refused release.
    auto *keep = static_cast<char *>(shm_malloc(64, 2));
    auto *p = static_cast<char *>(shm_malloc(64, 2));
    auto *after = static_cast<char *>(shm_malloc(64, 2));
    strcpy(keep, "keep");
    strcpy(after, "after");
    ASSERT_EQ(shm_free_str(p), 0);
    int local = 0;
    struct {
        const char *name;
        void *ptr;
        const char *expect;
    } cases[] = {
        {"double free", p, "double free of 0x"},
        {"inside a block", keep + 8, "is not the start of a block (inside the allocated block at 0x"},
        {"header", after - 8, "is not the start of a block (inside the allocated block"},
        {"inside a free block", p + 16, "inside the free block"},
        {"area records", ser_shmem, "is not in the shared heap"},
        {"lock table", reinterpret_cast<char *>(AREA_ADDR) + LOCKS_OFFSET, "is not in the shared heap"},
        {"past the area", reinterpret_cast<char *>(AREA_ADDR) + AREA_SIZE, "is not in the shared heap"},
        {"stack", &local, "is not in the shared heap"},
    };
    // Each bad pointer must give -1 and exactly one log line that names the kind of fault.
    for (auto &c : cases) {
        a.clear_log();
        EXPECT_EQ(shm_free_str(c.ptr), -1) << c.name;
        auto lines = a.log_lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind("err daemon shm_free_str: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.expect), std::string::npos) << c.name << ": " << lines[0];
    }
    EXPECT_TRUE(heap_sound());
    EXPECT_STREQ(keep, "keep");
    EXPECT_STREQ(after, "after");
    // Releasing null succeeds; the two live blocks then release normally, showing the refusals
    // left them intact.
    EXPECT_EQ(shm_free_str(nullptr), 0);
    EXPECT_EQ(shm_free_str(keep), 0);
    EXPECT_EQ(shm_free_str(after), 0);
}

TEST(Alloc, UnmappedAreaGivesNothing) {
    ImageArea a;  // not mapped
    // Without a mapping nothing is handed out and a non-null release is refused, while a null
    // release still succeeds.
    EXPECT_EQ(shm_malloc(16, 2), nullptr);
    EXPECT_EQ(shm_strdup("x"), nullptr);
    EXPECT_EQ(shm_free_str(reinterpret_cast<void *>(AREA_ADDR + HEAP_OFFSET + 8)), -1);
    EXPECT_EQ(shm_free_str(nullptr), 0);
}

TEST(Alloc, CorruptHeapIsReportedNotFollowed) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    auto *p = static_cast<char *>(shm_malloc(32, 2));
    // p is the first block, so this overwrites the header at HEAP_OFFSET, which the messages give
    // as offset 26880.
    memset(p - 8, 0x5a, 8);  // a stray write over the block's header
    // Allocation stops at the bad header and returns null instead of walking on; the free is
    // refused too, and each call logs one line.
    EXPECT_EQ(shm_malloc(64, 2), nullptr);
    EXPECT_EQ(shm_free_str(p), -1);
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "err daemon shm_malloc: corrupt: heap block at offset 26880 has a bad header");
    EXPECT_EQ(lines[1], "err daemon shm_free_str: the shared heap is corrupt at offset 26880");
}

// The loader builds images in memory, with no area mapped.
TEST(Alloc, ImageHeapWithoutMapping) {
    // heap_alloc works on a plain buffer holding a formatted image and returns the data's address
    // as it will be once mapped at AREA_ADDR, or 0 when the request does not fit.
    std::vector<uint8_t> img(AREA_SIZE);
    area_format(img.data());
    uint32_t first = heap_alloc(img.data(), 10);
    uint32_t second = heap_alloc(img.data(), 10);
    EXPECT_EQ(first, AREA_ADDR + HEAP_OFFSET + 8);
    // A 10-byte request rounds up to 16, and with the next block's 8-byte header the second data
    // starts 24 bytes on.
    EXPECT_EQ(second, first + 24);  // 16 of data and the header
    EXPECT_EQ(heap_alloc(img.data(), AREA_SIZE), 0u);
    char err[160] = "";
    EXPECT_EQ(area_check(img.data(), img.size(), err, sizeof err), 0) << err;
}

// Two processes allocating and releasing at once leave a sound heap and
// never get the same block.
TEST(Alloc, ConcurrentProcessesShareTheHeap) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    // Each worker tags the first 24 bytes of its blocks with its own value and returns a distinct
    // code per failure: 2 out of memory, 3 not zeroed, 4 tag overwritten, 5 and 6 release refused.
    auto worker = [](int tag) {
        std::vector<unsigned char *> mine;
        for (int i = 0; i < 3000; i++) {
            // Sizes vary from 24 to 223 bytes, so blocks of many sizes are split and merged.
            auto *p = static_cast<unsigned char *>(shm_malloc(24 + i % 200, 2));
            if (!p) return 2;
            for (int k = 0; k < 24; k++)
                if (p[k] != 0) return 3;
            memset(p, tag, 24);
            mine.push_back(p);
            // Every third round the middle live block is checked and released, so frees fall
            // between live blocks rather than only at the end.
            if (i % 3 == 2) {
                unsigned char *q = mine[mine.size() / 2];
                for (int k = 0; k < 24; k++)
                    if (q[k] != tag) return 4;  // someone else got my block
                if (shm_free_str(q) != 0) return 5;
                mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
            }
        }
        for (auto *p : mine)
            if (shm_free_str(p) != 0) return 6;
        return 0;
    };
    // The child keeps the area at the same address after fork and runs the same loop with another
    // tag; the test relies on both processes seeing one heap.
    pid_t other = fork();
    if (other == 0) _exit(worker(0x22));
    EXPECT_EQ(worker(0x11), 0);
    int st = fixture::wait_child(other, 60000);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(heap_sound());
    // One allocation of the whole heap succeeds only if every free block from both workers was
    // merged back.
    EXPECT_NE(shm_malloc(HEAP_ROOM, 2), nullptr);  // all merged back
}

}  // namespace
