// The trial run that decides whether the web content can be confined: what it says for each way bwrap can
// be missing, fail or hang, and that it confines a command on a machine where bwrap works.
#include "sandbox.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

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

// The trial on its thread runs while start-up changes the environment on the main thread (GDK's startup
// token, the renderer's switch, GDK itself): it takes what it needs of the environment when it is asked
// for, and reads nothing of it afterwards, so that no setenv can pull memory from under it.
TEST(SandboxProbe, InTheBackgroundItRunsWithTheEnvironmentItWasStartedIn) {
    qtest::TempDir dir;
    // Succeeds only where the mark was there when the trial was asked for.
    auto bwrap = executable(dir / "bwrap", "#!/bin/sh\nsleep 0.2\n[ \"$QUILLBAY_TRIAL_MARK\" = sí ]\n");
    const quillbay::sandbox::Tools tools { bwrap, quillbay::sandbox::engine_tools().dbus_proxy };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        setenv("QUILLBAY_TRIAL_MARK", "sí", 1);
        auto trial = quillbay::sandbox::probe_in_background(tools);
        unsetenv("QUILLBAY_TRIAL_MARK");
        // Meanwhile the environment grows and shrinks, as it does at start-up, many times over.
        for (int i = 0; i < 2000; ++i) {
            const std::string name = "QUILLBAY_TRIAL_CHURN_" + std::to_string(i);
            setenv(name.c_str(), "x", 1);
        }
        for (int i = 0; i < 2000; ++i)
            unsetenv(("QUILLBAY_TRIAL_CHURN_" + std::to_string(i)).c_str());
        auto ready = trial.get();
        EXPECT_TRUE(ready) << ready.error();
    }
}

TEST(SandboxProbe, TheFallbackLineIsTaggedForTheWebContent) {
    EXPECT_EQ(quillbay::sandbox::fallback_line("falta /usr/bin/bwrap (paquete bubblewrap)"),
        "[web] las páginas corren sin aislamiento: falta /usr/bin/bwrap (paquete bubblewrap)");
}

} // namespace
