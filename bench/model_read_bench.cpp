// Reading a model against reading its bytes: readModel of an archive holding a generated
// interior of 1M triangles in 200 units (each its own mesh, turned and placed on a grid), and,
// in the same iterations, one read() of the same file into a buffer that is already touched.
// The file is in the page cache for both. Counters: the two times and their ratio. Run with the
// reader's default worker count and with one worker.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "fixtures/fixture_models.h"
#include "render/engine/engine.h"
#include "render/engine/model_reader.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"

namespace {

using Clock = std::chrono::steady_clock;

// The interior written once per run; removed at exit.
struct InteriorFile {
    std::string path = tempDirectory() + "orvalis-bench-interior-" + std::to_string(getpid()) + ".ovca";
    size_t size = 0;

    InteriorFile() {
        if (!writeModelFile(path.c_str(), fixtures::generatedInterior(1000000, 200), ModelFileKind::Archive)) return;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) size = size_t(st.st_size);
    }
    ~InteriorFile() { std::remove(path.c_str()); }
};

const InteriorFile& interior() {
    static InteriorFile file;
    return file;
}

double readWholeFile(const std::string& path, std::vector<char>& buffer) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, buffer.data(), buffer.size()) : -1;
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(n);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadModel_1MTriangles200Units_vs_read(benchmark::State& state) {
    const InteriorFile& file = interior();
    if (file.size == 0) {
        state.SkipWithError("cannot write the interior");
        return;
    }
    std::vector<char> buffer(file.size, 1);
    auto engine = std::make_unique<Engine>();
    readWholeFile(file.path, buffer);   // into the page cache
    // Means for the times, and the ratio of the best of each: one read() of a cached file is
    // short enough that a busy machine's noise swings its mean by a factor of four.
    double modelSeconds = 0.0, bytesSeconds = 0.0;
    double bestModel = 1e30, bestBytes = 1e30;
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const double b = readWholeFile(file.path, buffer);
            bestBytes = std::min(bestBytes, b);
            if (i == 0) bytesSeconds += b;
        }
        resetModelStore(*engine, 10.0f, Vec4{1, 1, 1, 1}, Vec4{1, 1, 1, 1});
        const auto start = Clock::now();
        {
            ContentArchive archive;
            archive.openReadOnly(file.path.c_str());
            ok = readModel(*engine, archive, unsigned(state.range(0))) && ok;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        modelSeconds += seconds;
        bestModel = std::min(bestModel, seconds);
    }
    if (!ok) state.SkipWithError("readModel failed");
    resetModelStore(*engine, 10.0f, Vec4{1, 1, 1, 1}, Vec4{1, 1, 1, 1});
    const double n = double(state.iterations());
    state.counters["readModel_ms"] = 1e3 * modelSeconds / n;
    state.counters["read_ms"] = 1e3 * bytesSeconds / n;
    state.counters["ratio"] = modelSeconds / bytesSeconds;
    state.counters["best_ratio"] = bestModel / bestBytes;
    state.SetBytesProcessed(int64_t(file.size) * state.iterations());
}
// Argument: the reader's worker count (0: its default, one per hardware thread up to 16).
BENCHMARK(BM_ReadModel_1MTriangles200Units_vs_read)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
