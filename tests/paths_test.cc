// The running program's own path after an upgrade in place, and whole-file replacement.
#include "paths.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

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

// Every name in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReplaceFile, WritesWholeWithItsModeAndLeavesNoTemporaryFile) {
    qtest::TempDir dir;
    const std::string path = dir / "f";
    mode_t old = umask(022);
    ASSERT_TRUE(quillbay::paths::replace_file(path, "uno", 0666));
    umask(old);
    EXPECT_EQ(qtest::read_file(path), "uno");
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Temporary files that killed writers left (at the old fixed name too) go; other names stay.
    qtest::write_file(path + ".tmp", "resto");
    qtest::write_file(quillbay::paths::temporary_prefix(path) + "abcdefghij", "resto");
    qtest::write_file(path + ".tmpx", "ajeno");
    ASSERT_TRUE(quillbay::paths::replace_file(path, "dos", 0600));
    EXPECT_EQ(qtest::read_file(path), "dos");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "f", "f.tmpx" }));

    // The rename fails (a folder stands at the path): the system's text, and no temporary file is left.
    const std::string folder = dir / "carpeta";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    auto failed = quillbay::paths::replace_file(folder, "tres", 0600);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), quillbay::paths::os_error_text(EISDIR));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "carpeta", "f", "f.tmpx" }));
}

TEST(ReplaceFile, WritersOfTheSamePathAtOnceAllSucceedAndOneWholeTextStays) {
    qtest::TempDir dir;
    const std::string path = dir / "estado.json";
    constexpr int kWriters = 16, kRounds = 50;
    std::vector<std::string> texts;
    texts.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w)
        texts.push_back(std::string(4096 + w, static_cast<char>('a' + w)));
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    threads.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                if (auto done = quillbay::paths::replace_file(path, texts[w], 0600); !done)
                    errors[w] = done.error();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(errors[w], "") << "writer " << w;
    EXPECT_NE(std::find(texts.begin(), texts.end(), qtest::read_file(path)), texts.end());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "estado.json" }));
}

} // namespace
