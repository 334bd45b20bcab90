#include "autostart.h"
#include "paths.h"
#include "quillbay_config.h"
#include "support/harness.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Whether the folder holds a temporary file of the entry (what a whole-file replacement writes aside).
bool any_temporary(const std::string& folder) {
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
        if (e.path().filename().string().starts_with("Quillbay.desktop.tmp"))
            return true;
    }
    return false;
}

using namespace quillbay;

const std::vector<std::string> kArgs = { "--autostart" };

TEST(AutostartEntry, PlainPathGivesTheEightLinesAsTheyAre) {
    EXPECT_EQ(autostart::entry_text("Quillbay", "/usr/bin/quillbay", kArgs),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Quillbay\n"
        "Comment=Quillbay startup script\n"
        "Exec=/usr/bin/quillbay --autostart\n"
        "StartupNotify=false\n"
        "Terminal=false");
}

TEST(AutostartEntry, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
    struct Case {
        const char* arg;
        const char* written; // as it stands in the file
    } cases[] = {
        { "/usr/bin/quillbay", "/usr/bin/quillbay" },
        { "--autostart", "--autostart" },
        { "/opt/quill-bay_1.0/bin/Quillbay.AppImage", "/opt/quill-bay_1.0/bin/Quillbay.AppImage" },
        { "/home/ana/Mis Programas/quillbay", "\"/home/ana/Mis Programas/quillbay\"" },
        { "/opt/a'b/q", "\"/opt/a'b/q\"" },
        { "/opt/(x)/q", "\"/opt/(x)/q\"" },
        { "/opt/~q&r;s|t<u>v*w?x#y/q", "\"/opt/~q&r;s|t<u>v*w?x#y/q\"" },
        // Inside quotes `"`, `` ` ``, `$` and `\` take a backslash, which the key file then doubles.
        { "/opt/pre$cio/q", "\"/opt/pre\\\\$cio/q\"" },
        { "/opt/a\"b/q", "\"/opt/a\\\\\"b/q\"" },
        { "/opt/a`b/q", "\"/opt/a\\\\`b/q\"" },
        { "/opt/a\\b/q", "\"/opt/a\\\\\\\\b/q\"" },
        // Line breaks and tabs become key-file escapes.
        { "/opt/a\tb/q", "\"/opt/a\\tb/q\"" },
        { "/opt/a\nb/q", "\"/opt/a\\nb/q\"" },
        // A percent sign would start a field code.
        { "/opt/100%/q", "/opt/100%%/q" },
        { "/opt/100% seguro/q", "\"/opt/100%% seguro/q\"" },
        // Written bare, an empty argument would vanish from the command line.
        { "", "\"\"" },
        // Key-file readers strip these from the ends of a value.
        { "\f", "\"\f\"" },
        { "/opt/q\v", "\"/opt/q\v\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(autostart::exec_argument(c.arg), c.written) << c.arg;
}

// What a desktop session does with the entry: GLib's desktop-entry reader finds the program and starts
// it with "--autostart", whatever characters its path holds. (Not "%": GLib looks for the program before
// it undoes the "%%" that the format asks for, so it refuses such an entry whichever way it is written.)
TEST(AutostartEntry, SessionStartsTheProgramFromAnyPath) {
    qtest::TempDir dir;
    for (std::string folder : { "plain", "Mis Programas", "pre$cio `x`", "comillas \"dobles\" y 'simples'",
             "barra\\invertida", "tab\tulador", "(paréntesis) & ; | < > * ? # ~" }) {
        std::string bin = dir / folder;
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0) << folder;
        std::string program = bin + "/quillbay";
        std::string out = dir / "args.txt";
        qtest::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out + "'\n");
        chmod(program.c_str(), 0755);
        ::remove(out.c_str());

        std::string entry = dir / "Quillbay.desktop";
        qtest::write_file(entry, autostart::entry_text("Quillbay", program, kArgs));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << folder;
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << folder;
        g_clear_error(&error);
        g_object_unref(info);
        EXPECT_TRUE(qtest::wait_until([&] { return qtest::read_file(out).find('\n') != std::string::npos; }));
        qtest::wait_until(
            [&] { return qtest::read_file(out).ends_with("--autostart\n"); }, std::chrono::seconds(5));
        EXPECT_EQ(qtest::read_file(out), program + "\n--autostart\n") << folder;
    }
}

TEST(AutostartEntry, AppImageOnlyWhenTheProgramRunsFromIt) {
    struct Case {
        const char* appimage;
        const char* appdir;
        const char* executable;
        const char* expected;
    } cases[] = {
        { "/home/ana/Quillbay.AppImage", "/tmp/.mount_QuillbXYZ", "/tmp/.mount_QuillbXYZ/usr/bin/quillbay",
            "/home/ana/Quillbay.AppImage" },
        { "/home/ana/Quillbay.AppImage", "/tmp/.mount_QuillbXYZ/", "/tmp/.mount_QuillbXYZ/usr/bin/quillbay",
            "/home/ana/Quillbay.AppImage" },
        // An APPIMAGE inherited from another program that started us does not count.
        { "/home/ana/Otro.AppImage", "/tmp/.mount_OtroABC", "/usr/bin/quillbay", "/usr/bin/quillbay" },
        { "/home/ana/Otro.AppImage", "/tmp/.mount_Q", "/tmp/.mount_QQ/usr/bin/quillbay",
            "/tmp/.mount_QQ/usr/bin/quillbay" },
        { "/home/ana/Quillbay.AppImage", nullptr, "/tmp/.mount_Q/usr/bin/quillbay",
            "/tmp/.mount_Q/usr/bin/quillbay" },
        { "", "/tmp/.mount_Q", "/tmp/.mount_Q/usr/bin/quillbay", "/tmp/.mount_Q/usr/bin/quillbay" },
        { nullptr, "/tmp/.mount_Q", "/tmp/.mount_Q/usr/bin/quillbay", "/tmp/.mount_Q/usr/bin/quillbay" },
        // Not valid UTF-8.
        { "/home/ana/Quill\xff.AppImage", "/tmp/.mount_Q", "/tmp/.mount_Q/usr/bin/quillbay",
            "/tmp/.mount_Q/usr/bin/quillbay" },
        { "/home/ana/Programas Ñ/Quillbay.AppImage", "/tmp/.mount_Q", "/tmp/.mount_Q/usr/bin/quillbay",
            "/home/ana/Programas Ñ/Quillbay.AppImage" },
    };
    for (const auto& c : cases) {
        auto getenv = [&](const char* name) -> const char* {
            if (std::string_view(name) == "APPIMAGE")
                return c.appimage;
            if (std::string_view(name) == "APPDIR")
                return c.appdir;
            return nullptr;
        };
        auto path = autostart::program_path(getenv, c.executable);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, c.expected) << (c.appimage ? c.appimage : "(none)") << " " << c.executable;
    }
}

// The service against a real home folder.
class AutostartService : public ::testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home_.path().c_str(), 1);
        // Deliberately elsewhere: the entry does not follow XDG_CONFIG_HOME.
        setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", saved_home_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("APPDIR");
        unsetenv("APPIMAGE");
    }
    std::string entry() const { return home_ / ".config/autostart/Quillbay.desktop"; }
    qtest::TempDir home_;
    std::string saved_home_;
};

TEST_F(AutostartService, EnableWritesTheEntryDisableRemovesIt) {
    autostart::DesktopEntryAutostart service(kArgs);
    ASSERT_EQ(service.is_enabled(), Result<bool>(false));
    // Disabling what is not there is fine.
    ASSERT_TRUE(service.disable());

    mode_t old = umask(022);
    ASSERT_TRUE(service.enable());
    ASSERT_TRUE(service.enable()); // twice: still one entry, same bytes
    umask(old);
    auto exe = paths::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(qtest::read_file(entry()), autostart::entry_text(config::kProductName, *exe, kArgs));
    struct stat st { };
    ASSERT_EQ(stat(entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(qtest::exists(home_ / "xdg/autostart"));
    EXPECT_EQ(service.is_enabled(), Result<bool>(true));

    ASSERT_TRUE(service.disable());
    EXPECT_FALSE(qtest::exists(entry()));
    EXPECT_EQ(service.is_enabled(), Result<bool>(false));
    EXPECT_TRUE(service.disable());
}

TEST_F(AutostartService, RunningFromAnAppImageNamesTheAppImage) {
    auto exe = paths::executable_path();
    auto dir = paths::executable_dir();
    ASSERT_TRUE(exe && dir);
    autostart::DesktopEntryAutostart service(kArgs);
    // As the AppImage runtime leaves it: mounted where this program lies, the image elsewhere.
    setenv("APPDIR", dir->c_str(), 1);
    setenv("APPIMAGE", "/home/ana/Mis Programas/Quillbay-1.0.1.AppImage", 1);
    ASSERT_TRUE(service.enable());
    EXPECT_NE(qtest::read_file(entry()).find(
                  "\nExec=\"/home/ana/Mis Programas/Quillbay-1.0.1.AppImage\" --autostart\n"),
        std::string::npos)
        << qtest::read_file(entry());
    // The same variables around a program that does not run from the image.
    setenv("APPDIR", (home_ / "otra").c_str(), 1);
    ASSERT_TRUE(service.enable());
    EXPECT_EQ(qtest::read_file(entry()), autostart::entry_text(config::kProductName, *exe, kArgs));
}

TEST_F(AutostartService, FailuresComeBackAsSystemTexts) {
    autostart::DesktopEntryAutostart service(kArgs);
    // The autostart folder is a plain file: nothing can be enabled, and nothing is.
    ASSERT_EQ(mkdir((home_ / ".config").c_str(), 0755), 0);
    qtest::write_file(home_ / ".config/autostart", "no soy una carpeta");
    auto enabled = service.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), paths::os_error_text(ENOTDIR));
    EXPECT_EQ(service.is_enabled(), Result<bool>(false));
    EXPECT_TRUE(service.disable());

    // An entry that cannot be removed.
    ::remove((home_ / ".config/autostart").c_str());
    ASSERT_TRUE(service.enable());
    chmod((home_ / ".config/autostart").c_str(), 0555);
    if (geteuid() != 0) {
        auto disabled = service.disable();
        ASSERT_FALSE(disabled);
        EXPECT_EQ(disabled.error(), paths::os_error_text(EACCES));
        EXPECT_EQ(service.is_enabled(), Result<bool>(true));
    }
}

TEST_F(AutostartService, AFullDiskLeavesNoEntryRatherThanAPartialOne) {
    autostart::DesktopEntryAutostart service(kArgs);
    const std::string folder = home_ / ".config/autostart";
    ASSERT_TRUE(paths::create_dir_all(folder));
    std::string result = qtest::in_child([&]() -> std::string {
        if (auto skip = qtest::mount_small_tmpfs(folder, "64k"); !skip.empty())
            return skip;
        qtest::fill_disk(folder);
        auto enabled = service.enable();
        auto now = service.is_enabled();
        return (enabled ? std::string("enabled") : enabled.error()) + "|"
            + (qtest::exists(entry()) ? "entry" : "no entry") + "|"
            + (now ? (*now ? "on" : "off") : now.error()) + "|"
            + (any_temporary(folder) ? "temporary" : "no temporary");
    });
    if (result.starts_with("skip: "))
        GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, paths::os_error_text(ENOSPC) + "|no entry|off|no temporary");
}

TEST_F(AutostartService, AnEntryIsReplacedWholeAndAnOldOneSurvivesAFailedWrite) {
    autostart::DesktopEntryAutostart service(kArgs);
    const std::string folder = home_ / ".config/autostart";
    ASSERT_TRUE(paths::create_dir_all(folder));
    // An entry of an earlier install, with another path: a failed enable must not leave half of it.
    const std::string earlier = autostart::entry_text(config::kProductName, "/opt/viejo/quillbay", kArgs);
    qtest::write_file(entry(), earlier);
    std::string result = qtest::in_child([&]() -> std::string {
        if (auto skip = qtest::mount_small_tmpfs(folder, "64k"); !skip.empty())
            return skip;
        qtest::write_file(entry(), earlier);
        qtest::fill_disk(folder);
        auto enabled = service.enable();
        return (enabled ? std::string("enabled") : enabled.error()) + "|" + qtest::read_file(entry());
    });
    if (result.starts_with("skip: "))
        GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, paths::os_error_text(ENOSPC) + "|" + earlier);
}

} // namespace
