// portconnect beside socat, relaying the same layout: a pty pair stands for
// the user's terminal and another for the port's device; the relay joins
// the two slaves and this program works both masters. socat joins the two
// existing slaves itself; portconnect reaches the device directly, or
// through portsrv and a session entry (the shared road).
//
// Figures, each beside socat's with the ratio ours / socat:
//   - bulk throughput device to user and user to device, MB/s (10^6 bytes),
//     and the relay's CPU time per MB (portsrv counted on the shared road);
//   - 32 ports fed at 11,520 bytes/s each (115200 baud, 8N1) through
//     portsrv and 32 portconnect sessions: bytes delivered in order, and the
//     CPU time of all relay processes as a share of one core;
//   - keystroke round trip (one byte, echoed at the device): median and
//     99th percentile;
//   - CPU time of an idle connection over 10 seconds.
// Throughput on a shared machine is noisy, so the relays take turns inside
// each round and a figure is the median over the rounds.
//
//   bench_connect_relay [--rounds N] [--mb N] [--keys N] [--load-s N]
//                       [--tick-ms N] [--idle-s N] [--skip bulk,keys,idle,load]
//                       [--roads socat,direct,shared] [--key-gap-ms N]
// --key-gap-ms puts a typist's pause between keystrokes (default none: each
// key is typed as soon as the last one came back).
// --roads leaves the other relays idle (for a profiler attached to one).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/harness/harness.h"

namespace {

enum road { SOCAT, DIRECT, SHARED, ROADS };
const char *const kRoadName[ROADS] = {"socat", "direct", "shared"};

struct options {
    int rounds = 3;
    size_t mb = 16;          // bulk bytes per run, in MB
    int bulk_cap_s = 10;     // a bulk run stops sending after this long
    int keys = 1000;         // keystrokes per road
    int key_gap_ms = 0;      // pause before each keystroke
    int load_s = 10;         // seconds of the 32-port load
    int tick_ms = 10;        // the load's feed step
    int idle_s = 10;
    std::string skip;
    std::string roads = "socat,direct,shared";
} opt;

constexpr int kLoadPorts = 32;
constexpr double kLoadRate = 11520;  // bytes per second: 115200 baud, 8N1
constexpr int kWaitMs = 10000;       // bound of every wait for the relays

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time a process has run so far, in seconds (the scheduler's count,
// which is finer than the tick counts of /proc/PID/stat).
double cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return static_cast<double>(ns) / 1e9;
}

double cpu_s(const std::vector<pid_t> &pids) {
    double s = 0;
    for (pid_t p : pids) s += cpu_s(p);
    return s;
}

// The test byte at offset k of stream `salt`: no short period, so a lost
// or repeated block shows as a mismatch.
unsigned char pat(uint64_t k, unsigned salt = 0) {
    return static_cast<unsigned char>(((k + salt * 7919u) * 0x9E3779B1u) >> 24);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Starts a program (no preload: the real thing) with tty on its standard
// input and output and err_path as its standard error; its pid, or -1.
pid_t launch(const std::vector<std::string> &argv, const std::string &tty, const std::string &err_path) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int in = tty.empty() ? open("/dev/null", O_RDWR) : open(tty.c_str(), O_RDWR | O_NOCTTY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(in, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (harness::wait_exit(pid, kWaitMs) < 0) harness::reap(pid);
}

// ---------------------------------------------------------------------------
// A relay: the two pty pairs and the processes whose CPU time counts.

struct relay {
    road kind;
    int port = 0;
    std::unique_ptr<harness::Pty> user = std::make_unique<harness::Pty>();
    std::unique_ptr<harness::Pty> dev = std::make_unique<harness::Pty>();
    pid_t pid = -1;  // socat or portconnect
};

// Reads from fd until `needle` has come (what came before is dropped);
// false after kWaitMs.
bool await(int fd, const std::string &needle) {
    std::string got;
    double end = now_s() + kWaitMs / 1000.0;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
        double left = end - now_s();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

// True once a byte has crossed the relay each way.
bool relay_ready(relay &r) {
    return write(r.user->master, "S", 1) == 1 && await(r.dev->master, "S") &&
           write(r.dev->master, "R", 1) == 1 && await(r.user->master, "R");
}

bool start_socat(relay &r, const std::string &dir) {
    r.pid = launch({"/usr/bin/socat", r.user->slave_path + ",raw,echo=0", r.dev->slave_path + ",raw,echo=0"},
                   "", dir + "/socat.err");
    return r.pid > 0 && relay_ready(r);
}

bool start_portconnect(relay &r, const std::string &dir) {
    r.pid = launch({harness::bin("portconnect"), std::to_string(r.port)}, r.user->slave_path,
                   dir + "/portconnect-" + std::to_string(r.port) + ".err");
    return r.pid > 0 && await(r.user->master, "!!Welcome!!") && relay_ready(r);
}

pid_t start_portsrv(const harness::TestArea &area, const std::vector<relay *> &served) {
    pid_t pid = launch({harness::bin("portsrv")}, "", area.dir + "/portsrv.err");
    for (relay *r : served)
        if (!harness::log_wait(area.log, "Port " + std::to_string(r->port) + ": serving /dev/" + r->dev->tty_name,
                               kWaitMs)) {
            fprintf(stderr, "bench: portsrv does not serve port %d\n", r->port);
            stop(pid);
            return -1;
        }
    return pid;
}

std::string port_ini(const relay &r, bool shared) {
    return "[port " + std::to_string(r.port) + "]\ntty_name = " + r.dev->tty_name + "\n" +
           (shared ? "shared = yes\n" : "");
}

// ---------------------------------------------------------------------------
// Bulk throughput.

struct bulk_run {
    double mb_s = 0, cpu_ms_per_mb = 0;
    bool ok = false;
};

// Sends up to opt.mb MB (for at most bulk_cap_s) into one end and checks
// every byte at the other.
bulk_run bulk(relay &r, const std::vector<pid_t> &counted, bool to_user, const std::vector<unsigned char> &data) {
    int src = to_user ? r.dev->master : r.user->master;
    int dst = to_user ? r.user->master : r.dev->master;
    size_t total = data.size(), sent = 0, got = 0;
    std::vector<unsigned char> buf(65536);
    bool ok = true;
    double cpu0 = cpu_s(counted), t0 = now_s(), last = t0;
    while (ok && (got < sent || sent < total)) {
        double t = now_s();
        if (sent < total && t - t0 > opt.bulk_cap_s) total = sent;  // the rest is not sent
        if (t - last > kWaitMs / 1000.0) break;                     // no progress
        struct pollfd p[2] = {{dst, POLLIN, 0}, {src, static_cast<short>(sent < total ? POLLOUT : 0), 0}};
        if (poll(p, 2, 100) <= 0) continue;
        if (p[1].revents & POLLOUT) {
            ssize_t n = write(src, data.data() + sent, std::min<size_t>(4096, total - sent));
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p[0].revents & POLLIN) {
            ssize_t n = read(dst, buf.data(), buf.size());
            if (n <= 0) continue;
            size_t m = static_cast<size_t>(n);
            ok = got + m <= sent && memcmp(buf.data(), data.data() + got, m) == 0;
            got += m;
            last = now_s();
        }
    }
    bulk_run b;
    double secs = last - t0, mb = static_cast<double>(got) / 1e6;
    b.ok = ok && got == sent && got > 0;
    b.mb_s = secs > 0 ? mb / secs : 0;
    b.cpu_ms_per_mb = mb > 0 ? (cpu_s(counted) - cpu0) * 1000 / mb : 0;
    if (!b.ok)
        fprintf(stderr, "bench: %s %s: %zu of %zu bytes arrived%s\n", kRoadName[r.kind],
                to_user ? "device->user" : "user->device", got, sent, ok ? "" : ", not as sent");
    return b;
}

// ---------------------------------------------------------------------------
// Keystroke round trip: one byte typed, echoed at the device, back at the user.

// Milliseconds of one round trip, or -1 when a byte did not come back.
double keystroke(relay &r, unsigned char c) {
    if (opt.key_gap_ms > 0) poll(nullptr, 0, opt.key_gap_ms);
    double t0 = now_s();
    if (write(r.user->master, &c, 1) != 1) return -1;
    int fds[2] = {r.dev->master, r.user->master};
    for (int fd : fds) {
        unsigned char got = 0;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return -1;
            if (read(fd, &got, 1) == 1) break;
        }
        if (got != c) return -1;
        if (fd == r.dev->master && write(fd, &c, 1) != 1) return -1;
    }
    return (now_s() - t0) * 1000;
}

// ---------------------------------------------------------------------------
// The 32-port load.

struct load_run {
    double core_share = 0;   // CPU seconds per second of the run
    double first_share = 0;  // the same for the first counted process alone
    uint64_t sent = 0, got = 0;
    bool in_order = true;
};

// Feeds every relay's device at kLoadRate for opt.load_s seconds, a step
// every tick_ms, and checks every byte at its user's end.
load_run feed(std::vector<relay> &rs, const std::vector<pid_t> &counted) {
    size_t n = rs.size();
    std::vector<uint64_t> sent(n, 0), got(n, 0);
    std::vector<unsigned char> chunk(65536), buf(65536);
    load_run lr;
    uint64_t total = static_cast<uint64_t>(kLoadRate * opt.load_s);
    double cpu0 = cpu_s(counted), first0 = cpu_s(counted.front()), t0 = now_s(), last = t0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        double t = now_s();
        bool done = true;
        for (size_t i = 0; i < n; i++) {
            uint64_t due = std::min(total, static_cast<uint64_t>(kLoadRate * (t - t0)));
            if (due > sent[i]) {
                size_t m = std::min<size_t>(chunk.size(), due - sent[i]);
                for (size_t k = 0; k < m; k++) chunk[k] = pat(sent[i] + k, static_cast<unsigned>(i));
                ssize_t w = write(rs[i].dev->master, chunk.data(), m);
                if (w > 0) sent[i] += static_cast<uint64_t>(w);
            }
            ssize_t r;
            while ((r = read(rs[i].user->master, buf.data(), buf.size())) > 0) {
                for (ssize_t k = 0; k < r; k++)
                    lr.in_order = lr.in_order && buf[static_cast<size_t>(k)] == pat(got[i] + static_cast<uint64_t>(k), static_cast<unsigned>(i));
                got[i] += static_cast<uint64_t>(r);
                last = t;
            }
            done = done && got[i] >= total;
        }
        if (done || t - last > kWaitMs / 1000.0) break;
        next.tv_nsec += opt.tick_ms * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    double secs = now_s() - t0;
    lr.core_share = (cpu_s(counted) - cpu0) / secs;
    lr.first_share = (cpu_s(counted.front()) - first0) / secs;
    for (size_t i = 0; i < n; i++) {
        lr.sent += sent[i];
        lr.got += got[i];
    }
    return lr;
}

// ---------------------------------------------------------------------------
// Report.

void header() {
    printf("%-44s %12s %12s %7s %12s %7s\n", "figure", "socat", "direct", "ratio", "shared", "ratio");
}

void row(const char *what, const double v[ROADS], int prec = 2) {
    printf("%-44s %12.*f", what, prec, v[SOCAT]);
    for (int r : {DIRECT, SHARED}) {
        if (v[r] < 0) {
            printf(" %12s %7s", "-", "");
            continue;
        }
        printf(" %12.*f", prec, v[r]);
        if (v[SOCAT] > 0) printf(" %7.2f", v[r] / v[SOCAT]);
        else printf(" %7s", "n/a");
    }
    printf("\n");
}

bool skipped(const char *what) { return opt.skip.find(what) != std::string::npos; }
bool runs(int r) { return opt.roads.find(kRoadName[r]) != std::string::npos; }

// ---------------------------------------------------------------------------
// The three roads side by side: bulk, keystrokes, idle.

int three_roads() {
    harness::TestArea area;
    relay rs[ROADS];
    rs[SOCAT].kind = SOCAT;
    rs[DIRECT].kind = DIRECT;
    rs[DIRECT].port = 1;
    rs[SHARED].kind = SHARED;
    rs[SHARED].port = 2;
    if (area.load(port_ini(rs[DIRECT], false) + port_ini(rs[SHARED], true)) != 0) {
        fprintf(stderr, "bench: %s\n", area.err().c_str());
        return 1;
    }
    pid_t srv = start_portsrv(area, {&rs[SHARED]});
    if (srv < 0 || !start_socat(rs[SOCAT], area.dir) || !start_portconnect(rs[DIRECT], area.dir) ||
        !start_portconnect(rs[SHARED], area.dir)) {
        fprintf(stderr, "bench: a relay did not start (see %s)\n", area.dir.c_str());
        return 1;
    }
    std::vector<pid_t> counted[ROADS] = {{rs[SOCAT].pid}, {rs[DIRECT].pid}, {rs[SHARED].pid, srv}};
    int status = 0;

    if (!skipped("bulk")) {
        std::vector<unsigned char> data(opt.mb * 1000000);
        for (size_t k = 0; k < data.size(); k++) data[k] = pat(k);
        std::vector<double> mbs[2][ROADS], cpu[2][ROADS];
        for (int round = 0; round < opt.rounds; round++)
            for (int dir = 0; dir < 2; dir++)
                for (int r = 0; r < ROADS; r++) {
                    if (!runs(r)) continue;
                    bulk_run b = bulk(rs[r], counted[r], dir == 0, data);
                    status |= !b.ok;
                    mbs[dir][r].push_back(b.mb_s);
                    cpu[dir][r].push_back(b.cpu_ms_per_mb);
                }
        const char *names[2][2] = {{"bulk device->user, MB/s", "bulk device->user, CPU ms per MB"},
                                   {"bulk user->device, MB/s", "bulk user->device, CPU ms per MB"}};
        for (int dir = 0; dir < 2; dir++) {
            double m[ROADS], c[ROADS];
            for (int r = 0; r < ROADS; r++) {
                m[r] = median(mbs[dir][r]);
                c[r] = median(cpu[dir][r]);
            }
            row(names[dir][0], m);
            row(names[dir][1], c);
        }
        fflush(stdout);
    }

    if (!skipped("keys")) {
        // Blocks of keystrokes take turns, so that a noisy moment hits
        // every road alike.
        std::vector<double> ms[ROADS];
        int block = std::max(1, opt.keys / 20);
        for (int done = 0; done < opt.keys; done += block)
            for (int r = 0; r < ROADS; r++)
                for (int i = done; runs(r) && i < std::min(opt.keys, done + block); i++) {
                    double t = keystroke(rs[r], static_cast<unsigned char>('a' + i % 26));
                    if (t < 0) {
                        fprintf(stderr, "bench: %s: keystroke %d did not come back\n", kRoadName[r], i);
                        status = 1;
                        continue;
                    }
                    ms[r].push_back(t);
                }
        double med[ROADS], p99[ROADS];
        for (int r = 0; r < ROADS; r++) {
            med[r] = median(ms[r]);
            p99[r] = percentile(ms[r], 99);
        }
        row("keystroke round trip, median ms", med, 3);
        row("keystroke round trip, 99th percentile ms", p99, 3);
        fflush(stdout);
    }

    if (!skipped("idle")) {
        double before[ROADS], used[ROADS];
        for (int r = 0; r < ROADS; r++) before[r] = cpu_s(counted[r]);
        struct timespec ts = {opt.idle_s, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        for (int r = 0; r < ROADS; r++) used[r] = (cpu_s(counted[r]) - before[r]) * 1000;
        char what[64];
        snprintf(what, sizeof what, "idle connection, CPU ms in %d s", opt.idle_s);
        row(what, used, 3);
        fflush(stdout);
    }

    for (int r : {SHARED, DIRECT, SOCAT}) stop(rs[r].pid);
    stop(srv);
    return status;
}

// ---------------------------------------------------------------------------
// 32 ports: socat's 32 relays and portsrv with 32 sessions take turns.

int load_ports() {
    harness::TestArea area;
    std::vector<relay> socats(kLoadPorts), ours(kLoadPorts);
    std::string ini;
    std::vector<relay *> served;
    for (int i = 0; i < kLoadPorts; i++) {
        socats[static_cast<size_t>(i)].kind = SOCAT;
        relay &o = ours[static_cast<size_t>(i)];
        o.kind = SHARED;
        o.port = i + 1;
        ini += port_ini(o, true);
        served.push_back(&o);
    }
    if (area.load(ini) != 0) {
        fprintf(stderr, "bench: %s\n", area.err().c_str());
        return 1;
    }
    pid_t srv = start_portsrv(area, served);
    std::vector<pid_t> counted[2] = {{}, {srv}};
    bool started = srv > 0;
    for (int i = 0; started && i < kLoadPorts; i++) {
        size_t k = static_cast<size_t>(i);
        started = start_socat(socats[k], area.dir) && start_portconnect(ours[k], area.dir);
        counted[0].push_back(socats[k].pid);
        counted[1].push_back(ours[k].pid);
    }
    int status = 0;
    if (!started) {
        fprintf(stderr, "bench: a relay of the 32-port load did not start (see %s)\n", area.dir.c_str());
        status = 1;
    }
    std::vector<double> share[2], srv_share;
    load_run last[2];
    for (int round = 0; started && round < opt.rounds; round++)
        for (int s = 0; s < 2; s++) {
            load_run lr = feed(s == 0 ? socats : ours, counted[s]);
            share[s].push_back(lr.core_share * 100);
            if (s == 1) srv_share.push_back(lr.first_share * 100);
            if (round == 0 || lr.got < last[s].got || !lr.in_order) last[s] = lr;
            status |= lr.got != lr.sent || !lr.in_order;
        }
    if (started) {
        printf("%d ports at %.0f bytes/s for %d s, fed every %d ms, medians of %d rounds:\n", kLoadPorts,
               kLoadRate, opt.load_s, opt.tick_ms, opt.rounds);
        for (int s = 0; s < 2; s++)
            printf("  %-42s %llu of %llu bytes delivered%s (worst round); CPU %.2f %% of one core\n",
                   s == 0 ? "socat, 32 relays:" : "portsrv + 32 portconnect sessions:",
                   static_cast<unsigned long long>(last[s].got), static_cast<unsigned long long>(last[s].sent),
                   last[s].in_order ? ", in order" : ", NOT IN ORDER", median(share[s]));
        double ratio = median(share[0]) > 0 ? median(share[1]) / median(share[0]) : 0;
        printf("  CPU ratio ours / socat: %.2f (portsrv alone: %.2f %% of one core)\n", ratio, median(srv_share));
    }
    for (relay &r : ours) stop(r.pid);
    stop(srv);
    for (relay &r : socats) stop(r.pid);
    return status;
}

int parse_args(int argc, char **argv) {
    // Every option takes one value.
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        int n = v ? atoi(v) : 0;
        if (a == "--skip" && v) opt.skip = v;
        else if (a == "--roads" && v) opt.roads = v;
        else if (n <= 0) {
            fprintf(stderr,
                    "usage: bench_connect_relay [--rounds N] [--mb N] [--keys N] [--load-s N] [--tick-ms N] "
                    "[--idle-s N] [--skip bulk,keys,idle,load] [--roads socat,direct,shared] [--key-gap-ms N]\n");
            return -1;
        } else if (a == "--rounds") opt.rounds = n;
        else if (a == "--mb") opt.mb = static_cast<size_t>(n);
        else if (a == "--keys") opt.keys = n;
        else if (a == "--load-s") opt.load_s = n;
        else if (a == "--tick-ms") opt.tick_ms = n;
        else if (a == "--idle-s") opt.idle_s = n;
        else if (a == "--key-gap-ms") opt.key_gap_ms = n;
        else {
            fprintf(stderr, "bench_connect_relay: unknown option '%s'\n", a.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (parse_args(argc, argv) != 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    printf("portconnect beside socat: medians of %d rounds; ratio = ours / socat; keystroke gap %d ms\n",
           opt.rounds, opt.key_gap_ms);
    header();
    fflush(stdout);
    int status = 0;
    if (!skipped("bulk") || !skipped("keys") || !skipped("idle")) status |= three_roads();
    if (!skipped("load")) status |= load_ports();
    return status;
}
