// Fuzzes the whole load of a model file as `orvalis-pack info` does it: the input is written to a
// file and loaded by the player's loader into a fresh Engine (package or plain archive, then
// every section: watermark image and link, navigation, scene timing, the model records, the sky
// box, scene preparation), and the model is torn down again. Whatever the bytes, nothing may
// crash, hang, read outside a buffer or allocate without bound. Runs in a temporary folder of
// its own, so the cache files of inputs that happen to be packages go with it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/platform.h"
#include "render/engine/engine.h"
#include "render/engine/model_load.h"
#include "render/engine/model_store_ops.h"
#include "scene/package_file.h"

namespace {

struct Folder {
    std::string path;
    Folder() {
        std::string pattern = tempDirectory() + "orvalis-load-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    static const std::string input = folder.path + "/model.pkg";
    {
        const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !writeAll(fd, data, size)) std::abort();
        close(fd);
    }
    auto engine = std::make_unique<Engine>();
    if (!loadModel(*engine, input.c_str())) teardownModel(*engine);
    resetModelStore(*engine, 10.0f, engine->nav.defaultFrontColour, engine->nav.defaultBackColour);
    return 0;
}
