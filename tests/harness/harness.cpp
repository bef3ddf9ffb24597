// Test support: private areas, ptys, the log sink, bounded waits and running
// the real programs with the ptyemu library preloaded.
#include "tests/harness/harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

extern char **environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

int ms_left(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

void pause_ms(int ms) { poll(nullptr, 0, ms); }

// Reads what fd offers into got until done() holds or timeout_ms passes. On
// a pty master a hangup (no slave open at the moment) only means nothing
// has come yet; on anything else the end of input ends the reading. The
// number of bytes read.
size_t pump(int fd, std::string &got, int timeout_ms, bool pty, const std::function<bool()> &done) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t total = 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (!done()) {
        int left = ms_left(deadline);
        if (left == 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left < 50 ? left : 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, size_t(n));
            total += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else if (pty) {
            pause_ms(10);  // hung up (EIO): the slave may be opened again
        } else {
            break;  // end of input
        }
    }
    return total;
}

// Waits for pid without blocking; true once it has ended (status filled) or
// is not a child of ours (status -1).
bool ended(pid_t pid, int *status) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        *status = st;
        return true;
    }
    if (r < 0 && errno != EINTR) {
        *status = -1;
        return true;
    }
    return false;
}

bool has_word(const char *list, const std::string &word) {
    return list && std::string(list).find(word) != std::string::npos;
}

// The environment for a spawned program: ours, with the ptyemu library
// added to LD_PRELOAD, the sleep scale, and the sanitizer option that lets
// a sanitized program start with a library preloaded ahead of its runtime.
std::vector<std::string> child_env(double scale) {
    const char *preload = getenv("LD_PRELOAD");
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string_view v(*e);
        if (v.starts_with("LD_PRELOAD=") || v.starts_with("PTYEMU_SCALE=") ||
            v.starts_with("ASAN_OPTIONS="))
            continue;
        env.emplace_back(v);
    }
    std::string lib = PTYEMU_LIB_PATH;
    if (!preload || !*preload)
        env.push_back("LD_PRELOAD=" + lib);
    else if (has_word(preload, lib))
        env.push_back(std::string("LD_PRELOAD=") + preload);
    else
        env.push_back(std::string("LD_PRELOAD=") + preload + ":" + lib);
    if (scale > 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "PTYEMU_SCALE=%.17g", scale);
        env.push_back(buf);
    }
    std::string a = asan ? asan : "";
    if (!has_word(asan, "verify_asan_link_order"))
        a += std::string(a.empty() ? "" : ":") + "verify_asan_link_order=0";
    env.push_back("ASAN_OPTIONS=" + a);
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In a forked child: puts fds[i] on descriptor i, closes every other
// descriptor and starts with default signal handling.
void child_setup(const int fds[3]) {
    // A program a test started ends with the test even when the test dies
    // before its clean-up: a server left behind would reopen its pty path
    // when that name is handed to a later test, and read that test's data.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int high[3];
    for (int i = 0; i < 3; i++)
        high[i] = fcntl(fds[i], F_DUPFD, 3);
    for (int i = 0; i < 3; i++)
        dup2(high[i], i);
    close_range(3, ~0U, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs a system tool (found in the sbin directories too) with `input` on its
// standard input; its exit status, or -1.
int run_tool(const std::vector<std::string> &argv, const std::string &input) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0)
        return -1;
    std::vector<std::string> paths = {"/usr/sbin/" + argv[0], "/sbin/" + argv[0],
                                      "/usr/bin/" + argv[0]};
    std::vector<std::string> args = argv;
    std::vector<char *> cargs = c_strings(args);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        int fds[3] = {pfd[0], devnull, STDERR_FILENO};
        child_setup(fds);
        for (auto &p : paths)
            execv(p.c_str(), cargs.data());
        _exit(127);
    }
    close(pfd[0]);
    close(devnull);
    if (pid < 0) {
        close(pfd[1]);
        return -1;
    }
    if (write(pfd[1], input.data(), input.size()) != ssize_t(input.size()))
        fprintf(stderr, "harness: %s: short write of its input\n", argv[0].c_str());
    close(pfd[1]);
    int st = wait_exit(pid, 30000);
    if (st == -1) {
        reap(pid);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True when the process's starting environment holds one of vars (each
// "NAME=value").
bool env_has(pid_t pid, const std::vector<std::string> &vars) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(f, entry, '\0'))
        for (const auto &v : vars)
            if (entry == v)
                return true;
    return false;
}

bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Kills the processes that still run with this test's private paths in
// their environment: daemons that detached from the test (and their
// children) must not outlive it and talk to the next test's ptys.
void kill_leftovers(const std::vector<std::string> &vars) {
    std::vector<pid_t> killed;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = pid_t(atoi(e.path().filename().c_str()));
        if (pid > 1 && pid != getpid() && env_has(pid, vars) && kill(pid, SIGKILL) == 0)
            killed.push_back(pid);
    }
    wait_for([&] {
        for (pid_t pid : killed)
            if (running(pid))
                return false;
        return true;
    });
}

}  // namespace

bool wait_for(const std::function<bool()> &pred, int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (ms_left(deadline) == 0)
            return pred();
        pause_ms(5);
    }
    return true;
}

// ---------------------------------------------------------------------------

TestArea::TestArea() {
    char tmpl[] = "/tmp/psvtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
        fprintf(stderr, "harness: mkdtemp %s: %s\n", tmpl, strerror(errno));
        abort();
    }
    dir = tmpl;
    chmod(dir.c_str(), 0755);  // programs that drop root still find their files
    area = dir + "/area";
    log = dir + "/log";
    state = dir + "/ptyemu.state";
    setenv("PORTSVC_AREA", area.c_str(), 1);
    setenv("PORTSVC_LOG", log.c_str(), 1);
    setenv("PTYEMU_STATE", state.c_str(), 1);
    if (ptyemu::init(state) < 0)
        fprintf(stderr, "harness: emulated lines unavailable in %s\n", dir.c_str());
}

TestArea::~TestArea() {
    kill_leftovers({"PORTSVC_AREA=" + area, "PTYEMU_STATE=" + state});
    area_unmap();  // the next test maps its own area, never this stale one
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const char *vars[][2] = {{"PORTSVC_AREA", area.c_str()},
                             {"PORTSVC_LOG", log.c_str()},
                             {"PTYEMU_STATE", state.c_str()}};
    for (auto &v : vars) {
        const char *now = getenv(v[0]);
        if (now && strcmp(now, v[1]) == 0)
            unsetenv(v[0]);
    }
}

int TestArea::load(const std::string &ini_text) {
    std::string ini = dir + "/portsvc.ini";
    {
        std::ofstream f(ini, std::ios::binary | std::ios::trunc);
        f << ini_text;
        f.close();
        if (!f) {
            err_ = "cannot write " + ini;
            return -1;
        }
    }
    char err[1024] = "";
    if (area_load_ini(ini.c_str(), area.c_str(), err, sizeof err) != 0) {
        err_ = err;
        return -1;
    }
    if (area_map(err, sizeof err) != 0) {
        err_ = err;
        return -1;
    }
    err_.clear();
    return 0;
}

// ---------------------------------------------------------------------------

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[128];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        fprintf(stderr, "harness: cannot make a pty: %s\n", strerror(errno));
        if (master >= 0)
            close(master);
        master = -1;
        return;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    slave_path = name;
    tty_name = slave_path.substr(strlen("/dev/"));
    // A pty number is reused once freed: its emulated line starts afresh.
    if (const char *st = getenv("PTYEMU_STATE"))
        ptyemu::reset_line(st, slave_path);
}

Pty::~Pty() {
    if (master >= 0)
        close(master);
}

void Pty::send(const std::string &s) {
    size_t done = 0;
    auto deadline = clock::now() + std::chrono::seconds(10);
    while (done < s.size() && master >= 0) {
        ssize_t n = write(master, s.data() + done, s.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (ms_left(deadline) == 0)
            break;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {master, POLLOUT, 0};
            poll(&p, 1, 50);
        } else if (n < 0 && errno != EINTR) {
            pause_ms(10);  // no slave at the moment
        }
    }
    if (done < s.size())
        fprintf(stderr, "harness: %s: wrote %zu of %zu bytes\n", slave_path.c_str(), done, s.size());
}

bool Pty::expect(const std::string &needle, int timeout_ms) {
    if (master < 0)
        return false;
    pump(master, got_, timeout_ms, true, [&] { return got_.find(needle) != std::string::npos; });
    return got_.find(needle) != std::string::npos;
}

size_t Pty::drain(int timeout_ms) {
    if (master < 0)
        return 0;
    return pump(master, got_, timeout_ms, true, [] { return false; });
}

bool read_until(int fd, std::string &got, const std::string &needle, int timeout_ms) {
    pump(fd, got, timeout_ms, false, [&] { return got.find(needle) != std::string::npos; });
    return got.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------

std::vector<std::string> log_lines(const std::string &log_path) {
    std::vector<std::string> lines;
    std::ifstream f(log_path);
    std::string line;
    while (std::getline(f, line))
        lines.push_back(line);
    return lines;
}

bool log_wait(const std::string &log_path, const std::string &needle, int timeout_ms) {
    return wait_for(
        [&] {
            for (const auto &l : log_lines(log_path))
                if (l.find(needle) != std::string::npos)
                    return true;
            return false;
        },
        timeout_ms);
}

std::string bin(const std::string &name) {
    const char *d = getenv("PORTSVC_BIN_DIR");
    return std::string(d && *d ? d : PORTSVC_BIN_PATH) + "/" + name;
}

pid_t spawn(const std::vector<std::string> &argv, double scale, int in_fd, int out_fd, int err_fd) {
    if (argv.empty())
        return -1;
    std::vector<std::string> env = child_env(scale), args = argv;
    std::vector<char *> cenv = c_strings(env), cargs = c_strings(args);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        int fds[3] = {in_fd >= 0 ? in_fd : devnull, out_fd >= 0 ? out_fd : devnull,
                      err_fd >= 0 ? err_fd : devnull};
        child_setup(fds);
        execvpe(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    if (pid < 0)
        fprintf(stderr, "harness: fork for %s: %s\n", argv[0].c_str(), strerror(errno));
    close(devnull);
    return pid;
}

int wait_exit(pid_t pid, int timeout_ms) {
    int status = -1;
    if (pid <= 0 || !wait_for([&] { return ended(pid, &status); }, timeout_ms))
        return -1;
    return status;
}

void reap(pid_t pid) {
    int status;
    if (pid <= 0 || ended(pid, &status))
        return;  // already gone: never signal a pid that may be someone else's now
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int run(const std::vector<std::string> &argv, std::string *out, double scale, int timeout_ms) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0)
        return -1;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    pid_t pid = spawn(argv, scale, -1, pfd[1], pfd[1]);
    close(pfd[1]);
    std::string got;
    int status = -1;
    bool fin = pid < 0;
    // Read until the program ends, not until the pipe closes: a program
    // that leaves a child behind may keep the pipe open.
    auto done = [&] { return fin = fin || ended(pid, &status); };
    pump(pfd[0], got, timeout_ms, false, done);
    if (!fin && !wait_for(done, ms_left(deadline))) {
        reap(pid);
        status = -1;
    } else {
        pump(pfd[0], got, 100, false, [] { return false; });  // what is still in the pipe
    }
    close(pfd[0]);
    if (out)
        *out = got;
    return status;
}

// ---------------------------------------------------------------------------

std::string ensure_test_user() {
    static bool ready;
    if (geteuid() != 0)
        return "";
    if (ready)
        return kTestUser;
    // Several test programs may run at once: useradd and chpasswd can find
    // the password files locked by another, so both are retried.
    auto deadline = clock::now() + std::chrono::seconds(30);
    while (!getpwnam(kTestUser) && ms_left(deadline) > 0) {
        if (run_tool({"useradd", "-m", "-s", "/bin/sh", kTestUser}, "") != 0)
            pause_ms(100);
    }
    if (!getpwnam(kTestUser)) {
        fprintf(stderr, "harness: cannot create the user %s\n", kTestUser);
        return "";
    }
    std::string line = std::string(kTestUser) + ":" + kTestPassword + "\n";
    while (run_tool({"chpasswd"}, line) != 0) {
        if (ms_left(deadline) == 0) {
            fprintf(stderr, "harness: cannot set the password of %s\n", kTestUser);
            return "";
        }
        pause_ms(100);
    }
    ready = true;
    return kTestUser;
}

std::string read_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return done == text.size();
}

void take_tty(const std::string &path) {
    setsid();
    int fd = open(path.c_str(), O_RDWR);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
}

}  // namespace harness
