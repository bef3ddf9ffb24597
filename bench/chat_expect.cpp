// Cost per received character of chat_expect reading a stream from a pty:
// one poll and one read per character, and a comparison of at most 63
// characters, so the cost must not grow with an expect text longer than 63.
// Arguments: expect text length, characters per stream, time limit on/off.
#include <algorithm>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "chat/chat.h"
#include "tests/harness/harness.h"

namespace {

void BM_ChatExpect(benchmark::State &state) {
    const int len = static_cast<int>(state.range(0));
    const int stream = static_cast<int>(state.range(1));
    chat_timeout = state.range(2) ? 3600 : 0;

    harness::Pty pty;
    int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    std::string text(static_cast<size_t>(len), ' ');
    for (int i = 0; i < len; ++i)
        text[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
    const size_t match = std::min<size_t>(text.size(), 63);
    const std::string feed = std::string(static_cast<size_t>(stream) - match, 'x') + text.substr(0, match);

    for (auto _ : state) {
        state.PauseTiming();
        pty.send(feed);
        state.ResumeTiming();
        if (chat_expect(fd, text.c_str(), nullptr, 0) != 0) {
            state.SkipWithError("expect failed");
            break;
        }
    }
    alarm(0);
    close(fd);
    state.counters["per_char"] = benchmark::Counter(
        static_cast<double>(feed.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ChatExpect)
    ->ArgNames({"len", "stream", "limit"})
    ->Args({4, 2048, 0})
    ->Args({63, 2048, 0})
    ->Args({500, 2048, 0})
    ->Args({4, 2048, 1})
    ->Args({63, 2048, 1})
    ->Args({500, 2048, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
