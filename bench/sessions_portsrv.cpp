// Throughput of portsrv on a pty: MiB from the device to 1 and to 8
// read-write sessions, each drained here as a session's reader does (port
// lock, FLOW_RESUME and a SIGIO once it has room again), and the CPU time
// portsrv spends per MiB read from the device.
//   bench_sessions_portsrv [MiB]   (default 8)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "sessions/sessions.h"
#include "tests/harness/harness.h"

namespace {

// The port configured as "[port 1]" in run; drain also takes it as the index of the port lock.
constexpr int kPort = 1;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    // Reads the whole stat line. The command name sits in parentheses and may hold spaces, so
    // parsing starts after the last ')' rather than splitting from the front.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    // An empty or unreadable stat, for instance of a process already gone, has no ')' and counts
    // as no CPU time.
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skips ") " so the first field taken is the state.
    size_t i = p + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        fields.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return (atof(fields.at(11).c_str()) + atof(fields.at(12).c_str())) / sysconf(_SC_CLK_TCK);
}

// Takes what waits in a session's ring; the bytes taken.
size_t drain(sess_entry_t *e, pid_t srv) {
    char buf[IO_BUFFER_SIZE];
    // The ring is read under the port's lock, in the same way a session's reader reads it.
    shm_signal(kPort);
    int n = GetBlockFromBuffer(buf, &e->from_port, sizeof buf);
    shm_unsignal(kPort);
    // Once the session's flow is nonzero and its ring no longer counts as full, it is marked
    // FLOW_RESUME and portsrv is woken with SIGIO to send to it again. Without this a throttled
    // session would stall the run until the deadline.
    if (e->flow != 0 && !IsBufferFull(&e->from_port, 51)) {
        e->flow = FLOW_RESUME;
        kill(srv, SIGIO);
    }
    return static_cast<size_t>(n);
}

int run(int sessions, size_t total) {
    harness::TestArea area;
    harness::Pty pty;
    // shared and multi_session let every session of the run attach to the one port.
    if (area.load("[port 1]\ntty_name = " + pty.tty_name + "\nshared = yes\nmulti_session = yes\n") != 0) {
        fprintf(stderr, "bench: %s\n", area.err().c_str());
        return 1;
    }
    std::vector<sess_entry_t *> es;
    for (int i = 0; i < sessions; i++) {
        auth_info_t a{};
        // Each session gets its own login name, user0, user1 and so on.
        snprintf(a.login_name, sizeof a.login_name, "user%d", i);
        a.port = kPort;
        es.push_back(alloc_session_entry(&a, SF_RW | SF_RWSRV));
    }
    pid_t srv = harness::spawn({harness::bin("portsrv")}, 1.0);
    if (!harness::log_wait(area.log, "serving /dev/" + pty.tty_name, 10000)) {
        fprintf(stderr, "bench: portsrv did not start\n");
        harness::reap(srv);
        return 1;
    }
    // Nonblocking so a full pty makes write fail and the loop goes on draining sessions. A
    // blocking write could wait forever once every session ring is full and portsrv stops reading
    // the device.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(4096, 'd');
    std::vector<size_t> got(es.size(), 0);
    size_t sent = 0;
    // The CPU baseline is taken only after portsrv is serving, so its startup cost is left out of
    // the per-MiB figure.
    double cpu0 = cpu_seconds(srv);
    auto t0 = std::chrono::steady_clock::now();
    // Bounds a run whose bytes never all arrive; the result is then reported as incomplete.
    auto deadline = t0 + std::chrono::seconds(120);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (sent < total) {
            // At most 4096 bytes per pass, and only the remainder at the end. A write refused
            // because the pty is full just adds nothing and is tried again on the next pass.
            ssize_t w = write(pty.master, chunk.data(), std::min(chunk.size(), total - sent));
            if (w > 0) sent += static_cast<size_t>(w);
        }
        size_t moved = 0;
        // The run ends only when every session has received at least total bytes.
        done = true;
        for (size_t i = 0; i < es.size(); i++) {
            size_t n = drain(es[i], srv);
            got[i] += n;
            moved += n;
            done = done && got[i] >= total;
        }
        // A pass that moved nothing sleeps briefly instead of spinning.
        if (moved == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds(srv) - cpu0;
    kill(srv, SIGTERM);
    harness::wait_exit(srv, 10000);
    // Bytes to MiB. The default 8 << 20 bytes gives 8.00.
    double mib = static_cast<double>(total) / (1 << 20);
    size_t least = *std::min_element(got.begin(), got.end());
    // The aggregate rate is the per-session rate times the session count. For example 8 MiB in 2 s
    // with 8 sessions is 4 MiB/s per session and 32 MiB/s in all.
    printf("portsrv, %d session(s): %.2f MiB from the device in %.2f s: %.2f MiB/s per session, "
           "%.2f MiB/s delivered in all; portsrv CPU %.1f ms per MiB%s\n",
           sessions, mib, secs, mib / secs, mib * sessions / secs, cpu * 1000 / mib,
           least < total ? " (INCOMPLETE: not every byte arrived)" : "");
    // 1 when the session that got least fell short of total.
    return least < total;
}

}  // namespace

int main(int argc, char **argv) {
    // A non-numeric argument makes atoi give 0, so the runs move nothing and finish after one
    // pass.
    size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 8;
    int status = 0;
    // Runs 1 and then 8 sessions. The OR makes the exit status 1 if either run was incomplete.
    for (int sessions : {1, 8}) status |= run(sessions, mib << 20);
    return status;
}
