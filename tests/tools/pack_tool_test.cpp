// orvalis-pack run as a program, against Info-ZIP's zip and unzip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "scene/content_archive.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ORVALIS_BINARY_DIR is a string literal set by the build, joined to the program name at compile
// time.
const std::string TOOL = ORVALIS_BINARY_DIR "/orvalis-pack";

// Returns the bytes unchanged. A file that cannot be opened gives an empty vector and no error, so
// callers that need the file to exist check the exit status first.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Zero bytes survive the conversion, because the string is built from a range and not from a C
// string.
std::string readText(const fs::path& path) {
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Replaces what the file held. Binary mode and the string's own length keep zero bytes and line
// ends as they are.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Writes the sections in the order given, and a name may come twice, which the shadowing test
// uses. The ASSERT macros leave only this helper, not the test that called it.
void writeArchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& sections) {
    ContentArchive archive;
    archive.open(path.c_str(), true);
    ASSERT_TRUE(archive.isOpen());
    for (const auto& [name, bytes] : sections) {
        // One section is open at a time: each is closed before the next one starts.
        ASSERT_EQ(archive.openSection(name.c_str(), "wb"), SECTION_WRITE);
        archive.write(bytes.data(), bytes.size());
        archive.closeSection();
    }
    ASSERT_EQ(archive.close(), 0);
}

struct Result {
    // Exit codes run from 0 to 255, so -1 can only mean that the program did not start or did not
    // exit normally.
    int status = -1;
    std::string out, err;
};

// Gives each test its own folder and a controlled environment, and runs programs in them. The
// helpers are public because the setup functions of ErrorCase call them from outside the class.
class PackToolTest : public testing::Test {
public:
    fs::path path(const std::string& name) const { return folder / name; }
    void make(const std::string& name, const std::string& text) { writeFile(path(name), text); }
    // The smallest archive the tests need: a single section.
    void archive(const std::string& name) { writeArchive(path(name), {{"version", "v"}}); }
    // Packs `content` with Info-ZIP as an encrypted entry named "entry"; -j drops the folder from
    // the stored name. The plain file stays behind in the test folder, so a test that compares
    // folder contents must take its snapshot afterwards.
    void zipOf(const std::string& name, const std::string& content, const char* password = "marbleway") {
        writeFile(path("entry"), content);
        run({"zip", "-q", "-j", "-P", password, path(name), path("entry")});
    }

    // Runs a program with the test's environment; its output is collected from files.
    Result run(std::vector<std::string> args) {
        // The redirections apply to the child alone; the test's own output streams are untouched.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The names are fixed, so each run overwrites the output of the one before. A test may
        // read path("stdout") itself when it needs raw bytes, but only until the next run.
        const std::string out = path("stdout").string(), err = path("stderr").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        // The pointers refer to the strings in `args`, which is taken by value and lives until the
        // function returns. The list must end with a null pointer.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // All the strings are built before any pointer to them is taken. Growing the vector can
        // move the strings, which would leave earlier pointers dangling.
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        Result result;
        pid_t pid = 0;
        // A name without a slash, such as zip, is looked up in PATH; TOOL is a full path and is
        // used as it stands.
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The program could not be started, so there is nothing to wait for: status stays -1 and
        // both texts stay empty.
        if (rc != 0) return result;
        int status = 0;
        // A child ended by a signal has no exit code and also leaves -1, so a crash cannot pass
        // for an expected failure with status 1 or 2.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.out = readText(out);
        result.err = readText(err);
        return result;
    }
    // Puts the tool's path in front as argv[0]; the caller gives only the command and its
    // arguments.
    Result pack(std::vector<std::string> args) {
        args.insert(args.begin(), TOOL);
        return run(args);
    }

protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place with a unique ending, so tests running side by side do
        // not share files.
        std::string pattern = testing::TempDir() + "pack-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // TMPDIR points at a folder of its own inside the test folder. Tests can then tell whether
        // the tool left cache or temporary files simply by checking that it is empty.
        fs::create_directory(folder / "tmp");
        environment["TMPDIR"] = (folder / "tmp").string();
        // PATH is handed on so that zip and unzip are found. Nothing else comes from the caller's
        // environment, so a package password set in the shell cannot change the results.
        environment["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    }
    void TearDown() override {
        // With an error code the removal does not throw when a file cannot be deleted, so clean-up
        // does not turn a passed test into a failed one.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    // The complete environment of the programs that run() starts; tests add or erase settings
    // between calls.
    std::map<std::string, std::string> environment;
};

// True when the first line break is also the last character: "a\n" passes, while "a", "a\nb\n" and
// the empty text do not. The check for empty text comes first because back() needs at least one
// character.
bool isOneLine(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The line break that ends the text does not start another entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(PackToolTest, HelpDescribesEveryCommand) {
    const Result help = pack({"--help"});
    // Help that was asked for counts as success and goes to standard output, unlike the usage
    // errors.
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* usage : {"orvalis-pack pack ARCHIVE PACKAGE", "orvalis-pack unpack PACKAGE ARCHIVE",
                              "orvalis-pack sections FILE", "orvalis-pack cache [clean]", "ORVALIS_PACKAGE_PASSWORD"})
        EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
    EXPECT_EQ(help.out.find("marbleway"), std::string::npos) << "the password is never printed";
    const Result one = pack({"sections", "--help"});
    EXPECT_EQ(one.status, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this line.
    EXPECT_EQ(one.out.rfind("Usage: orvalis-pack sections FILE", 0), 0u);
}

// Status 2 stands for a wrong command line; a correct command that fails at its work gives 1, as
// the error cases below expect.
TEST_F(PackToolTest, UsageErrorsAreOneLineAndStatus2) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "orvalis-pack: no command given; see orvalis-pack --help\n"},
        {{"frobnicate"}, "orvalis-pack: unknown command 'frobnicate'; see orvalis-pack --help\n"},
        {{"pack", "only-one"}, "orvalis-pack: usage: orvalis-pack pack ARCHIVE PACKAGE\n"},
        {{"unpack"}, "orvalis-pack: usage: orvalis-pack unpack PACKAGE ARCHIVE\n"},
        {{"sections", "a", "b"}, "orvalis-pack: usage: orvalis-pack sections FILE\n"},
        {{"cache", "wipe"}, "orvalis-pack: usage: orvalis-pack cache [clean]\n"},
    };
    for (const Case& c : cases) {
        const Result r = pack(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// Loading a package leaves its cache file in the private folder; "cache" lists it, "cache
// clean" removes it, and a listing never makes the folder.
TEST_F(PackToolTest, CacheListsAndCleansTheExtractedFiles) {
    // Rebuilt here the way the tool names it, with the effective user id at the end.
    const fs::path cacheFolder = path("tmp") / ("orvalis-cache-" + std::to_string(geteuid()));
    Result r = pack({"cache"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The default limit is 4 GiB, 4096 * 1024 * 1024 bytes.
    EXPECT_EQ(r.out, cacheFolder.string() + "/: 0 cache files, 0 bytes, limit 4294967296 bytes\n");
    EXPECT_FALSE(fs::exists(cacheFolder));

    // One archive is packed under two names, which gives two cache files of equal size; the totals
    // below are therefore 2 * size.
    archive("a.ovca");
    ASSERT_EQ(pack({"pack", path("a.ovca"), path("first.pkg")}).status, 0);
    ASSERT_EQ(pack({"pack", path("a.ovca"), path("second.pkg")}).status, 0);
    pack({"info", path("first.pkg")});   // not a model, but extracted all the same
    pack({"info", path("second.pkg")});
    // The mask leaves only the permission bits, which must be exactly 0700.
    EXPECT_EQ(fs::status(cacheFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The setting counts units of 1024 * 1024 bytes: 7 becomes 7 << 20 = 7340032 in the listing.
    environment["ORVALIS_CACHE_LIMIT_MB"] = "7";
    r = pack({"cache"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> listed = lines(r.out);
    // A heading and one line for each cache file. The test stops here on another count because the
    // lines are indexed next.
    ASSERT_EQ(listed.size(), 3u) << r.out;
    const uint64_t size = fs::file_size(path("a.ovca"));
    EXPECT_EQ(listed[0], cacheFolder.string() + "/: 2 cache files, " + std::to_string(2 * size) + " bytes, limit " +
                             std::to_string(7 << 20) + " bytes");
    EXPECT_NE(listed[1].find("_second.cache"), std::string::npos) << "newest first: " << r.out;
    EXPECT_NE(listed[2].find("_first.cache"), std::string::npos) << r.out;

    r = pack({"cache", "clean"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cacheFolder.string() + "/: removed 2 files, " + std::to_string(2 * size) + " bytes\n");
    // Cleaning removes the files but keeps the folder: is_empty would throw if the folder were
    // gone.
    EXPECT_TRUE(fs::is_empty(cacheFolder));
    EXPECT_EQ(lines(pack({"cache"}).out).size(), 1u);
}

TEST_F(PackToolTest, CacheRefusesAFolderThatIsNotPrivate) {
    const fs::path cacheFolder = path("tmp") / ("orvalis-cache-" + std::to_string(geteuid()));
    fs::create_directory(cacheFolder);
    // The mode given at creation is cut down by the umask, so 0777 is set in a separate step. The
    // folder is empty, which leaves its mode as the only ground for refusal.
    fs::permissions(cacheFolder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const Result r = pack({"cache", "clean"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("has mode 0777, not 0700"), std::string::npos) << r.err;
}

TEST_F(PackToolTest, PackedPackageExtractsWithUnzipAndUnpacksBack) {
    std::string geometry(400000, '\0');
    std::mt19937 random(5);
    // Thirteen different byte values make data that compresses without being trivial, and the
    // fixed seed gives the same bytes in each run.
    for (char& c : geometry) c = char(random() % 13);
    writeArchive(path("model.ovca"), {{"version", "v"}, {"geometry", geometry}});
    const Result packed = pack({"pack", path("model.ovca"), path("model.pkg")});
    EXPECT_EQ(packed.status, 0) << packed.err;
    // A successful pack prints nothing on either stream.
    EXPECT_EQ(packed.out + packed.err, "");
    // unzip -p sends the extracted entry to standard output, which run() keeps in a file; its
    // bytes are compared with the archive next. This also shows that the default password opens
    // the package outside the tool.
    ASSERT_EQ(run({"unzip", "-P", "marbleway", "-p", path("model.pkg")}).status, 0);
    EXPECT_EQ(readFile(path("stdout")), readFile(path("model.ovca")));

    const Result unpacked = pack({"unpack", path("model.pkg"), path("back.ovca")});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(readFile(path("back.ovca")), readFile(path("model.ovca")));
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "nothing is left in the temporary folder";
}

TEST_F(PackToolTest, UnpacksAnInfoZipPackage) {
    writeArchive(path("content"), {{"lights", std::string(5000, 'L')}});
    // The opposite direction: zip makes the package and the tool has to open it.
    ASSERT_EQ(run({"zip", "-q", "-j", "-P", "marbleway", path("made.zip"), path("content")}).status, 0);
    const Result r = pack({"unpack", path("made.zip"), path("out.ovca")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("out.ovca")), readFile(path("content")));
}

TEST_F(PackToolTest, PasswordComesFromTheSetting) {
    writeArchive(path("content"), {{"units", "u"}});
    environment["ORVALIS_PACKAGE_PASSWORD"] = "a different one";
    ASSERT_EQ(pack({"pack", path("content"), path("p.pkg")}).status, 0);
    // unzip -t decrypts the entry and verifies its checksum without writing it.
    EXPECT_EQ(run({"unzip", "-P", "a different one", "-t", path("p.pkg")}).status, 0);
    // The setting must replace the default password, so the default no longer opens the package.
    EXPECT_NE(run({"unzip", "-P", "marbleway", "-t", path("p.pkg")}).status, 0);
    EXPECT_EQ(pack({"sections", path("p.pkg")}).status, 0);
    // Without the setting the tool goes back to its default password, which does not fit this
    // package.
    environment.erase("ORVALIS_PACKAGE_PASSWORD");
    const Result r = pack({"sections", path("p.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_EQ(r.err.find("a different one"), std::string::npos);
}

// Formats the hash as the listing prints it: "0x" and eight digits, padded with zeros so that the
// columns stay aligned. With the closing zero this takes 11 of the 16 bytes.
std::string hexHash(const char* name) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", fnv1Hash(name));
    return hex;
}

TEST_F(PackToolTest, SectionsListsNewestFirstWithShadowing) {
    // The data lies end to end in writing order, so the offsets are 0, 4, 6 and 9 for sizes 4, 2,
    // 3 and 4. The second "version" is entry 3 and shadows entry 0. "custom" is not a name the
    // player reads, so its row shows a dash.
    writeArchive(path("model.ovca"), {{"version", "1234"}, {"lights", "ll"}, {"custom", "ccc"}, {"version", "5678"}});
    ASSERT_EQ(pack({"pack", path("model.ovca"), path("model.pkg")}).status, 0);
    // index, hash, name when the player reads it, offset in the data area, size, shadowing entry
    const std::vector<std::string> expectedRows = {
        "index  hash        name            offset        size  shadowed by",
        "    3  " + hexHash("version") + "  version              9           4",
        "    2  " + hexHash("custom") + "  -                    6           3",
        "    1  " + hexHash("lights") + "  lights               4           2",
        "    0  " + hexHash("version") + "  version              0           4  3",
    };
    for (const char* file : {"model.ovca", "model.pkg"}) {
        const Result r = pack({"sections", path(file)});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_EQ(out.size(), 1 + expectedRows.size()) << r.out;
        const std::string kind = std::string(file) == "model.pkg" ? "package" : "content archive";
        // Both files report the same size, so for a package the figure is that of the archive
        // inside and not of the zip file.
        EXPECT_EQ(out[0], path(file).string() + ": " + kind + ", 49189 bytes, 4 entries");
        for (size_t i = 0; i < expectedRows.size(); ++i) EXPECT_EQ(out[i + 1], expectedRows[i]);
    }
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "listing a package leaves no cache file";
}

// One failing command. The setup receives the fixture as an argument because the cases are created
// before any fixture exists.
struct ErrorCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(PackToolTest&)> setup;
    std::vector<std::string> args;   // the command, then file names inside the test folder
    const char* message;             // what the one line on standard error contains
};

class PackToolErrorTest : public PackToolTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(PackToolErrorTest, FailsWithOneLineAndWritesNothing) {
    const ErrorCase& c = GetParam();
    // The setup runs before the snapshot, so the files it makes count as already there.
    c.setup(*this);
    writeFile(path("existing"), "keep me");
    // run() itself writes these two files, so they are left out of both comparisons.
    auto isOutput = [](const std::string& name) { return name == "stdout" || name == "stderr"; };
    std::map<std::string, Bytes> before;   // every entry of the folder, with the bytes of files
    for (const auto& item : fs::directory_iterator(folder))
        if (!isOutput(item.path().filename()))
            before[item.path().filename()] = item.is_regular_file() ? readFile(item.path()) : Bytes{};
    // The command is passed as it is; the remaining words are turned into full paths in the test
    // folder.
    std::vector<std::string> args = {c.args[0]};
    for (size_t i = 1; i < c.args.size(); ++i) args.push_back(path(c.args[i]));
    const Result r = pack(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("orvalis-pack: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& [name, bytes] : before) {
        if (!fs::is_regular_file(path(name))) continue;
        EXPECT_EQ(readFile(path(name)), bytes) << name;
    }
    // A half-written output or a temporary file next to the target would show up here as a new
    // name.
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename();
        EXPECT_TRUE(before.count(name) || isOutput(name)) << "made " << name;
    }
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// The fixed seed gives the same bytes in each run. They hardly compress, so a zip made from them
// stays about as large as its content.
std::string randomText(size_t size) {
    std::mt19937 random(9);
    std::string text(size, '\0');
    for (char& ch : text) ch = char(random());
    return text;
}

// The cases that name "existing" as their output check that a failed command leaves the old file's
// bytes alone; the others check that no output appears. The last function turns each case's name
// into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackToolErrorTest,
    testing::Values(
        ErrorCase{"PackMissingArchive", [](PackToolTest&) {}, {"pack", "missing.ovca", "out.pkg"}, "cannot open"},
        ErrorCase{"PackDocument", [](PackToolTest& fixture) { fixture.make("doc.txt", "a letter\n"); },
                  {"pack", "doc.txt", "out.pkg"}, "is not a content archive"},
        ErrorCase{"PackOverAnExistingFile", [](PackToolTest& fixture) { fixture.make("doc.txt", "a letter\n"); },
                  {"pack", "doc.txt", "existing"}, "is not a content archive"},
        ErrorCase{"PackIntoMissingFolder", [](PackToolTest& fixture) { fixture.archive("a.ovca"); },
                  {"pack", "a.ovca", "no-such-folder/out.pkg"}, "cannot write"},
        ErrorCase{"UnpackRandomBytes", [](PackToolTest& fixture) { fixture.make("random.bin", randomText(70000)); },
                  {"unpack", "random.bin", "existing"}, "is not a zip package"},
        ErrorCase{"UnpackWrongPassword",
                  [](PackToolTest& fixture) {
                      // A valid archive goes into the zip, so the password is the only thing wrong
                      // with it.
                      fixture.archive("a.ovca");
                      fixture.zipOf("wrong.zip", readText(fixture.path("a.ovca")), "not the password");
                  },
                  {"unpack", "wrong.zip", "existing"}, "cannot be opened with the package password"},
        ErrorCase{"UnpackZipOfDocument", [](PackToolTest& fixture) { fixture.zipOf("doc.zip", randomText(60000)); },
                  {"unpack", "doc.zip", "out.ovca"}, "does not hold a content archive"},
        ErrorCase{"SectionsRandomBytes", [](PackToolTest& fixture) { fixture.make("random.bin", randomText(70000)); },
                  {"sections", "random.bin"}, "is neither a package nor a content archive"},
        ErrorCase{"SectionsEmptyFile", [](PackToolTest& fixture) { fixture.make("empty", ""); }, {"sections", "empty"},
                  "is neither a package nor a content archive"},
        ErrorCase{"SectionsFolder", [](PackToolTest& fixture) { fs::create_directory(fixture.path("dir")); },
                  {"sections", "dir"}, "is neither a package nor a content archive"},
        ErrorCase{"SectionsMissing", [](PackToolTest&) {}, {"sections", "missing"}, "No such file or directory"}),
    [](const testing::TestParamInfo<ErrorCase>& test) { return std::string(test.param.name); });

}  // namespace
