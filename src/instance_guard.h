// One running instance per user: the first process owns "<app id>.SingleInstance" on the session bus;
// a later one hands its arguments and working directory to it and ends.
#pragma once

#include "gobj.h"

#include <functional>
#include <gio/gio.h>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay::instance_guard {

inline constexpr const char* kInterface = "org.SingleInstance.DBus";
inline constexpr const char* kMethod = "ExecuteCallback";

std::string bus_name(std::string_view app_id); // "<app id>.SingleInstance"
std::string object_path(std::string_view app_id); // "/" + bus name, "." → "/", "-" → "_"

using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class Outcome {
    Primary, // this process owns the name and serves the hand-over
    HandedOver, // another instance took our arguments: exit with status 0
    NoBus, // no session bus: run without the guard
};

struct Guard {
    Outcome outcome = Outcome::NoBus;
    std::string error; // why there is no guard, for NoBus
    GObjectPtr<GDBusConnection> connection; // held for the process's life when Primary
};

// Runs on the main thread before anything else exists; `callback` is later called on the main thread.
Guard claim(std::string_view app_id, const std::vector<std::string>& argv, Callback callback);

} // namespace quillbay::instance_guard
