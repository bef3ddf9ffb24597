// Mapping the area: a sound file maps at the fixed address in every process;
// a damaged or foreign one is refused with a message that names it, and is
// never left mapped.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "platform/tests/area_fixture.h"

using fixture::ImageArea;

namespace {

// A writable reference to a port's record in the image, for changes made before it is written out.
port_conf_t &port_of(ImageArea &a, int port) { return a.shm()->ports[port]; }

// Texts are placed in the image before mapping; a text field holds an address inside the area,
// which area_text turns into a pointer, and an unset field (address 0) gives null.
TEST(Area, MapsSoundFileAndFollowsItsTexts) {
    ImageArea a;
    strcpy(a.shm()->db_dir, "/var/portsvc");
    port_of(a, 3).tty_name.addr = a.text("ttyS3");
    ASSERT_EQ(a.map(), 0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(ser_shmem), AREA_ADDR);
    EXPECT_STREQ(ser_shmem->db_dir, "/var/portsvc");
    EXPECT_STREQ(area_text(ser_shmem->ports[3].tty_name), "ttyS3");
    EXPECT_EQ(area_text(ser_shmem->ports[3].alias), nullptr);

    // Mapping the same file again keeps the mapping and what was written.
    ser_shmem->srv_pid = 4242;
    // Mapping the same file again while it is mapped keeps the current mapping, so a value written
    // through ser_shmem is still there.
    ASSERT_EQ(area_map(nullptr, 0), 0);
    EXPECT_EQ(ser_shmem->srv_pid, 4242);

    auth_info_t ai{};
    // con_init maps the area when needed, records the port in ai and returns the port number.
    EXPECT_EQ(con_init(3, &ai, 0, 0), 3);
    EXPECT_EQ(ai.port, 3);
    EXPECT_TRUE(a.log_lines().empty());
}

TEST(Area, ConInitRefusesPortsOutsideTheTable) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    auth_info_t ai{};
    ai.port = 77;
    // Ports run from 0 to 32; each value outside gives a negative result and one log line naming
    // the range.
    for (int port : {-1, 33, 34, 1000}) {
        a.clear_log();
        EXPECT_LT(con_init(port, &ai, 0, 0), 0) << port;
        auto lines = a.log_lines();
        ASSERT_EQ(lines.size(), 1u) << port;
        EXPECT_EQ(lines[0], "err daemon con_init: port " + std::to_string(port) + " is outside 0..32");
    }
    // Refused calls leave ai untouched, and both ends of the range are accepted.
    EXPECT_EQ(ai.port, 77);
    EXPECT_EQ(con_init(0, &ai, 0, 0), 0);
    EXPECT_EQ(con_init(32, &ai, 0, 0), 32);
}

// A file that passes its header check but whose image is wrong is mapped
// only to be checked, and unmapped again.
struct bad_file {
    const char *name;
    std::function<void(ImageArea &)> damage;
    // Fewer than AREA_SIZE bytes give a truncated file.
    size_t len;             // bytes written
    const char *expect;     // part of the message
};

TEST(Area, RefusesDamagedFilesWithAMessageAndMapsNothing) {
    const bad_file cases[] = {
        {"foreign", [](ImageArea &a) { memcpy(a.img.data(), "#!/bin/sh\necho hi\n", 18); },
         AREA_SIZE, "not an area file (bad magic 0x"},
        {"wrong version", [](ImageArea &a) { a.shm()->version = 2; }, AREA_SIZE,
         "wrong version 2, expected 1"},
        {"truncated", [](ImageArea &) {}, AREA_SIZE / 2, "wrong size 524288 bytes"},
        {"empty", [](ImageArea &) {}, 0, "wrong size 0 bytes"},
        {"short header", [](ImageArea &) {}, 10, "wrong size 10 bytes"},
        {"size field", [](ImageArea &a) { a.shm()->size = 4096; }, AREA_SIZE, "header says 4096"},
        {"address", [](ImageArea &a) { a.shm()->map_addr = 0x50000000; }, AREA_SIZE,
         "corrupt: mapping address 0x50000000"},
        {"db_dir", [](ImageArea &a) { memset(a.shm()->db_dir, 'x', sizeof a.shm()->db_dir); },
         AREA_SIZE, "corrupt: db_dir is not terminated"},
        {"text outside heap",
         [](ImageArea &a) { port_of(a, 4).alias.addr = AREA_ADDR + 100; }, AREA_SIZE,
         "corrupt: alias of port 4 points outside the heap"},
        {"text outside area",
         [](ImageArea &a) { port_of(a, 1).term_type.addr = 0x7fff0000; }, AREA_SIZE,
         "corrupt: term_type of port 1 points outside the heap"},
        {"unterminated text",
         [](ImageArea &a) {
             // The last 8 bytes of the area become non-NUL and the text points there, so it
             // reaches the area's end with no terminator.
             memset(a.img.data() + AREA_SIZE - 8, 'x', 8);
             port_of(a, 2).init_chat.addr = AREA_ADDR + AREA_SIZE - 8;
         },
         AREA_SIZE, "corrupt: init_chat of port 2 is not terminated"},
        {"last_user", [](ImageArea &a) { a.shm()->last_user[7].addr = 16; }, AREA_SIZE,
         "corrupt: last_user of port 7 points outside the heap"},
        {"heap header",
         [](ImageArea &a) { memset(a.img.data() + HEAP_OFFSET, 0xee, 8); }, AREA_SIZE,
         "corrupt: heap block at offset 26880 has a bad header"},
        {"heap chain overrun",
         [](ImageArea &a) {
             // The first heap header's size field claims the whole area, which from HEAP_OFFSET
             // runs past the end.
             uint32_t size = AREA_SIZE;  // runs past the end
             memcpy(a.img.data() + HEAP_OFFSET, &size, 4);
         },
         AREA_SIZE, "has a bad size 1048576"},
        {"heap chain short",
         [](ImageArea &a) {
             // "abc" takes an 8-byte block plus its header, 16 bytes, so the free block's header
             // is at HEAP_OFFSET + 16; a size of 64 puts the next header at 26880 + 16 + 64 =
             // 26960, inside free space where no valid header lies.
             a.text("abc");  // a used block, then the rest free
             uint32_t size = 64;
             memcpy(a.img.data() + HEAP_OFFSET + 16, &size, 4);  // the free block shrinks
         },
         AREA_SIZE, "corrupt: heap block at offset 26960 has a bad header"},
    };
    // Each case starts from a freshly formatted image in a new directory, so one damage never
    // carries into the next.
    for (const bad_file &c : cases) {
        ImageArea a;
        c.damage(a);
        a.write(c.len);
        char err[256] = "";
        // area_map must fail with a message led by the file's path, leave ser_shmem null and
        // nothing at the area's address, and log that same message once.
        EXPECT_EQ(area_map(err, sizeof err), -1) << c.name;
        std::string want = "area file " + a.area + ": ";
        EXPECT_EQ(std::string(err).rfind(want, 0), 0u) << c.name << ": " << err;
        EXPECT_NE(strstr(err, c.expect), nullptr) << c.name << ": " << err;
        EXPECT_EQ(ser_shmem, nullptr) << c.name;
        EXPECT_FALSE(fixture::address_mapped()) << c.name;
        auto lines = a.log_lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], std::string("err daemon ") + err) << c.name;
    }
}

TEST(Area, MissingFileAndConInitFailure) {
    ImageArea a;  // nothing written
    auth_info_t ai{};
    // With no file written, con_init's own mapping attempt fails and logs that the file is
    // missing.
    EXPECT_LT(con_init(1, &ai, 0, 0), 0);
    EXPECT_EQ(ser_shmem, nullptr);
    auto lines = a.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "err daemon area file " + a.area + ": missing");
}

TEST(Area, FailedMapDropsThePreviousArea) {
    ImageArea good;
    ASSERT_EQ(good.map(), 0);
    // Points at a file that does not exist; the failed map must also drop the good mapping made
    // just before.
    setenv("PORTSVC_AREA", (good.dir + "/nothing").c_str(), 1);
    EXPECT_EQ(area_map(nullptr, 0), -1);
    EXPECT_EQ(ser_shmem, nullptr);
    EXPECT_FALSE(fixture::address_mapped());
}

TEST(Area, AnotherFileReplacesTheMapping) {
    ImageArea first;
    first.shm()->srv_pid = 1;
    ASSERT_EQ(first.map(), 0);
    // Constructing a second ImageArea unmaps the first, so mapping its file shows the second
    // image's values; pointing PORTSVC_AREA back at the first file then remaps that one.
    ImageArea second;  // unmaps the first
    second.shm()->srv_pid = 2;
    ASSERT_EQ(second.map(), 0);
    EXPECT_EQ(ser_shmem->srv_pid, 2);
    setenv("PORTSVC_AREA", first.area.c_str(), 1);
    ASSERT_EQ(area_map(nullptr, 0), 0);
    EXPECT_EQ(ser_shmem->srv_pid, 1);
}

TEST(Area, AddressTakenFailsLoudly) {
    ImageArea a;
    a.write();
    void *want = reinterpret_cast<void *>(AREA_ADDR);
    // An anonymous page fixed at AREA_ADDR occupies the address, so area_map cannot place the area
    // there; once it is removed the same call succeeds.
    void *p = mmap(want, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p, want);
    char err[256] = "";
    EXPECT_EQ(area_map(err, sizeof err), -1);
    EXPECT_NE(strstr(err, "cannot map at 0x40000000: the address is already in use"), nullptr) << err;
    munmap(p, 4096);
    EXPECT_EQ(area_map(err, sizeof err), 0) << err;
}

TEST(Area, ContainsAndTextStayInsideTheArea) {
    ImageArea a;
    // Before any mapping nothing counts as inside.
    EXPECT_EQ(area_contains(reinterpret_cast<void *>(AREA_ADDR), 1), 0);  // not mapped yet
    a.shm()->ports[0].alias.addr = a.text("console");
    ASSERT_EQ(a.map(), 0);
    auto *base = reinterpret_cast<const char *>(AREA_ADDR);
    struct {
        const void *p;
        size_t len;
        int inside;
    } cases[] = {
        {base, AREA_SIZE, 1},         {base + AREA_SIZE - 1, 1, 1}, {base + AREA_SIZE, 0, 1},
        {base + AREA_SIZE - 1, 2, 0}, {base - 1, 1, 0},             {base + 1, AREA_SIZE, 0},
        {nullptr, 0, 0},              {base, SIZE_MAX, 0},
    };
    // A range is inside only within [AREA_ADDR, AREA_ADDR + AREA_SIZE]: a zero-length range at the
    // very end counts, one byte past does not, null is outside, and a SIZE_MAX length must not
    // wrap into a match.
    for (auto &c : cases)
        EXPECT_EQ(area_contains(c.p, c.len), c.inside) << c.p << " " << c.len;

    EXPECT_STREQ(area_text(ser_shmem->ports[0].alias), "console");
    // Text running to the area's end without a NUL is not followed.
    auto *end = reinterpret_cast<char *>(AREA_ADDR + AREA_SIZE - 4);
    // The last four bytes hold "abcd" with no NUL, so area_text must refuse rather than read past
    // the area; a NUL in the last byte then makes it "abc".
    memcpy(end, "abcd", 4);
    shm_ptr<char> p;
    p.addr = AREA_ADDR + AREA_SIZE - 4;
    EXPECT_EQ(area_text(p), nullptr);
    end[3] = 0;
    EXPECT_STREQ(area_text(p), "abc");
    // An address equal to the area's end is outside it.
    p.addr = AREA_ADDR + AREA_SIZE;
    EXPECT_EQ(area_text(p), nullptr);
}

// The other side of the exchange below, run as a separate program image.
TEST(AreaPeer, ReadsAndWritesTheParentsArea) {
    // Runs only when started by the test below, which names the port in PSV_AREA_PEER; run plainly
    // it skips.
    const char *port = getenv("PSV_AREA_PEER");
    if (!port) GTEST_SKIP() << "run by Area.OtherProgramSeesTheSameAddresses";
    auth_info_t ai{};
    // PORTSVC_AREA is inherited through exec, so con_init maps the parent's file, and it must land
    // at the same fixed address for the parent's stored addresses to hold.
    ASSERT_EQ(con_init(atoi(port), &ai, 0, 0), atoi(port));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(ser_shmem), AREA_ADDR);
    const char *user = area_text(ser_shmem->last_user[ai.port]);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, "alice");
    // The peer leaves its pid and a heap text in the area for the parent to check.
    ser_shmem->owner_pid[ai.port] = getpid();
    ser_shmem->last_user[ai.port + 1] = shm_strdup("from the peer");
}

TEST(Area, OtherProgramSeesTheSameAddresses) {
    ImageArea a;
    ASSERT_EQ(a.map(), 0);
    ser_shmem->last_user[5] = shm_strdup("alice");
    pid_t pid = fork();
    // The child becomes a fresh copy of the test program running only the peer test, so the area
    // is mapped from scratch rather than kept from fork; exit 127 means exec failed.
    if (pid == 0) {
        setenv("PSV_AREA_PEER", "5", 1);
        execl("/proc/self/exe", "test_platform", "--gtest_filter=AreaPeer.*", nullptr);
        _exit(127);
    }
    int st = fixture::wait_child(pid);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // pid is also the peer's own pid, since exec keeps it.
    EXPECT_EQ(ser_shmem->owner_pid[5], pid);
    EXPECT_STREQ(area_text(ser_shmem->last_user[6]), "from the peer");
    // The peer's allocation is a real block of the shared heap.
    EXPECT_EQ(shm_free_str(ser_shmem->last_user[6]), 0);
    // After the parent released the peer's block, the full area check must still pass.
    char err[128];
    EXPECT_EQ(area_check(reinterpret_cast<const uint8_t *>(ser_shmem), AREA_SIZE, err, sizeof err), 0)
        << err;
}

}  // namespace
