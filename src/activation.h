// What the desktop hands a program so that its window may take the focus: an activation token (Wayland's
// xdg-activation, or an X11 startup id) and, on X11, the time of the user's event. Compositors raise a
// window only for a request that carries one of them.
#pragma once

#include <cstdint>
#include <string>

namespace quillbay {

struct Activation {
    std::string token; // empty: none was handed over
    std::uint32_t timestamp = 0; // X11 server time of the user's event; 0: none
};

} // namespace quillbay
