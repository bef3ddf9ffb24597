// PAM authentication against real Linux-PAM: service files installed for the
// test, pam_unix over the test user, the conversation typed on a real pty.
#include <gtest/gtest.h>

#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <shadow.h>
#include <sys/file.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/auth.h"
#include "tests/harness/harness.h"

namespace {

// Ports of the test area and the PAM stacks behind their services.
constexpr int kOpenPort = 2;     // auth_type 0
constexpr int kUnixPort = 31;    // pam_unix over the test user
constexpr int kPermitPort = 30;  // admits any name
constexpr int kNoSessPort = 29;  // admits any name, refuses the session
constexpr int kShippedPort = 28; // the example service file of etc/pam.d

// First line of every service file the tests write.
#define TEST_MARK "# portsvc test service\n"

// The pam_exec line writes the items a transaction carries into a file.
std::string unix_stack(const std::string &items_log) {
    return TEST_MARK
           "auth     required pam_unix.so nodelay\n"
           "account  required pam_unix.so\n"
           "account  optional pam_exec.so log=" + items_log + " /usr/bin/env\n"
           "password required pam_unix.so\n"
           "session  required pam_unix.so\n";
}
const char *kPermitStack =
    TEST_MARK
    "auth     required pam_permit.so\n"
    "account  required pam_permit.so\n"
    "session  required pam_permit.so\n";
const char *kNoSessStack =
    TEST_MARK
    "auth     required pam_permit.so\n"
    "account  required pam_permit.so\n"
    "session  required pam_deny.so\n";

std::string service_path(const std::string &name) { return "/etc/pam.d/" + name; }

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

// Whether `password` is the user's password now, from the shadow file.
bool has_password(const std::string &user, const char *password) {
    struct spwd *sp = getspnam(user.c_str());
    if (!sp)
        return false;
    std::string stored = sp->sp_pwdp;
    const char *hash = crypt(password, stored.c_str());
    return hash && stored == hash;
}

using harness::read_file;

// What the child that ran the PAM calls saw.
struct Outcome {
    int rc = -1;
    int login_type = -1;
    int close_rc[2] = {-1, -1};
    char login_name[256] = {};
    int cleared = 0;  // the fields of the common start were all zero
};

// A child process whose controlling terminal and standard descriptors are
// the pty's slave runs `body`; the test drives the master meanwhile.
struct PamChild {
    pid_t pid = -1;
    int rd = -1;

    PamChild(harness::Pty &pty, const std::function<void(Outcome &)> &body) {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            harness::take_tty(pty.slave_path);
            Outcome o;
            body(o);
            (void)!write(p[1], &o, sizeof o);
            _exit(0);
        }
        close(p[1]);
        rd = p[0];
    }
    // The child's outcome once it has ended; false when it did not end in time.
    bool finish(Outcome &o) {
        int st = harness::wait_exit(pid, 10000);
        if (st < 0) {
            harness::reap(pid);
            return false;
        }
        pid = -1;
        return read(rd, &o, sizeof o) == static_cast<ssize_t>(sizeof o) && WIFEXITED(st);
    }
    ~PamChild() {
        if (pid > 0)
            harness::reap(pid);
        if (rd >= 0)
            close(rd);
    }
};

// A login record of the port with the fields an authentication clears set.
auth_info_t record(int port, const char *name) {
    auth_info_t a;
    memset(&a, 0x5a, sizeof a);
    a.port = port;
    a.single_try = 0;
    snprintf(a.login_name, sizeof a.login_name, "%s", name);
    return a;
}

int cleared(const auth_info_t &a) {
    return a.auth_clear_a == 0 && a.auth_clear_b == 0 && a.auth_clear_c == 0 &&
           a.auth_text_a[0] == 0 && a.auth_text_b == 0;
}

// Stores what the record holds after an entry point ran.
void keep(Outcome &o, const auth_info_t &a, int rc) {
    o.rc = rc;
    o.login_type = a.login_type;
    o.cleared = cleared(a);
    memcpy(o.login_name, a.login_name, sizeof o.login_name);
}

// Whether the process is blocked in a read of descriptor 0.
bool reading_stdin(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/syscall").rfind("0 0x0 ", 0) == 0;
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

class Auth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Other builds of these tests may run on the same machine at the
        // same time; they share the service files and the test user.
        lock_fd = open("/tmp/portsvc-auth-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked = harness::wait_for([] { return flock(lock_fd, LOCK_EX | LOCK_NB) == 0; }, 120000);
        ASSERT_TRUE(locked) << "another run of these tests holds the lock";
        user = harness::ensure_test_user();
        // The machine's own au_login is kept aside; one left by a test
        // that was killed is not.
        std::string found = read_file(service_path("au_login"));
        saved_login = !found.empty() && found.rfind(TEST_MARK, 0) != 0;
        if (saved_login)
            run("cp -p /etc/pam.d/au_login /etc/pam.d/au_login.psvsave");
        char dir[] = "/tmp/psv-auth-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        items_log = std::string(dir) + "/items";
        ASSERT_TRUE(write_file(service_path("au_login"), unix_stack(items_log)));
        ASSERT_TRUE(write_file(service_path("au_port" + std::to_string(kUnixPort)), unix_stack(items_log)));
        ASSERT_TRUE(write_file(service_path("au_port" + std::to_string(kPermitPort)), kPermitStack));
        ASSERT_TRUE(write_file(service_path("au_port" + std::to_string(kNoSessPort)), kNoSessStack));
        ASSERT_TRUE(write_file(service_path("au_port" + std::to_string(kShippedPort)),
                               read_file(std::string(PSV_SOURCE_DIR) + "/etc/pam.d/au_port")));
    }
    static void TearDownTestSuite() {
        if (!locked)
            return;
        for (int port : {kUnixPort, kPermitPort, kNoSessPort, kShippedPort})
            unlink(service_path("au_port" + std::to_string(port)).c_str());
        unlink(service_path("au_login").c_str());
        if (saved_login)
            run("mv /etc/pam.d/au_login.psvsave /etc/pam.d/au_login");
        if (!items_log.empty())
            run("rm -rf " + items_log.substr(0, items_log.rfind('/')));
        close(lock_fd);
        locked = false;
    }

    void SetUp() override {
        std::string ini;
        for (int port : {kOpenPort, kUnixPort, kPermitPort, kNoSessPort, kShippedPort}) {
            ini += "[port " + std::to_string(port) + "]\n";
            ini += "tty_name = ttyS" + std::to_string(port) + "\n";
            ini += std::string("auth_type = ") + (port == kOpenPort ? "no" : "yes") + "\n";
        }
        ASSERT_EQ(area.load(ini), 0) << area.err();
    }

    // Answers each prompt of the child in turn. The conversation flushes
    // the terminal's input after it writes a prompt, so a reply is sent only
    // once the child waits in its read of standard input.
    void converse(const PamChild &child, const std::vector<std::pair<std::string, std::string>> &dialog) {
        for (const auto &[prompt, reply] : dialog) {
            bool seen = pty.expect(prompt);
            transcript += pty.got();
            pty.clear();
            ASSERT_TRUE(seen) << "no \"" << prompt << "\" in: " << transcript;
            ASSERT_TRUE(harness::wait_for([&] { return reading_stdin(child.pid); }, 10000));
            pty.send(reply + "\n");
        }
    }
    // The transcript with what is left on the pty.
    const std::string &all_read() {
        pty.drain();
        transcript += pty.got();
        pty.clear();
        return transcript;
    }

    static inline std::string user;
    static inline bool saved_login = false;
    static inline std::string items_log;
    static inline int lock_fd = -1;
    static inline bool locked = false;
    harness::TestArea area;
    harness::Pty pty;
    std::string transcript;
};

TEST_F(Auth, PortWithoutAuthenticationMakesNoPamCall) {
    auth_info_t a = record(kOpenPort, "someone");
    EXPECT_EQ(do_pam_close(), 1);  // nothing attempted yet
    EXPECT_EQ(do_authentication(&a), 0);
    EXPECT_EQ(a.login_type, 1);
    EXPECT_TRUE(cleared(a));
    EXPECT_STREQ(a.login_name, "someone");
    EXPECT_EQ(pamh, nullptr);
    EXPECT_EQ(pamh_flag, 0);
    EXPECT_EQ(pconf, &ser_shmem->ports[kOpenPort]);
    EXPECT_EQ(ptrauth, &a);
    EXPECT_EQ(do_pam_close(), 1);
}

TEST_F(Auth, PortOutsideTheAreaFails) {
    for (int port : {-1, MAX_PORTS}) {
        auth_info_t a = record(port, "someone");
        EXPECT_EQ(do_authentication(&a), 1) << port;
        EXPECT_EQ(a.login_type, 0);
        EXPECT_EQ(pconf, nullptr);
        EXPECT_TRUE(harness::log_wait(area.log, "Authentication for port " + std::to_string(port) +
                                                    " refused: ports are 0 to 32"));
    }
}

// With no name in the record (port access) or always (user mode) PAM asks
// for it; the typed name ends in login_name and the session closes once.
TEST_F(Auth, TypedNameIsAuthenticatedAndSessionClosesOnce) {
    struct Case {
        const char *what;
        int (*entry)(auth_info_t *);
        const char *preset;
        const char *service;
    } cases[] = {
        {"port access", do_authentication, "", "au_port31"},
        {"user mode", do_usermode_authentication, "not-this-one", "au_login"},
    };
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(items_log.c_str());
        transcript.clear();
        PamChild child(pty, [&](Outcome &o) {
            auth_info_t a = record(kUnixPort, c.preset);
            keep(o, a, c.entry(&a));
            o.close_rc[0] = do_pam_close();
            o.close_rc[1] = do_pam_close();
        });
        converse(child, {{"Username:", user}, {"Password:", harness::kTestPassword}});
        Outcome o;
        ASSERT_TRUE(child.finish(o)) << all_read();
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.login_type, 2);
        EXPECT_TRUE(o.cleared);
        EXPECT_EQ(std::string(o.login_name), user);
        EXPECT_EQ(o.close_rc[0], 0);
        EXPECT_EQ(o.close_rc[1], 1);

        std::string items = read_file(items_log);
        for (std::string item : {"PAM_SERVICE=" + std::string(c.service), "PAM_USER=" + user,
                                 std::string("PAM_TTY=/dev/ttyS0"), std::string("PAM_RUSER=[system]"),
                                 "PAM_RHOST=" + std::string(host)})
            EXPECT_NE(items.find(item + "\n"), std::string::npos) << item << " not in:\n" << items;
    }
}

TEST_F(Auth, WrongPasswordFailsAfterTheAllowedAttempts) {
    struct Case {
        int single_try;
        size_t attempts;
    } cases[] = {{0, 3}, {1, 1}, {2, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE("single_try " + std::to_string(c.single_try));
        transcript.clear();
        PamChild child(pty, [&](Outcome &o) {
            auth_info_t a = record(kUnixPort, user.c_str());
            a.single_try = c.single_try;
            keep(o, a, do_authentication(&a));
            o.close_rc[0] = do_pam_close();  // no session was opened
            o.close_rc[1] = do_pam_close();
        });
        for (size_t i = 0; i < c.attempts; i++)
            converse(child, {{"Password:", "wrong-" + std::to_string(i)}});
        Outcome o;
        ASSERT_TRUE(child.finish(o)) << all_read();
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.login_type, 0);
        EXPECT_EQ(count(all_read(), "Password:"), c.attempts) << transcript;
        EXPECT_EQ(o.close_rc[0], 1);
        EXPECT_EQ(o.close_rc[1], 1);
    }
}

// The example service file works with the system's usual stack.
TEST_F(Auth, ShippedServiceFileAuthenticates) {
    PamChild child(pty, [&](Outcome &o) {
        auth_info_t a = record(kShippedPort, user.c_str());
        keep(o, a, do_authentication(&a));
        o.close_rc[0] = do_pam_close();
    });
    converse(child, {{"Password:", harness::kTestPassword}});
    Outcome o;
    ASSERT_TRUE(child.finish(o)) << all_read();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.login_type, 2);
    EXPECT_EQ(o.close_rc[0], 0);
}

// A wrong password first, then the right one, within the three attempts.
TEST_F(Auth, LaterAttemptMaySucceed) {
    PamChild child(pty, [&](Outcome &o) {
        auth_info_t a = record(kUnixPort, user.c_str());
        keep(o, a, do_authentication(&a));
        o.close_rc[0] = do_pam_close();
    });
    converse(child, {{"Password:", "wrong"}, {"Password:", harness::kTestPassword}});
    Outcome o;
    ASSERT_TRUE(child.finish(o)) << all_read();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.login_type, 2);
    EXPECT_EQ(o.close_rc[0], 0);
}

// An expired password is changed in the same attempt; a change that fails
// fails the attempt.
TEST_F(Auth, ExpiredPasswordIsChangedThroughTheConversation) {
    struct Case {
        const char *retype;
        int rc;
    } cases[] = {{"Fresh-pass-7q", 0}, {"Other-pass-8w", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retype);
        ASSERT_EQ(run("chage -d 0 " + user), 0);
        transcript.clear();
        PamChild child(pty, [&](Outcome &o) {
            auth_info_t a = record(kUnixPort, user.c_str());
            a.single_try = 1;
            keep(o, a, do_authentication(&a));
            o.close_rc[0] = do_pam_close();
        });
        converse(child, {{"Password:", harness::kTestPassword},
                  {"Current password:", harness::kTestPassword},
                  {"New password:", "Fresh-pass-7q"},
                  {"Retype new password:", c.retype}});
        Outcome o;
        bool ended = child.finish(o);
        bool changed = has_password(user, "Fresh-pass-7q");
        // Back to the known password, not expired (chpasswd retried while
        // another program holds the password files).
        EXPECT_TRUE(harness::wait_for([&] {
            return run("echo '" + user + ":" + harness::kTestPassword + "' | chpasswd") == 0;
        }));
        ASSERT_TRUE(ended) << all_read();
        EXPECT_EQ(o.rc, c.rc) << all_read();
        EXPECT_EQ(o.login_type, c.rc == 0 ? 2 : 0);
        EXPECT_EQ(changed, c.rc == 0);
    }
}

// Names longer than login_name: one typed at the prompt, one left in the
// record without a terminator. Both are cut and terminated.
TEST_F(Auth, OverlongNameIsCutAndTerminated) {
    const std::string typed(300, 'n');
    struct Case {
        const char *what;
        bool unterminated;
    } cases[] = {{"typed", false}, {"unterminated record", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        transcript.clear();
        PamChild child(pty, [&](Outcome &o) {
            auth_info_t a = record(kPermitPort, "");
            if (c.unterminated)
                memset(a.login_name, 'n', sizeof a.login_name);
            keep(o, a, do_authentication(&a));
        });
        if (!c.unterminated)
            converse(child, {{"Username:", typed}});
        Outcome o;
        ASSERT_TRUE(child.finish(o)) << all_read();
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(std::string(o.login_name, strnlen(o.login_name, sizeof o.login_name)),
                  typed.substr(0, 255));
    }
}

TEST_F(Auth, RefusedSessionFailsAndLeavesNothingToClose) {
    PamChild child(pty, [&](Outcome &o) {
        auth_info_t a = record(kNoSessPort, "someone");
        keep(o, a, do_authentication(&a));
        o.close_rc[0] = do_pam_close();
        o.close_rc[1] = do_pam_close();
    });
    Outcome o;
    ASSERT_TRUE(child.finish(o));
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.login_type, 0);
    EXPECT_STREQ(o.login_name, "someone");
    EXPECT_EQ(o.close_rc[0], 1);
    EXPECT_EQ(o.close_rc[1], 1);
}

// A second authentication in the same process ends the first transaction
// and works on a fresh one.
TEST_F(Auth, SecondAuthenticationStartsAFreshTransaction) {
    PamChild child(pty, [&](Outcome &o) {
        auth_info_t a = record(kNoSessPort, "first");
        do_authentication(&a);
        auth_info_t b = record(kPermitPort, "second");
        keep(o, b, do_authentication(&b));
        o.close_rc[0] = do_pam_close();
        o.close_rc[1] = do_pam_close();
    });
    Outcome o;
    ASSERT_TRUE(child.finish(o));
    EXPECT_EQ(o.rc, 0);
    EXPECT_STREQ(o.login_name, "second");
    EXPECT_EQ(o.close_rc[0], 0);
    EXPECT_EQ(o.close_rc[1], 1);
}

}  // namespace
