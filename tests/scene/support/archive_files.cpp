/*
 * Reads and writes whole files, builds content archives, and runs programs or callbacks in child
 * processes, if need be as another user. Programs go through run, which spawns and waits;
 * callbacks go through runAsUser, which forks, so whatever a check changes in memory stays in the
 * child and only its verdict comes back.
 */
#include "scene/support/archive_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "scene/content_archive.h"

extern char** environ;

namespace archive_files {

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeArchive(const std::filesystem::path& path, const std::vector<Section>& sections) {
    ContentArchive archive;
    archive.open(path.c_str(), true);
    // The ASSERT macros return from this function only; a caller that must stop as well has to
    // check for the failure itself.
    ASSERT_TRUE(archive.isOpen());
    for (const Section& s : sections) {
        ASSERT_EQ(archive.openSection(s.name.c_str(), "wb"), SECTION_WRITE);
        ASSERT_EQ(archive.write(s.bytes.data(), s.bytes.size()), s.bytes.size());
        archive.closeSection();
    }
    ASSERT_EQ(archive.close(), 0);
}

int run(const std::vector<std::string>& args, const std::string& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv needs writable strings, so copies owns them and must stay unchanged until the spawn
    // call returns.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool runAsUser(unsigned uid, const std::function<bool()>& check) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid go first: after setuid the process has lost the right to change them.
        // _exit skips the exit handlers and unflushed stdio buffers inherited from the parent.
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runUnprivileged(const std::function<bool()>& check) { return geteuid() != 0 ? check() : runAsUser(65534, check); }

std::filesystem::path makeTestFolder(const std::string& prefix) {
    std::string pattern = testing::TempDir() + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    namespace fs = std::filesystem;
    // mkdtemp makes the folder with mode 0700; the added execute bits let others reach known names
    // inside without listing it.
    fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return pattern;
}

int runAsNobody(std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return run(args);
}

}  // namespace archive_files
