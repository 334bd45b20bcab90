/*
 * Builds a fresh desktop around each test and starts the program in it. SetUp() makes the bus
 * first, because both fakes work on its connection and env_ carries its address; launch() then
 * starts from a copy of env_. The tray watcher doubles as the signal of readiness: launch_ready()
 * waits for it to gain an item, and click_tray() takes its target from the same list.
 */
#include "support/session.h"

namespace qtest {

const std::string& DesktopSession::display() {
    // Kept until the test program ends; it dies with it.
    static Xvfb* xvfb = new Xvfb();
    return xvfb->display();
}

void DesktopSession::SetUp() {
    bus_ = std::make_unique<PrivateBus>();
    notifications_ = std::make_unique<FakeNotifications>(bus_->connection());
    watcher_ = std::make_unique<FakeWatcher>(bus_->connection());
    env_ = program_env(home_, display(), bus_->address());
}

void DesktopSession::TearDown() {
    // The fakes go before the bus, whose connection they were given.
    watcher_.reset();
    notifications_.reset();
    bus_.reset();
}

std::unique_ptr<Process> DesktopSession::launch(const std::vector<std::string>& args, const Env& extra) {
    std::vector<std::string> argv { program_path() };
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = env_;
    // On a shared key `extra` wins, for this launch only, since env_ itself stays untouched.
    for (const auto& [k, v] : extra)
        env[k] = v;
    return std::make_unique<Process>(argv, env, home_.path());
}

std::unique_ptr<Process> DesktopSession::launch_ready(
    const std::vector<std::string>& args, const Env& extra) {
    // Counted before the start, so that items already there do not pass for the new one: with one
    // present, two are needed.
    size_t before = watcher_->items().size();
    auto p = launch(args, extra);
    // The wait also ends when the program exits, so an early crash does not cost the full 60 s.
    // `ready` can therefore be true for a dead program, which is why running() is checked again
    // below.
    bool ready = wait_until(
        [&] { return watcher_->items().size() > before || !p->running(); }, std::chrono::seconds(60));
    std::string state = "still running";
    if (!p->running()) {
        auto status = p->wait(std::chrono::milliseconds(0));
        state = status ? "ended with status " + std::to_string(*status) : "ended";
    }
    EXPECT_TRUE(ready && p->running())
        << "the program did not register its tray icon (" << state << "); stderr:\n"
        << p->err();
    return p;
}

std::vector<WindowInfo> DesktopSession::visible_windows() const {
    std::vector<WindowInfo> out;
    for (const auto& w : windows_of_class(display(), window_class_)) {
        if (w.viewable)
            out.push_back(w);
    }
    return out;
}

std::optional<WindowInfo> DesktopSession::main_window() const {
    std::optional<WindowInfo> best;
    for (const auto& w : windows_of_class(display(), window_class_)) {
        // Compares areas; between windows of equal area the first one listed stays.
        if (!best || w.width * w.height > best->width * best->height)
            best = w;
    }
    return best;
}

bool DesktopSession::click_tray(const std::string& label) {
    if (watcher_->items().empty())
        return false;
    return click_tray_item(bus_->connection(), watcher_->items().back(), label);
}

} // namespace qtest
