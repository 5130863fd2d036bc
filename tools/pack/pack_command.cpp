// orvalis-pack pack ARCHIVE PACKAGE
#include <cstdlib>

#include "scene/model_package.h"
#include "scene/package_zip.h"
#include "tools/pack/commands.h"

// Packs a content archive by handing both paths to writePackage, then turns the returned status
// into an exit code or a message. argv holds just the two operands, so argc must be exactly 2.
int packCommand(int argc, char** argv) {
    if (argc != 2) return reportUsage("pack");
    const char* archive = argv[0];
    const char* package = argv[1];
    if (!checkReadable(archive)) return EXIT_FAILURE;
    switch (writePackage(archive, package, packagePassword(), 0666, true)) {
        case PackageStatus::Ok: return EXIT_SUCCESS;
        case PackageStatus::NotArchive: return reportError("%s is not a content archive", archive);
        case PackageStatus::CannotRead: return reportError("cannot read %s", archive);
        // Remaining statuses are reported against the output path.
        default: return reportError("cannot write %s", package);
    }
}
