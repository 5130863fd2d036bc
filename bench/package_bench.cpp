// Opening a package that holds a 200 MB content archive (extraction to the cache file
// included) against Info-ZIP's `unzip -P PASSWORD -p PACKAGE > /dev/null` on the same file,
// timed side by side in each iteration. The "ratio" counter is ours / unzip.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/package_zip.h"

extern char** environ;

namespace {

// 209,715,200 bytes, which sections of 4 MiB fill in exactly 50 steps.
constexpr size_t ARCHIVE_BYTES = size_t(200) << 20;
constexpr size_t SECTION_BYTES = size_t(4) << 20;

// A xorshift generator: the same starting state gives the same sequence, so each run works on
// identical contents. The state must not be 0, since the shifts and xors would keep it at 0.
struct Random {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

// Section contents shaped like a model's: vertex streams of floats on smooth surfaces, light
// maps with gentle gradients and noise, and already-compressed textures that do not deflate.
void fillVertices(std::vector<uint8_t>& bytes, Random& random) {
    auto* floats = reinterpret_cast<float*>(bytes.data());
    const size_t count = bytes.size() / sizeof(float);
    for (size_t i = 0; i + 8 <= count; i += 8) {
        // Eight floats make a vertex and 4096 floats a row of 512 vertices: i = 4104 gives u =
        // 0.08 and v = 0.01. The random terms below add noise that the smooth surface alone would
        // lack.
        const float u = float(i % 4096) * 0.01f, v = float(i / 4096) * 0.01f;
        floats[i + 0] = u;
        floats[i + 1] = v;
        floats[i + 2] = std::sin(u) * std::cos(v) * 3.0f + float(random.next() % 16) * 0.001f;
        floats[i + 3] = 0.0f;
        floats[i + 4] = 0.0f;
        floats[i + 5] = 0.0f;
        floats[i + 6] = 1.0f;
        floats[i + 7] = float(random.next() % 1024) / 1024.0f;
    }
}

void fillLightMap(std::vector<uint8_t>& bytes, Random& random) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Three bytes per pixel and 512 pixels per row: i = 1540 lies in pixel 513, so x = 1, y =
        // 1 and the channel is 1.
        const size_t x = (i / 3) % 512, y = (i / 3) / 512;
        // The sum can pass 255 further down the image; the cast keeps it modulo 256.
        bytes[i] = static_cast<uint8_t>((x / 4 + y / 8 + (i % 3) * 40) + random.next() % 4);
    }
}

void fillTexture(std::vector<uint8_t>& bytes, Random& random) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.next());
}

// Builds the package in its constructor and removes the whole folder in its destructor. A
// constructor cannot return a status, so a failure is left as text in error, and an empty error
// means the package is ready.
struct PackageFixture {
    std::filesystem::path folder;
    std::string package;
    std::string error;

    PackageFixture() {
        char pattern[] = "orvalis-bench-XXXXXX";
        const std::string base = tempDirectory() + pattern;
        // mkdtemp rewrites the X's in place, so it gets a writable, terminated copy. folder is set
        // only after it succeeds, which leaves the destructor nothing to remove otherwise.
        std::vector<char> name(base.begin(), base.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            error = "cannot create a temporary folder";
            return;
        }
        folder = name.data();
        // The cache file lands next to the package and goes away with it.
        setenv("TMPDIR", folder.c_str(), 1);
        const std::string archivePath = (folder / "content.ovca").string();
        package = (folder / "large model.pkg").string();

        ContentArchive archive;
        archive.open(archivePath.c_str(), true);
        Random random{0x9E3779B97F4A7C15ull};
        std::vector<uint8_t> bytes(SECTION_BYTES);
        const char* names[] = {"geometry", "units", "materials", "units", "geometry"};
        for (size_t written = 0, i = 0; written < ARCHIVE_BYTES; written += bytes.size(), ++i) {
            // The cases follow names by index: 0 and 4 are geometry, 1 and 3 units, 2 materials.
            // Fifty sections make ten rounds, so 20 hold vertices, 20 light maps and 10 textures.
            switch (i % 5) {
                case 0: case 4: fillVertices(bytes, random); break;
                case 1: case 3: fillLightMap(bytes, random); break;
                default: fillTexture(bytes, random); break;
            }
            archive.openSection(names[i % 5], "wb");
            archive.write(bytes.data(), bytes.size());
            archive.closeSection();
        }
        // A close that reports failure counts as a failed write, and no package is made from that
        // archive.
        if (!archive.isOpen() || archive.close() != 0) {
            error = "cannot write the archive";
            return;
        }
        if (writePackage(archivePath.c_str(), package.c_str(), packagePassword(), 0600, false) != PackageStatus::Ok)
            error = "cannot write the package";
        std::filesystem::remove(archivePath);
    }
    ~PackageFixture() {
        // With an error_code, remove_all reports file system errors instead of throwing them out
        // of the destructor.
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

// The static is built on the first call, so the costly set-up happens once and outside the timed
// spans; its destructor runs at exit.
PackageFixture& fixture() {
    static PackageFixture instance;
    return instance;
}

// Runs unzip with its output thrown away; answers whether it succeeded.
bool runUnzip(const std::string& package) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string password = packagePassword();
    std::string path = package;
    char program[] = "unzip", passwordFlag[] = "-P", pipeFlag[] = "-p";
    // The arguments reach the program without a shell, so the space in the package's name needs no
    // quoting. argv takes non-const pointers, hence the local copies.
    char* argv[] = {program, passwordFlag, password.data(), pipeFlag, path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number; non-zero means there is no child to
    // wait for.
    const int rc = posix_spawnp(&pid, "unzip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_PackageOpenVsUnzip(benchmark::State& state) {
    PackageFixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    double ours = 0, unzip = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<ModelPackage> package = ModelPackage::open(f.package.c_str(), PackageMode::Read);
        // Opening a section lies inside the timed span, so the measurement covers getting at the
        // contents as well as opening the package.
        const bool opened = package->openSection("geometry", "rb") == SECTION_READ;
        package->close();
        const auto middle = Clock::now();
        const bool unzipped = runUnzip(f.package);
        const auto end = Clock::now();
        if (!opened || !unzipped) {
            state.SkipWithError(opened ? "unzip failed" : "the package did not open");
            return;
        }
        const double oursSeconds = std::chrono::duration<double>(middle - start).count();
        ours += oursSeconds;
        unzip += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(oursSeconds);
    }
    state.counters["ours_s"] = ours / double(state.iterations());
    state.counters["unzip_s"] = unzip / double(state.iterations());
    // 1.5 s against 3 s for unzip gives 0.5, so a value below 1 means the package opened faster.
    state.counters["ratio"] = unzip > 0 ? ours / unzip : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ARCHIVE_BYTES));
}
// Manual time makes the result use SetIterationTime; otherwise the unzip run in the same loop body
// would be counted too.
BENCHMARK(BM_PackageOpenVsUnzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
