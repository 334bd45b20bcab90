// Spell checking in the web view's text fields, in the user's languages and in Spanish, the language of
// the service. The choice of languages is pure; apply() hands it to the web engine, which keeps only the
// languages whose dictionaries are installed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillbay::spelling {

// Spanish as the service writes it first, then the dictionaries other systems ship it under.
inline constexpr std::string_view kSpanish[] = { "es_AR", "es_ES", "es" };

// The dictionaries to ask for, in order: the user's languages as GLib lists them ("es_AR.UTF-8",
// "es_AR", "es", "C"), without codeset, modifier, "C" and "POSIX" and without repeats, then every name
// of `kSpanish` when none of the user's languages is Spanish.
std::vector<std::string> candidates(std::span<const std::string> language_names);

// Of the dictionaries that the engine could load (`loaded`, in the order asked), all but the Spanish ones
// after the first: one Spanish dictionary is enough.
std::vector<std::string> keep(std::span<const std::string> loaded);

// Turns spell checking on for `context` with the languages above. Main thread.
void apply(WebKitWebContext* context);

} // namespace quillbay::spelling
