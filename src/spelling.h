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

// Turns spell checking on for `context`. Main thread. Loading a dictionary takes the engine a good part
// of a second on this thread, so the program does it once its window shows a page (see below).
void apply(WebKitWebContext* context);

// Calls apply() for the view's context once the view has finished its first load.
void apply_after_first_load(WebKitWebView* view);

} // namespace quillbay::spelling
