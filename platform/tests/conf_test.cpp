// The configuration loader: a good file read back through the mapped area,
// every kind of bad input refused with its place named and the old area left
// byte for byte as it was.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/internal.h"
#include "platform/platform.h"
#include "tests/harness/harness.h"

namespace fs = std::filesystem;

namespace {

using harness::read_file;
using harness::write_file;

// Short form of area_text, giving null for an unset text.
const char *text(shm_ptr<char> p) { return area_text(p); }

// A text must live in the area's heap, not in the records.
bool in_heap(shm_ptr<char> p) {
    // The text must start at or after the heap's first byte and, with its NUL, fit inside the
    // area.
    return p.addr >= AREA_ADDR + HEAP_OFFSET && area_contains(p.get(), strlen(p.get()) + 1);
}

// Every port key appears once, several at the top of their range, with booleans spelled yes, on,
// true, YES and no, off, false; port 0 sets only an alias and port 5 has no section.
const char kFullPort[] =
    "; every key once\n"
    "[area]\n"
    "db_dir = /var/log/psv\n"
    "nfs = yes\n"
    "\n"
    "[port 7]\n"
    "tty_name = ttyS6\n"
    "alias = \"  spaced alias  \"\n"
    "line_type = 2\n"
    "idle_timeout = 35791\n"
    "escape_char = x\n"
    "escape_enabled = yes\n"
    "break_seq = ~b\n"
    "break_interval = 250\n"
    "conn_mode = 1\n"
    "multi_session = on\n"
    "speed = 115200\n"
    "crlf_mode = 2\n"
    "dcd_sensitive = true\n"
    "init_chat = \"\" ATZ OK; \"AT S0=1\" OK\n"
    "syslog_cond = 1\n"
    "syslog_facility = 7\n"
    "alt_name = \"\"\n"
    "db_timestamp = 1\n"
    "db_menu_mode = 3\n"
    "db_menu_flag = no\n"
    "keep_last_user = YES\n"
    "db_size = 2097151\n"
    "syslog_buffering = off\n"
    "sniff_mode = 2\n"
    "auth_type = yes\n"
    "host_ip = 192.0.2.10\n"
    "term_type = vt220\n"
    "device_lines = yes\n"
    "db_alt_flag = false\n"
    "shared = 1\n"
    "\n"
    "[port 0]\n"
    "alias = spare\n";

TEST(ConfLoad, EveryKeyReadsBackThroughTheMappedArea) {
    harness::TestArea ta;
    // ta.load loads the given ini text into the test's area; ta.err gives the loader's message.
    ASSERT_EQ(ta.load(kFullPort), 0) << ta.err();
    ASSERT_NE(ser_shmem, nullptr);

    EXPECT_STREQ(ser_shmem->db_dir, "/var/log/psv");
    // nfs = yes sets exactly the SHM_NFS flag.
    EXPECT_EQ(ser_shmem->shm_flags, SHM_NFS);

    const port_conf_t &p = ser_shmem->ports[7];
    EXPECT_EQ(p.port_no, 7);
    EXPECT_STREQ(text(p.tty_name), "ttyS6");
    // Surrounding quotes are removed and the spaces inside them kept.
    EXPECT_STREQ(text(p.alias), "  spaced alias  ");
    EXPECT_STREQ(text(p.escape_char), "x");
    EXPECT_STREQ(text(p.break_seq), "~b");
    // A value that begins with a quote but goes on past its closing quote is kept as written,
    // quotes and semicolon included.
    EXPECT_STREQ(text(p.init_chat), "\"\" ATZ OK; \"AT S0=1\" OK") << "chat scripts keep their quotes";
    ASSERT_NE(text(p.alt_name), nullptr) << "\"\" is an empty text, not an unset one";
    EXPECT_STREQ(text(p.alt_name), "");
    EXPECT_STREQ(text(p.term_type), "vt220");
    // Every loaded text is copied into the heap rather than held in the record.
    for (shm_ptr<char> t : {p.tty_name, p.alias, p.escape_char, p.break_seq, p.init_chat,
                            p.alt_name, p.term_type})
        EXPECT_TRUE(in_heap(t));

    struct {
        const char *name;
        int32_t got, want;
    } ints[] = {
        {"line_type", p.line_type, 2},         {"idle_timeout", p.idle_timeout, 35791},
        {"escape_enabled", p.escape_enabled, 1}, {"break_interval", p.break_interval, 250},
        {"conn_mode", p.conn_mode, 1},         {"multi_session", p.multi_session, 1},
        {"speed", p.speed, 115200},            {"crlf_mode", p.crlf_mode, 2},
        {"dcd_sensitive", p.dcd_sensitive, 1}, {"syslog_cond", p.syslog_cond, 1},
        {"syslog_facility", p.syslog_facility, 7}, {"db_timestamp", p.db_timestamp, 1},
        {"db_menu_mode", p.db_menu_mode, 3},   {"db_menu_flag", p.db_menu_flag, 0},
        {"keep_last_user", p.keep_last_user, 1}, {"db_size", p.db_size, 2097151},
        {"syslog_buffering", p.syslog_buffering, 0}, {"sniff_mode", p.sniff_mode, 2},
        {"auth_type", p.auth_type, 1},         {"device_lines", p.device_lines, 1},
        {"db_alt_flag", p.db_alt_flag, 0},     {"shared", p.shared, 1},
    };
    for (const auto &f : ints)
        EXPECT_EQ(f.got, f.want) << f.name;
    // The address is stored as inet_addr gives it, in network byte order.
    EXPECT_EQ(p.host_ip, inet_addr("192.0.2.10"));

    // A section without tty_name is allowed; a port without one has no entry.
    EXPECT_EQ(ser_shmem->ports[0].tty_name.addr, 0u);
    EXPECT_STREQ(text(ser_shmem->ports[0].alias), "spare");
    EXPECT_EQ(ser_shmem->ports[5].tty_name.addr, 0u);
    EXPECT_EQ(ser_shmem->ports[5].port_no, 5);
}

TEST(ConfLoad, UnquotedEmptyTextStaysUnsetSemicolonIsKeptBomAndCrlfRead) {
    harness::TestArea ta;
    // The file opens with a UTF-8 byte order mark and two lines end in CRLF; both must read as
    // ordinary text.
    ASSERT_EQ(ta.load("\xEF\xBB\xBF[port 1]\r\ntty_name = ttyS0\r\nalias =\nbreak_seq = ~;\n# done\n"), 0)
        << ta.err();
    EXPECT_STREQ(text(ser_shmem->ports[1].tty_name), "ttyS0");
    // "alias =" with nothing after it leaves the text unset (address 0), unlike a quoted "" which
    // gives an empty text.
    EXPECT_EQ(ser_shmem->ports[1].alias.addr, 0u);
    // A semicolon inside a value is kept, so "~;" is not cut as a comment; the "# done" line is a
    // comment.
    EXPECT_STREQ(text(ser_shmem->ports[1].break_seq), "~;");
}

// The parser takes a header led by any blank (a form feed, a vertical tab)
// as a section; the keys after it must land in that section, not in the one
// before.
TEST(ConfLoad, HeaderLedByAnyBlankStartsItsSection) {
    harness::TestArea ta;
    // A form feed leads the [port 2] header, and a vertical tab and a space lead [port 3].
    ASSERT_EQ(ta.load("[port 1]\ntty_name = ttyS1\n\f[port 2]\nalias = two\n"
                      "\v [port 3]\nalias = three\n"),
              0)
        << ta.err();
    // Port 1's alias stays unset, so "alias = two" did not land in port 1.
    EXPECT_EQ(ser_shmem->ports[1].alias.addr, 0u);
    EXPECT_STREQ(text(ser_shmem->ports[2].alias), "two");
    EXPECT_STREQ(text(ser_shmem->ports[3].alias), "three");
}

struct bad_case {
    const char *what;
    std::string ini;
    std::string error;  // the message after "<file>"
};

TEST(ConfLoad, BadInputIsRefusedAndTheOldAreaStaysAsItWas) {
    harness::TestArea ta;
    ASSERT_EQ(ta.load("[port 1]\ntty_name = ttyS0\n"), 0) << ta.err();
    // The area file's bytes before any bad load; every refused load must leave them identical.
    const std::string before = read_file(ta.area);
    ASSERT_EQ(before.size(), AREA_SIZE);

    const std::string port3 = "[port 3]\ntty_name = ttyS3\n";
    // Each message is the ini path, ":line: " and the fault, with the line where it was found and,
    // for duplicates, the first one's line as well.
    const bad_case cases[] = {
        {"not a number", port3 + "speed = 96OO\n",
         ":3: key 'speed' in [port 3]: '96OO' is not a number"},
        {"too big for an int", port3 + "db_size = 99999999999999999999\n",
         ":3: key 'db_size' in [port 3]: '99999999999999999999' is not a number"},
        {"above range", port3 + "idle_timeout = 35792\n",
         ":3: key 'idle_timeout' in [port 3]: 35792 is out of range 0..35791"},
        {"below range", port3 + "sniff_mode = -1\n",
         ":3: key 'sniff_mode' in [port 3]: -1 is out of range 0..2"},
        {"unsupported speed", port3 + "speed = 96000\n",
         ":3: key 'speed' in [port 3]: 96000 is not a supported line speed"},
        {"comment after a number", port3 + "speed = 9600 ; fast\n",
         ":3: key 'speed' in [port 3]: '9600 ; fast' is not a number"},
        {"bad yes/no", port3 + "shared = maybe\n",
         ":3: key 'shared' in [port 3]: 'maybe' is not yes or no"},
        {"bad address", port3 + "host_ip = 10.0.0.256\n",
         ":3: key 'host_ip' in [port 3]: '10.0.0.256' is not an IPv4 address (a.b.c.d)"},
        {"short address", port3 + "host_ip = 10.1\n",
         ":3: key 'host_ip' in [port 3]: '10.1' is not an IPv4 address (a.b.c.d)"},
        {"long text", port3 + "alias = " + std::string(64, 'a') + "\n",
         ":3: key 'alias' in [port 3]: '" + std::string(40, 'a') +
             "...' is 64 bytes long, more than 63"},
        {"long break sequence", port3 + "break_seq = " + std::string(32, '~') + "\n",
         ":3: key 'break_seq' in [port 3]: '" + std::string(32, '~') +
             "' is 32 bytes long, more than 31"},
        {"long db_dir", "[area]\ndb_dir = /" + std::string(31, 'd') + "\n",
         ":2: key 'db_dir' in [area]: '/" + std::string(31, 'd') +
             "' is 32 bytes long, more than 31"},
        {"unknown key", port3 + "speeed = 9600\n", ":3: unknown key 'speeed' in [port 3]"},
        {"port key in [area]", "[area]\nspeed = 9600\n", ":2: unknown key 'speed' in [area]"},
        {"duplicate key", port3 + "speed = 9600\nspeed = 19200\n",
         ":4: key 'speed' in [port 3] given twice (first at line 3)"},
        {"duplicate section", port3 + "[port 1]\n[port 3]\n",
         ":4: duplicate section [port 3] (first at line 1)"},
        {"duplicate empty [area]", "[area]\n[area]\n",
         ":2: duplicate section [area] (first at line 1)"},
        {"unknown section", "[ports 1]\n",
         ":1: unknown section [ports 1] (sections are [area] and [port N])"},
        {"port out of range", "[port 33]\n",
         ":1: section [port 33]: port number 33 is out of range 0..32"},
        {"port not a number", "[port 3a]\n",
         ":1: section [port 3a]: port number '3a' is not a number"},
        {"key before any section", "speed = 9600\n", ":1: key 'speed' outside any section"},
        {"syntax error", port3 + "just some words\n",
         ":3: syntax error: expected [section], key = value, or a comment"},
        {"line too long", port3 + "alias = " + std::string(191, 'b') + "\n",
         ":3: line longer than 198 bytes"},
        {"NUL byte", port3 + std::string("alias = a\0b\n", 12), ":3: NUL byte in the line"},
        {"control byte shown escaped", port3 + "speed = \x1b[2J\n",
         ":3: key 'speed' in [port 3]: '\\x1b[2J' is not a number"},
    };
    // A long value is shown by its first 40 bytes and "..."; texts allow 63 bytes, break_seq and
    // db_dir 31; "alias = " plus 191 bytes makes a 199-byte line, one over 198; the NUL case is
    // built with an explicit length so the byte stays in the string.
    const std::string ini = ta.dir + "/bad.ini";
    for (const bad_case &c : cases) {
        write_file(ini, c.ini);
        char err[512] = "";
        // Each case must fail with exactly the expected message and leave the area file byte for
        // byte as before.
        EXPECT_EQ(area_load_ini(ini.c_str(), ta.area.c_str(), err, sizeof err), -1) << c.what;
        EXPECT_EQ(std::string(err), ini + c.error) << c.what;
        EXPECT_TRUE(read_file(ta.area) == before) << c.what << ": the area changed";
    }

    char err[512] = "";
    const std::string missing = ta.dir + "/missing.ini";
    // A missing file fails before any line is read, so no line number appears; a directory opens
    // but fails on reading its first line.
    EXPECT_EQ(area_load_ini(missing.c_str(), ta.area.c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), missing + ": cannot read: No such file or directory");
    EXPECT_EQ(area_load_ini(ta.dir.c_str(), ta.area.c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), ta.dir + ":1: cannot read: Is a directory");
    EXPECT_TRUE(read_file(ta.area) == before);

    // A rename that fails (the area's name is taken by a directory) leaves
    // no temporary file behind.
    write_file(ini, "[port 1]\ntty_name = ttyS1\n");
    // A directory with an entry in it holds the area's name, so the final rename cannot replace
    // it.
    const std::string taken = ta.dir + "/taken";
    fs::create_directories(taken + "/inside");
    EXPECT_EQ(area_load_ini(ini.c_str(), taken.c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("cannot write " + taken + ": ", 0), 0u) << err;
    // No entry in the test directory may contain ".tmp." after the failed write.
    for (const auto &e : fs::directory_iterator(ta.dir))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(ConfLoad, CreatesTheAreaDirectoryAndReplacesTheFileWhole) {
    harness::TestArea ta;
    const std::string ini = ta.dir + "/one.ini";
    const std::string area = ta.dir + "/run/portsvc/area";
    write_file(ini, "[port 2]\ntty_name = ttyS2\n");
    char err[512] = "";
    // The loader creates the missing run/portsvc directories and writes a file of exactly
    // AREA_SIZE bytes with mode 0644.
    ASSERT_EQ(area_load_ini(ini.c_str(), area.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(fs::file_size(area), AREA_SIZE);
    EXPECT_EQ(fs::status(area).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    // A second load gives a new file: processes that mapped the first one keep
    // a consistent copy.
    struct stat before, after;
    ASSERT_EQ(stat(area.c_str(), &before), 0);
    write_file(ini, "[port 2]\ntty_name = ttyS3\n");
    ASSERT_EQ(area_load_ini(ini.c_str(), area.c_str(), err, sizeof err), 0) << err;
    ASSERT_EQ(stat(area.c_str(), &after), 0);
    // The path must name a different inode after the second load.
    EXPECT_NE(before.st_ino, after.st_ino);
}

// The sample shipped in etc/ loads, and ports shown in the loader's form
// load back to the same records.
TEST(ConfLoad, SampleLoadsAndShownRecordsLoadBackTheSame) {
    const fs::path sample = fs::path(__FILE__).parent_path() / "../../etc/portsvc.ini";
    harness::TestArea ta;
    ASSERT_EQ(ta.load(read_file(sample.string())), 0) << ta.err();
    EXPECT_STREQ(text(ser_shmem->ports[2].init_chat), "AT&F1E0Q0V1S0=1");
    EXPECT_STREQ(text(ser_shmem->ports[3].alias), "lab switch");
    // Showing port MAX_PORTS, one past the last port show_all shows, is refused.
    EXPECT_EQ(area_show_conf(MAX_PORTS, 1), -1);

    // Shows the [area] section (port -1) and then every port into one file, and returns its text.
    auto show_all = [&ta] {
        const std::string path = ta.dir + "/shown.ini";
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_EQ(area_show_conf(-1, fileno(f)), 0);
        for (int port = 0; port < MAX_PORTS; port++)
            EXPECT_EQ(area_show_conf(port, fileno(f)), 0);
        fclose(f);
        return read_file(path);
    };
    // For the sample and kFullPort, the shown text must load again and show back unchanged, so
    // show and load agree on every key.
    for (const std::string &ini : {read_file(sample.string()), std::string(kFullPort)}) {
        ASSERT_EQ(ta.load(ini), 0) << ta.err();
        const std::string shown = show_all();
        ASSERT_EQ(ta.load(shown), 0) << ta.err() << "\n" << shown;
        EXPECT_EQ(show_all(), shown);
    }
    // The shown form quotes an alias that has leading or trailing spaces and writes line_type
    // directly after alias.
    EXPECT_NE(show_all().find("\nalias = \"  spaced alias  \"\nline_type = 2\n"),
              std::string::npos);
}

}  // namespace
