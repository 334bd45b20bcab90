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
TEST(SpellingLanguages, TheEngineEndsWithTheInstalledOnesAndOneSpanish) {
    for (const char* dic : { "/usr/share/hunspell/en_US.dic", "/usr/share/hunspell/es_AR.dic",
             "/usr/share/hunspell/es_ES.dic" }) {
        if (!qtest::exists(dic))
            GTEST_SKIP() << dic << " is not installed (scripts/install-deps.sh test installs it)";
    }
    if (qtest::exists("/usr/share/hunspell/de_DE.dic"))
        GTEST_SKIP() << "a German dictionary is installed";
    // GTK keeps its connection to the end of the program: so does the X server.
    static auto* x = new qtest::Xvfb();
    setenv("DISPLAY", x->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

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

} // namespace
