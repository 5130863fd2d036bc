// Small file helpers shared by the archive and package tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace archive_files {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

struct Section {
    std::string name;
    std::string bytes;
};

// Writes a new content archive holding the sections in order; fails the running test on error.
void writeArchive(const std::filesystem::path& path, const std::vector<Section>& sections);

// Runs a program (found on PATH) with its standard output going to outputPath; answers its exit
// status, or -1 when it did not run or exit.
int run(const std::vector<std::string>& args, const std::string& outputPath = "/dev/null");
// The same as the user nobody, for files and links another user plants.
int runAsNobody(std::vector<std::string> args);

// Runs check in a child process as the user uid (group uid too, no others); answers whether it
// returned true there.
bool runAsUser(unsigned uid, const std::function<bool()>& check);
// Root ignores file modes: checks that depend on them run as nobody when the test is root.
bool runUnprivileged(const std::function<bool()>& check);

// A new folder in the test's temporary folder named prefix-XXXXXX, open for others to enter
// (mode 0711), for tests that run parts as another user; empty when it cannot be made.
std::filesystem::path makeTestFolder(const std::string& prefix);

// Sets an environment variable (or unsets it, for nullptr) for the object's lifetime.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace archive_files
