// The launcher runs the real /bin/login -f on a pty; its utmp record goes to
// a private utmp file (utmpname) so that the machine's own is left alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "locallogin/locallogin.h"
#include "tests/harness/harness.h"

namespace {

constexpr int kTermPort = 12;   // term_type vt102, speed 38400
constexpr int kPlainPort = 5;   // no term_type

// What a launcher process reports once spawnit or do_local came back.
struct Report {
    pid_t pid = 0;
    int rc = 0;
    int c_pid_after = 0;
    int children_left = 0;  // 1 when a child of the launcher could still be reaped
};

// Parent pid of a process, from /proc; -1 when it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    size_t end = line.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(end + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// A running child of `parent`, or -1.
pid_t child_of(pid_t parent) {
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && parent_of(pid) == parent) {
            found = pid;
            break;
        }
    }
    if (d)
        closedir(d);
    return found;
}

// The value of `name` in the environment a process started with.
std::string env_of(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    return "<unset>";
}

// Every record of a utmp file.
std::vector<struct utmp> records(const std::string &path) {
    std::vector<struct utmp> out;
    int fd = open(path.c_str(), O_RDONLY);
    struct utmp ut;
    while (fd >= 0 && read(fd, &ut, sizeof ut) == static_cast<ssize_t>(sizeof ut))
        out.push_back(ut);
    if (fd >= 0)
        close(fd);
    return out;
}

std::string field(const char *f, size_t n) { return std::string(f, strnlen(f, n)); }
#define FIELD(ut, name) field((ut).name, sizeof (ut).name)

// Writes one record into the utmp file in use.
void put_entry(short type, pid_t pid, const char *id, const char *line) {
    struct utmp ut;
    memset(&ut, 0, sizeof ut);
    ut.ut_type = type;
    ut.ut_pid = pid;
    strncpy(ut.ut_id, id, sizeof ut.ut_id);
    strncpy(ut.ut_line, line, sizeof ut.ut_line);
    setutent();
    pututline(&ut);
}

// A launcher: a process that runs `body` on the pty's slave as its
// controlling terminal (or on /dev/null), with the private utmp file, and
// reports back. Every process that returns from body reports, so a child
// that went back into its caller's code shows as a second report.
struct Launcher {
    pid_t pid = -1;
    int rd = -1;

    Launcher(const std::string &tty, const std::string &utmp,
             const std::function<int()> &body) {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            harness::take_tty(tty);
            utmpname(utmp.c_str());
            Report r;
            r.rc = body();
            r.pid = getpid();
            r.c_pid_after = c_pid;
            r.children_left = waitpid(-1, nullptr, WNOHANG) >= 0 || errno != ECHILD;
            (void)!write(p[1], &r, sizeof r);
            _exit(0);
        }
        close(p[1]);
        rd = p[0];
    }
    // Waits for the launcher to end and collects every report.
    bool finish(std::vector<Report> &out) {
        int st = harness::wait_exit(pid, 10000);
        if (st < 0)
            return false;
        pid = -1;
        Report r;
        while (read(rd, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
            out.push_back(r);
        return true;
    }
    ~Launcher() {
        if (pid > 0) {
            kill(-pid, SIGKILL);  // its session's process group, login included
            harness::reap(pid);
        }
        if (rd >= 0)
            close(rd);
    }
};

auth_info_t record(int port, const char *name, int login_type) {
    auth_info_t a;
    memset(&a, 0, sizeof a);
    a.port = port;
    a.login_type = static_cast<int16_t>(login_type);
    snprintf(a.login_name, sizeof a.login_name, "%s", name);
    return a;
}

class LocalLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        user = harness::ensure_test_user();
        std::string ini =
            "[port " + std::to_string(kTermPort) + "]\n"
            "tty_name = ttyS3\n"
            "term_type = vt102\n"
            "speed = 38400\n"
            "[port " + std::to_string(kPlainPort) + "]\n"
            "tty_name = ttyS4\n"
            "speed = 9600\n";
        ASSERT_EQ(area.load(ini), 0) << area.err();
        utmp = area.dir + "/utmp";
        close(open(utmp.c_str(), O_CREAT | O_WRONLY, 0644));
    }

    std::string user;
    std::string utmp;
    harness::TestArea area;
    harness::Pty pty;
};

// The whole road: utmp record, /bin/login -f without a password, the
// environment it runs with, a command's output, and the return after logout.
TEST_F(LocalLogin, RunsLoginForTheUserWithTheRecordAndEnvironment) {
    enum Prior { NONE, LIVE, DEAD };
    struct Case {
        const char *what;
        int port;
        int login_type;
        Prior prior;
        short type;
        const char *id;
        const char *term;
        const char *tspeed;
    } cases[] = {
        {"authenticated", kTermPort, 2, NONE, USER_PROCESS, "T12", "vt102", "38400"},
        {"not authenticated", kTermPort, 0, NONE, LOGIN_PROCESS, "T12", "vt102", "38400"},
        {"own entry taken over", kTermPort, 1, LIVE, USER_PROCESS, "own", "vt102", "38400"},
        {"dead entry ignored", kTermPort, 1, DEAD, USER_PROCESS, "T12", "vt102", "38400"},
        {"no term_type", kPlainPort, 2, NONE, USER_PROCESS, "T5", "keep-term", "keep-speed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(truncate(utmp.c_str(), 0), 0);
        ser_shmem->spawn_flag[c.port] = 1;
        pty.clear();
        time_t before = time(nullptr);
        Launcher l(pty.slave_path, utmp, [&] {
            setenv("TERM", "keep-term", 1);
            setenv("TSPEED", "keep-speed", 1);
            if (c.prior != NONE)
                put_entry(c.prior == LIVE ? LOGIN_PROCESS : DEAD_PROCESS, getpid(), "own", "old");
            auth_info_t a = record(c.port, user.c_str(), c.login_type);
            return spawnit(&a);
        });

        ASSERT_TRUE(pty.expect("$ ")) << pty.got();  // a shell, no password asked
        pid_t login = child_of(l.pid);
        ASSERT_GT(login, 0);
        EXPECT_EQ(pty.got().find("assword"), std::string::npos) << pty.got();
        EXPECT_EQ(env_of(login, "TERM"), c.term);
        EXPECT_EQ(env_of(login, "TSPEED"), c.tspeed);

        std::vector<struct utmp> recs = records(utmp);
        int mine = 0;
        for (const struct utmp &ut : recs) {
            if (ut.ut_pid != l.pid || ut.ut_type == DEAD_PROCESS)
                continue;
            mine++;
            EXPECT_EQ(ut.ut_type, c.type);
            EXPECT_EQ(FIELD(ut, ut_id), c.id);
            EXPECT_EQ(FIELD(ut, ut_line), pty.tty_name);
            EXPECT_EQ(FIELD(ut, ut_user), user);
            EXPECT_EQ(FIELD(ut, ut_host), "");
            EXPECT_GE(ut.ut_tv.tv_sec, before);
            EXPECT_EQ(ut.ut_tv.tv_usec, 0);
        }
        EXPECT_EQ(mine, 1);
        EXPECT_EQ(recs.size(), c.prior == DEAD ? 2u : 1u);
        EXPECT_EQ(ser_shmem->spawn_flag[c.port], 0);

        pty.send("echo out-$((6*7)); exit\n");
        EXPECT_TRUE(pty.expect("out-42")) << pty.got();
        std::vector<Report> reports;
        ASSERT_TRUE(l.finish(reports));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rc, 0);
        EXPECT_EQ(reports[0].c_pid_after, -1);
        EXPECT_EQ(reports[0].children_left, 0);
    }
}

// Refused before anything is done: no utmp change and no child.
TEST_F(LocalLogin, RefusedWithoutRecordOrChild) {
    struct Case {
        const char *what;
        const char *name;
        bool on_tty;
    } cases[] = {
        {"option-like name", "-froot", true},
        {"empty name", "", true},
        {"no terminal on standard input", "psvtest", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Launcher l(c.on_tty ? pty.slave_path : "/dev/null", utmp, [&] {
            auth_info_t a = record(kTermPort, c.name, 2);
            char id[] = "T12";
            return do_local(&a, id, 0);
        });
        std::vector<Report> reports;
        ASSERT_TRUE(l.finish(reports));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rc, -1);
        EXPECT_EQ(reports[0].children_left, 0);
        EXPECT_TRUE(records(utmp).empty());
    }
    EXPECT_TRUE(harness::log_wait(area.log, "standard input is not a terminal")) << area.log;
}

// When /bin/login can not be run the child logs it and ends: only the
// launcher itself comes back to its caller.
TEST_F(LocalLogin, FailedExecEndsTheChild) {
    Launcher l(pty.slave_path, utmp, [&] {
        // An environment string over the kernel's limit makes execve fail.
        setenv("PSV_OVERSIZE", std::string(200000, 'x').c_str(), 1);
        auth_info_t a = record(kTermPort, user.c_str(), 2);
        return spawnit(&a);
    });
    pid_t launcher = l.pid;
    std::vector<Report> reports;
    ASSERT_TRUE(l.finish(reports));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].pid, launcher);
    EXPECT_EQ(reports[0].rc, 0);
    EXPECT_EQ(reports[0].c_pid_after, -1);
    EXPECT_TRUE(harness::log_wait(area.log, "Error while executing /bin/login: Argument list too long"))
        << area.log;
}

TEST_F(LocalLogin, LookupMatchesOnlyLiveEntriesOfThePid) {
    utmpname(utmp.c_str());
    put_entry(DEAD_PROCESS, 4242, "d1", "pts/90");
    put_entry(USER_PROCESS, 4243, "u1", "pts/91");
    put_entry(INIT_PROCESS, 4244, "i1", "");
    put_entry(LOGIN_PROCESS, 4242, "l1", "pts/92");
    struct Case {
        pid_t pid;
        const char *id;
    } cases[] = {{4242, "l1"}, {4243, "u1"}, {4244, "i1"}, {4245, nullptr}};
    for (const Case &c : cases) {
        struct utmp key;
        memset(&key, 0, sizeof key);
        key.ut_pid = c.pid;
        setutent();
        struct utmp *found = getutpid(&key);
        if (!c.id) {
            EXPECT_EQ(found, nullptr) << c.pid;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.pid;
        EXPECT_EQ(FIELD(*found, ut_id), c.id);
    }
    endutent();
}

TEST_F(LocalLogin, PortOutsideTheAreaIsRefused) {
    for (int port : {-1, MAX_PORTS}) {
        auth_info_t a = record(port, "psvtest", 2);
        EXPECT_EQ(spawnit(&a), -1) << port;
        EXPECT_TRUE(harness::log_wait(area.log, "Local login on port " + std::to_string(port) +
                                                    " refused: ports are 0 to 32"));
    }
}

}  // namespace
