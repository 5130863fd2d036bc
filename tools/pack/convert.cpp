// orvalis-pack convert IN OUT --version N [--materials 176|208|240] [--package | --archive]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/model_writer.h"
#include "scene/package_zip.h"
#include "tools/pack/commands.h"

namespace {

// A private copy of a package's archive in the temporary folder, removed when done.
struct ExtractedArchive {
    // Empty while no file exists; once set, the destructor removes that file on every way out of
    // the command.
    std::string path;
    ~ExtractedArchive() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Opens IN read-only: a package through a private extracted copy, or a plain archive in place.
bool openInput(const char* input, ContentArchive& archive, ExtractedArchive& extracted, bool& isPackage) {
    // The status decides among three ways: Ok extracts the entry to a temporary file and opens
    // that, NotZip tries IN itself as an archive, and any other status is reported as a failure.
    // isPackage is set before the branches because convertCommand later uses it to choose the kind
    // of OUT.
    PackageEntry entry;
    const PackageStatus status = openPackageEntry(entry, input, packagePassword());
    isPackage = status == PackageStatus::Ok;
    if (status == PackageStatus::NotZip) {
        archive.openReadOnly(input);
        if (!archive.isOpen()) reportError("%s is neither a package nor a content archive", input);
        return archive.isOpen();
    }
    if (!isPackage) {
        reportError("%s %s", input, packageStatusText(status));
        return false;
    }
    extracted.path = tempDirectory() + "orvalis-convert-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path holds the real file name afterwards and the
    // destructor removes the right file.
    const int fd = mkstemp(extracted.path.data());
    if (fd < 0) {
        // No file was created, so the path is emptied to give the destructor nothing to remove.
        extracted.path.clear();
        reportError("cannot create a file in %s", tempDirectory().c_str());
        return false;
    }
    const PackageStatus extractedStatus = extractPackageEntry(entry, fd, nullptr);
    ::close(fd);
    // Checked only after the descriptor is closed, so a failed extraction leaves none open; path
    // stays set, and the partial file is removed by the destructor.
    if (extractedStatus != PackageStatus::Ok) {
        reportError("%s %s", input, packageStatusText(extractedStatus));
        return false;
    }
    archive.openReadOnly(extracted.path.c_str());
    if (!archive.isOpen()) reportError("%s does not hold a content archive", input);
    return archive.isOpen();
}

// Accepts a whole decimal number from 0 to 100000 and leaves out untouched otherwise. "21" gives
// 21; "21x" fails because end stops at the x, and an empty text because end never moves. A number
// too big for long comes back from strtol as its largest value and fails the range check.
bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end || v < 0 || v > 100000) return false;
    out = int(v);
    return true;
}

}  // namespace

int convertCommand(int argc, char** argv) {
    if (argc < 2) return reportUsage("convert");
    const char* input = argv[0];
    const char* output = argv[1];
    int version = 0, materials = 0;
    int kind = -1;   // -1: as the input, 0: package, 1: plain archive
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        // A missing or malformed value makes this condition false, and the option then falls
        // through the chain to the usage error. When an option is repeated, the last one counts.
        if (option == "--version" && i + 1 < argc && parseInt(argv[i + 1], version)) {
            ++i;
        } else if (option == "--materials" && i + 1 < argc && parseInt(argv[i + 1], materials)) {
            ++i;
        } else if (option == "--package") {
            kind = 0;
        } else if (option == "--archive") {
            kind = 1;
        } else {
            return reportUsage("convert");
        }
    }
    // version is still 0 when --version was not given, so this check also catches the missing
    // option.
    if (modelVersionFromNumber(version) == 0) return reportError("--version must be 10, 20, 21 or 22");
    if (materials != 0 && materials != MATERIAL_LAYOUT_176 && materials != MATERIAL_LAYOUT_208 &&
        materials != MATERIAL_LAYOUT_240)
        return reportError("--materials must be 176, 208 or 240");
    if (!checkReadable(input)) return EXIT_FAILURE;

    ContentArchive archive;
    ExtractedArchive extracted;
    bool isPackage = false;
    if (!openInput(input, archive, extracted, isPackage)) return EXIT_FAILURE;
    std::string error;
    std::optional<ModelDescription> model = readModelDescription(archive, &error);
    // Closed before the result is looked at, so both the error path and the writing go on without
    // the archive.
    archive.close();
    if (!model) return reportError("%s: %s", input, error.c_str());

    model->version = version;
    // Without --materials the layout read from IN is kept.
    if (materials != 0) model->materialLayout = materials;
    // For a package IN, no option gives kind -1 and so a package; --archive gives kind 1, which
    // makes this false and writes a plain archive.
    const bool asPackage = kind == -1 ? isPackage : kind == 0;
    if (!writeModelFile(output, *model, asPackage ? ModelFileKind::Package : ModelFileKind::Archive))
        return reportError("cannot write %s", output);
    return EXIT_SUCCESS;
}
