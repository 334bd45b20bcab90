#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace {
TEST(ShellEndToEnd, Placeholder) { GTEST_SKIP() << "written next"; }
}
