// orvalis-pack: makes and inspects model packages, the password-protected zip files whose one
// entry holds a model's content archive.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "app/command_line.h"
#include "tools/pack/commands.h"

namespace {

// One row of the command table. The usage text serves the full help, a command's own help and its
// usage errors, so a change here shows in all three. Description lines are separated by newlines
// with none at the end, because the printing code adds the last one.
struct Command {
    const char* name;
    const char* usage;         // the arguments after the name
    const char* description;
    int (*run)(int argc, char** argv);
};

// The full help shows the rows in this order. Names must be unique, since the lookup stops at the
// first match, and a row must not be called help, --help, -h or --version, which main handles
// before it looks here.
constexpr Command COMMANDS[] = {
    {"pack", "ARCHIVE PACKAGE",
     "Wraps the content archive ARCHIVE into the package PACKAGE: a zip with the one entry\n"
     "\"content\", deflated and encrypted with the package password. An existing PACKAGE is\n"
     "replaced only once the new one is complete.",
     packCommand},
    {"unpack", "PACKAGE ARCHIVE",
     "Extracts the content archive from the package PACKAGE into the file ARCHIVE, after\n"
     "checking its size, CRC and archive header.",
     unpackCommand},
    {"sections", "FILE",
     "Lists the entries of FILE, a package or a plain content archive, newest first: index,\n"
     "name hash, the section name when it is one the player reads, offset in the data area,\n"
     "size, and the newer entry of the same name that shadows an older one.",
     sectionsCommand},
    {"convert", "IN OUT --version N [--materials 176|208|240] [--package | --archive]",
     "Reads the model in IN (a package or a plain content archive, any format version) and\n"
     "writes it to OUT in format version N (10, 20, 21 or 22), optionally with another material\n"
     "layout. What the older versions cannot hold is dropped: probe radii and levels, unit level\n"
     "offsets, the second and third material colours (layout 176) and animation frames beyond the\n"
     "first (layouts 176 and 208). OUT is of the kind IN is unless --package or --archive says.",
     convertCommand},
    {"info", "PACKAGE",
     "Loads PACKAGE (a package or a plain content archive) the way the player does, without a\n"
     "window, and prints what it holds, one \"name: value\" line each: version, lights and\n"
     "irradiance records (record 0 included), materials (the file's, without the two defaults),\n"
     "geometries, triangles, units, scenes with one \"scene N: NAME\" line per scene (N from 0),\n"
     "reflectors, bounds (min x y z, max x y z) and navigation record size. When the model cannot\n"
     "be loaded it prints the loader's error text and a line with the reason (section, record,\n"
     "what was wrong) and exits with status 1. A plain archive is opened only for reading.",
     infoCommand},
    {"cache", "[clean]",
     "Lists the cache files the player extracted packages to, newest first (last extracted,\n"
     "size, name), with their total and the limit (ORVALIS_CACHE_LIMIT_MB mebibytes, default\n"
     "4096). \"cache clean\" removes them. They live in the private folder orvalis-cache-UID\n"
     "inside the temporary folder ($TMPDIR, else /tmp).",
     cacheCommand},
    {"import", "SCENE PACKAGE [options]",
     "Turns a glTF 2.0 (.gltf, .glb) or Wavefront OBJ (.obj with .mtl) model into a package\n"
     "with light maps baked from its lights, the sun and the sky. Options:\n"
     "  --texel SIZE      light-map texel size in centimetres (default 10)\n"
     "  --quality Q       bake quality: draft, normal (default) or high\n"
     "  --sun AZ,EL       a sun at azimuth AZ (degrees clockwise from +y), elevation EL\n"
     "  --sky NITS        sky luminance at the zenith, cd/m2 (default 3000; 0: no sky)\n"
     "  --scale S         OBJ units to centimetres (default 100: the file is in metres)\n"
     "  --z-up            the OBJ file is z-up (default: y-up)\n"
     "  --lightmap FILE   light map for the glTF file's TEXCOORD_1, used as it is\n"
     "  --single-sided    ignore double-sided materials (no back faces are added)\n"
     "  --exposure X      multiply the automatic light-map exposure by X\n"
     "  --threads N       baking threads (default: every core)\n"
     "  --url URL         watermark link of the package\n"
     "  --no-sky-box      leave out the generated sky box",
     importCommand},
    {"sample", "PACKAGE [--quality Q] [--texel SIZE] [--threads N]",
     "Builds the built-in sample house, bakes its light maps and writes it as a package.",
     sampleCommand},
};

// Prints each command's usage followed by its description, indented by six spaces. The text is cut
// into lines here so that the table can hold it without indentation.
void printHelp() {
    std::printf("Usage: orvalis-pack COMMAND ARGUMENTS...\n\n"
                "Makes and inspects Orvalis model packages: zip files whose one entry holds a content\n"
                "archive of named sections, encrypted with the package password.\n\nCommands:\n");
    for (const Command& command : COMMANDS) {
        std::printf("\n  orvalis-pack %s %s\n", command.name, command.usage);
        std::string_view text = command.description;
        while (!text.empty()) {
            // Takes one line per pass. For "ab\ncd" the newline is at 2, so "ab" is printed and 3
            // characters go, leaving "cd". Then no newline is found, both limits clip to the
            // length 2, and the text becomes empty, which ends the loop. Without the second limit
            // the removal would run past the end.
            const size_t end = std::min(text.find('\n'), text.size());
            std::printf("      %.*s\n", static_cast<int>(end), text.data());
            text.remove_prefix(std::min(end + 1, text.size()));
        }
    }
    std::printf("\n  orvalis-pack --help\n      Shows this text.\n"
                "\n  orvalis-pack --version\n      Shows the version and the build number.\n\n"
                "The package password is taken from the environment variable ORVALIS_PACKAGE_PASSWORD\n"
                "when it is set, else it is the player's built-in default. Exit status: 0 on success,\n"
                "1 when the command failed, 2 for a usage error.\n");
}

// Compares whole names, with case, so abbreviations do not match. The result points into the
// constant table, stays valid for the whole run and is null for an unknown name.
const Command* findCommand(std::string_view name) {
    for (const Command& command : COMMANDS)
        if (name == command.name) return &command;
    return nullptr;
}

}  // namespace

// The fixed return value lets a command report and fail in one statement, as in "return
// reportError(...)". The newline is added here, so messages should not end with their own.
int reportError(const char* format, ...) {
    std::fputs("orvalis-pack: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return EXIT_FAILURE;
}

// The name must be the one in the table for the arguments to appear; with another name the line
// simply ends after it.
int reportUsage(const char* name) {
    const Command* command = findCommand(name);
    std::fprintf(stderr, "orvalis-pack: usage: orvalis-pack %s %s\n", name, command ? command->usage : "");
    return EXIT_USAGE;
}

bool checkReadable(const char* path) {
    // Opening is the test itself, so the system applies its own permission rules. Non-blocking
    // mode keeps a named pipe without a writer from hanging the call, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. A directory also opens this way, so success does
    // not prove a regular file.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // The error text is fetched while the arguments are evaluated, before the printing inside
        // reportError can change errno.
        reportError("cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// Handles the program-wide options first, then looks up the command and hands over the rest of the
// line. The command's return value becomes the exit status.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("orvalis-pack: no command given; see orvalis-pack --help\n", stderr);
        return EXIT_USAGE;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printHelp();
        return EXIT_SUCCESS;
    }
    if (name == "--version") {
        printVersion(stdout, "orvalis-pack");
        return EXIT_SUCCESS;
    }
    const Command* command = findCommand(name);
    if (!command) {
        std::fprintf(stderr, "orvalis-pack: unknown command '%s'; see orvalis-pack --help\n", argv[1]);
        return EXIT_USAGE;
    }
    // Applies only when the help option is the sole argument after the command, as in
    // "orvalis-pack info --help". With further arguments it is passed on to the command like any
    // other. Unlike a usage error, this prints to standard output and succeeds.
    if (argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
        std::printf("Usage: orvalis-pack %s %s\n\n%s\n", command->name, command->usage, command->description);
        return EXIT_SUCCESS;
    }
    // Skips the program and command names: "orvalis-pack info house.pkg" has argc 3, so the
    // command gets a count of 1 and "house.pkg" as argument 0. A command given no arguments gets a
    // count of 0 and must check it before reading any.
    return command->run(argc - 2, argv + 2);
}
