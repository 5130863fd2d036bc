// Small file helpers shared by the archive and package tests.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace archive_files
