// The one routine that shows a desktop notification (freedesktop Notify over the session bus).
#pragma once

#include <string>

namespace quillbay {

class AppContext;

inline constexpr const char* kSoundHintName = "message-new-instant";

// Returns at once from any thread; the D-Bus exchange runs on the runtime thread and a failure is only
// logged as "[avisos] no se pudo mostrar la notificación: …". A hung notification service blocks nobody.
void notify(const AppContext& app, std::string summary, std::string body, bool with_sound_hint);

} // namespace quillbay
