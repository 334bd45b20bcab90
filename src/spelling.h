// Spell checking in the web view's text fields, in the user's languages and in Spanish, the language of
// the service. Which languages to ask for is pure; the web engine keeps only those whose dictionaries
// are installed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quillbay::spelling {

// Spanish as the service writes it first, then the names other systems ship its dictionary under.
inline constexpr std::string_view kSpanish[] = { "es_AR", "es_ES", "es" };

// The user's languages as GLib lists them ("es_AR.UTF-8", "es_AR", "es", "C"), without codeset,
// modifier, "C" and "POSIX" and without repeats.
std::vector<std::string> user_languages(std::span<const std::string> language_names);

// The language lists to try in turn until the engine has loaded a Spanish dictionary: the user's own
// languages alone when one of them is Spanish, else the user's languages with each name of `kSpanish`.
std::vector<std::vector<std::string>> attempts(std::span<const std::string> language_names);

// Turns spell checking on for `context`. Main thread. Loading a dictionary takes the engine 0.1 to 0.2 s
// on this thread and keeps some 7 MiB, so the program does it only when it is about to be needed (below).
void apply(WebKitWebContext* context);

// Calls apply() for the view's context on the first key or mouse button press in the view: before the
// first character is typed, but never during start-up, nor in a program that only waits in the tray.
void apply_on_first_input(WebKitWebView* view);

} // namespace quillbay::spelling
