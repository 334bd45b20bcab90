// The launch screen in the real engine: the embedded page served through the program's asset scheme with
// its policy, probing the stand-in service. Tests named "Real…" run the loader the program ships; the
// others run the test build, whose waits and time limits come from the page address.
#include "asset_scheme.h"
#include "launch/launch_page.h"
#include "quillbay_config.h"
#include "support/harness.h"
#include "webview.h"

#include <climits>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

using nlohmann::json;
using qtest::PageWindow;
using namespace std::chrono_literals;

constexpr const char* kProbePath = "/assets/icons/favicon.svg";
constexpr const char* kEdgePath = "/cdn-cgi/trace";
constexpr const char* kNetTitle = "Sin conexión";
constexpr const char* kNetMessage
    = "No pudimos abrir Quillbay. Revisá que la computadora tenga internet y volvé a intentar.";
constexpr const char* kSrvTitle = "Estamos en mantenimiento";
constexpr const char* kSrvMessage
    = "La computadora tiene internet, pero el servidor de Quillbay no responde: lo estamos actualizando o "
      "reiniciando. Tus anuncios siguen en los exchanges. La app se abre sola apenas vuelva.";
constexpr const char* kWaitForNetwork = "Apenas vuelva la conexión, la app se abre sola.";
constexpr const char* kSearching = "Buscando conexión…";
constexpr const char* kCountdownPrefix = "Reintentamos solos en ";

// Set in a copy of this test program that runs in a network namespace of its own (see StartedOffline…).
constexpr const char* kPrivateNetworkFlag = "QUILLBAY_TEST_PRIVATE_NETWORK";

std::string countdown(int seconds) {
    return kCountdownPrefix + std::to_string(seconds) + " s.";
}

// The seconds a countdown text shows, or -1 for any other text.
int countdown_seconds(const std::string& text) {
    static const std::regex pattern("Reintentamos solos en (-?[0-9]+) s\\.");
    std::smatch m;
    return std::regex_match(text, m, pattern) ? std::stoi(m[1]) : -1;
}

long long now_ms() {
    return g_get_real_time() / 1000;
}

// Runs `command` (argv) and fails the test when it does not succeed.
void run(const std::vector<std::string>& command) {
    int status = -1;
    std::string out = qtest::capture(command, {}, &status);
    std::string line;
    for (const auto& a : command)
        line += a + " ";
    ASSERT_EQ(status, 0) << line << out;
}

class LaunchScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program's own context keeps its data under the XDG folders: keep them away from the real ones.
        home_ = new qtest::TempDir();
        setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (*home_ / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        if (getenv(kPrivateNetworkFlag)) {
            // What the engine sees here must be the system's own monitor, routes and all.
            unsetenv("GIO_USE_NETWORK_MONITOR");
            // Alone in its namespace the loopback starts down; the stand-in and the view need it.
            run({ "ip", "link", "set", "lo", "up" });
            run({ "ip", "addr", "add", "10.77.0.1/24", "dev", "lo" });
        }
        xvfb_ = new qtest::Xvfb();
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        gtk_init(nullptr, nullptr);
    }
    // The X server stays until the process ends: GTK ends the process when its display goes away.
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "the build's service origin is not a local stand-in";
        standin_ = std::make_unique<qtest::Standin>();
    }

    std::string app_url() const { return standin_->origin() + "/"; }

    // The requests of the service port (not the control or second port) for `path`.
    json requests_to(const std::string& path) const {
        json out = json::array();
        for (const auto& entry : standin_->log()) {
            if (entry.value("path", "") == path && entry.value("port", 0) == standin_->port())
                out.push_back(entry);
        }
        return out;
    }

    // Waits for the page to leave for the service and for the service's page to be the one shown.
    static bool opened_app(PageWindow& page, const std::string& app) {
        return qtest::wait_until(
            [&] {
                return page.uri() == app
                    && page.eval("location.href + (document.getElementById('state') ? ' app' : '')")
                    == app + " app";
            },
            60s);
    }

    static bool wait_offline(PageWindow& page, std::chrono::seconds limit = 60s) {
        return qtest::wait_until([&] { return page.state().value("offline", false); }, limit);
    }

    // The hint's texts for a failure message, one line.
    static std::string describe(const json& hints) {
        std::string out;
        for (const auto& text : hint_texts(hints))
            out += (out.empty() ? "" : " | ") + text;
        return "hint: " + out;
    }

    // The texts the hint showed, in order, with repeats of the same text folded.
    static std::vector<std::string> hint_texts(const json& hints) {
        std::vector<std::string> out;
        for (const auto& h : hints) {
            std::string text = h.value("text", "");
            if (out.empty() || out.back() != text)
                out.push_back(text);
        }
        return out;
    }

    static inline qtest::TempDir* home_ = nullptr;
    static inline qtest::Xvfb* xvfb_ = nullptr;
    std::unique_ptr<qtest::Standin> standin_;
};

// --- the loader the program ships ----------------------------------------------------------------------

TEST_F(LaunchScreen, RealServiceUpOpensTheAppAndBackDoesNotReturn) {
    PageWindow page(quillbay::shared_web_context(), 1280, 820);
    page.load(quillbay::asset_scheme::url_for("/index.html"));
    ASSERT_TRUE(opened_app(page, app_url())) << page.uri();

    // One probe, before the application page; the launch page is not in the history.
    auto probes = requests_to(kProbePath);
    auto pages = requests_to("/");
    ASSERT_EQ(probes.size(), 1u);
    ASSERT_FALSE(pages.empty());
    EXPECT_LE(probes[0].value("time_ms", 0LL), pages[0].value("time_ms", 0LL));
    EXPECT_FALSE(webkit_web_view_can_go_back(page.view()));
    EXPECT_EQ(page.eval("history.length"), "1");
    page.eval("history.back(); 'ok'");
    qtest::pump_for(1500ms);
    EXPECT_EQ(page.uri(), app_url());
}

TEST_F(LaunchScreen, RealOriginAnsweringWithAnErrorStillOpensTheApp) {
    for (const char* mode : { "origin-404", "origin-500" }) {
        SCOPED_TRACE(mode);
        standin_->set_mode("launch", mode);
        standin_->clear_log();
        PageWindow page(quillbay::shared_web_context(), 1280, 820);
        page.load(quillbay::asset_scheme::url_for("/index.html"));
        EXPECT_TRUE(opened_app(page, app_url())) << page.uri();
        EXPECT_EQ(requests_to(kProbePath).size(), 1u);
    }
}

TEST_F(LaunchScreen, RealOriginSilentWhileTheEdgeAnswersShowsMaintenance) {
    standin_->set_mode("launch", "origin-silent");
    PageWindow page(quillbay::shared_web_context(), 1280, 820);
    page.load(quillbay::asset_scheme::url_for("/index.html"));
    ASSERT_TRUE(page.wait_loaded());

    // While the first attempt runs the loading card stays as it is.
    auto first = page.state();
    EXPECT_TRUE(first.value("loading", false)) << first;
    EXPECT_FALSE(first.value("offline", true));
    EXPECT_EQ(first.value("title", ""), "Quillbay");

    ASSERT_TRUE(wait_offline(page)) << page.state();
    auto s = page.state();
    EXPECT_FALSE(s.value("loading", true));
    EXPECT_EQ(s.value("offTitle", ""), kSrvTitle);
    EXPECT_EQ(s.value("offMsg", ""), kSrvMessage);
    EXPECT_EQ(s.value("title", ""), std::string(kSrvTitle) + " · Quillbay");
    EXPECT_EQ(s.value("button", ""), "Reintentar");
    EXPECT_FALSE(s.value("disabled", true));

    // The origin had its full eight seconds before the card came.
    auto hints = page.hints();
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints[0].value("text", ""), countdown(2));
    double started = std::stod(page.eval("performance.timeOrigin"));
    EXPECT_GE(hints[0].value("ms", 0.0) - started, 8000.0);
    EXPECT_FALSE(requests_to(kEdgePath).empty());
}

TEST_F(LaunchScreen, RealBothSilentShowsNoConnectionThenWaitsTwoAndFiveSeconds) {
    standin_->set_mode("launch", "silent");
    PageWindow page(quillbay::shared_web_context(), 1280, 820);
    page.load(quillbay::asset_scheme::url_for("/index.html"));
    ASSERT_TRUE(wait_offline(page)) << page.state();
    auto s = page.state();
    EXPECT_EQ(s.value("offTitle", ""), kNetTitle);
    EXPECT_EQ(s.value("offMsg", ""), kNetMessage);
    EXPECT_EQ(s.value("title", ""), std::string(kNetTitle) + " · Quillbay");

    // Through the second wait to the start of the third attempt.
    auto searching = [&] {
        auto texts = hint_texts(page.hints());
        return std::count(texts.begin(), texts.end(), kSearching);
    };
    ASSERT_TRUE(qtest::wait_until([&] { return searching() >= 2; }, 90s)) << describe(page.hints());
    auto hints = page.hints();
    std::vector<std::string> expected = { countdown(2), countdown(1), kSearching, countdown(5), countdown(4),
        countdown(3), countdown(2), countdown(1), kSearching };
    auto texts = hint_texts(hints);
    texts.resize(std::min(texts.size(), expected.size()));
    EXPECT_EQ(texts, expected) << describe(hints);

    // Each wait lasted at least what it announced, and each attempt the origin's eight seconds.
    auto first_ms = [&](const std::string& text, int nth = 1) {
        for (const auto& h : hints) {
            if (h.value("text", "") == text && --nth == 0)
                return h.value("ms", 0.0);
        }
        return -1.0;
    };
    EXPECT_GE(first_ms(kSearching) - first_ms(countdown(2)), 1990.0);
    EXPECT_GE(first_ms(countdown(5)) - first_ms(kSearching), 7990.0);
    EXPECT_GE(first_ms(kSearching, 2) - first_ms(countdown(5)), 4990.0);
}

TEST_F(LaunchScreen, RealPagePolicyHoldsInTheEngine) {
    // A silent service keeps the page where it is while it is examined.
    standin_->set_mode("launch", "silent");
    PageWindow page(quillbay::shared_web_context(), 1280, 820);
    page.load(quillbay::asset_scheme::url_for("/index.html"));
    ASSERT_TRUE(page.wait_loaded());
    ASSERT_TRUE(qtest::wait_until([&] { return !requests_to(kProbePath).empty(); }));

    // The page as shipped breaks none of its own rules: its style and its loader are allowed.
    EXPECT_EQ(page.violations(), json::array());
    EXPECT_EQ(page.eval("getComputedStyle(document.body).display"), "grid");

    // An inline script is refused.
    EXPECT_EQ(
        page.eval("window.__ran = 'no'; var s = document.createElement('script');"
                  "s.textContent = 'window.__ran = \"yes\"'; document.body.appendChild(s); window.__ran"),
        "no");

    // A connection to another origin is refused before it leaves the page; the service origin is allowed.
    page.eval("window.__foreign = 'pending'; fetch('" + standin_->second_origin()
        + "/foreign?x=1', {mode: 'no-cors'}).then(() => { window.__foreign = 'answered'; },"
          " () => { window.__foreign = 'refused'; }); 'ok'");
    page.eval("window.__own = 'pending'; fetch('" + standin_->origin()
        + "/own?x=1', {mode: 'no-cors'}).then(() => { window.__own = 'answered'; },"
          " () => { window.__own = 'refused'; }); 'ok'");
    ASSERT_TRUE(qtest::wait_until([&] { return page.eval("window.__foreign") != "pending"; }));
    EXPECT_EQ(page.eval("window.__foreign"), "refused");
    ASSERT_TRUE(qtest::wait_until([&] { return page.eval("window.__own") != "pending"; }));
    EXPECT_EQ(page.eval("window.__own"), "answered");

    std::vector<std::string> directives;
    for (const auto& v : page.violations())
        directives.push_back(v.value("directive", ""));
    EXPECT_EQ(directives, (std::vector<std::string> { "script-src-elem", "connect-src" }))
        << page.violations();
    for (const auto& entry : standin_->log())
        EXPECT_NE(entry.value("path", ""), "/foreign") << entry;
}

// --- the test build: shorter waits and time limits -----------------------------------------------------

TEST_F(LaunchScreen, WaitsFollowTheDelaysUpToTheLastAndTheCountdownNeverShowsZero) {
    standin_->set_mode("launch", "silent");
    PageWindow page(qtest::launch_test_context(), 1280, 820);
    page.load(qtest::launch_url("?delays=1,2,3,4,5&probe=700&edge=400"));

    // Six failures: the waits of the five delays, then the last one again.
    std::vector<std::string> expected;
    for (int wait : { 1, 2, 3, 4, 5 }) {
        for (int left = wait; left > 0; --left)
            expected.push_back(countdown(left));
        expected.push_back(kSearching);
    }
    expected.push_back(countdown(5));
    ASSERT_TRUE(qtest::wait_until([&] { return hint_texts(page.hints()).size() >= expected.size(); }, 120s))
        << describe(page.hints());

    auto hints = page.hints();
    auto texts = hint_texts(hints);
    texts.resize(std::min(texts.size(), expected.size()));
    EXPECT_EQ(texts, expected) << describe(hints);

    // A countdown leaves the button ready; an attempt disables it and says so.
    for (const auto& h : hints) {
        std::string text = h.value("text", "");
        if (text == kSearching) {
            EXPECT_TRUE(h.value("disabled", false)) << h;
            EXPECT_EQ(h.value("button", ""), "Conectando…");
        } else {
            EXPECT_GT(countdown_seconds(text), 0) << h;
            EXPECT_FALSE(h.value("disabled", true)) << h;
            EXPECT_EQ(h.value("button", ""), "Reintentar");
        }
    }
    EXPECT_EQ(page.state().value("offTitle", ""), kNetTitle);
}

TEST_F(LaunchScreen, ButtonDuringACountdownTriesAtOnceAndIsIgnoredWhileTrying) {
    standin_->set_mode("launch", "silent");
    PageWindow page(qtest::launch_test_context(), 1280, 820);
    page.load(qtest::launch_url("?delays=30,20&probe=4000&edge=3000"));
    ASSERT_TRUE(qtest::wait_until([&] { return page.state().value("hint", "") == countdown(30); }, 60s))
        << page.state();
    ASSERT_TRUE(qtest::wait_until([&] { return page.state().value("hint", "") == countdown(29); }, 10s));
    standin_->clear_log();

    // In one turn of the page: press during the countdown, then press again and report the network back
    // while the attempt runs.
    auto pressed = page.eval_json(R"JS(
      (function () {
        var button = document.getElementById("retry"), hint = document.getElementById("hint");
        var before = hint.textContent;
        button.click();
        var after = { hint: hint.textContent, button: button.textContent, disabled: button.disabled };
        button.click();
        window.dispatchEvent(new Event("online"));
        return JSON.stringify({ before: before, after: after });
      })()
    )JS");
    EXPECT_EQ(countdown_seconds(pressed.value("before", "")) > 0, true) << pressed;
    EXPECT_EQ(pressed["after"],
        (json { { "hint", kSearching }, { "button", "Conectando…" }, { "disabled", true } }));

    // That attempt fails, counts, and the next wait is the second delay; the old countdown is gone.
    ASSERT_TRUE(qtest::wait_until([&] { return page.state().value("hint", "") == countdown(19); }, 30s))
        << describe(page.hints());
    EXPECT_EQ(requests_to(kProbePath).size(), 1u);
    EXPECT_EQ(requests_to(kEdgePath).size(), 1u);
    auto texts = hint_texts(page.hints());
    auto press = std::find(texts.begin(), texts.end(), kSearching);
    ASSERT_NE(press, texts.end());
    EXPECT_EQ(std::vector<std::string>(press, texts.end()),
        (std::vector<std::string> { kSearching, countdown(20), countdown(19) }));
}

TEST_F(LaunchScreen, EveryProbeCarriesAFreshTimeAndNoCookie) {
    // A cookie for the service that the context would send along with a request that allows it.
    auto* cookies = webkit_web_context_get_cookie_manager(qtest::launch_test_context());
    SoupCookie* cookie = soup_cookie_new("qb_session", "s3cret", "localhost", "/", -1);
    soup_cookie_set_secure(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_NONE);
    bool added = false;
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer done) {
            *static_cast<bool*>(done)
                = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, nullptr);
        },
        &added);
    soup_cookie_free(cookie);
    ASSERT_TRUE(qtest::wait_until([&] { return added; }));

    standin_->set_mode("launch", "silent");
    long long before = now_ms();
    PageWindow page(qtest::launch_test_context(), 1280, 820);
    // Time limits long enough for each request to reach the service before the page gives up on it.
    page.load(qtest::launch_url("?delays=1&probe=2000&edge=1500"));
    ASSERT_TRUE(qtest::wait_until(
        [&] { return requests_to(kProbePath).size() >= 3 && requests_to(kEdgePath).size() >= 3; }, 60s));

    // The cookie is there: a request from the page that asks for credentials carries it.
    page.eval("fetch('" + standin_->origin()
        + "/with-credentials', {mode: 'no-cors', credentials: 'include'}); 'ok'");
    ASSERT_TRUE(qtest::wait_until([&] { return !requests_to("/with-credentials").empty(); }));
    EXPECT_NE(requests_to("/with-credentials")[0]["headers"].value("cookie", "").find("qb_session=s3cret"),
        std::string::npos);

    long long after = now_ms();
    for (const char* path : { kProbePath, kEdgePath }) {
        SCOPED_TRACE(path);
        long long previous = 0;
        auto requests = requests_to(path);
        ASSERT_GE(requests.size(), 3u);
        for (const auto& r : requests) {
            std::smatch m;
            std::string query = r.value("query", "");
            static const std::regex time_query("t=([0-9]+)");
            ASSERT_TRUE(std::regex_match(query, m, time_query)) << r;
            long long t = std::stoll(m[1]);
            EXPECT_GT(t, previous) << r;
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
            previous = t;
            EXPECT_FALSE(r["headers"].contains("cookie")) << r;
            EXPECT_EQ(r.value("method", ""), "GET");
        }
    }
}

// --- a computer without network ------------------------------------------------------------------------

// navigator.onLine follows the system's network monitor, which says "no network" where there is no default
// route. So this test runs again in a network namespace of its own, with only the loopback (where the
// stand-in listens): the engine reports offline until the test adds a default route, and offline again when
// it takes the route away.
TEST_F(LaunchScreen, StartedOfflineWaitsForTheNetworkWithoutRequests) {
    if (!getenv(kPrivateNetworkFlag)) {
        if (!qtest::rerun_current_test_in_namespace(kPrivateNetworkFlag, { "--net" }))
            GTEST_SKIP() << "this system does not let a test have a network namespace of its own";
        return;
    }

    PageWindow page(qtest::launch_test_context(), 1280, 820);
    page.load(qtest::launch_url("?delays=60&probe=1500&edge=1000"));
    ASSERT_TRUE(page.wait_loaded());

    // At once: the card of a missing network, waiting for it, nothing counting down.
    auto s = page.state();
    EXPECT_FALSE(s.value("online", true)) << s;
    EXPECT_TRUE(s.value("offline", false)) << s;
    EXPECT_FALSE(s.value("loading", true));
    EXPECT_EQ(s.value("offTitle", ""), kNetTitle);
    EXPECT_EQ(s.value("title", ""), std::string(kNetTitle) + " · Quillbay");
    EXPECT_EQ(s.value("hint", ""), kWaitForNetwork);
    EXPECT_EQ(s.value("button", ""), "Reintentar");
    qtest::pump_for(3s);
    EXPECT_EQ(page.state().value("hint", ""), kWaitForNetwork);
    EXPECT_EQ(standin_->log(), json::array());

    // The network comes (with the service still silent): the system's "online" starts an attempt.
    standin_->set_mode("launch", "silent");
    run({ "ip", "route", "add", "default", "via", "10.77.0.2" });
    ASSERT_TRUE(qtest::wait_until([&] { return !requests_to(kProbePath).empty(); }, 60s)) << page.state();
    ASSERT_TRUE(qtest::wait_until([&] { return page.state().value("hint", "") == countdown(59); }, 30s))
        << describe(page.hints());
    EXPECT_TRUE(page.state().value("online", false));

    // It goes again during the countdown: the countdown stops and the page waits for the network.
    run({ "ip", "route", "del", "default" });
    ASSERT_TRUE(qtest::wait_until([&] { return page.state().value("hint", "") == kWaitForNetwork; }, 60s))
        << describe(page.hints());
    qtest::pump_for(2500ms);
    EXPECT_EQ(page.state().value("hint", ""), kWaitForNetwork);
    auto texts = hint_texts(page.hints());
    EXPECT_EQ(texts.back(), kWaitForNetwork);

    // And comes back with the service up: the application opens.
    standin_->set_mode("launch", "up");
    run({ "ip", "route", "add", "default", "via", "10.77.0.2" });
    EXPECT_TRUE(opened_app(page, app_url())) << page.state();
}

} // namespace
