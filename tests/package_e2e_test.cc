// The Debian package as it lands on a user's disk, unpacked with dpkg -x into a temporary root: the program
// there finds its trust roots and icons from its own folder, shows its window, and offers a tray icon and a
// notification icon that resolve under that root's data folders.
#include "quillbay_config.h"
#include "support/session.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qtest::wait_until;

// The release configuration's service origin: a registration for it is what the packaged program accepts.
constexpr const char* kReleaseOrigin = "https://app.quillbay.com";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Runs the packaged program without a network (when the system allows): it may then try the service as it
// likes, and nothing leaves the machine. The display and bus are reached through file-system sockets, which a
// network namespace keeps. Root may make the namespace directly; others through a user namespace mapping
// their own id, so that the bus still knows them.
std::vector<std::string> offline_prefix() {
    const std::vector<std::vector<std::string>> candidates = {
        { "unshare", "--net" },
        { "unshare", "--user", "--map-current-user", "--net" },
    };
    for (const auto& prefix : candidates) {
        auto argv = prefix;
        argv.emplace_back("true");
        int status = -1;
        qtest::capture(argv, {}, &status);
        if (status == 0)
            return prefix;
    }
    return {};
}

class UnpackedPackage : public qtest::DesktopSession {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        deb_ = trimmed(qtest::read_file(QUILLBAY_DEB_PATH_FILE));
        ASSERT_TRUE(qtest::exists(deb_))
            << "no package at '" << deb_ << "' (built by the package.build test)";
        int status = -1;
        std::string out = qtest::capture({ "dpkg-deb", "-x", deb_, root_.path() }, {}, &status);
        ASSERT_EQ(status, 0) << out;
        // The package's windows carry its own identifier, not this test build's.
        window_class_ = app_id();
    }

    // The package's identifier, from its launcher entry's name: the release configuration's, which need
    // not be the one this test program was built with.
    std::string app_id() const {
        std::string found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_ / "usr/share/applications", ec)) {
            std::string file = e.path().filename().string();
            if (file.ends_with(".desktop"))
                found = file.substr(0, file.size() - 8);
        }
        return found;
    }
    std::string app_config_dir() const { return home_ / (".config/" + app_id()); }
    std::string resources() const { return root_ / "usr/share/quillbay"; }
    std::string theme_root() const { return root_ / "usr/share/icons"; }

    // Starts the tree's program (behind `prefix`) and waits until its tray item is registered.
    std::unique_ptr<qtest::Process> start(const std::vector<std::string>& prefix) {
        std::vector<std::string> argv = prefix;
        argv.push_back(root_ / "usr/bin/quillbay");
        qtest::Env env = env_;
        // The tree's data folder first, as a desktop lists a prefix it knows; the system's stay for what
        // GLib itself needs (settings schemas). Icons are resolved from the tree alone.
        env["XDG_DATA_DIRS"] = root_ / "usr/share:/usr/local/share:/usr/share";
        size_t before = watcher_->items().size();
        auto p = std::make_unique<qtest::Process>(argv, env, home_.path(), home_.path());
        wait_until([&] { return watcher_->items().size() > before || !p->running(); }, 60s);
        return p;
    }

    std::string deb_;
    qtest::TempDir root_;
};

TEST_F(UnpackedPackage, StartsFromItsOwnTreeWithWindowTrayIconAndNotificationIcon) {
    auto p = start(offline_prefix());
    ASSERT_TRUE(p->running()) << p->err();
    ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s)) << p->err();
    EXPECT_EQ(visible_windows()[0].title, "Quillbay");

    // The tray icon: a theme path inside the unpacked resources and a plain name found there alone, and
    // the same name in the tree's hicolor theme.
    const auto& item = watcher_->items().back();
    auto name = qtest::tray_property(bus_->connection(), item, "IconName");
    auto theme_path = qtest::tray_property(bus_->connection(), item, "IconThemePath");
    ASSERT_TRUE(name && theme_path);
    EXPECT_EQ(*theme_path, resources() + "/icons");
    auto drawn = qtest::resolve_tray_icon(*name, *theme_path);
    ASSERT_TRUE(drawn) << *name << " under " << *theme_path;
    EXPECT_TRUE(qtest::image_size(*drawn)) << *drawn;
    EXPECT_TRUE(qtest::resolve_tray_icon(*name, "", { theme_root() })) << *name << " in " << theme_root();

    // The sounds sit where the program resolves them: "sounds/<file>" in the same resource folder.
    for (const char* sound : { "quillbay_moneda.wav", "quillbay_caja.wav", "quillbay_campana.wav",
             "quillbay_sirena.wav", "quillbay_alerta.wav", "quillbay_pulso.wav" })
        EXPECT_TRUE(qtest::exists(resources() + "/sounds/" + sound)) << sound;

    // The notification icon: closing the window sends the tray hint, whose icon name is the executable's
    // file name; the tree's theme has it.
    auto windows = visible_windows();
    ASSERT_TRUE(qtest::send_close_request(display(), windows.front().id));
    ASSERT_TRUE(wait_until([&] { return !notifications_->calls().empty(); })) << p->err();
    const std::string icon = notifications_->calls().front().app_icon;
    EXPECT_EQ(icon, "quillbay");
    EXPECT_TRUE(qtest::resolve_tray_icon(icon, "", { theme_root() })) << icon;

    ASSERT_TRUE(click_tray("Salir"));
    EXPECT_EQ(p->wait(20s), std::optional<int>(0)) << p->err();
}

TEST_F(UnpackedPackage, ReadsTheTrustRootsOfItsOwnTree) {
    auto prefix = offline_prefix();
    if (prefix.empty())
        GTEST_SKIP() << "this system gives a test no network namespace, and the poll loop of the packaged "
                        "program would reach the real service";

    // A registration of the release origin, so that the poll loop starts at once and loads the packaged
    // trust roots; their folder is watched for the program opening them.
    std::filesystem::create_directories(app_config_dir());
    qtest::write_file(app_config_dir() + "/device.json",
        std::string("{\n  \"base\": \"") + kReleaseOrigin
            + "\",\n  \"device\": \"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b\",\n  \"secret\": "
              "\"AbCdEfGh_ij-KLmn0123\"\n}");
    int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(inotify_add_watch(watch_fd, (resources() + "/certs").c_str(), IN_OPEN), 0);
    std::vector<std::string> opened;
    auto drain = [&] {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watch_fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len)
                    opened.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return !opened.empty();
    };

    auto p = start(prefix);
    ASSERT_TRUE(p->running()) << p->err();
    // The stored registration was taken as valid (a release build of the production origin) rather than
    // deleted, and the poll client was built on the tree's root list.
    EXPECT_TRUE(wait_until(drain, 20s)) << p->err();
    close(watch_fd);
    EXPECT_EQ(opened, std::vector<std::string> { "public-roots.pem" });
    EXPECT_TRUE(qtest::exists(app_config_dir() + "/device.json"));
    EXPECT_EQ(p->err().find("[avisos]"), std::string::npos) << p->err();
    ASSERT_TRUE(click_tray("Salir"));
    EXPECT_EQ(p->wait(20s), std::optional<int>(0)) << p->err();
}

// What the launcher and the software centre find in the package: the entry named after the identifier,
// whose icon the tree's hicolor theme has at every usual size and as SVG, and the metainfo beside it.
TEST_F(UnpackedPackage, LauncherEntryIconAndMetainfoAreWhereTheDesktopLooks) {
    const std::string share = root_ / "usr/share";
    const std::string app_id = this->app_id();
    ASSERT_FALSE(app_id.empty()) << "no launcher entry in the package";
    const std::string entry = qtest::read_file(share + "/applications/" + app_id + ".desktop");
    EXPECT_NE(entry.find("\nExec=quillbay\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + app_id + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=" + app_id + "\n"), std::string::npos) << entry;
    for (const std::string& name : { app_id, std::string("quillbay") }) {
        for (const char* size :
            { "16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512" }) {
            std::string png = share + "/icons/hicolor/";
            png.append(size).append("/apps/").append(name).append(".png");
            auto dims = qtest::image_size(png);
            ASSERT_TRUE(dims) << png;
            std::string got = std::to_string(dims->first);
            got.append("x").append(std::to_string(dims->second));
            EXPECT_EQ(got, size) << png;
        }
        std::string svg = share + "/icons/hicolor/scalable/apps/";
        svg.append(name).append(".svg");
        EXPECT_TRUE(qtest::image_size(svg)) << svg;
    }
    const std::string metainfo = qtest::read_file(share + "/metainfo/" + app_id + ".metainfo.xml");
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + app_id + ".desktop</launchable>"),
        std::string::npos);
    EXPECT_NE(metainfo.find("<release version=\"" + std::string(quillbay::config::kVersion) + "\""),
        std::string::npos)
        << metainfo;
}

} // namespace
