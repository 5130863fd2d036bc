// orvalis-pack unpack PACKAGE ARCHIVE
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scene/model_package.h"
#include "scene/package_file.h"
#include "scene/package_zip.h"
#include "tools/pack/commands.h"

// Extracts the archive held in a package into a pending file and commits it as the last step. The
// package is opened before the output is begun, so a bad package or password status ends the
// command without touching the destination. Each later failure returns before the commit succeeds.
int unpackCommand(int argc, char** argv) {
    if (argc != 2) return reportUsage("unpack");
    const char* package = argv[0];
    const char* archive = argv[1];
    if (!checkReadable(package)) return EXIT_FAILURE;
    PackageEntry entry;
    PackageStatus status = openPackageEntry(entry, package, packagePassword());
    if (status != PackageStatus::Ok) return reportError("%s %s", package, packageStatusText(status));
    // The archive appears under its name only once it is complete and checked.
    PendingFile out;
    if (!out.begin(archive, 0666)) return reportError("cannot create %s: %s", archive, std::strerror(errno));
    status = extractPackageEntry(entry, out.fd, nullptr);
    // Only this status concerns the output, so it names the archive and adds the errno text; the
    // others describe the package.
    if (status == PackageStatus::WriteFailed) return reportError("cannot write %s: %s", archive, std::strerror(errno));
    if (status != PackageStatus::Ok) return reportError("%s %s", package, packageStatusText(status));
    if (!out.commit(true)) return reportError("cannot write %s: %s", archive, std::strerror(errno));
    return EXIT_SUCCESS;
}
