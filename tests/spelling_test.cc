#include "spelling.h"
#include "support/harness.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

using quillbay::spelling::candidates;
using quillbay::spelling::keep;
using Names = std::vector<std::string>;

TEST(SpellingLanguages, TheUsersLanguagesFirstThenSpanishWhenTheyHaveNone) {
    struct Case {
        const char* what;
        Names names;
        Names expected;
    } cases[] = {
        { "Rioplatense user", { "es_AR.UTF-8", "es_AR", "es.UTF-8", "es", "C" }, { "es_AR", "es" } },
        { "English user", { "en_US.UTF-8", "en_US", "en.UTF-8", "en", "C" },
            { "en_US", "en", "es_AR", "es_ES", "es" } },
        { "LANGUAGE with two languages", { "pt_BR", "pt", "es_MX", "es", "C" }, { "pt_BR", "pt", "es_MX", "es" } },
        { "only C", { "C.UTF-8", "C" }, { "es_AR", "es_ES", "es" } },
        { "POSIX", { "POSIX" }, { "es_AR", "es_ES", "es" } },
        { "modifier", { "ca_ES@valencia", "ca_ES", "ca@valencia", "ca", "C" }, { "ca_ES", "ca", "es_AR", "es_ES", "es" } },
        { "nothing", {}, { "es_AR", "es_ES", "es" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(candidates(c.names), c.expected) << c.what;
}

TEST(SpellingLanguages, OneSpanishDictionaryIsKept) {
    EXPECT_EQ(keep(Names { "en_US", "es_AR", "es_ES" }), (Names { "en_US", "es_AR" }));
    EXPECT_EQ(keep(Names { "es_ES", "es" }), (Names { "es_ES" }));
    EXPECT_EQ(keep(Names { "en_US", "de_DE" }), (Names { "en_US", "de_DE" }));
    EXPECT_EQ(keep(Names {}), Names {});
}

// The web engine itself: it must drop the languages without a dictionary, which the choice above relies
// on. The test machine has the English and the Spanish hunspell dictionaries and no German one.
TEST(SpellingLanguages, TheEngineKeepsTheInstalledOnesAndOneSpanish) {
    for (const char* dic : { "/usr/share/hunspell/en_US.dic", "/usr/share/hunspell/es_AR.dic" }) {
        if (!qtest::exists(dic))
            GTEST_SKIP() << dic << " is not installed (scripts/install-deps.sh test installs it)";
    }
    if (qtest::exists("/usr/share/hunspell/de_DE.dic"))
        GTEST_SKIP() << "a German dictionary is installed";
    qtest::Xvfb x;
    setenv("DISPLAY", x.display().c_str(), 1);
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
