// The real program against the stand-in service: what its main web view loads, what it hands to the
// desktop's handler (a recording "xdg-open" first on PATH), which new windows it opens, and where its
// downloads land and how they are announced.
#include "asset_scheme.h"
#include "bridge.h"
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/fake_launcher.h"
#include "support/harness.h"
#include "support/page_driver.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// PATH without any folder that holds a real xdg-open, so that only the fake one can ever run.
std::string path_without_xdg_open() {
    // Splits PATH at the colons and joins the remaining folders again. With xdg-open in /usr/bin,
    // "/usr/bin::/opt/x" becomes "/opt/x".
    std::string out;
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory, so it is dropped as well. A folder
        // that holds xdg-open goes as a whole, and the program loses every other tool in it too.
        if (dir.empty() || qtest::exists(dir + "/xdg-open"))
            continue;
        out += (out.empty() ? "" : ":") + dir;
    }
    return out;
}

class NavEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "the build's service origin is not a local stand-in";
        xvfb_ = std::make_unique<qtest::Xvfb>();
        // The bus comes before the two fakes because both take its connection. start() passes the
        // same bus's address to the program, which is how its notices reach notifications_.
        bus_ = std::make_unique<qtest::PrivateBus>();
        notifications_ = std::make_unique<qtest::FakeNotifications>(bus_->connection());
        watcher_ = std::make_unique<qtest::FakeWatcher>(bus_->connection());
        standin_ = std::make_unique<qtest::Standin>();
        standin_->set_mode("home", "/nav/runner");
        // The download test puts its user-dirs.dirs into this folder before it starts the program.
        mkdir((home_ / ".config").c_str(), 0700);
    }

    void TearDown() override {
        // GoogleTest calls TearDown() even after a skip in SetUp(), and a test may fail before
        // start(); in both cases there is no program to check.
        if (!program_)
            return;
        // Has to come before terminate(): a program that died during the test fails here even if
        // every check in the test body passed.
        EXPECT_TRUE(program_->running()) << program_->err();
        program_->terminate();
        // Read after the program was told to end, so that complaints printed on the way out count
        // too. GLib marks its log lines with "-CRITICAL **" and "-WARNING **", which is what the
        // two searches look for.
        std::string err = program_->err();
        EXPECT_EQ(err.find("-CRITICAL **"), std::string::npos) << err;
        EXPECT_EQ(err.find("-WARNING **"), std::string::npos) << err;
        if (std::getenv("QUILLBAY_SHOW_ERR"))
            std::cerr << "---- program stderr ----\n" << program_->err() << "----\n";
    }

    // Starts the program and waits until the runner page reports from inside it.
    void start(const std::string& cwd = "") {
        qtest::Env env = qtest::program_env(home_, xvfb_->display(), bus_->address());
        // The fake's folder comes first and no later folder has an xdg-open. A test that deletes
        // the fake therefore leaves the program without a handler instead of falling back to the
        // desktop's own.
        env["PATH"] = launcher_.folder() + ":" + path_without_xdg_open();
        program_ = std::make_unique<qtest::Process>(
            std::vector<std::string> { qtest::build_dir() + "/quillbay" }, env, logs_.path(), cwd);
        // The wait also ends when the program exits, so a crash at start fails at once and not
        // after 120 seconds. The check of running() below tells the two outcomes apart.
        ASSERT_TRUE(qtest::wait_until(
            [&] { return !state()["last"].value("page", "").empty() || !program_->running(); }, 120s))
            << program_->err();
        ASSERT_TRUE(program_->running()) << program_->err();
        ASSERT_TRUE(qtest::wait_until([&] { return !visible_windows().empty(); }, 60s));
        // Later clicks go to this window by its id, even while a blob window is open as well.
        main_window_ = visible_windows().front().id;
        // Reports carry the id of the page that sent them. A different id later on means that
        // another page was loaded, which click() and expect_page_stays() rely on.
        page_ = state()["last"]["page"];
    }

    // Windows of the program's class that are not viewable are left out, so the size of the result
    // is the number of windows actually showing.
    std::vector<qtest::WindowInfo> visible_windows() const {
        auto all = qtest::windows_of_class(xvfb_->display(), std::string(quillbay::config::kAppId));
        std::erase_if(all, [](const auto& w) { return !w.viewable; });
        return all;
    }

    json state() const {
        // The last argument makes the parser return a discarded value for malformed text instead
        // of throwing, and that becomes an empty object.
        auto parsed = json::parse(standin_->control("GET", "/nav/state"), nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }

    // Hands the runner its next action and waits until it says it has it ready; returns its report.
    json arm(json action) {
        // The ids start at 1, so a report without "armed", which reads as 0 below, can never pass
        // for an answer to an action.
        action["id"] = ++armed_;
        post_control("/nav/arm", action.dump());
        json last;
        bool ready = qtest::wait_until(
            [&] {
                // Kept outside the lambda so that the caller gets the very report that matched.
                // Its "norm" is the URL as the page's own parser wrote it, which most tests use as
                // the expected value.
                last = state()["last"];
                return last.value("armed", 0) == armed_;
            },
            60s);
        // A fatal assertion cannot be used in a function that returns a value. On a timeout the
        // failure is recorded and the caller still gets the last report seen.
        EXPECT_TRUE(ready) << "the runner did not take action " << action.dump().substr(0, 200);
        return last;
    }

    // Clicks the page's one element (it fills the window); a link that loads in place counts as reached.
    // A click that lands inside a frame is not seen by the page, so `counted` false does not wait for it.
    void click(int times = 1, bool counted = true) {
        auto before = state()["last"];
        int clicks = before.value("clicks", 0);
        qtest::capture({ "xdotool", "mousemove", "--window", std::to_string(main_window_), "400", "300",
                           "click", "--repeat", std::to_string(times), "--delay", "150", "1" },
            { { "DISPLAY", xvfb_->display() } });
        if (!counted)
            return;
        EXPECT_TRUE(qtest::wait_until(
            [&] {
                auto last = state()["last"];
                return last.value("clicks", 0) >= clicks + times || last["page"] != before["page"];
            },
            30s))
            << "the click did not reach the page: " << state().dump().substr(0, 600);
    }

    void post_control(const std::string& path, const std::string& body) const {
        SoupSession* session = soup_session_new();
        // The control port is one above the service's port: a service on 8000 is controlled
        // through 8001.
        std::string url = "http://127.0.0.1:" + std::to_string(standin_->port() + 1) + path;
        SoupMessage* msg = soup_message_new("POST", url.c_str());
        // g_bytes_new() copies the body, and this function releases its own references to all the
        // objects at the end, whether or not the status check passed.
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
        GBytes* answer = soup_session_send_and_read(session, msg, nullptr, nullptr);
        EXPECT_EQ(soup_message_get_status(msg), 200u) << path;
        if (answer)
            g_bytes_unref(answer);
        g_bytes_unref(bytes);
        g_object_unref(msg);
        g_object_unref(session);
    }

    // Every URL the handler received so far, each of which must have come as the one argument.
    std::vector<std::string> opened() const {
        std::vector<std::string> urls;
        for (const auto& run : launcher_.runs()) {
            // A run without arguments adds an empty string, so it still counts as a run and shows
            // up in the comparison.
            EXPECT_EQ(run.args.size(), 1u) << "arguments: " << run.args.size();
            urls.push_back(run.args.empty() ? "" : run.args[0]);
        }
        // Each run of the handler is a process of its own and may record its URL out of turn. Both
        // this list and expected_ are therefore sorted before they are compared.
        std::sort(urls.begin(), urls.end());
        return urls;
    }

    // The handler received exactly `expected_` (a clicked "mailto" link, which goes out, ends each check
    // so that a URL that should have gone nowhere has had its chance to show up).
    void expect_opened() {
        std::string sentinel = "mailto:fin-" + std::to_string(++sentinels_) + "@example.org";
        auto report = arm({ { "kind", "link" }, { "url", sentinel } });
        click();
        expected_.push_back(report.value("norm", sentinel));
        std::sort(expected_.begin(), expected_.end());
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
        EXPECT_EQ(opened(), expected_);
    }

    // The page the program showed at start is still there and alive.
    void expect_page_stays() {
        // The same page id alone could come from an old report. Three further steps of "seq", say
        // from 40 to 43, show that the page is still running its script.
        int seq = state()["last"].value("seq", 0);
        EXPECT_TRUE(qtest::wait_until(
            [&] {
                auto last = state()["last"];
                return last.value("page", "") == page_ && last.value("seq", 0) >= seq + 3;
            },
            30s))
            << "the page moved: " << state()["last"].dump();
    }

    // Members are destroyed in reverse order: the program goes first, then the service, the fakes,
    // the bus and the display it uses, and the temporary folders last.
    qtest::TempDir home_;
    qtest::TempDir logs_;
    qtest::FakeLauncher launcher_;
    std::unique_ptr<qtest::Xvfb> xvfb_;
    std::unique_ptr<qtest::PrivateBus> bus_;
    std::unique_ptr<qtest::FakeNotifications> notifications_;
    std::unique_ptr<qtest::FakeWatcher> watcher_;
    std::unique_ptr<qtest::Standin> standin_;
    std::unique_ptr<qtest::Process> program_;
    unsigned long main_window_ = 0;
    std::string page_;
    int armed_ = 0;
    int sentinels_ = 0;
    // Grows over a whole test, because opened() returns all runs since the start and not just the
    // new ones. expect_opened() sorts it, so positions in it have a meaning only until then.
    std::vector<std::string> expected_;
};

std::string port_suffix(int port) {
    return ":" + std::to_string(port);
}

TEST_F(NavEndToEnd, ClickedLinksLeaveTheServiceThroughTheDesktopHandler) {
    start();
    // Some of the URLs below carry the service's own port and must still go out, so a match on the
    // port alone does not keep a link in the window.
    const std::string p = port_suffix(standin_->port());
    // Links that go outside: the handler gets the link's URL and the page stays.
    for (const std::string& url : std::vector<std::string> {
             "https://example.org/ruta?x=1#frag",
             "https://app.localhost" + p + "/nav/runner",
             "http://localhost" + p + "/nav/runner",
             "http://" + std::string(quillbay::config::kInAppHosts[0]) + "/",
             "mailto:soporte@example.org?subject=Hola",
             "tel:+5491155550000",
         }) {
        auto report = arm({ { "kind", "link" }, { "url", url } });
        click();
        expected_.push_back(report["norm"]);
        // Waiting for each URL before the next action keeps the steps apart, so a late handler run
        // is not mixed up with the following link.
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
        expect_page_stays();
    }
    // Links that go nowhere.
    for (const std::string& url : std::vector<std::string> {
             "file:///etc/hostname", "ftp://example.org/archivo", "quillbay-otro:algo" }) {
        // Nothing is added to expected_ for these links. If one of them reached the handler, the
        // expect_opened() after the loop would find an extra URL.
        arm({ { "kind", "link" }, { "url", url } });
        click();
        expect_page_stays();
    }
    expect_opened();

    // A link to the service itself loads in place.
    arm({ { "kind", "link" }, { "url", "/nav/runner?por=enlace" } });
    click();
    // Needs both a new page id and the new address: the id shows that a page was really loaded,
    // the address that it was the linked one.
    EXPECT_TRUE(qtest::wait_until(
        [&] {
            auto last = state()["last"];
            return last.value("page", "") != page_
                && last.value("href", "").ends_with("/nav/runner?por=enlace");
        },
        60s))
        << state().dump();
    // The sentinel is now armed in the newly loaded page, which shows that this page takes actions
    // too and that its URL was not sent to the handler as well.
    expect_opened();
}

TEST_F(NavEndToEnd, LocationChangesFollowThePolicy) {
    start();
    const std::string p = port_suffix(standin_->port());
    const std::vector<std::string> outside = {
        "https://example.org/",
        "https://127.0.0.1" + p + "/nav/runner",
        "http://" + std::string(quillbay::config::kInAppHosts[1]) + "/embed/x",
        "mailto:ventas@example.org",
        "tel:+5491100000000",
    };
    // Asked for by a click: the desktop's handler gets them and the page stays.
    for (const std::string& url : outside) {
        auto report = arm({ { "kind", "location-click" }, { "url", url } });
        click();
        expected_.push_back(report["norm"]);
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
        expect_page_stays();
    }
    // Nobody asked: refused, and nothing starts.
    for (const std::string& url : outside) {
        arm({ { "kind", "location" },
            { "url", url + (url.find('?') == std::string::npos ? "?" : "&") + "sola" } });
        expect_page_stays();
    }
    for (const std::string& url : std::vector<std::string> {
             "file:///etc/hostname", "ftp://example.org/", "ws://localhost" + p + "/" }) {
        arm({ { "kind", "location" }, { "url", url } });
        expect_page_stays();
    }
    expect_opened();

    // The service on another port of its host loads in place.
    std::string second = standin_->second_origin() + "/nav/runner?por=puerto";
    arm({ { "kind", "location" }, { "url", second } });
    ASSERT_TRUE(qtest::wait_until([&] { return state()["last"].value("href", "") == second; }, 60s))
        << state().dump();
    // So does the launch screen of the asset scheme, which sends the window back to the service's "/".
    auto pages = state()["pages"].size();
    standin_->clear_log();
    arm({ { "kind", "location" }, { "url", "quillbay://quillbay.localhost/index.html" } });
    ASSERT_TRUE(qtest::wait_until([&] { return state()["pages"].size() > pages; }, 60s)) << state().dump();
    std::string paths;
    for (const auto& entry : standin_->log())
        paths += std::string(entry["path"]) + " ";
    EXPECT_NE(paths.find("/ "), std::string::npos) << paths << state().dump();
    page_ = state()["last"]["page"];
    expect_opened();
}

TEST_F(NavEndToEnd, FramesOfEveryKind) {
    start();
    const std::string origin = standin_->origin();
    const std::string fetch_from_frame
        = "<script>fetch('" + origin + "/nav/frame?k=data',{mode:'no-cors'})</script>";
    // Frames that load in place report themselves to the service.
    arm({ { "kind", "frame" }, { "url", "/nav/frame?k=service" } });
    arm({ { "kind", "frame" }, { "url", "data:text/html," + fetch_from_frame } });
    arm({ { "kind", "frame-srcdoc" } });
    arm({ { "kind", "frame-blob" } });
    EXPECT_TRUE(qtest::wait_until([&] { return state()["frames"].size() >= 4; }, 60s)) << state().dump();
    std::vector<std::string> frames = state()["frames"];
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string> { "blob", "data", "service", "srcdoc" }));

    // Frames from elsewhere are refused and, as nobody clicked, start nothing; the in-app hosts load over
    // https only.
    for (const std::string& url : std::vector<std::string> {
             "https://example.org/widget",
             "http://" + std::string(quillbay::config::kInAppHosts[1]) + "/embed/x",
             "http://localhost" + port_suffix(standin_->port()) + "/nav/frame?k=http",
         })
        arm({ { "kind", "frame" }, { "url", url } });
    for (const std::string& url : std::vector<std::string> {
             "https://" + std::string(quillbay::config::kInAppHosts[0]) + "/cdn-cgi/challenge-platform/x",
             "https://" + std::string(quillbay::config::kInAppHosts[1]) + "/embed/x",
             "file:///etc/hostname",
         })
        arm({ { "kind", "frame" }, { "url", url } });
    expect_opened();
    expect_page_stays();
}

TEST_F(NavEndToEnd, FramesStartNoBrowserUntilAClickInOne) {
    start();
    // Eight frames to another host and one that keeps trying to go there: for a few seconds, nothing.
    arm({ { "kind", "restless-frames" }, { "url", "https://example.org/incrustado" } });
    qtest::pump_for(4s);
    expect_opened();
    expect_page_stays();
    // A click on a link inside a frame is the user's: that one opens.
    auto report = arm({ { "kind", "frame-link" }, { "url", "https://example.org/desde-un-marco" } });
    click(1, false);
    expected_.push_back(report["norm"]);
    qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
    expect_opened();
}

TEST_F(NavEndToEnd, TheAssetHostOverHttpGetsNothingFromWhatListensOnPort80) {
    // "*.localhost" is loopback: whatever listens on port 80 of the machine would answer for the asset
    // host over http.
    struct Listener {
        int requests = 0;
    } listener;
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
            ++static_cast<Listener*>(data)->requests;
            static const char kPage[] = "<!doctype html><title>intruso</title><p>intruso</p>";
            soup_server_message_set_status(msg, 200, nullptr);
            soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, kPage, sizeof kPage - 1);
        },
        &listener, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_all(server, 80, SoupServerListenOptions(0), &error)) {
        std::string why = error ? error->message : "?";
        g_clear_error(&error);
        g_object_unref(server);
        GTEST_SKIP() << "port 80 is not free here (run in a private network namespace): " << why;
    }
    // The listener does answer for that host.
    std::thread probe([] {
        qtest::capture({ "curl", "-s", "-o", "/dev/null", "http://quillbay.localhost/" });
    });
    EXPECT_TRUE(qtest::wait_until([&] { return listener.requests == 1; }, 20s));
    probe.join();
    listener.requests = 0;

    start();
    const std::string host(quillbay::asset_scheme::kHost);
    arm({ { "kind", "location" }, { "url", "http://" + host + "/" } });
    expect_page_stays();
    arm({ { "kind", "frame" }, { "url", "http://" + host + "/marco" } });
    arm({ { "kind", "location-click" }, { "url", "http://" + host + "/clic" } });
    click();
    expect_page_stays();
    expect_opened();
    EXPECT_EQ(listener.requests, 0);
    soup_server_disconnect(server);
    g_object_unref(server);
}

std::string escaped(const std::string& text) {
    char* out = g_uri_escape_string(text.c_str(), nullptr, false);
    std::string copy = out;
    g_free(out);
    return copy;
}

TEST_F(NavEndToEnd, AServersRedirectOfTheWholePageGoesOutButOneOfAFrameDoesNot) {
    start();
    const std::string frame_target = "https://example.org/redirigido-en-un-marco";
    arm({ { "kind", "frame" }, { "url", "/nav/redirect?to=" + escaped(frame_target) } });
    // The service sends the whole page elsewhere (a sign-in with another site, say): that carries on a
    // navigation of the window, so it goes to the desktop's handler and the page stays.
    const std::string top_target = "https://example.org/redirigido";
    arm({ { "kind", "location" }, { "url", "/nav/redirect?to=" + escaped(top_target) } });
    expected_.push_back(top_target);
    qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
    expect_page_stays();
    expect_opened();
}

TEST_F(NavEndToEnd, NewWindowsOpenOnlyForBlobs) {
    start();
    const std::string p = port_suffix(standin_->port());
    for (const std::string& url : std::vector<std::string> {
             standin_->origin() + "/nav/runner?ventana=1",
             "https://example.org/",
             "http://localhost" + p + "/",
             "mailto:soporte@example.org",
             "tel:+5491155550000",
         }) {
        // The window is opened by the click that follows. Even a page of the service itself goes
        // to the handler here and gets no window.
        auto report = arm({ { "kind", "open" }, { "url", url } });
        click();
        expected_.push_back(report["norm"]);
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
    }
    // The URL is relative, but the handler is expected to get the absolute form that the page
    // reports in "norm".
    auto report = arm({ { "kind", "link-blank" }, { "url", "/nav/runner?ventana=2" } });
    click();
    expected_.push_back(report["norm"]);
    for (const std::string& url : std::vector<std::string> {
             "data:text/html,<p>hola</p>",
             "about:blank",
             "quillbay://quillbay.localhost/index.html",
             "file:///etc/hostname",
         }) {
        // None of these is added to expected_: they should neither reach the handler nor open a
        // window, which the checks after the loop confirm together.
        arm({ { "kind", "open" }, { "url", url } });
        click();
    }
    expect_opened();
    EXPECT_EQ(visible_windows().size(), 1u);
    // The one entry is the runner page from start(). A second one would mean that a window, or the
    // main view, had loaded the service's page.
    EXPECT_EQ(state()["pages"].size(), 1u)
        << "a window or the page loaded a page: " << state()["pages"].dump();
    expect_page_stays();

    // A blob opens a real window of the program, whose page runs.
    arm({ { "kind", "open-blob" } });
    click();
    // This report comes from the page inside the new window, so the blob was not just opened but
    // also ran its script.
    ASSERT_TRUE(qtest::wait_until([&] { return !state()["blob_seen"].empty(); }, 60s)) << state().dump();
    EXPECT_TRUE(std::string(state()["blob_seen"][0]).starts_with("blob:" + standin_->origin() + "/"));
    EXPECT_TRUE(qtest::wait_until([&] { return visible_windows().size() == 2; }, 30s));
    // Nothing was added since expect_opened() sorted the list, so it can be compared directly:
    // opening the blob must not have started the handler.
    EXPECT_EQ(opened(), expected_);

    // It closes like any window a page opened; the main window carries on.
    post_control("/nav/close-blobs", "");
    EXPECT_TRUE(qtest::wait_until([&] { return visible_windows().size() == 1; }, 30s));
    ASSERT_TRUE(program_->running()) << program_->err();
    // A link in the main window has to work as before, which shows that closing the blob window
    // did not take its opener's handling with it.
    report = arm({ { "kind", "link" }, { "url", "https://example.org/despues" } });
    click();
    expected_.push_back(report["norm"]);
    expect_opened();
    expect_page_stays();
}

TEST_F(NavEndToEnd, BlobWindowsFollowTheSamePolicy) {
    start();
    const std::string second = standin_->second_origin();
    // Each step reports from the blob window once its navigation had time to happen: a window that loaded
    // something else reports no more.
    const std::string script = R"JS(
const note = (n) => fetch(location.origin + "/nav/blob-seen?note=" + n + "&href=" + encodeURIComponent(location.href));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const follow = async (url) => {
  const a = document.createElement("a");
  a.href = url;
  document.body.append(a);
  a.click();
  await sleep(1500);
};
(async () => {
  await follow("https://example.org/desde-la-ventana");
  await note("https");
  await follow("file:///etc/hostname");
  await note("file");
  opener.location.href = "https://example.org/desde-la-ventana-a-la-principal";
  await sleep(1500);
  await note("opener");
  opener.location.href = ")JS"
        + second + R"JS(/driver?who=segunda";
})();
)JS";
    arm({ { "kind", "open-blob" }, { "script", script } });
    click();
    std::vector<std::string> notes;
    json reported;
    qtest::wait_until(
        [&] {
            reported = state().value("blob_notes", json::array());
            notes.clear();
            for (const auto& n : reported)
                notes.push_back(n["note"]);
            return notes.size() >= 3;
        },
        60s);
    EXPECT_EQ(notes, (std::vector<std::string> { "https", "file", "opener" })) << reported.dump();
    for (const auto& n : reported)
        EXPECT_TRUE(std::string(n["href"]).starts_with("blob:" + standin_->origin() + "/")) << n;
    // The blob window's script followed web addresses and sent its opener to one, and none of that was the
    // user's doing: the desktop's handler got nothing.
    qtest::pump_for(1s);
    EXPECT_EQ(opened(), std::vector<std::string> {});
    EXPECT_EQ(visible_windows().size(), 2u);

    // A page of another origin that the blob window puts into the main window gets no command there.
    qtest::PageDriver driver(*standin_);
    ASSERT_TRUE(driver.wait_for_page("segunda", 60s)) << program_->err();
    EXPECT_EQ(driver.value("return location.origin;", "segunda"), second);
    EXPECT_EQ(driver.invoke("desktop_info", json::object(), "segunda"),
        json({ { "err", quillbay::bridge::refused_text("desktop_info") }, { "type", "string" } }));
}

TEST_F(NavEndToEnd, HostileUrlsReachTheHandlerAsOneArgumentAndNothingElseRuns) {
    qtest::TempDir canaries;
    const std::string& c = canaries.path();
    start();
    const std::vector<std::string> urls = {
        "https://example.org/a b/\"c\"/'d'?q=uno dos",
        "https://example.org/?q=$(touch${IFS}" + c + "/uno)&r=`touch${IFS}" + c + "/dos`",
        "https://example.org/?q=;touch${IFS}" + c + "/tres;|touch${IFS}" + c + "/cuatro&&touch${IFS}" + c
            + "/cinco",
        "mailto:ana@example.org?subject=hola; $(touch " + c + "/seis)",
        "https://example.org/linea\ntouch${IFS}" + c + "/siete\n",
        "https://example.org/?q=" + std::string(std::size_t { 64 } * 1024, 'a'),
    };
    for (const auto& url : urls) {
        auto report = arm({ { "kind", "link" }, { "url", url } });
        click();
        // What the page's own parser made of the link is what the handler must get, byte for byte.
        expected_.push_back(report["norm"]);
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
    }
    for (const auto& url : urls) {
        auto report = arm({ { "kind", "location-click" }, { "url", url } });
        click();
        expected_.push_back(report["norm"]);
        qtest::wait_until([&] { return opened().size() >= expected_.size(); }, 60s);
    }
    EXPECT_NE(expected_[1].find("$(touch${IFS}"), std::string::npos) << expected_[1];
    EXPECT_EQ(expected_[5].size(), urls[5].size());

    // Quick clicks on one link: one handler each.
    auto report = arm({ { "kind", "link" }, { "url", "https://example.org/rapido" } });
    click(3);
    for (int i = 0; i < 3; ++i)
        expected_.push_back(report["norm"]);
    expect_opened();
    for (const char* name : { "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete" })
        EXPECT_FALSE(qtest::exists(canaries / name)) << name;
    expect_page_stays();

    // Without a handler on PATH: one line on standard error, and the page stays.
    ASSERT_EQ(::remove(launcher_.path().c_str()), 0);
    arm({ { "kind", "link" }, { "url", "https://example.org/sin-navegador" } });
    click();
    const std::string line = "[enlaces] no se pudo abrir el navegador: ";
    EXPECT_TRUE(qtest::wait_until([&] { return program_->err().find(line) != std::string::npos; }, 60s));
    qtest::pump_for(1s);
    std::string err = program_->err();
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
    expect_page_stays();
}

// Notify calls as (summary, body), sorted.
std::vector<std::pair<std::string, std::string>> announced(const qtest::FakeNotifications& n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& call : n.calls()) {
        // The program is expected to send its download notices without any hints.
        EXPECT_TRUE(call.hints.empty()) << call.summary;
        out.emplace_back(call.summary, call.body);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The whole body is compared, so a file name changed to avoid a clash has to appear in the notice
// as it is on disk.
std::pair<std::string, std::string> saved(const std::string& name) {
    return { "Descarga lista", "Guardamos «" + name + "» en tu carpeta de descargas." };
}
const std::pair<std::string, std::string> kFailed { "No se pudo descargar",
    "La descarga no terminó. Probá de nuevo en un momento." };

TEST_F(NavEndToEnd, DownloadsLandInTheDownloadFolderWithOneNoticeEach) {
    // Both the setting and the folder are in place before start(), so the program finds them from
    // its first moment.
    qtest::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
    mkdir((home_ / "Descargas").c_str(), 0700);
    // A separate working directory makes a file that lands in the wrong place visible; the test
    // looks for recibo.pdf there at the end.
    qtest::TempDir cwd;
    start(cwd.path());
    std::vector<std::pair<std::string, std::string>> expected;
    auto download = [&](json action, std::pair<std::string, std::string> notice) {
        arm(action);
        if (action["kind"] == "link")
            click();
        // Waiting for one more notice after each action makes the downloads run one by one. The
        // number in a name like "recibo (1).pdf" depends on the earlier file being there already.
        expected.push_back(std::move(notice));
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(
            qtest::wait_until([&] { return notifications_->calls().size() >= expected.size(); }, 60s));
    };
    download({ { "kind", "location" }, { "url", "/nav/file/recibo.pdf" } }, saved("recibo.pdf"));
    download({ { "kind", "location" }, { "url", "/nav/file/recibo.pdf" } }, saved("recibo (1).pdf"));
    download({ { "kind", "link" }, { "url", "/nav/file/informe.final.pdf" } }, saved("informe.final.pdf"));
    // The number goes before the first dot and not before the last: "informe (1).final.pdf".
    download(
        { { "kind", "link" }, { "url", "/nav/file/informe.final.pdf" } }, saved("informe (1).final.pdf"));
    // A data: URL has no file name and the "download" attribute is empty, so the file is saved as
    // "Unknown".
    download({ { "kind", "link" }, { "url", "data:application/octet-stream,hola" }, { "download", "" } },
        saved("Unknown"));
    download({ { "kind", "location" }, { "url", "/nav/broken" } }, kFailed);
    // A last download after the broken one: its notice shows that the broken one has had its say.
    download({ { "kind", "location" }, { "url", "/nav/file/fin.txt" } }, saved("fin.txt"));
    // The waits above end as soon as enough notices are there; this pause lets a surplus one
    // arrive before the exact comparison.
    qtest::pump_for(1s);

    EXPECT_EQ(announced(*notifications_), expected);
    const std::string folder = home_ / "Descargas";
    EXPECT_EQ(qtest::read_file(folder + "/recibo.pdf"), "contenido de recibo.pdf\n");
    // The clash must give a second file with its full content and leave the first one as it was.
    EXPECT_EQ(qtest::read_file(folder + "/recibo (1).pdf"), "contenido de recibo.pdf\n");
    EXPECT_EQ(qtest::read_file(folder + "/informe (1).final.pdf"), "contenido de informe.final.pdf\n");
    EXPECT_EQ(qtest::read_file(folder + "/Unknown"), "hola");
    EXPECT_EQ(qtest::read_file(folder + "/fin.txt"), "contenido de fin.txt\n");
    EXPECT_FALSE(qtest::exists(cwd / "recibo.pdf"));
    // No dialog asked anything, nothing went to the desktop handler, and the page is where it was.
    EXPECT_EQ(visible_windows().size(), 1u);
    EXPECT_TRUE(opened().empty());
    expect_page_stays();
}

TEST_F(NavEndToEnd, WithoutADownloadFolderFilesLandInTheCurrentDirectory) {
    qtest::TempDir cwd;
    // No user-dirs.dirs was written in this test, so the program has no download folder set and is
    // given cwd as its working directory.
    start(cwd.path());
    arm({ { "kind", "location" }, { "url", "/nav/file/recibo.pdf" } });
    ASSERT_TRUE(qtest::wait_until([&] { return !notifications_->calls().empty(); }, 60s));
    // The wait ends at the first notice; the pause gives a second one time to appear, which the
    // comparison with a single entry would reject.
    qtest::pump_for(500ms);
    EXPECT_EQ(announced(*notifications_), (std::vector { saved("recibo.pdf") }));
    EXPECT_EQ(qtest::read_file(cwd / "recibo.pdf"), "contenido de recibo.pdf\n");
}

} // namespace
