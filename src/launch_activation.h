// The activation a launcher hands a new process in its environment: XDG_ACTIVATION_TOKEN (Wayland's
// xdg-activation) and DESKTOP_STARTUP_ID (X11 startup notification, which GIO sets to the same token on
// Wayland). A second start passes it on to the running window; the first start gives it to GDK for its own
// first window.
#pragma once

#include "activation.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillbay::launch_activation {

// Tokens come from other processes and travel over the bus: printable ASCII, at most this long.
inline constexpr std::size_t kMaxToken = 1024;
bool usable_token(std::string_view token);

// The X server time an X11 startup id carries at its end ("…_TIME<digits>"); 0 when it has none.
std::uint32_t startup_id_time(std::string_view startup_id);

// The activation from the two variables (absent ones as nullopt): the xdg-activation token first, else
// the startup id; the event time from the startup id. An unusable value counts as absent.
Activation from_values(
    std::optional<std::string_view> xdg_activation_token, std::optional<std::string_view> desktop_startup_id);

// Reads both variables and removes them from this process's environment, so that nothing it starts
// (a link handler, the web engine's processes) inherits a token that is not meant for it.
Activation take_from_environment();

// The first start: lets GDK see the token as the startup id of the first window it maps. Call before
// the display is opened; GDK removes the variable again once it has read it.
void hand_to_gdk(const Activation& activation);

} // namespace quillbay::launch_activation
