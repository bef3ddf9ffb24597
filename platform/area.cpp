// The shared state area: mapping the area file at its fixed address, and the
// checks that keep a damaged or foreign file from ever being trusted.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

ser_shm_t *ser_shmem = nullptr;
port_conf_t *pconf = nullptr;
auth_info_t *ptrauth = nullptr;
int DeviceFd = -1;
int c_pid = -1;

namespace {

constexpr const char *DEFAULT_AREA = "/run/portsvc/area";
constexpr size_t HEADER_BYTES = 16;  // magic, version, size, map_addr

// Which file this process has mapped, so that a second area_map of the same
// file is a no-op and a map of another file replaces it.
struct mapped_file {
    bool mapped = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
mapped_file g_map;

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

uint32_t word_at(const uint8_t *p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// The header fields in the order a reader should trust them: a foreign file
// is reported as foreign whatever its size. file_len is the real length of
// the file or image.
int header_check(const uint8_t *hdr, size_t file_len, char *err, size_t errlen) {
    if (file_len < HEADER_BYTES) {
        area_errf(err, errlen, "wrong size %zu bytes, expected %u", file_len, AREA_SIZE);
        return -1;
    }
    uint32_t magic = word_at(hdr, offsetof(ser_shm_t, magic));
    uint32_t version = word_at(hdr, offsetof(ser_shm_t, version));
    uint32_t size = word_at(hdr, offsetof(ser_shm_t, size));
    uint32_t addr = word_at(hdr, offsetof(ser_shm_t, map_addr));
    if (magic != AREA_MAGIC) {
        area_errf(err, errlen, "not an area file (bad magic 0x%08x)", magic);
        return -1;
    }
    if (version != AREA_VERSION) {
        area_errf(err, errlen, "wrong version %u, expected %u", version, AREA_VERSION);
        return -1;
    }
    if (file_len != AREA_SIZE || size != AREA_SIZE) {
        area_errf(err, errlen, "wrong size %zu bytes (header says %u), expected %u", file_len, size,
                  AREA_SIZE);
        return -1;
    }
    if (addr != AREA_ADDR) {
        area_errf(err, errlen, "corrupt: mapping address 0x%08x, expected 0x%08x", addr,
                  static_cast<uint32_t>(AREA_ADDR));
        return -1;
    }
    return 0;
}

constexpr uint32_t HEAP_START = static_cast<uint32_t>(AREA_ADDR) + HEAP_OFFSET;
constexpr uint32_t AREA_END = static_cast<uint32_t>(AREA_ADDR) + AREA_SIZE;

// A shared pointer to text found in the image: null, or inside the heap and
// terminated before the area ends.
int text_check(const uint8_t *img, uint32_t addr, const char *what, int port, char *err,
               size_t errlen) {
    if (addr == 0) return 0;
    if (addr < HEAP_START || addr >= AREA_END) {
        area_errf(err, errlen, "corrupt: %s of port %d points outside the heap (0x%08x)", what, port,
                  addr);
        return -1;
    }
    uint32_t off = addr - static_cast<uint32_t>(AREA_ADDR);
    if (!memchr(img + off, 0, AREA_SIZE - off)) {
        area_errf(err, errlen, "corrupt: %s of port %d is not terminated", what, port);
        return -1;
    }
    return 0;
}

int ports_check(const uint8_t *img, char *err, size_t errlen) {
    struct field {
        size_t off;
        const char *name;
    };
    static constexpr field texts[] = {
        {offsetof(port_conf_t, alias), "alias"},
        {offsetof(port_conf_t, tty_name), "tty_name"},
        {offsetof(port_conf_t, escape_char), "escape_char"},
        {offsetof(port_conf_t, break_seq), "break_seq"},
        {offsetof(port_conf_t, init_chat), "init_chat"},
        {offsetof(port_conf_t, alt_name), "alt_name"},
        {offsetof(port_conf_t, term_type), "term_type"},
    };
    for (int port = 0; port < MAX_PORTS; port++) {
        size_t rec = offsetof(ser_shm_t, ports) + port * sizeof(port_conf_t);
        for (const field &f : texts)
            if (text_check(img, word_at(img, rec + f.off), f.name, port, err, errlen) < 0) return -1;
        uint32_t last = word_at(img, offsetof(ser_shm_t, last_user) + port * 4);
        if (text_check(img, last, "last_user", port, err, errlen) < 0) return -1;
        uint32_t sess = word_at(img, offsetof(ser_shm_t, sess_list) + port * 4);
        if (sess != 0 && (sess < HEAP_START || sess >= AREA_END)) {
            area_errf(err, errlen, "corrupt: sess_list of port %d points outside the heap (0x%08x)",
                      port, sess);
            return -1;
        }
    }
    return 0;
}

// Maps path at AREA_ADDR after checking its header through pread, so that
// nothing of a foreign or short file is ever mapped. 0, or -1 with the
// reason in err (without the file name); the caller drops any old mapping
// on failure.
int map_file(const char *path, char *err, size_t errlen) {
    fd_guard g{open(path, O_RDWR | O_CLOEXEC)};
    if (g.fd < 0) {
        if (errno == ENOENT)
            area_errf(err, errlen, "missing");
        else
            area_errf(err, errlen, "cannot open: %s", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(g.fd, &st) < 0) {
        area_errf(err, errlen, "cannot stat: %s", strerror(errno));
        return -1;
    }
    if (g_map.mapped && g_map.dev == st.st_dev && g_map.ino == st.st_ino) return 0;

    uint8_t hdr[HEADER_BYTES] = {};
    ssize_t got = pread(g.fd, hdr, sizeof hdr, 0);
    if (got < 0) {
        area_errf(err, errlen, "cannot read: %s", strerror(errno));
        return -1;
    }
    size_t len = static_cast<size_t>(st.st_size);
    if (static_cast<size_t>(got) < HEADER_BYTES) {
        area_errf(err, errlen, "wrong size %zu bytes, expected %u", len, AREA_SIZE);
        return -1;
    }
    if (header_check(hdr, len, err, errlen) < 0) return -1;

    area_unmap();
    void *want = reinterpret_cast<void *>(AREA_ADDR);
    void *p = mmap(want, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, g.fd, 0);
    if (p == MAP_FAILED || p != want) {
        int e = p == MAP_FAILED ? errno : EEXIST;
        if (p != MAP_FAILED) munmap(p, AREA_SIZE);
        area_errf(err, errlen, "cannot map at 0x%08lx: %s", static_cast<unsigned long>(AREA_ADDR),
                  e == EEXIST ? "the address is already in use" : strerror(e));
        return -1;
    }
    // Another process may be splitting a heap block while we walk it; a
    // failed walk is repeated once before the area is called corrupt.
    const uint8_t *img = static_cast<const uint8_t *>(p);
    if (area_check(img, AREA_SIZE, err, errlen) < 0 && area_check(img, AREA_SIZE, err, errlen) < 0) {
        munmap(p, AREA_SIZE);
        return -1;
    }
    g_map.mapped = true;
    g_map.dev = st.st_dev;
    g_map.ino = st.st_ino;
    ser_shmem = static_cast<ser_shm_t *>(p);
    return 0;
}

}  // namespace

void area_errf(char *err, size_t errlen, const char *fmt, ...) {
               if (!err || errlen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

const char *area_path() {
    const char *p = getenv("PORTSVC_AREA");
    return p && *p ? p : DEFAULT_AREA;
}

int area_map(char *err, size_t errlen) {
    char why[256];
    const char *path = area_path();
    if (map_file(path, why, sizeof why) == 0) return 0;
    area_unmap();
    nsyslog(LOG_ERR, "area file %s: %s", path, why);
    area_errf(err, errlen, "area file %s: %s", path, why);
    return -1;
}

void area_unmap() {
    if (g_map.mapped) munmap(reinterpret_cast<void *>(AREA_ADDR), AREA_SIZE);
    g_map = mapped_file{};
    ser_shmem = nullptr;
}

int con_init(int port, auth_info_t *ai, int, int) {
    if (port < 0 || port >= MAX_PORTS) {
        nsyslog(LOG_ERR, "con_init: port %d is outside 0..%d", port, MAX_PORTS - 1);
        return -1;
    }
    if (area_map(nullptr, 0) < 0) return -1;
    if (ai) ai->port = port;
    return port;
}

int area_contains(const void *p, size_t len) {
    if (!ser_shmem || !p) return 0;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a < AREA_ADDR || len > AREA_SIZE) return 0;
    return a - AREA_ADDR <= AREA_SIZE - len;
}

const char *area_text(shm_ptr<char> p) {
    const char *s = p.get();
    if (!s || !area_contains(s, 1)) return nullptr;
    size_t room = AREA_SIZE - (reinterpret_cast<uintptr_t>(s) - AREA_ADDR);
    return memchr(s, 0, room) ? s : nullptr;
}

void area_format(uint8_t *img) {
    memset(img, 0, AREA_SIZE);
    auto *shm = reinterpret_cast<ser_shm_t *>(img);
    shm->magic = AREA_MAGIC;
    shm->version = AREA_VERSION;
    shm->size = AREA_SIZE;
    shm->map_addr = static_cast<uint32_t>(AREA_ADDR);
    for (int port = 0; port < MAX_PORTS; port++) shm->ports[port].port_no = port;
    locks_format(img);
    heap_format(img);
}

int area_check(const uint8_t *img, size_t len, char *err, size_t errlen) {
    if (header_check(img, len, err, errlen) < 0) return -1;
    if (!memchr(img + offsetof(ser_shm_t, db_dir), 0, sizeof(ser_shm_t::db_dir))) {
        area_errf(err, errlen, "corrupt: db_dir is not terminated");
        return -1;
    }
    if (ports_check(img, err, errlen) < 0) return -1;
    return heap_check(img, err, errlen);
}
