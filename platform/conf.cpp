// The configuration loader: builds a new area from an INI file and puts it in
// place of the old one in a single rename, so that a bad file never leaves a
// half-written area behind.
//
// File format (inih):
//   - sections [area] and [port N] with N from 0 to 32, each at most once;
//   - "key = value" lines; each key at most once in a section;
//   - comments are whole lines that begin with ';' or '#'. A ';' later in a
//     line is part of the value, so a value is never cut short silently;
//   - a line holds at most kMaxLine bytes (the parser's line buffer);
//   - a text value in double quotes loses the quotes, so it may keep blanks at
//     its ends or be empty (""); an unquoted empty value leaves the field
//     unset (null). init_chat is a chat script with quoting of its own and is
//     always kept exactly as written.
// The key tables below are the whole of what a section may hold.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ini.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/baud.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace {

enum key_kind {
    K_INT,    // decimal number in [min, max]
    K_BOOL,   // yes/no, true/false, on/off or 1/0: stored as 1/0
    K_SPEED,  // 0 (keep the line's speed) or one of the supported rates
    K_TEXT,   // text of at most max bytes, into the area's heap
    K_CHAT,   // text kept as written (its own quoting), at most max bytes
    K_IPV4,   // dotted IPv4 address, network byte order
};

struct conf_key {
    const char *name;
    uint32_t offset;  // within port_conf_t
    key_kind kind;
    int min;
    int max;  // largest value, or longest text in bytes
};

#define PORT_KEY(field, kind, min, max) {#field, offsetof(port_conf_t, field), kind, min, max}

// Ranges keep every derived value in an int: idle_timeout * 60000 ms and
// db_size * 1024 bytes. break_seq is held in a 32-byte matcher buffer.
constexpr conf_key kPortKeys[] = {
    PORT_KEY(tty_name, K_TEXT, 0, 31),
    PORT_KEY(alias, K_TEXT, 0, 63),
    PORT_KEY(line_type, K_INT, 0, 2),
    PORT_KEY(idle_timeout, K_INT, 0, 35791),
    PORT_KEY(escape_char, K_TEXT, 0, 15),
    PORT_KEY(escape_enabled, K_BOOL, 0, 1),
    PORT_KEY(break_seq, K_TEXT, 0, 31),
    PORT_KEY(break_interval, K_INT, 0, 60000),
    PORT_KEY(conn_mode, K_INT, 0, 255),
    PORT_KEY(multi_session, K_BOOL, 0, 1),
    PORT_KEY(speed, K_SPEED, 0, 4000000),
    PORT_KEY(crlf_mode, K_INT, 0, 2),
    PORT_KEY(dcd_sensitive, K_BOOL, 0, 1),
    PORT_KEY(init_chat, K_CHAT, 0, 160),
    PORT_KEY(syslog_cond, K_INT, 0, 2),
    PORT_KEY(syslog_facility, K_INT, 0, 7),
    PORT_KEY(alt_name, K_TEXT, 0, 63),
    PORT_KEY(db_timestamp, K_BOOL, 0, 1),
    PORT_KEY(db_menu_mode, K_INT, 0, 3),
    PORT_KEY(db_menu_flag, K_BOOL, 0, 1),
    PORT_KEY(keep_last_user, K_BOOL, 0, 1),
    PORT_KEY(db_size, K_INT, 0, 2097151),
    PORT_KEY(syslog_buffering, K_BOOL, 0, 1),
    PORT_KEY(sniff_mode, K_INT, 0, 2),
    PORT_KEY(auth_type, K_BOOL, 0, 1),
    PORT_KEY(host_ip, K_IPV4, 0, 0),
    PORT_KEY(term_type, K_TEXT, 0, 31),
    PORT_KEY(device_lines, K_BOOL, 0, 1),
    PORT_KEY(db_alt_flag, K_BOOL, 0, 1),
    PORT_KEY(shared, K_BOOL, 0, 1),
};
#undef PORT_KEY

// [area] keys are handled by name: they land in the header, not in a port.
constexpr const char *kAreaKeys[] = {"db_dir", "nfs"};
constexpr int kDbDirMax = sizeof(ser_shm_t::db_dir) - 1;

constexpr int kMaxLine = 198;  // bytes of a line without its LF: the parser's buffer
constexpr int kAreaSection = MAX_PORTS;  // index of [area] in the section tables
constexpr int kNoSection = -1;
constexpr size_t kMaxSectionKeys = std::size(kPortKeys);

struct loader {
    const char *path = nullptr;
    FILE *f = nullptr;
    uint8_t *img = nullptr;
    int line = 0;
    int section = kNoSection;                   // port number, kAreaSection or kNoSection
    int section_line[MAX_PORTS + 1] = {};       // where each section began; 0: not seen
    int key_line[kMaxSectionKeys] = {};         // where each key of the section was given
    std::string err;
};

void fail(loader &ld, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(loader &ld, const char *fmt, ...) {
    if (!ld.err.empty())
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char where[64];
    snprintf(where, sizeof where, ":%d: ", ld.line);
    ld.err = std::string(ld.path) + where + text;
}

// A value as it may be shown in a message: control bytes escaped, long
// values cut.
std::string shown(std::string_view v) {
    constexpr size_t kShow = 40;
    std::string out;
    for (size_t i = 0; i < v.size() && i < kShow; i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (v.size() > kShow)
        out += "...";
    return out;
}

std::string section_label(int section) {
    if (section == kAreaSection)
        return "[area]";
    return "[port " + std::to_string(section) + "]";
}

// Strict decimal number; false when text is not one or does not fit.
bool parse_number(const char *text, long &out) {
    if (!*text)
        return false;
    errno = 0;
    char *end;
    out = strtol(text, &end, 10);
    return *end == '\0' && errno == 0 && !isspace(static_cast<unsigned char>(*text));
}

// 1 or 0 for the yes/no words, -1 for anything else.
int parse_bool(const char *text) {
    static constexpr const char *yes[] = {"yes", "true", "on", "1"};
    static constexpr const char *no[] = {"no", "false", "off", "0"};
    for (const char *w : yes)
        if (strcasecmp(text, w) == 0)
            return 1;
    for (const char *w : no)
        if (strcasecmp(text, w) == 0)
            return 0;
    return -1;
}

// ---------------------------------------------------------------------------
// Sections. The parser does not report where a section begins, so the line
// reader looks at each header itself; that also catches empty sections.

void begin_section(loader &ld, std::string_view name) {
    while (!name.empty() && isspace(static_cast<unsigned char>(name.front())))
        name.remove_prefix(1);
    while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
        name.remove_suffix(1);
    std::string label(name);
    int section;
    if (name == "area") {
        section = kAreaSection;
    } else if (name.substr(0, 4) == "port" && name.size() > 4 &&
               isspace(static_cast<unsigned char>(name[4]))) {
        std::string num(name.substr(5));
        size_t start = num.find_first_not_of(" \t");
        num = start == std::string::npos ? "" : num.substr(start);
        long n;
        if (!parse_number(num.c_str(), n))
            return fail(ld, "section [%s]: port number '%s' is not a number", shown(label).c_str(),
                        shown(num).c_str());
        if (n < 0 || n >= MAX_PORTS)
            return fail(ld, "section [%s]: port number %ld is out of range 0..%d",
                        shown(label).c_str(), n, MAX_PORTS - 1);
        section = static_cast<int>(n);
    } else {
        return fail(ld, "unknown section [%s] (sections are [area] and [port N])",
                    shown(label).c_str());
    }
    if (ld.section_line[section])
        return fail(ld, "duplicate section %s (first at line %d)", section_label(section).c_str(),
                    ld.section_line[section]);
    ld.section_line[section] = ld.line;
    ld.section = section;
    memset(ld.key_line, 0, sizeof ld.key_line);
}

// fgets-style reader for the parser: counts lines, refuses lines too long for
// the parser's buffer and NUL bytes, and notes section headers. Returns null
// (end of input) once something is wrong, so parsing stops there.
char *read_line(char *str, int num, void *stream) {
    loader &ld = *static_cast<loader *>(stream);
    if (!ld.err.empty())
        return nullptr;
    int limit = num - 2 < kMaxLine ? num - 2 : kMaxLine;
    int len = 0;
    int c;
    ld.line++;
    while ((c = getc(ld.f)) != EOF) {
        if (c == '\0') {
            fail(ld, "NUL byte in the line");
            return nullptr;
        }
        if (len == limit && c != '\n') {
            fail(ld, "line longer than %d bytes", limit);
            return nullptr;
        }
        str[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (c == EOF && ferror(ld.f)) {
        fail(ld, "cannot read: %s", strerror(errno));
        return nullptr;
    }
    if (len == 0)
        return nullptr;
    str[len] = '\0';
    const char *p = str;
    if (ld.line == 1 && strncmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;  // a UTF-8 byte order mark, which the parser skips as well
    // The parser skips every isspace() byte before a header, form feeds and
    // vertical tabs too; so must this, or keys would land in the section
    // before.
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '[') {
        const char *end = strchr(p, ']');
        if (end)
            begin_section(ld, std::string_view(p + 1, end - p - 1));
        if (!ld.err.empty())
            return nullptr;
    }
    return str;
}

// ---------------------------------------------------------------------------
// Values.

uint8_t *port_field(loader &ld, const conf_key &k) {
    return ld.img + offsetof(ser_shm_t, ports) + ld.section * sizeof(port_conf_t) + k.offset;
}

void put_u32(uint8_t *at, uint32_t v) { memcpy(at, &v, sizeof v); }

// Copies text into the image's heap; its area address, or 0 when full.
uint32_t heap_text(uint8_t *img, std::string_view text) {
    uint32_t addr = heap_alloc(img, text.size() + 1);
    if (addr == 0 || addr < AREA_ADDR + HEAP_OFFSET || addr - AREA_ADDR + text.size() + 1 > AREA_SIZE)
        return 0;
    uint8_t *at = img + (addr - AREA_ADDR);
    memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return addr;
}

// The text a value stands for: the inside of a double-quoted value.
std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}

bool set_port_key(loader &ld, const conf_key &k, const char *key, const char *value) {
    std::string where = "key '" + std::string(key) + "' in " + section_label(ld.section);
    uint8_t *at = port_field(ld, k);
    switch (k.kind) {
    case K_INT:
    case K_SPEED: {
        long n;
        if (!parse_number(value, n))
            return fail(ld, "%s: '%s' is not a number", where.c_str(), shown(value).c_str()), false;
        if (n < k.min || n > k.max)
            return fail(ld, "%s: %ld is out of range %d..%d", where.c_str(), n, k.min, k.max), false;
        if (k.kind == K_SPEED && n != 0 && baud_code(static_cast<int>(n)) == B0)
            return fail(ld, "%s: %ld is not a supported line speed", where.c_str(), n), false;
        put_u32(at, static_cast<uint32_t>(n));
        return true;
    }
    case K_BOOL: {
        int b = parse_bool(value);
        if (b < 0)
            return fail(ld, "%s: '%s' is not yes or no", where.c_str(), shown(value).c_str()), false;
        put_u32(at, static_cast<uint32_t>(b));
        return true;
    }
    case K_IPV4: {
        struct in_addr a;
        if (inet_pton(AF_INET, value, &a) != 1)
            return fail(ld, "%s: '%s' is not an IPv4 address (a.b.c.d)", where.c_str(),
                        shown(value).c_str()),
                   false;
        put_u32(at, a.s_addr);
        return true;
    }
    case K_TEXT:
    case K_CHAT: {
        if (!*value)
            return true;  // unset: the field stays null
        std::string_view text = k.kind == K_TEXT ? unquote(value) : std::string_view(value);
        if (text.size() > static_cast<size_t>(k.max))
            return fail(ld, "%s: '%s' is %zu bytes long, more than %d", where.c_str(),
                        shown(text).c_str(), text.size(), k.max),
                   false;
        uint32_t addr = heap_text(ld.img, text);
        if (!addr)
            return fail(ld, "%s: no room left in the area for '%s'", where.c_str(),
                        shown(text).c_str()),
                   false;
        put_u32(at, addr);
        return true;
    }
    }
    return false;
}

bool set_area_key(loader &ld, size_t idx, const char *key, const char *value) {
    ser_shm_t *shm = reinterpret_cast<ser_shm_t *>(ld.img);
    if (idx == 0) {
        std::string_view text = unquote(value);
        if (text.size() > static_cast<size_t>(kDbDirMax))
            return fail(ld, "key '%s' in [area]: '%s' is %zu bytes long, more than %d", key,
                        shown(text).c_str(), text.size(), kDbDirMax),
                   false;
        memset(shm->db_dir, 0, sizeof shm->db_dir);
        memcpy(shm->db_dir, text.data(), text.size());
        return true;
    }
    int b = parse_bool(value);
    if (b < 0)
        return fail(ld, "key '%s' in [area]: '%s' is not yes or no", key, shown(value).c_str()),
               false;
    shm->shm_flags = b ? (shm->shm_flags | SHM_NFS) : (shm->shm_flags & ~SHM_NFS);
    return true;
}

// The key's index in its section's table, or -1.
int find_key(int section, const char *key) {
    if (section == kAreaSection) {
        for (size_t i = 0; i < std::size(kAreaKeys); i++)
            if (strcmp(kAreaKeys[i], key) == 0)
                return static_cast<int>(i);
        return -1;
    }
    for (size_t i = 0; i < std::size(kPortKeys); i++)
        if (strcmp(kPortKeys[i].name, key) == 0)
            return static_cast<int>(i);
    return -1;
}

int on_key(void *user, const char *, const char *key, const char *value) {
    loader &ld = *static_cast<loader *>(user);
    if (!ld.err.empty())
        return 0;
    if (ld.section == kNoSection)
        return fail(ld, "key '%s' outside any section", shown(key).c_str()), 0;
    int idx = find_key(ld.section, key);
    if (idx < 0)
        return fail(ld, "unknown key '%s' in %s", shown(key).c_str(),
                    section_label(ld.section).c_str()),
               0;
    if (ld.key_line[idx])
        return fail(ld, "key '%s' in %s given twice (first at line %d)", key,
                    section_label(ld.section).c_str(), ld.key_line[idx]),
               0;
    ld.key_line[idx] = ld.line;
    bool ok = ld.section == kAreaSection ? set_area_key(ld, idx, key, value)
                                         : set_port_key(ld, kPortKeys[idx], key, value);
    return ok ? 1 : 0;
}

// Parses the file into ld.img; 0 or -1 with ld.err set.
int parse_file(loader &ld) {
    // Values must never be cut at a ';' nor continued on the next line.
    ini_allow_inline_comments = false;
    ini_allow_multiline = false;
    int rc = ini_parse_stream(read_line, &ld, on_key, &ld);
    if (!ld.err.empty())
        return -1;
    if (rc != 0) {
        ld.line = rc;
        fail(ld, "syntax error: expected [section], key = value, or a comment");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Showing a record in the file's own form.

// A text as a value line shows it: quoted when the quotes are needed to read
// it back, control bytes as '?' so that it cannot drive a terminal.
std::string text_value(const char *text, key_kind kind) {
    std::string v;
    for (const char *p = text; *p; p++)
        v += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    bool quote = kind == K_TEXT && (v.empty() || isspace(static_cast<unsigned char>(v.front())) ||
                                    isspace(static_cast<unsigned char>(v.back())) ||
                                    (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
    return quote ? '"' + v + '"' : v;
}

void show_port_key(int fd, const port_conf_t *pc, const conf_key &k) {
    const uint8_t *at = reinterpret_cast<const uint8_t *>(pc) + k.offset;
    uint32_t raw;
    memcpy(&raw, at, sizeof raw);
    int n = static_cast<int>(raw);
    switch (k.kind) {
    case K_INT:
    case K_SPEED:
        dprintf(fd, "%s = %d\n", k.name, n);
        return;
    case K_BOOL:
        if (n == 0 || n == 1)
            dprintf(fd, "%s = %s\n", k.name, n ? "yes" : "no");
        else
            dprintf(fd, "%s = %d\n", k.name, n);
        return;
    case K_IPV4: {
        char ip[INET_ADDRSTRLEN];
        struct in_addr a = {raw};
        dprintf(fd, "%s = %s\n", k.name, inet_ntop(AF_INET, &a, ip, sizeof ip));
        return;
    }
    case K_TEXT:
    case K_CHAT: {
        shm_ptr<char> p;
        p.addr = raw;
        const char *text = area_text(p);
        if (raw && !text)
            dprintf(fd, "# %s: points outside the area (0x%08x)\n%s =\n", k.name, raw, k.name);
        else if (!text)
            dprintf(fd, "%s =\n", k.name);
        else
            dprintf(fd, "%s = %s\n", k.name, text_value(text, k.kind).c_str());
        return;
    }
    }
}

// ---------------------------------------------------------------------------
// Writing the area.

// Creates the missing directories above path.
int make_parents(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int write_all(int fd, const uint8_t *p, size_t len) {
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Writes img to "<area>.tmp.<pid>" and renames it over area; 0 or -1 with
// the reason in err, the temporary file removed.
int install_image(const uint8_t *img, const char *area, std::string &err) {
    std::string tmp = std::string(area) + ".tmp." + std::to_string(getpid());
    if (make_parents(area) < 0) {
        err = std::string("cannot create the directory of ") + area + ": " + strerror(errno);
        return -1;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = "cannot create " + tmp + ": " + strerror(errno);
        return -1;
    }
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, img, AREA_SIZE) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok || rename(tmp.c_str(), area) < 0) {
        if (ok)
            saved = errno;
        err = "cannot write " + std::string(ok ? area : tmp.c_str()) + ": " + strerror(saved);
        unlink(tmp.c_str());
        return -1;
    }
    // The rename itself lasts only once the directory is on disk.
    std::string dir = area;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

void set_err(char *err, size_t errlen, const std::string &text) {
    if (err && errlen)
        snprintf(err, errlen, "%s", text.c_str());
}

}  // namespace

int area_load_ini(const char *ini, const char *area, char *err, size_t errlen) {
    if (!ini || !area || !*area) {
        set_err(err, errlen, "no configuration file or area given");
        return -1;
    }
    FILE *f = fopen(ini, "re");
    if (!f) {
        set_err(err, errlen, std::string(ini) + ": cannot read: " + strerror(errno));
        return -1;
    }
    std::vector<uint8_t> img(AREA_SIZE);
    area_format(img.data());  // every port's port_no is its index

    loader ld;
    ld.path = ini;
    ld.f = f;
    ld.img = img.data();
    int rc = parse_file(ld);
    fclose(f);
    if (rc < 0) {
        set_err(err, errlen, ld.err);
        return -1;
    }
    char why[256] = "";
    if (area_check(img.data(), img.size(), why, sizeof why) < 0) {
        set_err(err, errlen, std::string(ini) + ": the area built from it is not sound: " + why);
        return -1;
    }
    std::string werr;
    if (install_image(img.data(), area, werr) < 0) {
        set_err(err, errlen, werr);
        return -1;
    }
    return 0;
}

int area_show_conf(int port, int fd) {
    if (!ser_shmem || port < -1 || port >= MAX_PORTS)
        return -1;
    if (port < 0) {
        char dir[sizeof ser_shmem->db_dir + 1] = {};
        memcpy(dir, ser_shmem->db_dir, sizeof ser_shmem->db_dir);
        dprintf(fd, "[area]\ndb_dir = %s\nnfs = %s\n", text_value(dir, K_TEXT).c_str(),
                (ser_shmem->shm_flags & SHM_NFS) ? "yes" : "no");
        return 0;
    }
    const port_conf_t *pc = &ser_shmem->ports[port];
    dprintf(fd, "[port %d]\n", port);
    for (const conf_key &k : kPortKeys)
        show_port_key(fd, pc, k);
    return 0;
}
