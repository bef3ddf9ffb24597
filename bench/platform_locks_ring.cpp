// Costs on the data path: an uncontended cross-process lock pair, ring
// buffer block moves of 64 bytes and about 1 KiB, byte-wise reads, and a
// shared-heap allocation with its release.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

void BM_LockPair(benchmark::State &state) {
    for (auto _ : state) {
        shm_signal(3);
        shm_unsignal(3);
    }
}
BENCHMARK(BM_LockPair);

// One block in and the same block out, so the indexes walk round the ring
// and every size sees the wrap.
void BM_PutGetBlock(benchmark::State &state) {
    io_buffer_t b;
    InitBuffer(&b);
    int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> in(n, 'a'), out(n);
    for (auto _ : state) {
        PutBlockInBuffer(&b, in.data(), n);
        GetBlockFromBuffer(out.data(), &b, n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_PutGetBlock)->Arg(64)->Arg(1000);

void BM_GetFromBufferPerByte(benchmark::State &state) {
    io_buffer_t b;
    InitBuffer(&b);
    unsigned char in[1000] = {};
    // The refill is one block copy, small beside 1000 single-byte reads.
    for (auto _ : state) {
        PutBlockInBuffer(&b, in, sizeof in);
        int c;
        while ((c = GetFromBuffer(&b)) >= 0) benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizeof in));
}
BENCHMARK(BM_GetFromBufferPerByte);

// A session entry's worth, with a few dozen live blocks ahead of it.
void BM_ShmMallocFree(benchmark::State &state) {
    std::vector<void *> live;
    for (int i = 0; i < 40; i++) live.push_back(shm_strdup("a user name"));
    for (auto _ : state) {
        void *p = shm_malloc(2108, 2);
        benchmark::DoNotOptimize(p);
        shm_free_str(p);
    }
    for (void *p : live) shm_free_str(p);
}
BENCHMARK(BM_ShmMallocFree);

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/psv-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string area = std::string(dir) + "/area";
    std::vector<uint8_t> img(AREA_SIZE);
    area_format(img.data());
    FILE *f = fopen(area.c_str(), "wb");
    if (!f || fwrite(img.data(), 1, img.size(), f) != img.size() || fclose(f) != 0) return 1;
    setenv("PORTSVC_AREA", area.c_str(), 1);
    char err[256];
    if (area_map(err, sizeof err) != 0) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(area.c_str());
    rmdir(dir);
    return 0;
}
