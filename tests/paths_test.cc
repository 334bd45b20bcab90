// The running program's own path after an upgrade in place, and whole-file replacement.
#include "paths.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace {

using quillbay::paths::executable_from_link;

TEST(ExecutablePath, ADeletedSuffixGoesOnlyWhenAFileStandsThereAgain) {
    const std::set<std::string> files
        = { "/usr/bin/quillbay", "/opt/Mis Programas/quillbay", "/opt/raro/quillbay (deleted)" };
    auto is_file = [&](const std::string& p) { return files.contains(p); };
    struct Case {
        const char* link;
        const char* expected;
    } cases[] = {
        { "/usr/bin/quillbay", "/usr/bin/quillbay" },
        // Replaced by an upgrade: the new file stands at the old path.
        { "/usr/bin/quillbay (deleted)", "/usr/bin/quillbay" },
        { "/opt/Mis Programas/quillbay (deleted)", "/opt/Mis Programas/quillbay" },
        // Removed and nothing in its place: the link's text, which names no program either way.
        { "/home/ana/quillbay (deleted)", "/home/ana/quillbay (deleted)" },
        // A program whose own name ends like that, still in place.
        { "/opt/raro/quillbay (deleted)", "/opt/raro/quillbay (deleted)" },
        // Only a suffix counts.
        { "/usr/bin/quillbay (deleted) ", "/usr/bin/quillbay (deleted) " },
        { "/usr/bin/quillbay(deleted)", "/usr/bin/quillbay(deleted)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(executable_from_link(c.link, is_file), c.expected) << c.link;
}

TEST(ReplaceFile, WritesWholeWithItsModeAndCleansUpAsAsked) {
    qtest::TempDir dir;
    const std::string path = dir / "f", temporary = dir / "f.tmp";
    mode_t old = umask(022);
    ASSERT_TRUE(quillbay::paths::replace_file(path, temporary, "uno", 0666, true));
    umask(old);
    EXPECT_EQ(qtest::read_file(path), "uno");
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A stale temporary file from an earlier failure is no obstacle and is gone afterwards.
    qtest::write_file(temporary, "resto");
    ASSERT_TRUE(quillbay::paths::replace_file(path, temporary, "dos", 0600, false));
    EXPECT_EQ(qtest::read_file(path), "dos");
    EXPECT_FALSE(qtest::exists(temporary));

    // The rename fails (a folder stands at the path): the system's text, and the temporary file is kept
    // or removed as asked.
    const std::string folder = dir / "carpeta";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    auto kept = quillbay::paths::replace_file(folder, temporary, "tres", 0600, false);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), quillbay::paths::os_error_text(EISDIR));
    EXPECT_TRUE(qtest::exists(temporary));
    auto removed = quillbay::paths::replace_file(folder, temporary, "tres", 0600, true);
    ASSERT_FALSE(removed);
    EXPECT_FALSE(qtest::exists(temporary));
}

} // namespace
