#include "spelling.h"
#include "support/harness.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

using quillbay::spelling::attempts;
using quillbay::spelling::user_languages;
using Names = std::vector<std::string>;

TEST(SpellingLanguages, TheUsersLanguagesWithoutCodesetModifierCOrRepeats) {
    struct Case {
        const char* what;
        Names names;
        Names expected;
    } cases[] = {
        { "Rioplatense user", { "es_AR.UTF-8", "es_AR", "es.UTF-8", "es", "C" }, { "es_AR", "es" } },
        { "English user", { "en_US.UTF-8", "en_US", "en.UTF-8", "en", "C" }, { "en_US", "en" } },
        { "LANGUAGE with two languages", { "pt_BR", "pt", "es_MX", "es", "C" },
            { "pt_BR", "pt", "es_MX", "es" } },
        { "modifier", { "ca_ES@valencia", "ca_ES", "ca@valencia", "ca", "C" }, { "ca_ES", "ca" } },
        { "repeats", { "de_DE", "de", "de_DE.UTF-8", "de" }, { "de_DE", "de" } },
        { "only C", { "C.UTF-8", "C" }, {} },
        { "POSIX", { "POSIX" }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_languages(c.names), c.expected) << c.what;
}

TEST(SpellingLanguages, SpanishIsAddedOnlyWhenTheUserHasNoneOneNameAtATime) {
    using Lists = std::vector<Names>;
    EXPECT_EQ(attempts(Names { "en_US.UTF-8", "en_US", "en", "C" }),
        (Lists { { "en_US", "en", "es_AR" }, { "en_US", "en", "es_ES" }, { "en_US", "en", "es" } }));
    EXPECT_EQ(attempts(Names { "C" }), (Lists { { "es_AR" }, { "es_ES" }, { "es" } }));
    // A Spanish-speaking user's own variant, not ours on top of it.
    EXPECT_EQ(attempts(Names { "es_MX.UTF-8", "es_MX", "es", "C" }), (Lists { { "es_MX", "es" } }));
    EXPECT_EQ(attempts(Names { "fr_FR", "es", "C" }), (Lists { { "fr_FR", "es" } }));
}

// The web engine itself: it must drop the languages without a dictionary, which the choice above relies
// on. The test machine has the English and the Spanish hunspell dictionaries and no German one.
bool with_display() {
    // GTK keeps its connection to the end of the program: so does the X server.
    static auto* x = new qtest::Xvfb();
    setenv("DISPLAY", x->display().c_str(), 1);
    return gtk_init_check(nullptr, nullptr);
}

TEST(SpellingLanguages, TheEngineEndsWithTheInstalledOnesAndOneSpanish) {
    for (const char* dic : { "/usr/share/hunspell/en_US.dic", "/usr/share/hunspell/es_AR.dic",
             "/usr/share/hunspell/es_ES.dic" }) {
        if (!qtest::exists(dic))
            GTEST_SKIP() << dic << " is not installed (scripts/install-deps.sh test installs it)";
    }
    if (qtest::exists("/usr/share/hunspell/de_DE.dic"))
        GTEST_SKIP() << "a German dictionary is installed";
    ASSERT_TRUE(with_display());

    struct Case {
        const char* language;
        Names expected;
    } cases[] = {
        { "de_DE.UTF-8", { "es_AR" } }, // no German dictionary: Spanish alone
        { "en_US.UTF-8", { "en_US", "es_AR" } },
        { "es_ES.UTF-8", { "es_ES" } }, // the user's own Spanish, no second one
    };
    for (const auto& c : cases) {
        setenv("LANGUAGE", "", 1);
        setenv("LC_ALL", c.language, 1);
        WebKitWebContext* context = webkit_web_context_new();
        quillbay::spelling::apply(context);
        EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(context)) << c.language;
        Names loaded;
        for (auto* l = webkit_web_context_get_spell_checking_languages(context); l && *l; ++l)
            loaded.emplace_back(*l);
        EXPECT_EQ(loaded, c.expected) << c.language;
        g_object_unref(context);
    }
}

// The dictionary costs a pause of the window and memory: it is loaded when the user first types or clicks in
// the view, once, and the event still reaches the page.
TEST(SpellingLanguages, TurnedOnByTheFirstKeyOrButtonPressInTheViewAndOnlyThen) {
    ASSERT_TRUE(with_display());
    for (GdkEventType type : { GDK_KEY_PRESS, GDK_BUTTON_PRESS }) {
        WebKitWebContext* context = webkit_web_context_new();
        // The engine keeps this setting for the whole process, not per context.
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* view = webkit_web_view_new_with_context(context);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
        quillbay::spelling::apply_on_first_input(WEBKIT_WEB_VIEW(view));
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<textarea autofocus></textarea>", "about:blank");
        qtest::pump_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(webkit_web_context_get_spell_checking_enabled(context)) << "before any input";

        int seen_by_view = 0;
        auto count = +[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
            ++*static_cast<int*>(n);
            return FALSE;
        };
        g_signal_connect(view, type == GDK_KEY_PRESS ? "key-press-event" : "button-press-event",
            G_CALLBACK(count), &seen_by_view);
        auto press = [&] {
            GdkEvent* event = gdk_event_new(type);
            if (type == GDK_KEY_PRESS) {
                event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
                event->key.keyval = GDK_KEY_a;
            } else {
                event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
                event->button.button = 1;
            }
            gdk_event_set_device(
                event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_widget_event(view, event);
            gdk_event_free(event);
        };
        press();
        EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(context)) << "after the first input";
        // Only the first press loads it: turned off again, a second press leaves it off.
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
        press();
        EXPECT_FALSE(webkit_web_context_get_spell_checking_enabled(context)) << "after the second input";
        EXPECT_EQ(seen_by_view, 2) << "the presses go on to the next handlers and the page";
        gtk_widget_destroy(window);
        g_object_unref(context);
    }
}

} // namespace
