// The five desktop commands that the service's pages call through the bridge: how their arguments are
// bound, what each one does, and the handler that runs every call as a task off the main thread and
// hands its outcome back to the bridge.
#pragma once

#include "bridge.h"
#include "registration.h"
#include "result.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillbay {

class AppContext;
class Poller;
class SoundPlayer;

namespace commands {

inline constexpr std::string_view kOriginMismatch = "El servidor no coincide con la página abierta";
inline constexpr std::string_view kStateUnavailable = registration::kStateUnavailable;
inline constexpr std::string_view kNoAutostart
    = "El inicio automático no está disponible en esta computadora";
inline constexpr std::string_view kAutostartChangeFailed = "No se pudo cambiar el inicio automático: ";

struct DesktopInfo {
    std::string version;
    std::string os;
    bool autostart = false;
    bool has_device = false;
};

// Compact JSON, members in the order version, os, autostart, has_device.
std::string to_json(const DesktopInfo& info);
// {"autostart":<bool>}
std::string autostart_json(bool autostart);

// The arguments of one call, bound in the order its command lists them.
struct Bound {
    std::shared_ptr<Poller> poller;
    std::shared_ptr<SoundPlayer> player;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, bool, std::less<>> flags;
};

// Binds `args` (an object; anything else counts as one without members) for `command`, taking shared
// state from `app`. Fails at the first parameter that cannot be bound, with a text that names the
// argument and the command; for a missing key it contains "missing required key". A command that does
// not exist fails with the bridge's unknown-command text.
Result<Bound> bind(const AppContext& app, std::string_view command, const nlohmann::json& args);

// The command bodies, run on a worker. `page_origin` is the calling page's origin, when there is one.
DesktopInfo desktop_info(
    const AppContext& app, const std::optional<std::string>& page_origin, Poller& poller);
Result<void> desktop_set_device(const AppContext& app, const std::optional<std::string>& page_origin,
    Poller& poller, std::string_view base, std::string_view device, std::string_view secret);
void desktop_clear_device(const AppContext& app, Poller& poller);
Result<bool> desktop_set_autostart(const AppContext& app, bool enabled);
Result<void> desktop_play_sound(const AppContext& app, SoundPlayer& player, std::string_view file);

// Runs `call` with its bound arguments and gives its outcome as the JSON text of the result.
Result<std::string> run(const AppContext& app, std::string_view command, const Bound& bound,
    const std::optional<std::string>& page_origin);

// Starts the command that `call` names as a task on the worker pool and returns at once, giving it
// `reply`; a call whose arguments do not bind is answered before any task starts. False, with `reply`
// untouched, when no command has that name.
bool dispatch(const AppContext& app, bridge::Call& call, bridge::Reply& reply);

// The program's command handler; `app` must outlive it (it is kept in `app`'s own state).
bridge::Handler handler(const AppContext& app);

} // namespace commands
} // namespace quillbay
