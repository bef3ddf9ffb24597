// Writer throughput in time-stamp mode, 80-byte lines in 512-byte chunks,
// side by side with plain write() calls of the same chunks to a file in the
// same run. Each iteration sends 64 KiB of port data both ways; the counters:
//   plain_MBps, writer_MBps  port bytes per second of each way
//   ratio                    writer rate / plain rate
//   moved_per_byte           bytes the size limit moved down per port byte
//                            (read back from /proc/self/io: trunc_file is the
//                            only reader in the loop)
// Run: build-*/bin/bench_buffering_writer
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "buffering/buffering.h"

namespace {

constexpr int kChunk = 512;
constexpr int kLine = 80;
constexpr size_t kRound = 64 * 1024;
constexpr off_t kFileCap = 64 << 20;  // files are emptied past this, outside the timing

std::string port_output() {
    std::string s;
    for (int i = 0; s.size() < kRound; i++) {
        std::string line = std::to_string(i % 1000000) + " interface GigabitEthernet0/1 is up";
        line.resize(kLine - 2, '.');
        s += line + "\r\n";
    }
    s.resize(kRound);
    return s;
}

int temp_file(const char *tag) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/bench_%s.XXXXXX", tag);
    int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return fd;
}

long long bytes_read_so_far() {
    FILE *f = fopen("/proc/self/io", "r");
    long long rchar = 0;
    if (f) {
        if (fscanf(f, "rchar: %lld", &rchar) != 1) rchar = 0;
        fclose(f);
    }
    return rchar;
}

void empty_if_big(int fd) {
    if (lseek(fd, 0, SEEK_END) > kFileCap) {
        if (ftruncate(fd, 0) != 0) abort();
        lseek(fd, 0, SEEK_SET);
    }
}

void BM_StampedWriterVsPlainWrite(benchmark::State &state) {
    const std::string data = port_output();
    int plain_fd = temp_file("plain"), db_fd = temp_file("db");
    if (plain_fd < 0 || db_fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    port_conf_t pc {};
    pc.port_no = 1;
    pc.db_timestamp = 1;
    pc.db_size = int(state.range(0));
    log_acc_t acc {};
    curr_log = &acc;

    using clk = std::chrono::steady_clock;
    double plain_s = 0, writer_s = 0;
    long long moved = 0;
    long long probe = bytes_read_so_far();
    probe = bytes_read_so_far() - probe;  // what one look at the counter reads itself
    for (auto _ : state) {
        auto t0 = clk::now();
        for (size_t at = 0; at < data.size(); at += kChunk)
            if (write(plain_fd, data.data() + at, kChunk) != kChunk) abort();
        auto t1 = clk::now();
        long long r0 = bytes_read_so_far();
        auto t2 = clk::now();
        for (size_t at = 0; at < data.size(); at += kChunk)
            check_file_size(db_fd, data.data() + at, kChunk, 0, &pc, 1);
        auto t3 = clk::now();
        moved += bytes_read_so_far() - r0 - probe;
        plain_s += std::chrono::duration<double>(t1 - t0).count();
        double w = std::chrono::duration<double>(t3 - t2).count();
        writer_s += w;
        state.SetIterationTime(w);
        empty_if_big(plain_fd);
        empty_if_big(db_fd);
    }
    double bytes = double(state.iterations()) * double(kRound);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["plain_MBps"] = bytes / plain_s / 1e6;
    state.counters["writer_MBps"] = bytes / writer_s / 1e6;
    state.counters["ratio"] = plain_s / writer_s;
    state.counters["moved_per_byte"] = double(moved) / bytes;
    curr_log = nullptr;
    close(plain_fd);
    close(db_fd);
}
BENCHMARK(BM_StampedWriterVsPlainWrite)->ArgName("db_size")->Arg(0)->Arg(64)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
