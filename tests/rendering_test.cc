/*
 * Checks what choose_for leaves in WEBKIT_DISABLE_DMABUF_RENDERER for a given machine. Each test
 * describes the machine with paths inside a temporary folder, so the real hardware does not affect
 * the result. It prepares the environment variables, makes the call and reads the variable back.
 * The environment belongs to the whole process, so each test has to clear what it sets.
 */
#include "rendering.h"

#include "support/harness.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

struct Case {
    const char* name;
    std::vector<const char*> dri_entries; // empty: no folder at all
    bool nvidia;
    const char* already; // the variable as the user left it, or null
    const char* expected; // the variable afterwards, or null
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Rendering : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER"); }
    void TearDown() override { unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER"); }
};

TEST_P(Rendering, TheGpuRendererIsLeftOnlyWhereAGpuCanDrawAndTheUsersChoiceStands) {
    const Case& c = GetParam();
    qtest::TempDir root;
    quillbay::rendering::Machine machine;
    machine.dri_dir = root.path() + "/dri";
    // With no entries the folder is not created, so choose_for is given a path that does not
    // exist.
    if (!c.dri_entries.empty()) {
        ASSERT_EQ(mkdir(machine.dri_dir.c_str(), 0755), 0);
        for (const char* entry : c.dri_entries)
            qtest::write_file(machine.dri_dir + "/" + entry, "");
    }
    // Both marks are listed but at most the second is created, so one existing mark has to be
    // enough.
    machine.nvidia_marks = { root.path() + "/nvidia-module", root.path() + "/nvidia-version" };
    if (c.nvidia)
        qtest::write_file(machine.nvidia_marks[1], "NVRM version");
    if (c.already)
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.already, 1);

    quillbay::rendering::choose_for(machine);

    const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (c.expected) {
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.expected);
    } else {
        // The message is built only on failure, when the pointer is not null.
        EXPECT_EQ(now, nullptr) << now;
    }
}

// card0 with renderD128 leaves the variable unset, but the same entries with an NVIDIA mark give
// "1".
INSTANTIATE_TEST_SUITE_P(Machines, Rendering,
    ::testing::Values(Case { "AGpuRenderNode", { "card0", "renderD128" }, false, nullptr, nullptr },
        Case { "OnlyADisplayCard", { "card0", "by-path" }, false, nullptr, "1" },
        Case { "NoDriFolder", {}, false, nullptr, "1" },
        Case { "NvidiaWithARenderNode", { "card0", "renderD128" }, true, nullptr, "1" },
        Case { "UsersOwnChoiceWithoutAGpu", {}, false, "0", "0" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderingChoice, AUserWhoForcesTheGpuRendererIsNotOverruled) {
    qtest::TempDir root;
    quillbay::rendering::Machine machine;
    machine.dri_dir = root.path() + "/nothing-here";
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    setenv("WEBKIT_FORCE_DMABUF_RENDERER", "1", 1);
    quillbay::rendering::choose_for(machine);
    // Removed before the check, so the forced choice cannot reach a later test.
    unsetenv("WEBKIT_FORCE_DMABUF_RENDERER");
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

} // namespace
