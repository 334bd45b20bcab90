// Where the program looks for its sounds, icons and trust roots: beside itself in the build tree, else in
// the data folder of whatever tree holds its executable.
#include "app_context.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

void make_dirs(const std::string& path) {
    std::string partial;
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        mkdir(partial.c_str(), 0755);
    }
}

TEST(ResourceDir, FollowsTheExecutableWhereverTheTreeIs) {
    qtest::TempDir t;
    make_dirs(t / "build/sounds");
    make_dirs(t / "root/usr/bin");
    make_dirs(t / "root/usr/share/quillbay/sounds");
    make_dirs(t / "opt/q/bin");
    struct Case {
        std::string exe_dir;
        std::string expected;
    } cases[] = {
        // The build tree: resources were placed beside the program.
        { t / "build", t / "build" },
        // A package unpacked under some root, and the same layout under another prefix.
        { t / "root/usr/bin", t / "root/usr/share/quillbay" },
        { t / "opt/q/bin", t / "opt/q/share/quillbay" },
        { "/usr/bin", "/usr/share/quillbay" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillbay::AppContext::resource_dir_for(c.exe_dir), c.expected) << c.exe_dir;
}

TEST(ResourceDir, ResolvesRelativeNamesInsideItAndRefusesOthers) {
    quillbay::AppContext app("/r/usr/share/quillbay");
    EXPECT_EQ(
        app.resolve_resource("sounds/quillbay_caja.wav"), "/r/usr/share/quillbay/sounds/quillbay_caja.wav");
    EXPECT_EQ(app.resolve_resource("certs/public-roots.pem"), "/r/usr/share/quillbay/certs/public-roots.pem");
    for (const char* bad : { "", "/etc/passwd", "../x", "sounds/../../x" })
        EXPECT_FALSE(app.resolve_resource(bad)) << bad;
    EXPECT_EQ(quillbay::AppContext("").resolve_resource("sounds/x.wav").error(), "unknown path");
}

} // namespace
