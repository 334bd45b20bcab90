/*
 * Starts openbox on a test's display and reads window properties back. The constructor writes the
 * system configuration, with extra rules if given, into a temporary home and returns once openbox
 * has announced itself on the root window. frame_extents() and wm_states() parse xprop's output,
 * and maximized() builds on the latter; caught_up() instead speaks to the X server itself to ping
 * a window.
 */
#include "support/window_manager.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qtest {

namespace {
constexpr const char* kSystemConfig = "/etc/xdg/openbox/rc.xml";
}

Openbox::Openbox(const std::string& display, const std::string& application_rules) {
    // Openbox's own default configuration, so that its usual bindings (double click on the title bar
    // maximizes, Alt+F4 closes) are there; nothing of the developer's own.
    std::string config = read_file(kSystemConfig);
    if (config.empty())
        throw std::runtime_error(std::string("no openbox configuration at ") + kSystemConfig);
    if (!application_rules.empty()) {
        // The last closing tag is used, so the added rules follow those already in the section.
        auto at = config.rfind("</applications>");
        if (at == std::string::npos)
            throw std::runtime_error("openbox configuration without <applications>");
        config.insert(at, application_rules + "\n");
    }
    std::string config_path = home_ / "rc.xml";
    write_file(config_path, config);
    Env env;
    env["HOME"] = home_.path();
    env["DISPLAY"] = display;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    process_ = std::make_unique<Process>(
        std::vector<std::string> { "openbox", "--sm-disable", "--config-file", config_path }, env,
        home_.path());
    bool managing = wait_until([&] {
        if (!process_->running())
            return true;
        // A window manager sets this property on the root window once it manages the display;
        // until then xprop prints no window id.
        auto out = capture({ "xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK" });
        return out.find("window id") != std::string::npos;
    });
    if (!managing || !process_->running())
        throw std::runtime_error("openbox did not start: " + process_->err());
}

Openbox::~Openbox() {
    process_->terminate();
}

FrameExtents frame_extents(const std::string& display, unsigned long id) {
    FrameExtents e;
    auto out = capture({ "xprop", "-display", display, "-id", std::to_string(id), "_NET_FRAME_EXTENTS" });
    auto eq = out.find(" = ");
    // Without the property xprop prints no " = " and the zeros stay. "= 1, 1, 20, 5" gives left 1,
    // right 1, top 20, bottom 5.
    if (eq != std::string::npos)
        std::sscanf(out.c_str() + eq + 3, "%d, %d, %d, %d", &e.left, &e.right, &e.top, &e.bottom);
    return e;
}

std::vector<std::string> wm_states(const std::string& display, unsigned long id) {
    auto out = capture({ "xprop", "-display", display, "-id", std::to_string(id), "_NET_WM_STATE" });
    std::vector<std::string> states;
    auto eq = out.find(" = ");
    if (eq == std::string::npos)
        return states;
    std::istringstream list(out.substr(eq + 3));
    std::string atom;
    while (std::getline(list, atom, ',')) {
        // Strips the space after each comma. For a blank piece the search gives npos, which erases
        // it whole.
        atom.erase(0, atom.find_first_not_of(' '));
        if (!atom.empty())
            states.push_back(atom);
    }
    return states;
}

bool maximized(const std::string& display, unsigned long id) {
    auto states = wm_states(display, id);
    auto has
        = [&](const char* atom) { return std::find(states.begin(), states.end(), atom) != states.end(); };
    // Both are needed, as a window can be maximized in one direction only.
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool caught_up(const std::string& display, unsigned long id, std::chrono::milliseconds timeout) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return false;
    // Many clients may select SubstructureNotify on the root, so listening does not disturb the
    // window manager. It is selected before the ping goes out, so the answer cannot be missed.
    Window root = DefaultRootWindow(dpy);
    // The answer goes to the root window for the window manager; we listen there as well.
    XSelectInput(dpy, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    static long serial = 0;
    // A new stamp per call keeps a late answer to an earlier ping from counting: the second call
    // sends 2 and ignores a 1.
    const long stamp = ++serial;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(id);
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(dpy, id, False, NoEventMask, &event);
    XFlush(dpy);
    bool answered = false;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!answered && std::chrono::steady_clock::now() < end) {
        // XPending keeps XNextEvent from blocking, which would defeat the timeout. Other events on
        // the root are read and dropped.
        while (!answered && XPending(dpy)) {
            XEvent got;
            XNextEvent(dpy, &got);
            answered = got.type == ClientMessage && got.xclient.message_type == protocols
                && static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == stamp;
        }
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(dpy);
    return answered;
}

} // namespace qtest
