// portsrv on ptys keeps what each shared port's device prints in the port's
// buffering file and forwards it to syslog; portctl log prints the file.
#include <csignal>
#include <sys/wait.h>

#include "buffering/tests/db_fixture.h"
#include "sessions/sessions.h"

namespace dbtest {
namespace {

// Two ptys serve as ports 1 and 2 with different aliases and facilities 4 and 6, so each forwarded
// line shows which port it came from.
struct SrvBufferingTest : ::testing::Test {
    harness::TestArea area;
    harness::Pty dev1, dev2;
    sess_entry_t *watch1 = nullptr, *watch2 = nullptr;  // sessions that see what portsrv read
    pid_t srv = -1;
    // Taken before any data is printed, so mark_stamps covers every stamp the test can see.
    time_t since = time(nullptr);

    static std::string port(int n, const harness::Pty &p, const char *alias, int facility) {
        return "[port " + std::to_string(n) + "]\ntty_name = " + p.tty_name + "\nalias = " +
               alias + "\nshared = yes\ndb_size = 64\ndb_timestamp = yes\n"
               "syslog_buffering = yes\nsyslog_facility = " + std::to_string(facility) + "\n";
    }
    void SetUp() override {
        ASSERT_EQ(area.load("[area]\ndb_dir = " + area.dir + "\n" + port(1, dev1, "dev1", 4) +
                            port(2, dev2, "dev2", 6)),
                  0)
            << area.err();
        srv = harness::spawn({harness::bin("portsrv")}, 1.0);
        ASSERT_GT(srv, 0);
        // Waits for both ports' serving lines before sessions are attached.
        for (int n : {1, 2}) {
            std::string line = "info daemon Port " + std::to_string(n) + ": serving /dev/" +
                               (n == 1 ? dev1 : dev2).tty_name;
            ASSERT_TRUE(harness::wait_for([&] {
                for (const std::string &l : harness::log_lines(area.log))
                    if (l == line) return true;
                return false;
            }, 10000)) << line;
        }
        watch1 = watcher(1);
        watch2 = watcher(2);
    }
    void TearDown() override {
        if (srv > 0) harness::reap(srv);
        for (sess_entry_t *e : {watch1, watch2})
            if (e) clean_session_entry(e);
    }
    // Returns null on failure after recording it, and TearDown skips null entries.
    static sess_entry_t *watcher(int port) {
        auth_info_t auth {};
        auth.port = port;
        strcpy(auth.login_name, "watcher");
        sess_entry_t *e = alloc_session_entry(&auth, SF_RW | SF_RWSRV);
        EXPECT_NE(e, nullptr);
        return e;
    }
    // The device prints s; returns once portsrv has handed it to the port's
    // session, after which it buffers it before it reads any other port.
    void print(harness::Pty &dev, sess_entry_t *watch, const std::string &s) {
        dev.send(s);
        // Bytes accumulate across polls of the ring, read under the port's lock. Any extra or
        // different byte keeps got from ever equalling s.
        std::string got;
        EXPECT_TRUE(harness::wait_for([&] {
            char buf[IO_BUFFER_SIZE];
            shm_signal(watch->port_index);
            int n = GetBlockFromBuffer(buf, &watch->from_port, sizeof buf);
            shm_unsignal(watch->port_index);
            got.append(buf, size_t(n));
            return got == s;
        }, 10000)) << shown(got);
    }
    std::string data_file(const char *name) const {
        return mark_stamps(read_file(area.dir + "/" + name + ".data"), since);
    }
};

// Lines end in LF alone, which stays as it is even on a pty that another
// process has put back into CR-to-LF translation.
TEST_F(SrvBufferingTest, PortsKeepTheirOwnLines) {
    // Lines span calls. "abc" plus "def\n" completes "abcdef" on the third print, while "ghi"
    // stays held until the lone "\n" on the fifth. That gives the notices the order abcdef,
    // xyzuvw, ghi.
    print(dev1, watch1, "abc");
    print(dev2, watch2, "xyz");
    print(dev1, watch1, "def\nghi");
    print(dev2, watch2, "uvw\n");
    print(dev1, watch1, "\n");
    EXPECT_TRUE(harness::wait_for(
        [&] { return data_file("dev1") == "<TS>abcdef\n<TS>ghi\n"; }, 10000))
        << shown(data_file("dev1"));
    EXPECT_TRUE(harness::wait_for([&] { return data_file("dev2") == "<TS>xyzuvw\n"; }, 10000))
        << shown(data_file("dev2"));
    EXPECT_EQ(notices(area.log), (std::vector<std::string>{
                                     "notice local4 Port1.dev1 (abcdef)",
                                     "notice local6 Port2.dev2 (xyzuvw)",
                                     "notice local4 Port1.dev1 (ghi)",
                                 }));

    // portctl log prints the file as it is.
    std::string out = area.dir + "/out";
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // portctl's standard output goes to the file out. The output is compared with the raw
    // buffering file, stamps unmarked, byte for byte.
    pid_t ctl = harness::spawn({harness::bin("portctl"), "log", "1"}, 1.0, -1, o);
    close(o);
    int st = harness::wait_exit(ctl, 10000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_file(out), read_file(area.dir + "/dev1.data"));
}

TEST_F(SrvBufferingTest, PortctlLogNamesWhatIsWrong) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"log"}, 2, "usage: portctl log N"},
        {{"log", "33"}, 2, "portctl: log: '33' is not a port number (0..32)"},
        {{"log", "x1"}, 2, "portctl: log: 'x1' is not a port number (0..32)"},
        {{"log", "2"}, 1, "portctl: log: port 2: cannot open " + area.dir + "/dev2.data: No such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> argv = {harness::bin("portctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string err = area.dir + "/err";
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Standard error goes to the file err. The expected message is looked for as a substring
        // of it.
        pid_t ctl = harness::spawn(argv, 1.0, -1, -1, e);
        close(e);
        int st = harness::wait_exit(ctl, 10000);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_NE(read_file(err).find(c.err), std::string::npos) << read_file(err);
    }
}

}  // namespace
}  // namespace dbtest
