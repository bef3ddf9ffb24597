// Footprint of the login service beside agetty: each program on its own
// pty, measured once it sits at its key wait (a one-byte read of the line),
// alone and as 32 instances of each, summed. portlogin stays resident beside
// every login, so on a 32-port box its memory counts where agetty's does not.
//
//   build-*/bin/bench_login_footprint [seconds of idle time, default 10]
//
// Runs the real programs with their real pauses (portlogin needs about 20 s
// to reach its key wait); needs root, as agetty does.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/harness/harness.h"

namespace {

struct Usage {
    long pss_kib = 0, dirty_kib = 0, rss_kib = 0;
    long cpu_us = 0;  // time on a CPU
};

long field_kib(const std::string &text, const std::string &name) {
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos && text.compare(0, name.size() + 1, name + ":") == 0)
        at = 0;
    else if (at != std::string::npos)
        at++;
    else
        return 0;
    return atol(text.c_str() + at + name.size() + 1);
}

// Time pid has spent on a CPU, in microseconds (the scheduler's own count,
// finer than the clock ticks of /proc/PID/stat).
long cpu_us(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    f >> ns;
    return long(ns / 1000);
}

Usage measure(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::string roll = harness::read_file(dir + "smaps_rollup"), status = harness::read_file(dir + "status");
    Usage u;
    u.pss_kib = field_kib(roll, "Pss");
    u.dirty_kib = field_kib(roll, "Private_Dirty");
    u.rss_kib = field_kib(status, "VmRSS");
    u.cpu_us = cpu_us(pid);
    return u;
}

// Blocked waiting for the line: a one-byte read of descriptor 0
// (portlogin), or a wait on descriptors after the prompt (agetty).
bool in_key_wait(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr;
    std::string fd, buf, count;
    if (!(f >> nr >> fd >> buf >> count))
        return false;
    return (nr == SYS_read && fd == "0x0" && count == "0x1") || nr == SYS_pselect6 ||
           nr == SYS_ppoll;
}

// Starts a program as it runs on an appliance: no preloaded library, real
// pauses, /dev/null for its standard descriptors.
pid_t start(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        closefrom(3);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid, int sig) {
    kill(pid, sig);
    if (harness::wait_exit(pid, 10000) < 0)
        harness::reap(pid);
}

struct Group {
    const char *name;
    std::vector<pid_t> pids;
    Usage sum;
};

// Waits for every program of the groups to sit at its key wait, lets them
// idle, and sums their figures.
bool measure_groups(std::vector<Group *> groups, int idle_s) {
    for (Group *g : groups)
        for (pid_t p : g->pids)
            if (!harness::wait_for([&] { return in_key_wait(p); }, 120000)) {
                fprintf(stderr, "%s (pid %d) did not reach its key wait\n", g->name, p);
                return false;
            }
    std::vector<long> before;
    for (Group *g : groups)
        for (pid_t p : g->pids)
            before.push_back(cpu_us(p));
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    size_t i = 0;
    for (Group *g : groups)
        for (pid_t p : g->pids) {
            Usage u = measure(p);
            g->sum.pss_kib += u.pss_kib;
            g->sum.dirty_kib += u.dirty_kib;
            g->sum.rss_kib += u.rss_kib;
            g->sum.cpu_us += u.cpu_us - before[i++];
        }
    return true;
}

void print(const Group &g) {
    printf("%-22s %10ld %14ld %10ld %14ld\n", g.name, g.sum.pss_kib, g.sum.dirty_kib,
           g.sum.rss_kib, g.sum.cpu_us);
}

bool at_most(const Group &a, const Group &b) {
    return a.sum.pss_kib <= b.sum.pss_kib && a.sum.dirty_kib <= b.sum.dirty_kib &&
           a.sum.cpu_us <= b.sum.cpu_us;
}

// One round: n instances of each program, side by side.
bool round(int n, int idle_s, harness::TestArea &area, bool *ok) {
    std::vector<std::unique_ptr<harness::Pty>> ptys;
    std::string ini;
    for (int i = 0; i < 2 * n; i++)
        ptys.push_back(std::make_unique<harness::Pty>());
    for (int port = 1; port <= n; port++)
        ini += "[port " + std::to_string(port) + "]\ntty_name = " + ptys[port - 1]->tty_name +
               "\nline_type = 1\n";
    if (area.load(ini) != 0) {
        fprintf(stderr, "area: %s\n", area.err().c_str());
        return false;
    }
    char pl[32], ag[32];
    snprintf(pl, sizeof pl, "%d x portlogin", n);
    snprintf(ag, sizeof ag, "%d x agetty", n);
    Group login{pl, {}, {}}, getty{ag, {}, {}};
    for (int port = 1; port <= n; port++) {
        login.pids.push_back(start({harness::bin("portlogin"), std::to_string(port)}));
        getty.pids.push_back(
            start({"agetty", "-L", "--noclear", ptys[n + port - 1]->tty_name, "9600", "vt100"}));
    }
    bool done = true;
    for (int i = 0; done && i < n; i++)
        done = ptys[n + i]->expect("login: ", 60000);
    done = done && measure_groups({&login, &getty}, idle_s);
    if (done) {
        print(login);
        print(getty);
        *ok = *ok && at_most(login, getty);
    }
    for (pid_t p : login.pids)
        stop(p, SIGTERM);
    for (pid_t p : getty.pids)
        stop(p, SIGKILL);
    return done;
}

}  // namespace

int main(int argc, char **argv) {
    int idle_s = argc > 1 ? atoi(argv[1]) : 10;
    if (idle_s <= 0)
        idle_s = 10;
    harness::TestArea area;
    printf("%-22s %10s %14s %10s %14s\n", "", "Pss KiB", "Priv dirty KiB", "VmRSS KiB",
           "CPU us idle");
    printf("(idle CPU over %d s; figures of several instances are sums)\n", idle_s);
    bool ok = true;
    if (!round(1, idle_s, area, &ok) || !round(32, idle_s, area, &ok))
        return 1;
    printf("portlogin at or below agetty on Pss, private dirty and idle CPU: %s\n",
           ok ? "yes" : "NO");
    return ok ? 0 : 2;
}
