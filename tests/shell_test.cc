/*
 * Compares what the shell's small lookup functions return, and the constants behind them, with
 * literal values: the autostart flag, the D-Bus names, the main window's settings and the tray
 * library list. Each test builds its own input and shares no state, so order doesn't matter.
 * Failed lookups return an error text that is compared too, so rewording a message or changing a
 * window setting means updating the expectation here.
 */
#include "instance_guard.h"
#include "shell.h"
#include "tray.h"

#include <gtest/gtest.h>

namespace {

TEST(AutostartFlag, OnlyTheExactArgumentAnywhereCounts) {
    struct Case {
        std::vector<std::string> argv;
        bool expected;
    } cases[] = {
        { { "quillbay" }, false },
        { { "quillbay", "--autostart" }, true },
        { { "quillbay", "--x", "--autostart", "y" }, true },
        { { "--autostart" }, true }, // the program path counts too
        { { "quillbay", "--Autostart" }, false },
        { { "quillbay", "--AUTOSTART" }, false },
        { { "quillbay", "--autostart=1" }, false },
        { { "quillbay", "--autostart " }, false },
        { { "quillbay", "-autostart" }, false },
        { { "quillbay", "autostart" }, false },
        { { "quillbay", "---autostart" }, false },
    };
    for (const auto& c : cases) {
        // The brackets make stray spaces visible on failure: "[quillbay][--autostart ]".
        std::string joined;
        for (const auto& a : c.argv)
            joined += "[" + a + "]";
        EXPECT_EQ(quillbay::started_by_autostart(c.argv), c.expected) << joined;
    }
}

TEST(InstanceGuard, NamesFollowTheApplicationIdentifier) {
    EXPECT_EQ(quillbay::instance_guard::bus_name("com.quillbay.app"), "com.quillbay.app.SingleInstance");
    EXPECT_EQ(quillbay::instance_guard::object_path("com.quillbay.app"), "/com/quillbay/app/SingleInstance");
    // Dots become slashes and hyphens underscores, because a D-Bus object path element allows only
    // letters, digits and underscores.
    EXPECT_EQ(quillbay::instance_guard::object_path("com.quill-bay.my-app"),
        "/com/quill_bay/my_app/SingleInstance");
}

TEST(WindowDefinition, MainIsConfiguredAndItsAbsenceIsNamed) {
    auto main = quillbay::find_window_def(quillbay::config::kWindows, "main");
    // Stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(main);
    EXPECT_EQ((*main)->title, "Quillbay");
    EXPECT_EQ((*main)->width, 1280);
    EXPECT_EQ((*main)->height, 820);
    EXPECT_EQ((*main)->min_width, 380);
    EXPECT_EQ((*main)->min_height, 600);
    EXPECT_TRUE((*main)->center);
    EXPECT_FALSE((*main)->create);
    EXPECT_EQ((*main)->url, "index.html");

    // An empty list forces the failure whatever the configuration holds.
    auto missing = quillbay::find_window_def({}, "main");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "falta la ventana \"main\" en app.json");
}

TEST(TrayLibrary, ErrorNamesEveryLibraryTriedInOrder) {
    const char* names[] = { "libnope-indicator.so.1", "libnada.so" };
    auto loaded = quillbay::tray::load(names);
    ASSERT_FALSE(loaded);
    // Only the joined list is matched, in the order given; the text around it is free.
    EXPECT_NE(loaded.error().find("libnope-indicator.so.1, libnada.so"), std::string::npos) << loaded.error();
}

TEST(TrayLibrary, DefaultOrderPrefersAyatana) {
    // Must stop the test on a mismatch, or the indexing below could run past the end.
    ASSERT_EQ(quillbay::tray::kLibraries.size(), 4u);
    EXPECT_STREQ(quillbay::tray::kLibraries[0], "libayatana-appindicator3.so.1");
    EXPECT_STREQ(quillbay::tray::kLibraries[1], "libappindicator3.so.1");
    EXPECT_STREQ(quillbay::tray::kLibraries[2], "libayatana-appindicator3.so");
    EXPECT_STREQ(quillbay::tray::kLibraries[3], "libappindicator3.so");
}

} // namespace
