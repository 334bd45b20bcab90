// The gate that the program's end closes before it waits for the commands still running.
#include "lifecycle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using quillbay::lifecycle::CommandGate;

TEST(CommandGate, ClosedAdmitsNothingAndIsIdleOnceTheRunningCommandsLeave) {
    // A ticket counts as a running command until it is reset. With two of them out, the first
    // reset must leave the gate busy and the second must make it idle.
    auto gate = std::make_shared<CommandGate>();
    EXPECT_TRUE(gate->idle());
    auto first = CommandGate::enter(gate);
    auto second = CommandGate::enter(gate);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(gate->idle());

    gate->close();
    EXPECT_EQ(CommandGate::enter(gate), nullptr);
    first.reset();
    EXPECT_FALSE(gate->idle());
    second.reset();
    EXPECT_TRUE(gate->idle());
    // Turning idle does not reopen the gate, so no command can start once the wait is over.
    EXPECT_EQ(CommandGate::enter(gate), nullptr);
}

TEST(CommandGate, CommandsOnManyThreadsAllCountedOut) {
    auto gate = std::make_shared<CommandGate>();
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([gate] {
            for (int i = 0; i < 1000; ++i) {
                // The ticket dies at the end of each round. The 8 threads thus enter and leave
                // 8000 times in all, and one missed leave would keep the gate busy after the
                // joins.
                auto ticket = CommandGate::enter(gate);
                EXPECT_TRUE(ticket);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(gate->idle());
}

} // namespace
