/*
 * Gives tests whole-file byte reads and writes, plus an archive built by opening, filling and
 * closing one section at a time.
 */
#include "scene/support/archive_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scene/content_archive.h"

namespace archive_files {

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, the same as an empty file.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A failed assertion returns from this helper only, so the calling test keeps running unless it
// checks for fatal failures.
void writeArchive(const std::filesystem::path& path, const std::vector<Section>& sections) {
    ContentArchive archive;
    archive.open(path.c_str(), true);
    ASSERT_TRUE(archive.isOpen());
    for (const Section& s : sections) {
        ASSERT_EQ(archive.openSection(s.name.c_str(), "wb"), SECTION_WRITE);
        ASSERT_EQ(archive.write(s.bytes.data(), s.bytes.size()), s.bytes.size());
        archive.closeSection();
    }
    ASSERT_EQ(archive.close(), 0);
}

}  // namespace archive_files
