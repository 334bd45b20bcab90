/*
 * Pins down which addresses load in the window, which are handed to an outside program and which
 * go nowhere, then what the user is told about downloads and how that outside program is started.
 * The first tests are tables run through pure verdict functions. The later ones register a link
 * opener on an app context, let the code launch a fake launcher, and read back the runs it
 * recorded. Launches happen in separate processes, so those tests first wait for the expected
 * number of runs and then keep pumping a little longer, so that a surplus run or message can still
 * show up.
 */
#include "app_context.h"
#include "asset_scheme.h"
#include "nav.h"
#include "quillbay_config.h"
#include "support/fake_launcher.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <glib.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quillbay::nav::Verdict;

// The hosts and the scheme come from the program's own constants, so the tables below follow the
// configuration. The in-app host list needs at least two entries, in this order: the challenge
// cases use the first, the video cases the second.
const std::string kService(quillbay::config::kServiceHost);
const std::string kChallenge(quillbay::config::kInAppHosts[0]);
const std::string kVideo(quillbay::config::kInAppHosts[1]);
const std::string kAssetScheme(quillbay::asset_scheme::kScheme);
const std::string kAssetHost(quillbay::asset_scheme::kHost);

// The three outcomes the tables expect. Loading inside and opening outside at once is never an
// expected result.
constexpr Verdict kLoad { .allow = true, .open_outside = false };
constexpr Verdict kOutside { .allow = false, .open_outside = true };
constexpr Verdict kRefuse { .allow = false, .open_outside = false };

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII bytes.
std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Turns a verdict into words for failure messages: kOutside reads "refuse + open outside", since
// the page itself is not loaded, and kRefuse reads just "refuse".
std::string describe(const Verdict& v) {
    return std::string(v.allow ? "allow" : "refuse") + (v.open_outside ? " + open outside" : "");
}

TEST(NavigationPolicy, DecidesByParsedSchemeAndWholeHost) {
    struct Case {
        std::string url;
        Verdict expected;
    } cases[] = {
        // The service itself, whatever port, user information, path, query or fragment.
        { "https://" + kService + "/", kLoad },
        { "https://" + kService, kLoad },
        { "https://" + kService + ":8443/anuncios?x=1#y", kLoad },
        { "https://" + upper(kService) + "/", kLoad },
        { "HTTPS://" + kService + "/", kLoad },
        { "https://ana:clave@" + kService + "/", kLoad },
        // The two outside hosts that may load inside, over https only.
        { "https://" + kChallenge + "/cdn-cgi/challenge-platform/h/b", kLoad },
        { "https://" + kVideo + "/embed/abc?autoplay=1", kLoad },
        { "https://" + upper(kVideo) + ":443/embed/abc", kLoad },
        { "http://" + kChallenge + "/", kOutside },
        { "http://" + kVideo + "/embed/abc", kOutside },
        // Whole host names: no subdomain, suffix or look-alike.
        { "https://app." + kService + "/", kOutside },
        { "https://x" + kService + "/", kOutside },
        { "https://" + kService + ".evil.example/", kOutside },
        { "https://" + kService + "./", kOutside },
        { "https://" + kService + "@evil.example/", kOutside },
        // Read as the engine reads the text: an unescaped "%" keeps the host, a backslash ends it.
        { "https://" + kService + "/?q=50%", kLoad },
        { "https://" + kService + "/#%F1", kLoad },
        { "https://evil.example\\@" + kService + "/", kOutside },
        { "https://" + kService + "\\@evil.example/", kLoad },
        { " https://" + kService + "/\n", kLoad },
        { "https://" + kService + ";.evil.example/", kOutside },
        { "https:/" + kService + "/", kLoad },
        { "https:" + kService + "/", kLoad },
        { "https://evil.example/?h=" + kService, kOutside },
        { "https://sub." + kVideo + "/", kOutside },
        { "https://example.org/", kOutside },
        { "https://[::1]/", kOutside },
        { "https://[::1]:8443/", kOutside },
        { "https://127.0.0.1/", kOutside },
        { "https:///sin-host", kOutside },
        { "https:sin-host", kOutside },
        // Plain http: the asset host would be whatever listens on the machine, as the shell serves its
        // assets under its own scheme only: nothing loads and nothing opens. The service over http goes
        // outside.
        { "http://" + kAssetHost + "/index.html", kRefuse },
        { "http://" + kAssetHost + ":8080/index.html", kRefuse },
        { "HTTP://" + upper(kAssetHost) + "/", kRefuse },
        { "http://" + kService + "/", kOutside },
        { "http://" + kService + ":8443/", kOutside },
        { "http://sub." + kAssetHost + "/", kOutside },
        { "http://[::1]/", kOutside },
        { "http:///", kOutside },
        // Schemes that always load in place.
        { kAssetScheme + "://" + kAssetHost + "/index.html", kLoad },
        { kAssetScheme + "://otro.host/", kLoad },
        { kAssetScheme + ":index.html", kLoad },
        { upper(kAssetScheme) + "://" + kAssetHost + "/", kLoad },
        { "about:blank", kLoad },
        { "about:srcdoc", kLoad },
        { "data:text/html,<p>hola</p>", kLoad },
        { "blob:https://" + kService + "/6f1c2d3e-0000-4000-8000-000000000000", kLoad },
        { "blob:null/6f1c2d3e", kLoad },
        { "chrome-error://chromewebdata/", kLoad },
        // Mail and telephone go to their desktop handlers.
        { "mailto:soporte@example.org?subject=Hola", kOutside },
        { "MAILTO:soporte@example.org", kOutside },
        { "tel:+5491155550000", kOutside },
        // Everything else is refused and opened nowhere.
        { "file:///etc/passwd", kRefuse },
        { "ftp://example.org/archivo", kRefuse },
        { "ws://" + kService + "/socket", kRefuse },
        { "wss://" + kService + "/socket", kRefuse },
        { "javascript:alert(1)", kRefuse },
        { "quillbay-otro://" + kAssetHost + "/", kRefuse },
        { "intent://scan/#Intent;scheme=zxing;end", kRefuse },
        { "sms:+5491155550000", kRefuse },
        { "", kRefuse },
        { "sin esquema", kRefuse },
        { "//" + kService + "/", kRefuse },
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows. The second
    // call in the message is evaluated only when the comparison fails.
    for (const auto& c : cases)
        EXPECT_EQ(quillbay::nav::navigation_verdict(c.url), c.expected)
            << c.url << ": got " << describe(quillbay::nav::navigation_verdict(c.url));
}

// Interned strings live as long as the process, so a page that makes up schemes must not grow it.
TEST(NavigationPolicy, MadeUpSchemesAreNotKeptForTheLifeOfTheProcess) {
    for (int i = 0; i < 3; ++i) {
        // The process id and the counter give names such as "qb-inventado-1234-0", which nothing
        // else in this process is likely to have interned beforehand.
        std::string scheme = "qb-inventado-" + std::to_string(getpid()) + "-" + std::to_string(i);
        EXPECT_EQ(quillbay::nav::navigation_verdict(scheme + "://x/"), kRefuse);
        EXPECT_EQ(quillbay::nav::new_window_verdict(scheme + ":algo").allow, false);
        // g_quark_try_string looks a string up without adding it and gives 0 when it has no quark;
        // g_quark_from_string would intern the name itself. The check comes after both verdict
        // calls, so interning by either one is caught.
        EXPECT_EQ(g_quark_try_string(scheme.c_str()), 0U) << scheme << " was interned";
    }
}

// The answers differ from navigation on purpose. "about:blank" loads in place but gets no window,
// the service's own https pages go outside instead of loading, and plain http to the asset host,
// refused as a navigation, goes outside here.
TEST(NewWindowPolicy, OnlyBlobOpensAWindowWebAndMailGoOutside) {
    struct Case {
        std::string url;
        Verdict expected;
    } cases[] = {
        { "blob:https://" + kService + "/6f1c2d3e-0000-4000-8000-000000000000", kLoad },
        { "BLOB:https://" + kService + "/x", kLoad },
        // Whatever the host, the service's own included.
        { "https://" + kService + "/anuncios", kOutside },
        { "https://" + kService + ":8443/", kOutside },
        { "https://" + kChallenge + "/", kOutside },
        { "https://example.org/", kOutside },
        { "http://" + kService + "/", kOutside },
        { "http://" + kAssetHost + "/", kOutside },
        { "mailto:soporte@example.org", kOutside },
        { "tel:+5491155550000", kOutside },
        // No window and nothing opened.
        { "data:text/html,<p>hola</p>", kRefuse },
        { "about:blank", kRefuse },
        { kAssetScheme + "://" + kAssetHost + "/index.html", kRefuse },
        { "file:///etc/passwd", kRefuse },
        { "javascript:alert(1)", kRefuse },
        { "", kRefuse },
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillbay::nav::new_window_verdict(c.url), c.expected)
            << c.url << ": got " << describe(quillbay::nav::new_window_verdict(c.url));
}

// The name shown is the last component of the saved path, and a trailing slash does not count:
// "/home/ana/Descargas/carpeta/" gives "carpeta". When nothing usable is left, as with "/" or
// "/tmp/..", the general text without a name is expected.
TEST(DownloadNotice, OneNoticePerFinishWithTheSavedFileName) {
    using quillbay::DownloadFinished;
    using quillbay::nav::Notice;
    const Notice failed { "No se pudo descargar", "La descarga no terminó. Probá de nuevo en un momento." };
    const Notice saved_somewhere { "Descarga lista", "El archivo quedó en tu carpeta de descargas." };
    auto saved = [](const std::string& name) {
        return Notice { "Descarga lista", "Guardamos «" + name + "» en tu carpeta de descargas." };
    };
    // The literal with the invalid bytes is split before "b.pdf" because a hex escape takes in all
    // hex digits that follow, so "\xfeb" would be read as one escape. Each invalid byte becomes
    // its own U+FFFD, hence two of them in that row.
    struct Case {
        DownloadFinished event;
        Notice expected;
    } cases[] = {
        { { "https://x/r", "/home/ana/Descargas/recibo.pdf", true }, saved("recibo.pdf") },
        { { "https://x/r", "/home/ana/Descargas/recibo (1).pdf", true }, saved("recibo (1).pdf") },
        { { "https://x/r", "recibo.pdf", true }, saved("recibo.pdf") },
        { { "https://x/r", "/home/ana/Descargas/carpeta/", true }, saved("carpeta") },
        // Bytes that are not UTF-8 are shown as U+FFFD; the rest of the name stays.
        { { "https://x/r",
              std::string("/tmp/a\xff\xfe"
                          "b.pdf"),
              true },
            saved("a\uFFFD\uFFFDb.pdf") },
        { { "https://x/r", std::string("/tmp/caf\xe9.txt"), true }, saved("caf\uFFFD.txt") },
        { { "https://x/r", "/tmp/año «€».txt", true }, saved("año «€».txt") },
        // No path, or a path without a file name.
        { { "https://x/r", std::nullopt, true }, saved_somewhere },
        { { "https://x/r", "/", true }, saved_somewhere },
        { { "https://x/r", "", true }, saved_somewhere },
        { { "https://x/r", "/tmp/..", true }, saved_somewhere },
        // A failure is only ever a failure, with or without a path.
        { { "https://x/r", std::nullopt, false }, failed },
        { { "https://x/r", "/home/ana/Descargas/recibo.pdf", false }, failed },
    };
    for (const auto& c : cases) {
        auto notice = quillbay::nav::download_notice(c.event);
        // The result is optional, so this must stop the test before the dereference below.
        ASSERT_TRUE(notice) << c.event.path.value_or("(none)");
        EXPECT_EQ(*notice, c.expected) << c.event.path.value_or("(none)") << " success=" << c.event.success;
    }
}

TEST(DownloadNotice, RequestsGoAheadUnchangedWithoutNotice) {
    quillbay::DownloadEvent event
        = quillbay::DownloadRequested { "https://x/r", "/home/ana/Descargas/recibo (1).pdf" };
    EXPECT_FALSE(quillbay::nav::download_notice(event));
    quillbay::AppContext app("/nonexistent");
    // The event is passed as a modifiable object, so the test checks both that the request is
    // accepted and, on the next line, that the destination was left alone. std::get would throw if
    // the event had been replaced by another kind.
    EXPECT_TRUE(quillbay::nav::handle_download(app, event));
    EXPECT_EQ(std::get<quillbay::DownloadRequested>(event).destination, "/home/ana/Descargas/recibo (1).pdf");
}

// Standard error of this process goes to a file while it lives.
class StderrToFile {
public:
    // Works on the descriptor, so it catches output whichever library writes it. The original is
    // kept under another number, and the file's own descriptor can be closed because descriptor 2
    // now refers to the same open file. O_TRUNC makes each capture start empty, even when a path
    // is used again.
    explicit StderrToFile(const std::string& path) {
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Puts the original standard error back first, then drops the spare descriptor.
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// Reads the parent from the process's stat text, which has the form "42 (name) S 1 ...". The name
// may itself contain spaces and parentheses, so parsing starts after the last ")": for "42 (a) b)
// S 1" the rest is " S 1", giving state S and parent 1. Without a parenthesis, or if the scan
// fails, the result is -1.
int parent_of(int pid) {
    std::string stat = qtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid);
    return ppid;
}

// Each address holds something a shell or an option parser would act on: quotes, command
// substitution, pipes, line breaks, a leading dash. If a shell ever saw one of the touch commands,
// a file would appear in the canary directory. The last address is 64 KiB long, below the 128 KiB
// Linux usually allows for a single argument.
TEST(OpenInBrowser, TheUrlReachesTheLauncherAsItsOneArgumentUnchanged) {
    qtest::FakeLauncher launcher("launcher");
    auto app = std::make_shared<quillbay::AppContext>("/nonexistent");
    app->manage(std::make_shared<quillbay::nav::LinkOpener>(launcher.path()));
    qtest::TempDir canaries;
    const std::string& c = canaries.path();
    std::vector<std::string> urls = {
        "https://example.org/a b c",
        "https://example.org/?q=\"doble\"&r='simple'",
        "https://example.org/;touch " + c + "/uno;",
        "https://example.org/$(touch " + c + "/dos)",
        "https://example.org/`touch " + c + "/tres`",
        "https://example.org/x | touch " + c + "/cuatro && touch " + c + "/cinco > " + c + "/seis",
        "https://example.org/linea\ntouch " + c + "/siete\n",
        "https://example.org/\r\n\ttab",
        "mailto:ana@example.org?subject=Hola, ¿qué tal?&body=$HOME * ~ \\",
        "-h",
        "https://example.org/?q=" + std::string(std::size_t { 64 } * 1024, 'a'),
    };
    for (const auto& url : urls)
        quillbay::nav::open_in_browser(*app, url);
    // Waits for at least the expected number, not exactly it, so a surplus run fails the count
    // below instead of running into the timeout.
    ASSERT_TRUE(
        qtest::wait_until([&] { return launcher.runs().size() >= urls.size(); }, std::chrono::seconds(60)));
    qtest::pump_for(std::chrono::milliseconds(500));

    // Runs are counted per address because separate processes may record themselves in any order.
    std::map<std::string, int> seen;
    auto calls = launcher.runs();
    EXPECT_EQ(calls.size(), urls.size());
    for (const auto& call : calls) {
        // Must be an ASSERT: the next line reads the first argument. An address split at its
        // spaces would show up here as several arguments.
        ASSERT_EQ(call.args.size(), 1u);
        ++seen[call.args[0]];
    }
    // Looking up an address that never arrived inserts a zero, so it fails as 0 against 1. The
    // message is cut to 80 characters because of the 64 KiB address.
    for (const auto& url : urls)
        EXPECT_EQ(seen[url], 1) << url.substr(0, 80);
    for (const char* name : { "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete" })
        EXPECT_FALSE(qtest::exists(canaries / name)) << name;
}

// The return value only says whether the page loads; opening outside is a side effect that also
// depends on by_user. The "clic" and "sola" rows both return false, and only the launcher's record
// tells them apart.
TEST(NavigationDecision, OnlyWhatTheUserAskedForLeavesTheProgram) {
    qtest::FakeLauncher launcher("launcher");
    auto app = std::make_shared<quillbay::AppContext>("/nonexistent");
    app->manage(std::make_shared<quillbay::nav::LinkOpener>(launcher.path()));
    struct Case {
        std::string url;
        bool by_user;
        bool loads;
        bool opens;
    } cases[] = {
        { "https://example.org/clic", true, false, true },
        { "https://example.org/sola", false, false, false },
        { "mailto:ana@example.org?clic", true, false, true },
        { "mailto:ana@example.org?sola", false, false, false },
        { "tel:+5491100000000", false, false, false },
        // What loads in place loads either way; what goes nowhere goes nowhere either way.
        { "https://" + kService + "/", false, true, false },
        { "https://" + kService + "/", true, true, false },
        { "http://" + kAssetHost + "/index.html", true, false, false },
        { "file:///etc/passwd", true, false, false },
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(quillbay::nav::navigation_allowed(*app, c.url, c.by_user), c.loads) << c.url;
        if (c.opens)
            expected.push_back(c.url);
    }
    // One more that goes out ends the check: anything wrongly sent had its chance to arrive first.
    quillbay::nav::open_in_browser(*app, "https://example.org/fin");
    expected.push_back("https://example.org/fin");
    ASSERT_TRUE(qtest::wait_until(
        [&] { return launcher.runs().size() >= expected.size(); }, std::chrono::seconds(60)));
    qtest::pump_for(std::chrono::milliseconds(300));
    std::vector<std::string> opened;
    // A run without arguments is kept as an empty string, so it shows up as a difference instead
    // of being read out of bounds.
    for (const auto& run : launcher.runs())
        opened.push_back(run.args.empty() ? "" : run.args[0]);
    // Arrival order is not fixed, so both lists are sorted. Comparing whole lists also catches
    // duplicates: exactly three entries are expected, the two "clic" addresses and the closing
    // one.
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
}

TEST(OpenInBrowser, LaunchersRunDetachedAndNoneWaitsForAnother) {
    qtest::FakeLauncher launcher("launcher", /*block=*/true);
    quillbay::nav::LinkOpener opener(launcher.path());
    // Returns while the handler is still running: it is not waited for.
    ASSERT_TRUE(opener.launch("https://example.org/0"));
    // The first handler must be on record before the others start; it comes from the opener used
    // directly, the next three from the one registered on the app, four in total.
    ASSERT_TRUE(qtest::wait_until([&] { return launcher.runs().size() == 1; }));

    auto app = std::make_shared<quillbay::AppContext>("/nonexistent");
    app->manage(std::make_shared<quillbay::nav::LinkOpener>(launcher.path()));
    for (int i = 1; i <= 3; ++i)
        quillbay::nav::open_in_browser(*app, "https://example.org/" + std::to_string(i));
    // Every handler blocks until killed, so four at once means none waited for another.
    ASSERT_TRUE(qtest::wait_until([&] { return launcher.runs().size() == 4; }, std::chrono::seconds(60)));
    for (const auto& call : launcher.runs()) {
        // Signal 0 delivers nothing and only reports whether the process exists.
        EXPECT_EQ(::kill(call.pid, 0), 0) << "handler " << call.pid << " already gone";
        EXPECT_NE(parent_of(call.pid), getpid()) << "handler " << call.pid << " is still our child";
        // A process whose session id equals its own id leads its own session, so it is not tied to
        // the session or terminal of this program.
        EXPECT_EQ(getsid(call.pid), call.pid) << "handler " << call.pid << " shares our session";
    }
}

TEST(OpenInBrowser, ALauncherThatCannotStartGivesOneLine) {
    qtest::TempDir dir;
    qtest::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    // Without any execute bit, starting the file fails even for root, so this case does not depend
    // on who runs the tests.
    chmod((dir / "not-executable").c_str(), 0644);
    struct Case {
        const char* what;
        std::optional<std::string> launcher;
    } cases[] = {
        { "not on PATH", "quillbay-no-such-launcher" },
        { "not executable", dir / "not-executable" },
        { "no opener registered", std::nullopt },
    };
    const std::string prefix = "[enlaces] no se pudo abrir el navegador: ";
    for (const auto& c : cases) {
        // A fresh context for each case, so no opener carries over: the last case relies on none
        // being registered.
        auto app = std::make_shared<quillbay::AppContext>("/nonexistent");
        if (c.launcher)
            app->manage(std::make_shared<quillbay::nav::LinkOpener>(*c.launcher));
        std::string log = dir / "stderr.txt";
        {
            StderrToFile capture(log);
            quillbay::nav::open_in_browser(*app, "https://example.org/");
            // The result is not checked here: if no line ever comes, the text stays empty and the
            // prefix check below fails. The pumping afterwards gives a second line time to appear,
            // which the newline count would catch.
            qtest::wait_until([&] { return qtest::read_file(log).find('\n') != std::string::npos; });
            qtest::pump_for(std::chrono::milliseconds(300));
        }
        std::string text = qtest::read_file(log);
        EXPECT_TRUE(text.starts_with(prefix)) << c.what << ": " << text;
        // The extra 1 is the closing newline: the prefix followed directly by a line break has
        // exactly prefix.size() + 1 characters and fails, so at least one character of reason is
        // required.
        EXPECT_GT(text.size(), prefix.size() + 1) << c.what << ": no reason given";
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    }
}

} // namespace
