// One running instance per user: the first process owns "<app id>.SingleInstance" on the session bus;
// a later one hands its arguments and working directory to it and ends.
//
// The hand-over itself is the one call every version knows (ExecuteCallback with argv and cwd). A later
// start that has an activation token first leaves it with a call of a second interface that it expects no
// answer to; a running instance that knows that interface keeps the note for the ExecuteCallback that the
// same sender makes next, and one that does not simply drops the call. So an older instance still shows its
// window, and an older sender still reaches a newer instance, which then presents without a token.
#pragma once

#include "activation.h"
#include "gobj.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay::instance_guard {

inline constexpr const char* kInterface = "org.SingleInstance.DBus";
inline constexpr const char* kMethod = "ExecuteCallback";
inline constexpr const char* kActivationInterface = "com.quillbay.SingleInstance.Activation";
inline constexpr const char* kNoteMethod = "NoteActivation"; // (s token, u timestamp), no reply
// The answer of an instance that is ending to a hand-over: the later start waits for the name instead.
inline constexpr const char* kEndingError = "com.quillbay.SingleInstance.Error.Ending";
// How long a later start waits for an ending instance to let go of the name: longer than "Salir" takes.
inline constexpr std::chrono::milliseconds kEndingWait { 15000 };

std::string bus_name(std::string_view app_id); // "<app id>.SingleInstance"
std::string object_path(std::string_view app_id); // "/" + bus name, "." → "/", "-" → "_"

using Callback = std::function<void(std::vector<std::string> argv, std::string cwd, Activation activation)>;

enum class Outcome {
    Primary, // this process owns the name and serves the hand-over
    HandedOver, // another instance took our arguments: exit with status 0
    NoBus, // no session bus: run without the guard
    NoneRunning, // only from hand_over_only: nobody owns the name
};

// Set once the instance has begun to end ("Salir"): from then on a later start is told so, and waits until
// this process has let go of the name, rather than handing its request to one that will show nothing.
struct EndingMark {
    std::atomic<bool> set { false };
};

struct Guard {
    Outcome outcome = Outcome::NoBus;
    std::string error; // why there is no guard, for NoBus
    GObjectPtr<GDBusConnection> connection; // held for the process's life when Primary
    std::shared_ptr<EndingMark> ending = std::make_shared<EndingMark>();
};

// Runs on the main thread before anything else exists; `callback` is later called on the main thread.
// `activation` is what the launcher gave this process, passed on when another instance runs.
Guard claim(std::string_view app_id, const std::vector<std::string>& argv, const Activation& activation,
    Callback callback);

// Hands `argv` to a running instance without ever taking the name (a request that must start nothing
// when no instance runs): HandedOver, NoneRunning, or NoBus with the error.
Guard hand_over_only(std::string_view app_id, const std::vector<std::string>& argv);

} // namespace quillbay::instance_guard
