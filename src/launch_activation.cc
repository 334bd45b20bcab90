/*
 * Reads the launcher's two environment variables, filters them and turns them into an Activation.
 * take_from_environment copies and clears the variables, then from_values picks token and time;
 * hand_to_gdk later puts a chosen token back.
 */
#include "launch_activation.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quillbay::launch_activation {

// Accepts '!' to '~', so a space is refused, and so are bytes above 127 whether char is signed or
// not.
bool usable_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxToken)
        return false;
    for (char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

// Takes the last mark: "a_TIME5_TIME42" gives 42. Trailing text or a number beyond 32 bits gives
// 0.
std::uint32_t startup_id_time(std::string_view startup_id) {
    constexpr std::string_view kMark = "_TIME";
    auto at = startup_id.rfind(kMark);
    if (at == std::string_view::npos)
        return 0;
    std::string_view digits = startup_id.substr(at + kMark.size());
    std::uint32_t time = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return 0;
    return time;
}

// Token and time are chosen separately, so an xdg token can go with the startup id's time.
Activation from_values(std::optional<std::string_view> xdg_activation_token,
    std::optional<std::string_view> desktop_startup_id) {
    Activation activation;
    const bool startup_ok = desktop_startup_id && usable_token(*desktop_startup_id);
    if (xdg_activation_token && usable_token(*xdg_activation_token))
        activation.token = std::string(*xdg_activation_token);
    else if (startup_ok)
        activation.token = std::string(*desktop_startup_id);
    if (startup_ok)
        activation.timestamp = startup_id_time(*desktop_startup_id);
    return activation;
}

Activation take_from_environment() {
    auto read = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    auto xdg = read("XDG_ACTIVATION_TOKEN");
    auto startup = read("DESKTOP_STARTUP_ID");
    // The values are already copied, as unsetenv may invalidate what getenv returned. No other
    // thread should be using the environment meanwhile.
    unsetenv("XDG_ACTIVATION_TOKEN");
    unsetenv("DESKTOP_STARTUP_ID");
    return from_values(xdg ? std::optional<std::string_view>(*xdg) : std::nullopt,
        startup ? std::optional<std::string_view>(*startup) : std::nullopt);
}

// Without a token the environment stays untouched; the timestamp is not passed on separately.
void hand_to_gdk(const Activation& activation) {
    if (!activation.token.empty())
        setenv("DESKTOP_STARTUP_ID", activation.token.c_str(), 1);
}

} // namespace quillbay::launch_activation
