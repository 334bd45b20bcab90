#include "spelling.h"

#include <algorithm>
#include <glib.h>
#include <webkit2/webkit2.h>

namespace quillbay::spelling {
namespace {

bool is_spanish(std::string_view language) {
    return language == "es" || language.starts_with("es_");
}

// Marks our handlers of a view's first input.
char first_input_tag = 0;

} // namespace

std::vector<std::string> user_languages(std::span<const std::string> language_names) {
    std::vector<std::string> out;
    for (const auto& name : language_names) {
        std::string_view language = name;
        language = language.substr(0, language.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX")
            continue;
        if (std::find(out.begin(), out.end(), language) == out.end())
            out.emplace_back(language);
    }
    return out;
}

std::vector<std::vector<std::string>> attempts(std::span<const std::string> language_names) {
    std::vector<std::string> user = user_languages(language_names);
    if (std::any_of(user.begin(), user.end(), is_spanish))
        return { user };
    std::vector<std::vector<std::string>> out;
    for (std::string_view spanish : kSpanish) {
        out.push_back(user);
        out.back().emplace_back(spanish);
    }
    return out;
}

void apply(WebKitWebContext* context) {
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n)
        names.emplace_back(*n);
    // One list at a time, so that only one Spanish dictionary is ever loaded; the engine drops the
    // languages it has no dictionary for.
    for (const auto& languages : attempts(names)) {
        std::vector<const char*> list;
        list.reserve(languages.size() + 1);
        for (const auto& language : languages)
            list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_spell_checking_languages(context, list.data());
        for (const gchar* const* l = webkit_web_context_get_spell_checking_languages(context); l && *l; ++l) {
            if (is_spanish(*l))
                return;
        }
    }
}

void apply_on_first_input(WebKitWebView* view) {
    // Runs before the page sees the event, which then goes on to it as usual.
    auto on_input = +[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
        g_signal_handlers_disconnect_by_data(widget, &first_input_tag);
        apply(webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget)));
        return FALSE;
    };
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_input), &first_input_tag);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), &first_input_tag);
}

} // namespace quillbay::spelling
