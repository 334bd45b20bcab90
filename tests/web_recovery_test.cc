// When the window loads its page again after its web process died.
#include "web_recovery.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillbay::web_recovery::Backoff;
using quillbay::web_recovery::Reason;

TEST(WebRecoveryBackoff, AtOnceAfterQuietThenLongerWhileItKeepsDyingSoon) {
    struct Step {
        std::chrono::seconds at; // since the start
        std::chrono::seconds wait;
    } steps[] = {
        { 0s, 0s }, // first death: back at once
        { 2s, 5s }, // dies 2 s after that reload
        { 9s, 10s }, // 2 s after the reload at 7 s
        { 20s, 20s }, // 1 s after the reload at 19 s
        { 41s, 40s },
        { 82s, 60s }, // the ceiling
        { 143s, 60s },
        // 59 s after the reload at 203 s is still soon; 60 s is not.
        { 262s, 60s },
        { 382s, 0s },
        { 500s, 0s }, // quiet again: at once
        { 501s, 5s },
    };
    Backoff backoff;
    const auto start = Backoff::Clock::time_point {};
    for (const auto& s : steps)
        EXPECT_EQ(backoff.on_terminated(start + s.at), s.wait) << "death at " << s.at.count() << " s";
}

TEST(WebRecoveryBackoff, OneLinePerTerminationNamesTheReasonAndTheWait) {
    EXPECT_EQ(quillbay::web_recovery::report_line(Reason::Crashed, 0s),
        "[ventana] el proceso de la página terminó (se cerró por un error); se vuelve a cargar ahora");
    EXPECT_EQ(quillbay::web_recovery::report_line(Reason::MemoryLimit, 20s),
        "[ventana] el proceso de la página terminó (superó el límite de memoria); se vuelve a cargar en 20 "
        "s");
    EXPECT_EQ(quillbay::web_recovery::report_line(Reason::Ended, 5s),
        "[ventana] el proceso de la página terminó (lo terminó el programa); se vuelve a cargar en 5 s");
}

} // namespace
