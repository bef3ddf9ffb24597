// The shared helpers on real ptys, processes, files and users.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/harness/harness.h"

using harness::Pty;
using harness::TestArea;

TEST(Harness, ExpectWaitsAcrossASlaveCloseAndReopen) {
    Pty p;
    ASSERT_GE(p.master, 0);
    EXPECT_EQ(p.tty_name, p.slave_path.substr(5));
    // Real time: the slave stays closed for a whole second in between.
    pid_t pid = harness::spawn({harness::bin("ptyemu_probe"), p.slave_path, "open", "say", "one", "close",
                                "sleep", "1", "open", "say", "two"},
                               0);
    EXPECT_TRUE(p.expect("one")) << p.got();
    EXPECT_TRUE(p.expect("two")) << p.got();
    EXPECT_EQ(harness::wait_exit(pid), 0);
    // With no slave open, expect only times out.
    EXPECT_FALSE(p.expect("three", 200));
    p.clear();
    EXPECT_EQ(p.drain(50), 0u);
    EXPECT_EQ(p.got(), "");
}

TEST(Harness, TestAreaIsPrivateAndRemoved) {
    std::string dir;
    {
        TestArea a;
        dir = a.dir;
        EXPECT_EQ(getenv("PORTSVC_AREA"), a.area);
        EXPECT_EQ(getenv("PORTSVC_LOG"), a.log);
        EXPECT_EQ(getenv("PTYEMU_STATE"), a.state);
        ASSERT_EQ(a.load("[port 3]\ntty_name = pts/99\nline_type = 1\n"), 0) << a.err();
        ASSERT_NE(ser_shmem, nullptr);
        EXPECT_STREQ(area_text(ser_shmem->ports[3].tty_name), "pts/99");
        // A faulty file leaves the loaded area as it was and says why.
        EXPECT_EQ(a.load("[port 3]\nline_type = seven\n"), -1);
        EXPECT_NE(a.err().find("seven"), std::string::npos) << a.err();
        EXPECT_STREQ(area_text(ser_shmem->ports[3].tty_name), "pts/99");
        // The log sink, as the programs write it.
        nsyslog(LOG_NOTICE, "harness check %d", 42);
        EXPECT_TRUE(harness::log_wait(a.log, "harness check 42", 1000));
        EXPECT_EQ(harness::log_lines(a.log).size(), 1u);
    }
    struct stat sb;
    EXPECT_NE(stat(dir.c_str(), &sb), 0) << dir << " was left behind";
    EXPECT_EQ(getenv("PORTSVC_AREA"), nullptr);
    EXPECT_EQ(ser_shmem, nullptr);
}

TEST(Harness, NothingStartedInATestAreaOutlivesIt) {
    pid_t bg = -1;
    {
        TestArea a;
        std::string out;
        // The shell ends at once; its child goes on, as a detached daemon does.
        ASSERT_EQ(harness::run({"/bin/sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}, &out, 0), 0);
        bg = pid_t(atoi(out.c_str()));
        ASSERT_GT(bg, 0) << out;
        ASSERT_EQ(kill(bg, 0), 0);
    }
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(line.empty() || line.find(") Z") != std::string::npos) << line;
}

// Sets a variable for one test and puts the old value back.
struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char *n, const std::string &v) : name(n), had(getenv(n) != nullptr) {
        if (had)
            old = getenv(n);
        setenv(n, v.c_str(), 1);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(Harness, SpawnGivesThePreloadAndNothingElse) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // not close-on-exec: spawn must still not pass it on
    std::string out, script = "echo \"$LD_PRELOAD|$ASAN_OPTIONS|$PTYEMU_SCALE\"; "
                              "test -e /proc/$$/fd/" + std::to_string(leak[0]) + " && echo leaked; "
                              "echo err >&2; exit 3";
    {
        EnvGuard asan("ASAN_OPTIONS", "detect_leaks=0");
        EnvGuard preload("LD_PRELOAD", PTYEMU_LIB_PATH);  // already there: not added twice
        int st = harness::run({"/bin/sh", "-c", script}, &out, 0.25);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 3);
    }
    close(leak[0]);
    close(leak[1]);
    EXPECT_EQ(out, std::string(PTYEMU_LIB_PATH) + "|detect_leaks=0:verify_asan_link_order=0|0.25\nerr\n");
}

TEST(Harness, WaitsAreBoundedAndReapKills) {
    pid_t pid = harness::spawn({"/bin/sleep", "60"}, 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(harness::wait_exit(pid, 100), -1);
    harness::reap(pid);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(harness::wait_exit(pid, 100), -1);
    harness::reap(pid);  // a second reap does nothing

    std::string out;
    EXPECT_EQ(harness::run({"/bin/sleep", "60"}, &out, 0, 200), -1);
    EXPECT_EQ(harness::run({"/nonexistent/program"}, &out, 0), 127 << 8);
    EXPECT_FALSE(harness::wait_for([] { return false; }, 50));
}

TEST(Harness, TestUserHasAPassword) {
    std::string user = harness::ensure_test_user();
    if (user.empty())
        GTEST_SKIP() << "needs root";
    EXPECT_EQ(user, harness::kTestUser);
    passwd *pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    struct stat sb;
    EXPECT_EQ(access(pw->pw_shell, X_OK), 0) << pw->pw_shell;
    EXPECT_EQ(stat(pw->pw_dir, &sb), 0) << pw->pw_dir;
    spwd *sp = getspnam(user.c_str());
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->sp_pwdp[0], '$') << "no usable password";
    EXPECT_EQ(harness::ensure_test_user(), user);
}
