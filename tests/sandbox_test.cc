// The trial run that decides whether the web content can be confined: what it says for each way bwrap can
// be missing, fail or hang, and that it confines a command on a machine where bwrap works.
#include "sandbox.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string executable(const std::string& path, const std::string& script) {
    qtest::write_file(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(SandboxProbe, ConfinesATrialCommandWithTheEnginesOwnTools) {
    auto tools = quillbay::sandbox::engine_tools();
    if (!qtest::exists(tools.bwrap))
        GTEST_SKIP() << "bubblewrap is not installed";
    auto ready = quillbay::sandbox::probe(tools);
    EXPECT_TRUE(ready) << ready.error();
}

TEST(SandboxProbe, SaysWhyItCannotConfine) {
    qtest::TempDir dir;
    const std::string proxy = quillbay::sandbox::engine_tools().dbus_proxy;
    const std::string bwrap_text = "bwrap: setting up uid map: Permission denied";
    struct Case {
        std::string name;
        quillbay::sandbox::Tools tools;
        std::string reason;
    };
    const std::vector<Case> cases {
        { "no bwrap", { dir / "absent", proxy }, "falta " + dir / "absent" + " (paquete bubblewrap)" },
        { "not executable", { dir / "plain", proxy }, "falta " + dir / "plain" + " (paquete bubblewrap)" },
        { "no proxy", { executable(dir / "ok", "#!/bin/sh\nexit 0\n"), dir / "absent-proxy" },
            "falta " + dir / "absent-proxy" + " (paquete xdg-dbus-proxy)" },
        { "refused, first line only",
            { executable(
                  dir / "refused", "#!/bin/sh\necho '" + bwrap_text + "' >&2\necho more >&2\nexit 1\n"),
                proxy },
            dir / "refused" + " no pudo aislar un proceso de prueba: " + bwrap_text },
        { "refused silently", { executable(dir / "silent", "#!/bin/sh\nexit 1\n"), proxy },
            dir / "silent" + " no pudo aislar un proceso de prueba" },
        { "killed", { executable(dir / "killed", "#!/bin/sh\nkill -9 $$\n"), proxy },
            dir / "killed" + " no pudo aislar un proceso de prueba" },
    };
    qtest::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ready = quillbay::sandbox::probe(c.tools);
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error(), c.reason);
    }
}

TEST(SandboxProbe, ABwrapThatHangsIsStoppedAtTheLimit) {
    qtest::TempDir dir;
    const std::string pid_file = dir / "pid";
    auto bwrap = executable(dir / "hung", "#!/bin/sh\necho $$ > " + pid_file + "\nexec sleep 600\n");
    auto ready = quillbay::sandbox::probe({ bwrap, quillbay::sandbox::engine_tools().dbus_proxy }, 300ms);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), bwrap + " no terminó una prueba en 300 ms");
    // Stopped and reaped, not left behind.
    int pid = std::stoi(qtest::read_file(pid_file));
    EXPECT_NE(kill(pid, 0), 0);
}

// Started early, the trial runs while start-up goes on and changes the environment (GDK's startup token,
// the renderer's switch, GDK itself): it runs with the environment it was started in, and it is answered
// when start-up asks, even when it ended long before, or later than its limit had left it.
TEST(SandboxProbe, StartedEarlyItRunsBesideTheCallerAndIsAnsweredLater) {
    qtest::TempDir dir;
    const std::string ran = dir / "ran";
    // Succeeds only where the mark was there when the trial was started.
    auto bwrap = executable(
        dir / "bwrap", "#!/bin/sh\n[ \"$QUILLBAY_TRIAL_MARK\" = sí ] || exit 1\necho yes > " + ran + "\n");
    const quillbay::sandbox::Tools tools { bwrap, quillbay::sandbox::engine_tools().dbus_proxy };
    setenv("QUILLBAY_TRIAL_MARK", "sí", 1);
    auto trial = quillbay::sandbox::Trial::start(tools);
    unsetenv("QUILLBAY_TRIAL_MARK");
    for (int i = 0; i < 2000; ++i)
        setenv(("QUILLBAY_TRIAL_CHURN_" + std::to_string(i)).c_str(), "x", 1);
    for (int i = 0; i < 2000; ++i)
        unsetenv(("QUILLBAY_TRIAL_CHURN_" + std::to_string(i)).c_str());
    // It has run meanwhile, before anything asked for its answer.
    ASSERT_TRUE(qtest::wait_until([&] { return qtest::exists(ran); }, 5s));
    std::this_thread::sleep_for(300ms);
    auto ready = trial.finish(100ms);
    EXPECT_TRUE(ready) << ready.error();

    // One that is still running when its limit, counted from its start, has passed is stopped.
    const std::string pid_file = dir / "pid";
    auto hung = executable(dir / "hung", "#!/bin/sh\necho $$ > " + pid_file + "\nexec sleep 600\n");
    auto late = quillbay::sandbox::Trial::start({ hung, tools.dbus_proxy });
    std::this_thread::sleep_for(400ms);
    auto refused = late.finish(300ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), hung + " no terminó una prueba en 300 ms");
    EXPECT_NE(kill(std::stoi(qtest::read_file(pid_file)), 0), 0);
}

TEST(SandboxProbe, TheFallbackLineIsTaggedForTheWebContent) {
    EXPECT_EQ(quillbay::sandbox::fallback_line("falta /usr/bin/bwrap (paquete bubblewrap)"),
        "[web] las páginas corren sin aislamiento: falta /usr/bin/bwrap (paquete bubblewrap)");
}

} // namespace
