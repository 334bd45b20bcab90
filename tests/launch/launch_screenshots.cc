// Renders the launch screen for a person to look at: the loading card, the card of a missing network and
// the maintenance card, in the light and the dark scheme, at the window's default and minimum sizes, each
// into a PNG file. Runs the test build of the page against the stand-in service under its own X server.
//
// launch_screenshots OUTPUT_FOLDER
#include "launch/launch_page.h"
#include "quillbay_config.h"
#include "support/harness.h"

#include <cstdio>
#include <functional>
#include <glib/gstdio.h>
#include <iostream>

namespace {

struct Card {
    const char* name;
    const char* mode; // how the stand-in answers the probes
    const char* query; // waits and time limits of the test build
    std::function<bool(const nlohmann::json&)> ready;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: launch_screenshots OUTPUT_FOLDER\n";
        return 2;
    }
    std::string out = argv[1];
    if (g_mkdir_with_parents(out.c_str(), 0755) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    if (!qtest::Standin::available()) {
        std::cerr << "launch_screenshots: the build's service origin is not a local stand-in\n";
        return 1;
    }
    qtest::TempDir home;
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Left running until the process ends: GTK ends the process when its display goes away under it.
    auto* xvfb = new qtest::Xvfb();
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    gtk_init(nullptr, nullptr);
    qtest::Standin standin;

    // Long waits keep each card still while it is taken.
    const Card cards[] = {
        { "loading", "silent", "?probe=600000&edge=600000",
            [](const nlohmann::json& s) { return s.value("loading", false); } },
        { "offline-net", "silent", "?delays=30&probe=400&edge=300",
            [](const nlohmann::json& s) {
                return s.value("offline", false) && s.value("offTitle", "") == "Sin conexión"
                    && s.value("hint", "").starts_with("Reintentamos");
            } },
        { "offline-srv", "origin-silent", "?delays=30&probe=400&edge=5000",
            [](const nlohmann::json& s) {
                return s.value("offline", false) && s.value("offTitle", "") == "Estamos en mantenimiento"
                    && s.value("hint", "").starts_with("Reintentamos");
            } },
    };
    const std::pair<int, int> sizes[]
        = { { quillbay::config::kWindows[0].width, quillbay::config::kWindows[0].height },
              { quillbay::config::kWindows[0].min_width, quillbay::config::kWindows[0].min_height } };

    int failures = 0;
    for (bool dark : { false, true }) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        for (const auto& card : cards) {
            standin.set_mode("launch", card.mode);
            for (auto [width, height] : sizes) {
                std::string file = out + "/launch-" + card.name + "-" + (dark ? "dark" : "light") + "-"
                    + std::to_string(width) + "x" + std::to_string(height) + ".png";
                qtest::PageWindow page(qtest::launch_test_context(), width, height);
                page.load(qtest::launch_url(card.query));
                bool ready = page.wait_loaded()
                    && qtest::wait_until([&] { return card.ready(page.state()); }, std::chrono::seconds(30));
                bool scheme = page.eval("String(matchMedia('(prefers-color-scheme: dark)').matches)")
                    == (dark ? "true" : "false");
                qtest::pump_for(std::chrono::milliseconds(400));
                if (!ready || !scheme || !page.snapshot(file)) {
                    std::cerr << "launch_screenshots: " << file << " not taken (state " << page.state().dump()
                              << ")\n";
                    ++failures;
                    continue;
                }
                std::cout << file << std::endl;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
