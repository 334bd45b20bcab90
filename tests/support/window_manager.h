// A real window manager (openbox) on a test's X server, and what it says about a window: the frame it
// drew around it and the states it gave it.
#pragma once

#include "support/harness.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qtest {

class Openbox {
public:
    // `application_rules`: <application> elements put into the default configuration's <applications>,
    // e.g. to make openbox place windows by its own rule.
    explicit Openbox(const std::string& display, const std::string& application_rules = "");
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

private:
    TempDir home_;
    std::unique_ptr<Process> process_;
};

// The frame around a client window (_NET_FRAME_EXTENTS); all 0 without a window manager.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
FrameExtents frame_extents(const std::string& display, unsigned long id);

// The window's _NET_WM_STATE atoms, e.g. "_NET_WM_STATE_MAXIMIZED_VERT".
std::vector<std::string> wm_states(const std::string& display, unsigned long id);
bool maximized(const std::string& display, unsigned long id);

// Returns true once the program that owns `id` has handled every X event that reached it before this
// call: a _NET_WM_PING round trip, which GTK answers in the order of its events. False after `timeout`.
bool caught_up(const std::string& display, unsigned long id,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace qtest
