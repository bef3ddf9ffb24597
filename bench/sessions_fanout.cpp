// send_msg_rw_sess against a plain copy of the same bytes into the same
// rings: blocks of 64 bytes and 1 KiB to 1, 8 and 32 read-write sessions.
// bytes_per_second counts the bytes that landed in the rings; the counter
// x_memcpy is the fan-out's time over the plain copy's for the same work,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "sessions/sessions.h"
#include "tests/harness/harness.h"

namespace {

constexpr int kPort = 1;

struct Port {
    harness::TestArea area;
    std::vector<sess_entry_t *> entries;

    explicit Port(int sessions) {
        if (area.load("[port 1]\ntty_name = ttyS9\nmulti_session = yes\n") != 0) {
            fprintf(stderr, "bench: %s\n", area.err().c_str());
            abort();
        }
        for (int i = 0; i < sessions; i++) {
            auth_info_t a{};
            snprintf(a.login_name, sizeof a.login_name, "user%d", i);
            a.port = kPort;
            sess_entry_t *e = alloc_session_entry(&a, SF_RW | SF_RWSRV);
            if (!e) abort();
            e->proc_id = 1;  // another live process
            entries.push_back(e);
        }
    }
    // Empties every ring, as a reader would.
    void reset() {
        for (sess_entry_t *e : entries) e->from_port.rd = e->from_port.wr = 0;
    }
};

// The same bytes with memcpy: what landing in the rings costs at least.
void plain_copy(Port &p, const char *data, int n) {
    for (sess_entry_t *e : p.entries) {
        memcpy(e->from_port.data + e->from_port.wr, data, static_cast<size_t>(n));
        e->from_port.wr += static_cast<uint32_t>(n);
    }
}

void BM_fanout(benchmark::State &state) {
    int len = static_cast<int>(state.range(0)), sessions = static_cast<int>(state.range(1));
    Port p(sessions);
    std::vector<char> block(static_cast<size_t>(len), 'x');
    int fits = len < 1022 ? len : 1022;  // a ring takes 1022 bytes at most
    int64_t rounds = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        p.reset();
        benchmark::DoNotOptimize(send_msg_rw_sess(block.data(), len, SD_FROM_PORT, kPort));
        rounds++;
    }
    double fan = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (sess_entry_t *e : p.entries)
        if (CharsInBuffer(&e->from_port) != fits) state.SkipWithError("a ring got the wrong count");

    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < rounds; i++) {
        p.reset();
        plain_copy(p, block.data(), fits);
        benchmark::ClobberMemory();
    }
    double copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(rounds * fits * sessions);
    state.counters["x_memcpy"] = copy > 0 ? fan / copy : 0;
}

BENCHMARK(BM_fanout)->ArgsProduct({{64, 1024}, {1, 8, 32}});

}  // namespace

BENCHMARK_MAIN();
