#include "shortcuts.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace {

using quillbay::shortcuts::Action;
using quillbay::shortcuts::Modifiers;

constexpr Modifiers kNone {};
constexpr Modifiers kCtrl { .ctrl = true };
constexpr Modifiers kCtrlShift { .ctrl = true, .shift = true };
constexpr Modifiers kShift { .shift = true };
constexpr Modifiers kCtrlAlt { .ctrl = true, .alt = true };
constexpr Modifiers kCtrlSuper { .ctrl = true, .super = true };
constexpr Modifiers kAlt { .alt = true };

TEST(ShortcutKeys, MapToTheirActionsAndNothingElse) {
    struct Case {
        const char* what;
        unsigned keyval;
        Modifiers modifiers;
        Action expected;
    } cases[] = {
        { "Ctrl+plus", GDK_KEY_plus, kCtrl, Action::ZoomIn },
        { "Ctrl+Shift+plus (US layout)", GDK_KEY_plus, kCtrlShift, Action::ZoomIn },
        { "Ctrl+equal", GDK_KEY_equal, kCtrl, Action::ZoomIn },
        { "Ctrl+keypad plus", GDK_KEY_KP_Add, kCtrl, Action::ZoomIn },
        { "Ctrl+minus", GDK_KEY_minus, kCtrl, Action::ZoomOut },
        { "Ctrl+keypad minus", GDK_KEY_KP_Subtract, kCtrl, Action::ZoomOut },
        { "Ctrl+0", GDK_KEY_0, kCtrl, Action::ZoomReset },
        { "Ctrl+keypad 0", GDK_KEY_KP_0, kCtrl, Action::ZoomReset },
        { "F5", GDK_KEY_F5, kNone, Action::Reload },
        { "Shift+F5", GDK_KEY_F5, kShift, Action::Reload },
        { "Ctrl+F5", GDK_KEY_F5, kCtrl, Action::Reload },
        { "Ctrl+r", GDK_KEY_r, kCtrl, Action::Reload },
        { "Ctrl+R with Caps Lock", GDK_KEY_R, kCtrl, Action::Reload },
        // Without Ctrl these are typing.
        { "plus", GDK_KEY_plus, kNone, Action::None },
        { "minus", GDK_KEY_minus, kShift, Action::None },
        { "0", GDK_KEY_0, kNone, Action::None },
        { "r", GDK_KEY_r, kNone, Action::None },
        // Alt or Super make them other shortcuts, the desktop's or the page's.
        { "Ctrl+Alt+plus", GDK_KEY_plus, kCtrlAlt, Action::None },
        { "Ctrl+Super+0", GDK_KEY_0, kCtrlSuper, Action::None },
        { "Alt+F5", GDK_KEY_F5, kAlt, Action::None },
        { "Ctrl+Alt+r", GDK_KEY_r, kCtrlAlt, Action::None },
        // Neighbours that are not shortcuts.
        { "Ctrl+1", GDK_KEY_1, kCtrl, Action::None },
        { "Ctrl+underscore", GDK_KEY_underscore, kCtrl, Action::None },
        { "F4", GDK_KEY_F4, kNone, Action::None },
        { "Ctrl+t", GDK_KEY_t, kCtrl, Action::None },
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillbay::shortcuts::for_key(c.keyval, c.modifiers), c.expected) << c.what;
}

TEST(ZoomSteps, WalkTheLevelsAndStopAtTheEnds) {
    using quillbay::shortcuts::kZoomLevels;
    using quillbay::shortcuts::zoom_after;
    // Up from 100 % through every level to the top, and it stays there.
    double level = 1.0;
    std::vector<double> up;
    up.reserve(9);
    for (int i = 0; i < 9; ++i)
        up.push_back(level = zoom_after(level, Action::ZoomIn));
    EXPECT_EQ(up, (std::vector<double> { 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.0, 3.0 }));
    // Down to the bottom, and it stays there.
    std::vector<double> down;
    down.reserve(14);
    for (int i = 0; i < 14; ++i)
        down.push_back(level = zoom_after(level, Action::ZoomOut));
    EXPECT_EQ(down.front(), 2.5);
    EXPECT_EQ(down[11], kZoomLevels.front());
    EXPECT_EQ(down.back(), kZoomLevels.front());
    EXPECT_EQ(zoom_after(0.3, Action::ZoomReset), 1.0);
    EXPECT_EQ(zoom_after(2.5, Action::ZoomReset), 1.0);
}

TEST(ZoomSteps, LevelsBetweenStepsOrReadBackWithRoundingGoToTheNeighbours) {
    using quillbay::shortcuts::zoom_after;
    EXPECT_EQ(zoom_after(1.0999999, Action::ZoomIn), 1.25); // 1.1 as the engine may report it
    EXPECT_EQ(zoom_after(1.1000001, Action::ZoomOut), 1.0);
    EXPECT_EQ(zoom_after(1.2, Action::ZoomIn), 1.25);
    EXPECT_EQ(zoom_after(1.2, Action::ZoomOut), 1.1);
    // Set from elsewhere beyond the ends: one step back in, never further out.
    EXPECT_EQ(zoom_after(5.0, Action::ZoomOut), 3.0);
    EXPECT_EQ(zoom_after(5.0, Action::ZoomIn), 5.0);
    EXPECT_EQ(zoom_after(0.1, Action::ZoomIn), 0.3);
    EXPECT_EQ(zoom_after(0.1, Action::ZoomOut), 0.1);
    EXPECT_EQ(zoom_after(1.5, Action::Reload), 1.5);
}

TEST(WheelZoom, NotchesAreStepsAndTouchpadMotionAddsUp) {
    quillbay::shortcuts::WheelZoom wheel;
    EXPECT_EQ(wheel.steps(-1.0), 1); // one notch up: in
    EXPECT_EQ(wheel.steps(1.0), -1); // one notch down: out
    EXPECT_EQ(wheel.steps(-3.0), 3);
    EXPECT_EQ(wheel.steps(0.0), 0);
    // Small touchpad motion: a step once a whole notch has added up, the rest kept for the next.
    EXPECT_EQ(wheel.steps(-0.4), 0);
    EXPECT_EQ(wheel.steps(-0.4), 0);
    EXPECT_EQ(wheel.steps(-0.4), 1);
    EXPECT_EQ(wheel.steps(-0.7), 0);
    EXPECT_EQ(wheel.steps(-0.2), 1); // 0.2 left over + 0.7 + 0.2 > 1
    // Turning back forgets what was left over in the other direction.
    EXPECT_EQ(wheel.steps(-0.8), 0);
    EXPECT_EQ(wheel.steps(0.5), 0);
    EXPECT_EQ(wheel.steps(0.6), -1);
}

} // namespace
