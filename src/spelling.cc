#include "spelling.h"

#include <algorithm>
#include <glib.h>
#include <webkit2/webkit2.h>

namespace quillbay::spelling {
namespace {

bool is_spanish(std::string_view language) {
    return language == "es" || language.starts_with("es_");
}

std::vector<std::string> to_vector(const gchar* const* list) {
    std::vector<std::string> out;
    for (; list && *list; ++list)
        out.emplace_back(*list);
    return out;
}

void set_languages(WebKitWebContext* context, const std::vector<std::string>& languages) {
    std::vector<const char*> list;
    list.reserve(languages.size() + 1);
    for (const auto& language : languages)
        list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, list.data());
}

} // namespace

std::vector<std::string> candidates(std::span<const std::string> language_names) {
    std::vector<std::string> out;
    for (const auto& name : language_names) {
        std::string_view language = name;
        language = language.substr(0, language.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX")
            continue;
        if (std::find(out.begin(), out.end(), language) == out.end())
            out.emplace_back(language);
    }
    if (std::none_of(out.begin(), out.end(), is_spanish))
        out.insert(out.end(), std::begin(kSpanish), std::end(kSpanish));
    return out;
}

std::vector<std::string> keep(std::span<const std::string> loaded) {
    std::vector<std::string> out;
    bool spanish = false;
    for (const auto& language : loaded) {
        if (is_spanish(language)) {
            if (spanish)
                continue;
            spanish = true;
        }
        out.push_back(language);
    }
    return out;
}

void apply(WebKitWebContext* context) {
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    const std::vector<std::string> names = to_vector(g_get_language_names());
    const std::vector<std::string> asked = candidates(names);
    set_languages(context, asked);
    // The engine drops the languages it has no dictionary for; of the fallbacks for Spanish, the first
    // one it found is enough.
    const std::vector<std::string> loaded = to_vector(webkit_web_context_get_spell_checking_languages(context));
    if (std::vector<std::string> kept = keep(loaded); kept != loaded)
        set_languages(context, kept);
}

} // namespace quillbay::spelling
