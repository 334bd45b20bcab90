/*
 * Checks with GoogleTest how window placement records are written as JSON, read back strictly,
 * turned into a plan for the next start and updated while a window is open. A record comes from
 * parse or Store::open, plan_restore makes a RestorePlan of it, fit_to_area adapts such a plan to
 * a monitor, track follows moves and sizes, capture takes the state at exit, and serialize or
 * Store::save writes it out. Between track calls the record and a Tracker carry the state, so both
 * must be kept across one window's observations. kSample and kSampleText hold one record in memory
 * and as text, and many damaged inputs are cut from that text.
 */
#include "support/harness.h"
#include "window_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace quillbay::window_state {
// Failures show the record as the file would hold it.
void PrintTo(const WindowState& s, std::ostream* out) {
    *out << serialize({ { "main", s } });
}
// Has to stand in the namespace of Point, because GoogleTest finds PrintTo by argument-dependent
// lookup and would miss an overload in the anonymous namespace below.
void PrintTo(const Point& p, std::ostream* out) {
    *out << "(" << p.x << ", " << p.y << ")";
}
// Found by the same lookup as the Point printer. The different form, 900×700 against (200, 150),
// tells a size from a position in the tests that compare both.
void PrintTo(const Size& s, std::ostream* out) {
    *out << s.width << "×" << s.height;
}
} // namespace quillbay::window_state

namespace {

using namespace quillbay::window_state;

// The labels that parse accepts. A record under another label, even one that differs just in case,
// makes the text invalid, so a test that reads back a second window must add its label here.
constexpr std::string_view kLabels[] = { "main" };

// A record with every member away from its default, in the order the file holds them.
constexpr WindowState kSample { .width = 900,
    .height = 700,
    .x = -250,
    .y = 40,
    .prev_x = 320,
    .prev_y = 130,
    .maximized = true,
    .visible = false,
    .decorated = false,
    .fullscreen = true };

// Must match kSample member for member and the writer's layout byte for byte, since it serves both
// as the expected output of serialize and as input to parse. There is no newline after the last
// brace. Some tests replace pieces of it by exact text, indentation and commas included, so a
// change of layout here has to be carried into their search strings.
constexpr const char* kSampleText = "{\n"
                                    "  \"main\": {\n"
                                    "    \"width\": 900,\n"
                                    "    \"height\": 700,\n"
                                    "    \"x\": -250,\n"
                                    "    \"y\": 40,\n"
                                    "    \"prev_x\": 320,\n"
                                    "    \"prev_y\": 130,\n"
                                    "    \"maximized\": true,\n"
                                    "    \"visible\": false,\n"
                                    "    \"decorated\": false,\n"
                                    "    \"fullscreen\": true\n"
                                    "  }\n"
                                    "}";

// A record of the sample's kind written in one line.
const std::string kCompactRecord
    = R"({"width": 1, "height": 2, "x": 3, "y": 4, "prev_x": 5, "prev_y": 6, )"
      R"("maximized": true, "visible": true, "decorated": true, "fullscreen": false})";

// The sample with one member's text replaced, for damaged variants.
std::string sample_with(const std::string& member_line, const std::string& replacement) {
    // Works on a copy, so each variant starts from the intact sample.
    std::string text = kSampleText;
    // Finds the first match. The quotes in the search text matter: "x" with its opening quote does
    // not match inside "prev_x".
    auto at = text.find(member_line);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns a string. If the text is not found, the failure names it, and the
    // replace below then throws std::out_of_range because the position is npos.
    EXPECT_NE(at, std::string::npos) << member_line;
    text.replace(at, member_line.size(), replacement);
    return text;
}

// Compares complete strings, so indentation, member order and commas are all part of the contract,
// not just the values.
TEST(PlacementFile, WritesTheExactLayout) {
    EXPECT_EQ(serialize({ { "main", kSample } }), kSampleText);

    // Several windows: sorted by label, a comma after every record but the last.
    Records two { { "main", WindowState {} },
        { "about", WindowState { .width = 4294967295, .x = INT32_MIN } } };
    // "about" comes first although the initializer lists "main" first. The values also pin the
    // number types: 4294967295 has to print as unsigned and -2147483648 as signed. The members
    // left out show the defaults: numbers 0, visible and decorated true, maximized and fullscreen
    // false.
    EXPECT_EQ(serialize(two),
        "{\n  \"about\": {\n    \"width\": 4294967295,\n    \"height\": 0,\n    \"x\": -2147483648,\n    "
        "\"y\": 0,\n"
        "    \"prev_x\": 0,\n    \"prev_y\": 0,\n    \"maximized\": false,\n    \"visible\": true,\n"
        "    \"decorated\": true,\n    \"fullscreen\": false\n  },\n"
        "  \"main\": {\n    \"width\": 0,\n    \"height\": 0,\n    \"x\": 0,\n    \"y\": 0,\n    \"prev_x\": "
        "0,\n"
        "    \"prev_y\": 0,\n    \"maximized\": false,\n    \"visible\": true,\n    \"decorated\": true,\n"
        "    \"fullscreen\": false\n  }\n}");

    // Each brace on a line of its own, even with nothing between them.
    EXPECT_EQ(serialize({}), "{\n}");
}

// Reading is strict about the set of members but not about their order or the whitespace, so a
// file laid out differently from serialize's output still loads.
TEST(PlacementFile, ReadsWhatItWritesAndAnyValidLayout) {
    // The result is an optional: ASSERT stops the test before an absent value is dereferenced.
    auto read = parse(kSampleText, kLabels);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->at("main"), kSample);

    // The same record compact, members in another order, values at the ends of their ranges.
    auto compact
        = parse(R"({"main":{"fullscreen":false,"decorated":true,"visible":true,"maximized":false,)"
                R"("prev_y":2147483647,"prev_x":-2147483648,"y":-1,"x":0,"height":4294967295,"width":0}})",
            kLabels);
    // The text gives the members in reverse order, so a reader that relied on their position would
    // put fullscreen's value into width. The numbers are the ends of the unsigned and signed
    // 32-bit ranges, the last ones accepted; the next test steps one beyond them.
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->at("main"),
        (WindowState {
            .width = 0, .height = 4294967295, .x = 0, .y = -1, .prev_x = INT32_MIN, .prev_y = INT32_MAX }));

    auto once = parse("{\"main\": " + kCompactRecord + "}", kLabels);
    ASSERT_TRUE(once);
    // Positional initialization follows the member order of WindowState: width, height, x, y,
    // prev_x, prev_y, maximized, visible, decorated, fullscreen. The six different numbers reveal
    // two swapped members. Reordering the struct would change the meaning of this and the other
    // positional records below.
    EXPECT_EQ(once->at("main"), (WindowState { 1, 2, 3, 4, 5, 6, true, true, true, false }));

    // An object without records is valid and gives a present but empty result, unlike damaged
    // text, which gives no result.
    auto empty = parse(" {} \n", kLabels);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// One wrong detail rejects the complete text; no partial record is kept. "cut short" stops after
// 60 characters, just behind the name of x and before its value. "member twice for one dropped"
// still has ten members, so counting them would not expose it: prev_x appears twice and prev_y is
// missing. The two cases nested 200,000 deep must be refused without exhausting the stack, which
// rules out unlimited recursion in the reader.
TEST(PlacementFile, AnythingButTheFormGivesAnEmptyStore) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        { "empty file", "" },
        { "garbage", "window: main 900x700" },
        { "cut short", std::string(kSampleText).substr(0, 60) },
        { "trailing garbage", std::string(kSampleText) + "x" },
        { "two objects", std::string(kSampleText) + kSampleText },
        { "array", "[]" },
        { "null", "null" },
        { "record not an object", R"({"main": [900, 700]})" },
        { "record null", R"({"main": null})" },
        { "unknown label", sample_with("\"main\"", "\"settings\"") },
        { "label in other case", sample_with("\"main\"", "\"Main\"") },
        { "member missing", sample_with("    \"fullscreen\": true\n", "    \"fullscreen_\": true\n") },
        { "member dropped", sample_with("    \"prev_y\": 130,\n", "") },
        { "extra member", sample_with("    \"width\": 900,\n", "    \"width\": 900,\n    \"z\": 1,\n") },
        { "member twice",
            sample_with("    \"width\": 900,\n", "    \"width\": 900,\n    \"width\": 900,\n") },
        { "member twice for one dropped", sample_with("    \"prev_y\": 130,\n", "    \"prev_x\": 320,\n") },
        { "label twice",
            std::string("{\"main\": ") + kCompactRecord + ", \"main\": " + kCompactRecord + "}" },
        { "width as text", sample_with("\"width\": 900", "\"width\": \"900\"") },
        { "width negative", sample_with("\"width\": 900", "\"width\": -900") },
        { "width beyond 32 bits", sample_with("\"width\": 900", "\"width\": 4294967296") },
        { "width fractional", sample_with("\"width\": 900", "\"width\": 900.5") },
        { "width as float", sample_with("\"width\": 900", "\"width\": 9e2") },
        { "x below 32 bits", sample_with("\"x\": -250", "\"x\": -2147483649") },
        { "y above 32 bits", sample_with("\"y\": 40", "\"y\": 2147483648") },
        { "prev_x null", sample_with("\"prev_x\": 320", "\"prev_x\": null") },
        { "maximized as number", sample_with("\"maximized\": true", "\"maximized\": 1") },
        { "visible as text", sample_with("\"visible\": false", "\"visible\": \"false\"") },
        { "comment", std::string("// saved\n") + kSampleText },
        { "not UTF-8", sample_with("\"main\"", "\"ma\xffin\"") },
        { "nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']') },
        { "record nested 200,000 deep",
            "{\"main\": " + std::string(200000, '[') + std::string(200000, ']') + "}" },
    };
    // EXPECT lets the remaining cases run after a failure, and the name and text printed with it
    // identify the input.
    for (const auto& c : cases)
        EXPECT_FALSE(parse(c.text, kLabels)) << c.what << "\n" << c.text;
}

// A null record and one with default values both mean that nothing was saved, so plan_restore
// gives no plan for either and the caller can tell "no record" from "a record that restores
// little".
TEST(Restore, DefaultRecordCountsAsNone) {
    EXPECT_FALSE(plan_restore(nullptr, aspects_for_start(false), {}));
    WindowState fallback;
    EXPECT_TRUE(is_default(fallback));
    // The pointer is not null here, so this result depends on the comparison with the defaults,
    // not on the null check.
    EXPECT_FALSE(plan_restore(&fallback, aspects_for_start(false), {}));

    // Any member away from its default makes it a record of its own.
    WindowState one_off[] = {
        { .width = 1 },
        { .x = 1 },
        { .prev_y = -1 },
        { .maximized = true },
        { .visible = false },
        { .decorated = false },
        { .fullscreen = true },
    };
    // No monitors are passed, yet a plan must still exist: a position that cannot be used drops
    // out of the plan but does not cancel it. For visible and decorated the value away from the
    // default is false.
    for (const auto& record : one_off) {
        EXPECT_FALSE(is_default(record));
        EXPECT_TRUE(plan_restore(&record, aspects_for_start(false), {}));
    }
}

// A rectangle counts as on a monitor when at least one of its corners lies inside. Monitors
// include their left and top edges but not their right and bottom ones: on 1920x1080, x = 1919 is
// inside and x = 1920 is outside. The far corners are taken as x + width and y + height, so a
// window at x = -100 with width 100 has its right corner at 0, which is inside. A window that
// covers the monitor with all corners outside does not count.
TEST(Restore, CornerOnACurrentMonitorDecidesThePosition) {
    // Has a negative origin, as a monitor placed left of the primary has. It covers x from -1280
    // to -1, so the case at x = -1000 is on it and loses its place once this monitor is left out.
    const Rect left_monitor { -1280, 0, 1280, 1024 };
    const Rect main_monitor { 0, 0, 1920, 1080 };
    struct Case {
        const char* what;
        WindowState record;
        std::vector<Rect> monitors;
        bool expected;
    } cases[] = {
        { "inside", { .width = 800, .height = 600, .x = 100, .y = 100 }, { main_monitor }, true },
        { "top-left corner on the origin", { .width = 10, .height = 10, .x = 0, .y = 0 }, { main_monitor },
            true },
        { "only the bottom-right corner inside", { .width = 100, .height = 100, .x = -99, .y = -99 },
            { main_monitor }, true },
        { "right edge touching the left edge", { .width = 100, .height = 100, .x = -100, .y = 10 },
            { main_monitor }, true },
        { "left edge on the right edge", { .width = 100, .height = 100, .x = 1920, .y = 10 },
            { main_monitor }, false },
        { "top edge on the bottom edge", { .width = 100, .height = 100, .x = 10, .y = 1080 },
            { main_monitor }, false },
        { "last pixel inside", { .width = 100, .height = 100, .x = 1919, .y = 1079 }, { main_monitor },
            true },
        { "on a monitor left of the origin", { .width = 800, .height = 600, .x = -1000, .y = 200 },
            { main_monitor, left_monitor }, true },
        { "on a monitor that is gone", { .width = 800, .height = 600, .x = -1000, .y = 200 },
            { main_monitor }, false },
        { "covers a monitor but no corner on it", { .width = 3000, .height = 2000, .x = -500, .y = -500 },
            { main_monitor }, false },
        { "no monitors", { .width = 800, .height = 600, .x = 100, .y = 100 }, {}, false },
        { "far away, no overflow",
            { .width = 4294967295, .height = 4294967295, .x = INT32_MAX, .y = INT32_MAX }, { main_monitor },
            false },
    };
    // The last case has its right edge at 2147483647 + 4294967295 = 6442450942, which does not fit
    // in 32 bits, so the corners have to be computed in a wider type.
    for (const auto& c : cases)
        EXPECT_EQ(on_some_monitor(c.record, c.monitors), c.expected) << c.what;
}

// Size and position are decided separately. At x = 2200 the record lies on the second monitor,
// which spans 1920 to 3839; with the first one alone, no corner has an x below 1920, so the place
// is dropped and the size stays.
TEST(Restore, RectangleOnAMonitorThatIsGoneKeepsItsSizeNotItsPlace) {
    const WindowState record {
        .width = 1000, .height = 700, .x = 2200, .y = 150, .prev_x = 2100, .prev_y = 100
    };
    const Rect both[] = { { 0, 0, 1920, 1080 }, { 1920, 0, 1920, 1080 } };
    const Rect one[] = { { 0, 0, 1920, 1080 } };

    auto with_both = plan_restore(&record, aspects_for_start(false), both);
    ASSERT_TRUE(with_both);
    EXPECT_EQ(with_both->move_to, (Point { 2200, 150 }));
    EXPECT_EQ(with_both->size, (Size { 1000, 700 }));

    auto second_gone = plan_restore(&record, aspects_for_start(false), one);
    ASSERT_TRUE(second_gone);
    EXPECT_FALSE(second_gone->move_to);
    EXPECT_EQ(second_gone->size, (Size { 1000, 700 }));
}

// An autostart differs from a normal start in one point here: it does not maximize. It still uses
// the previous position of a maximized record, so the window appears at its last normal place.
TEST(Restore, WhatEachKindOfStartApplies) {
    const Rect screen[] = { { 0, 0, 1920, 1080 } };
    const WindowState normal {
        .width = 900, .height = 700, .x = 200, .y = 150, .prev_x = 320, .prev_y = 130
    };
    // While a window is maximized, x and y hold the maximized place, here (0, 0), and prev_x and
    // prev_y the last normal one. The plan is therefore expected at (320, 130); using (0, 0) would
    // lose the place the window should return to when unmaximized.
    WindowState maximized = normal;
    maximized.maximized = true;
    maximized.x = 0;
    maximized.y = 0;
    // Carries three marks that lie outside the aspects of both kinds of start, so its plan must
    // equal the one for the normal record. The same record is used again below with the full set
    // of aspects, where the marks do count.
    WindowState odd = normal;
    odd.visible = false;
    odd.decorated = false;
    odd.fullscreen = true;
    // One zero dimension is enough to drop the size from the plan, even with a usable width of
    // 900.
    WindowState zero_height = normal;
    zero_height.height = 0;

    struct Case {
        const char* what;
        WindowState record;
        bool by_autostart;
        RestorePlan expected;
    } cases[] = {
        { "normal", normal, false, { .move_to = Point { 200, 150 }, .size = Size { 900, 700 } } },
        { "maximized, normal start", maximized, false,
            { .move_to = Point { 320, 130 }, .size = Size { 900, 700 }, .maximize = true } },
        { "maximized, autostart", maximized, true,
            { .move_to = Point { 320, 130 }, .size = Size { 900, 700 } } },
        // Visibility, decorations and full screen are never part of this program's starts.
        { "hidden, undecorated, full screen", odd, false,
            { .move_to = Point { 200, 150 }, .size = Size { 900, 700 } } },
        { "a dimension of 0 is no size", zero_height, false, { .move_to = Point { 200, 150 } } },
    };
    // Members are compared one at a time, so a failure names the part of the plan that differs.
    // Members a case does not set are compared with the defaults of RestorePlan, which covers
    // decorated, fullscreen and show.
    for (const auto& c : cases) {
        auto plan = plan_restore(&c.record, aspects_for_start(c.by_autostart), screen);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ(plan->decorated, c.expected.decorated) << c.what;
        EXPECT_EQ(plan->move_to, c.expected.move_to) << c.what;
        EXPECT_EQ(plan->size, c.expected.size) << c.what;
        EXPECT_EQ(plan->maximize, c.expected.maximize) << c.what;
        EXPECT_EQ(plan->fullscreen, c.expected.fullscreen) << c.what;
        EXPECT_EQ(plan->show, c.expected.show) << c.what;
    }

    // With every aspect, the other members come back too.
    Aspects all { Aspect::Size, Aspect::Position, Aspect::Maximized, Aspect::Visible, Aspect::Decorations,
        Aspect::Fullscreen };
    auto plan = plan_restore(&odd, all, screen);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->decorated, false);
    EXPECT_EQ(plan->fullscreen, true);
    EXPECT_FALSE(plan->show);
}

// The room is the work area less the frame's allowance: 1280x800 less 16x48 leaves 1264x752. A
// window without a saved size is shrunk when it does not fit the room or covers too much of it; a
// saved size is kept as long as it fits. The shrunk window is centred with its frame: a width of
// 1019 leaves 1264 - 1019 = 245, and half of that, rounded down, gives x = 122.
TEST(Opening, TheWindowFitsTheWorkAreaOfItsMonitorWithRoomToSpare) {
    // The definition is the size used when the record has none, and also the shape to keep in that
    // case. The minimum wins over the limits from the room, which is why the tiny screen expects a
    // height of 600 although its work area is 480 high.
    constexpr Size kDefinition { 1280, 820 }, kMinimum { 380, 600 };
    // X11 work areas (panels left out), with the frame's allowance.
    const OpeningArea laptop_800 { { 0, 0, 1280, 800 }, { 16, 48 } };
    const OpeningArea laptop_768 { { 0, 0, 1366, 768 }, { 16, 48 } };
    // The work area starts at y = 27, and centring must add that offset: 27 + (741 - 48 - 623) / 2
    // = 62.
    const OpeningArea with_panel { { 0, 27, 1366, 741 }, { 16, 48 } }; // a panel along the top
    const OpeningArea tiny { { 0, 0, 640, 480 }, { 16, 48 } };
    // Leaves room for 1424x852. The definition of 1280x820 fits, but covers about 86 percent of
    // it, so it is shrunk to 1151x737, about 70 percent.
    const OpeningArea wide_900 { { 0, 0, 1440, 900 }, { 16, 48 } };
    const OpeningArea full_hd { { 0, 0, 1920, 1080 }, { 16, 48 } };
    // The same size as laptop_768 but shifted by 1920, so the expected x is 1920 + 169 = 2089 with
    // an unchanged y. A result near 169 would mean that the monitor's origin was ignored.
    const OpeningArea second_monitor { { 1920, 0, 1366, 768 }, { 16, 48 } };
    // Wayland: the whole monitor, with room for a panel and a title bar.
    const OpeningArea wayland_800 { { 0, 0, 1280, 800 }, { 0, 96 } };
    const OpeningArea wayland_768 { { 0, 0, 1366, 768 }, { 0, 96 } };
    // Covers about 72 percent of the room on 1366x768 and fits it. The plan comes back unchanged,
    // its own position (100, 50) included.
    const RestorePlan saved_fits { .move_to = Point { 100, 50 }, .size = Size { 1000, 700 } };
    const RestorePlan saved_fits_maximized {
        .move_to = Point { 100, 50 }, .size = Size { 1000, 700 }, .maximize = true
    };
    // As large as the room: the user's own choice, which a desktop may maximize by its rules.
    const RestorePlan saved_fills { .move_to = Point { 0, 0 }, .size = Size { 1264, 752 } };
    // The record a desktop leaves after maximizing the too-big first window: its size and "maximized".
    const RestorePlan auto_maximized {
        .move_to = Point { 0, 0 }, .size = Size { 1280, 820 }, .maximize = true
    };
    // Wider than the room of 1350x720. Nine tenths of that width is 1215; the same shape would
    // then be about 384 high, below the minimum, so the height is raised to 600 and the shape is
    // given up.
    const RestorePlan saved_too_wide { .move_to = Point { 10, 10 }, .size = Size { 1900, 600 } };
    // Without a size the definition is used and fitted, and the fitted window is centred, so the
    // saved (10, 10) gives way to (169, 36).
    const RestorePlan no_size { .move_to = Point { 10, 10 } };

    struct Case {
        const char* what;
        std::optional<RestorePlan> restored;
        OpeningArea area;
        std::optional<RestorePlan> expected;
    } cases[] = {
        { "no record, room enough: as the definition says", std::nullopt, full_hd, std::nullopt },
        { "no record, 1280x800: smaller, same shape, centred", std::nullopt, laptop_800,
            RestorePlan { .move_to = Point { 122, 50 }, .size = Size { 1019, 652 } } },
        { "no record, 1366x768: smaller, same shape, centred", std::nullopt, laptop_768,
            RestorePlan { .move_to = Point { 169, 36 }, .size = Size { 1011, 648 } } },
        { "no record, under a panel: centred in what the panel leaves", std::nullopt, with_panel,
            RestorePlan { .move_to = Point { 188, 62 }, .size = Size { 973, 623 } } },
        // The definition fits 1440x900 but would cover more than four fifths of it.
        { "no record, 1440x900: fits but covers most of it, so smaller", std::nullopt, wide_900,
            RestorePlan { .move_to = Point { 136, 57 }, .size = Size { 1151, 737 } } },
        { "no record, Wayland 1280x800", std::nullopt, wayland_800,
            RestorePlan { .move_to = Point { 145, 35 }, .size = Size { 989, 633 } } },
        { "no record, Wayland 1366x768", std::nullopt, wayland_768,
            RestorePlan { .move_to = Point { 211, 34 }, .size = Size { 944, 604 } } },
        // Too big for the screen even so: its title bar stays on it.
        { "no record, a screen smaller than the minimum: the minimum height, from the top", std::nullopt,
            tiny, RestorePlan { .move_to = Point { 41, 0 }, .size = Size { 542, 600 } } },
        { "no record, second monitor: centred on it", std::nullopt, second_monitor,
            RestorePlan { .move_to = Point { 2089, 36 }, .size = Size { 1011, 648 } } },
        { "saved size that fits: as it is", saved_fits, laptop_768, saved_fits },
        { "saved size that fits, maximized: as it is", saved_fits_maximized, laptop_768,
            saved_fits_maximized },
        { "saved size that just fits: as it is", saved_fills, laptop_800, saved_fills },
        { "saved by an auto-maximize: shrunk, centred, not maximized", auto_maximized, laptop_800,
            RestorePlan { .move_to = Point { 122, 50 }, .size = Size { 1019, 652 } } },
        { "saved size too wide: its shape, up to the minimum height", saved_too_wide, laptop_768,
            RestorePlan { .move_to = Point { 67, 60 }, .size = Size { 1215, 600 } } },
        { "record without a size: the definition's, fitted", no_size, laptop_768,
            RestorePlan { .move_to = Point { 169, 36 }, .size = Size { 1011, 648 } } },
        { "no screen known: left alone", saved_too_wide, OpeningArea {}, saved_too_wide },
    };
    // Checks each case twice: first against the exact numbers in the table, then, for windows that
    // were changed, against general rules that a new case must meet too.
    for (const auto& c : cases) {
        auto plan = fit_to_area(c.restored, kDefinition, kMinimum, c.area);
        // Both plans are present or both are absent after this line, so a single test of plan is
        // enough before dereferencing the two.
        ASSERT_EQ(plan.has_value(), c.expected.has_value()) << c.what;
        if (!plan)
            continue;
        EXPECT_EQ(plan->move_to, c.expected->move_to) << c.what;
        EXPECT_EQ(plan->size, c.expected->size) << c.what;
        EXPECT_EQ(plan->maximize, c.expected->maximize) << c.what;
        // Unchanged plans are exempt from the rules below. The saved size of 1264x752 fills its
        // room completely and would fail the nine-tenths limit, though keeping it is intended.
        if (plan == c.restored || !plan->size)
            continue;
        // A shrunk window: never below the minimum, and where the minimum allows, its frame clearly
        // inside the work area and covering well under four fifths of it, in the shape it was meant to have.
        const Size s = *plan->size;
        EXPECT_GE(s.width, kMinimum.width) << c.what;
        EXPECT_GE(s.height, kMinimum.height) << c.what;
        // Converted to double before subtracting, so the limits below are computed with fractions
        // and without mixing integer types.
        const double room_w = double(c.area.work_area.width) - c.area.frame.width;
        const double room_h = double(c.area.work_area.height) - c.area.frame.height;
        // A dimension raised to the minimum may break the limits and the shape, so both dimensions
        // must be above it. The results 542x600 and 1215x600 skip this block.
        if (s.width > kMinimum.width && s.height > kMinimum.height) {
            EXPECT_LE(s.width, 0.9 * room_w) << c.what;
            EXPECT_LE(s.height, 0.9 * room_h) << c.what;
            // For 1280x800, 1019 x 652 = 664388 of 1264 x 752 = 950528, about 0.70.
            EXPECT_LT(double(s.width) * s.height, 0.75 * room_w * room_h) << c.what;
            // The shape to keep is that of the saved size if there is one, else the definition's.
            // The tolerance covers rounding to whole pixels: 1019 / 652 is 1.563 and 1280 / 820 is
            // 1.561.
            const Size meant = c.restored && c.restored->size ? *c.restored->size : kDefinition;
            EXPECT_NEAR(double(s.width) / s.height, double(meant.width) / meant.height, 0.01) << c.what;
        }
        // A window that is too high with its frame is placed at the top edge, so a strict "greater
        // than" would fail for it. On the tiny screen 600 + 48 exceeds 480 and the check is
        // skipped.
        if (s.height + c.area.frame.height <= c.area.work_area.height) {
            ASSERT_TRUE(plan->move_to) << c.what;
            EXPECT_GT(plan->move_to->x, c.area.work_area.x) << c.what;
            EXPECT_GT(plan->move_to->y, c.area.work_area.y) << c.what;
        }
    }
}

// The saved position decides first, then the primary index, then monitor 0. x = 2000 lies on the
// second monitor, so index 1 wins although the primary is 0; x = 9000 lies on neither, so the
// primary is used.
TEST(Opening, TheMonitorIsTheRestoredPositionsElseThePrimary) {
    const Rect monitors[] = { { 0, 0, 1920, 1080 }, { 1920, 0, 1366, 768 } };
    const RestorePlan on_second { .move_to = Point { 2000, 100 } };
    const RestorePlan nowhere { .move_to = Point { 9000, 100 } };
    EXPECT_EQ(opening_monitor(on_second, monitors, 0), 1u);
    EXPECT_EQ(opening_monitor(nowhere, monitors, 1), 1u);
    EXPECT_EQ(opening_monitor(std::nullopt, monitors, 1), 1u);
    EXPECT_EQ(opening_monitor(std::nullopt, monitors, std::nullopt), 0u);
    // A primary index from a display that has since lost that monitor.
    EXPECT_EQ(opening_monitor(std::nullopt, monitors, 5), 0u);
}

// Builds one observation of a window. The three flags are plain bools in the order maximized,
// minimized, fullscreen, so a call for full screen has to spell out the two before it.
Observed seen(Point outer, Size inner, bool is_maximized = false, bool is_minimized = false,
    bool is_fullscreen = false) {
    Observed o;
    o.outer = outer;
    o.inner = inner;
    o.maximized = is_maximized;
    o.minimized = is_minimized;
    o.fullscreen = is_fullscreen;
    return o;
}

// A move puts the old x and y into prev_x and prev_y: from (200, 150) to (50, 60) leaves (200,
// 150) as the previous place and drops (320, 130). A resize in place shifts nothing. Sizes seen
// while maximized or full screen are not taken, since the record must keep the size to return to.
// The maximized mark stays false in the expected records: track does not set it, capture does.
TEST(Tracking, MovesShiftThePreviousPositionAndOnlyNormalSizesCount) {
    const WindowState start { .width = 900, .height = 700, .x = 200, .y = 150, .prev_x = 320, .prev_y = 130 };
    struct Case {
        const char* what;
        Observed now;
        WindowState expected;
    } cases[] = {
        { "moved", seen({ 50, 60 }, { 900, 700 }), { 900, 700, 50, 60, 200, 150 } },
        { "resized in place", seen({ 200, 150 }, { 1000, 800 }), { 1000, 800, 200, 150, 320, 130 } },
        { "maximized: moved, size kept", seen({ 0, 0 }, { 1920, 1061 }, true), { 900, 700, 0, 0, 200, 150 } },
        { "full screen: moved, size kept", seen({ 0, 0 }, { 1920, 1080 }, false, false, true),
            { 900, 700, 0, 0, 200, 150 } },
        { "minimized: nothing", seen({ -32000, -32000 }, { 160, 28 }, false, true), start },
        { "zero size ignored", seen({ 200, 150 }, { 0, 700 }), start },
    };
    for (const auto& c : cases) {
        WindowState record = start;
        // A new Tracker for each case, so what one case did to the place does not affect the next.
        Tracker memory;
        track(record, aspects_for_start(false), c.now, memory);
        EXPECT_EQ(record, c.expected) << c.what;
    }

    // Without the position aspect a move leaves the record alone.
    WindowState record = start;
    Tracker memory;
    track(record, Aspects { Aspect::Size }, seen({ 50, 60 }, { 900, 700 }), memory);
    EXPECT_EQ(record, start);
}

// The previous position is replaced only when the place being left was a normal one. In step 2 the
// maximized state arrives before the move, and the recorded place (200, 150) still counts as
// normal, so step 3 saves it. In step 4 the place being left is (-1, -1), taken while maximized,
// so (200, 150) stays. Judging by the last observed state alone would skip the shift in step 3 and
// keep (320, 130).
TEST(Tracking, AManagerThatMaximizesInStepsLeavesTheLastNormalPlace) {
    // As openbox does it: the state first, then the frame at (-1, -1) and at (0, 0); back in steps too.
    struct Step {
        Observed now;
        Point place, prev;
        Size size;
    } steps[] = {
        { seen({ 200, 150 }, { 900, 700 }), { 200, 150 }, { 320, 130 }, { 900, 700 } },
        { seen({ 200, 150 }, { 900, 700 }, true), { 200, 150 }, { 320, 130 }, { 900, 700 } },
        { seen({ -1, -1 }, { 1920, 1061 }, true), { -1, -1 }, { 200, 150 }, { 900, 700 } },
        { seen({ 0, 0 }, { 1920, 1061 }, true), { 0, 0 }, { 200, 150 }, { 900, 700 } },
        { seen({ 200, 150 }, { 1920, 1061 }), { 200, 150 }, { 200, 150 }, { 1920, 1061 } },
        { seen({ 200, 150 }, { 900, 700 }), { 200, 150 }, { 200, 150 }, { 900, 700 } },
        // Moves between normal places shift again.
        { seen({ 210, 160 }, { 900, 700 }), { 210, 160 }, { 200, 150 }, { 900, 700 } },
        { seen({ 220, 170 }, { 900, 700 }), { 220, 170 }, { 210, 160 }, { 900, 700 } },
    };
    // Starts away from step 1's position, so that step is itself a move and puts (320, 130) into
    // the previous place.
    WindowState record { .width = 900, .height = 700, .x = 320, .y = 130, .prev_x = 0, .prev_y = 0 };
    // Shared by all steps, because whether the recorded place was a normal one has to be
    // remembered from one observation to the next.
    Tracker memory;
    int n = 0;
    for (const auto& step : steps) {
        track(record, aspects_for_start(false), step.now, memory);
        ++n;
        EXPECT_EQ((Point { record.x, record.y }), step.place) << "step " << n;
        EXPECT_EQ((Point { record.prev_x, record.prev_y }), step.prev) << "step " << n;
        // Step 5 expects 1920x1061: the state is already normal while the frame still has its
        // maximized size, so that size is taken for the moment. Step 6 brings 900x700 and puts it
        // right.
        EXPECT_EQ((Size { record.width, record.height }), step.size) << "step " << n;
    }
}

// Unlike track, capture sets x and y without shifting the previous position: (320, 130) remains in
// the normal case although the window moved to (10, 20). While maximized it sets the mark and
// leaves size and place alone. A zero dimension blocks the size but not the position.
TEST(Capture, TakesOnlyTheAspectsInTheSet) {
    const WindowState start { .width = 900, .height = 700, .x = 200, .y = 150, .prev_x = 320, .prev_y = 130 };
    WindowState was_maximized = start;
    was_maximized.maximized = true;
    struct Case {
        const char* what;
        WindowState record;
        bool by_autostart;
        Observed now;
        WindowState expected;
    } cases[] = {
        { "normal", start, false, seen({ 10, 20 }, { 640, 480 }), { 640, 480, 10, 20, 320, 130 } },
        { "maximized keeps normal size and place", start, false, seen({ 0, 0 }, { 1920, 1061 }, true),
            { 900, 700, 200, 150, 320, 130, true } },
        { "minimized keeps size and place", start, false, seen({ 0, 0 }, { 160, 28 }, false, true), start },
        { "zero dimension keeps the size", start, false, seen({ 10, 20 }, { 640, 0 }),
            { 900, 700, 10, 20, 320, 130 } },
        // Maximized is outside an autostart's aspects: the record keeps what it said.
        { "autostart keeps the maximized mark", was_maximized, true, seen({ 10, 20 }, { 640, 480 }),
            { 640, 480, 10, 20, 320, 130, true } },
        { "unmaximized on a normal start clears it", was_maximized, false, seen({ 10, 20 }, { 640, 480 }),
            { 640, 480, 10, 20, 320, 130, false } },
    };
    for (const auto& c : cases) {
        WindowState record = c.record;
        capture(record, aspects_for_start(c.by_autostart), c.now);
        EXPECT_EQ(record, c.expected) << c.what;
    }
}

// Runs the cycle of exit, file and next start, and checks that the normal place (200, 150)
// survives it, including an autostart in between that shows the window unmaximized.
TEST(Capture, MaximizedWindowComesBackMaximizedOverItsNormalPlace) {
    const Rect screen[] = { { 0, 0, 1920, 1080 } };
    // Restores `record` for a start, shows the window where the plan put it, and quits.
    auto run = [&](WindowState record, bool by_autostart, std::optional<Observed> shown) {
        auto aspects = aspects_for_start(by_autostart);
        auto plan = plan_restore(&record, aspects, screen);
        // EXPECT with an explicit return, because the lambda returns a record and an ASSERT would
        // not compile here.
        EXPECT_TRUE(plan);
        if (!plan)
            return record;
        // Must come before track. In an autostart the maximized record still says (0, 0) while the
        // window appears at (200, 150); without this step track would take that for a move and
        // shift (0, 0) into the previous place, and the next maximized start would lose the normal
        // one.
        note_restored(record, *plan);
        // When the plan maximizes, the place in the record is not to be treated as a normal one,
        // so that the moves made by maximizing do not overwrite the previous position.
        Tracker memory { .place_normal = !plan->maximize };
        if (shown) {
            // The order used at the end of a run: track applies the move first, then capture
            // settles the final state.
            track(record, aspects, *shown, memory);
            capture(record, aspects, *shown);
        }
        // Passing through text checks that the outcome does not depend on anything the file does
        // not hold.
        auto read = parse(serialize({ { "main", record } }), kLabels);
        EXPECT_TRUE(read);
        return read ? read->at("main") : record;
    };

    // Shown at (200, 150) in 900×700, then maximized and the program quit.
    WindowState record { .width = 900, .height = 700, .x = 200, .y = 150, .prev_x = 320, .prev_y = 130 };
    Tracker memory;
    // The two calls share the work: track moves the record to (0, 0) and shifts (200, 150) into
    // the previous place, then capture adds the maximized mark. The size stays 900x700 in both.
    track(record, aspects_for_start(false), seen({ 0, 0 }, { 1920, 1061 }, true), memory);
    capture(record, aspects_for_start(false), seen({ 0, 0 }, { 1920, 1061 }, true));
    const WindowState maximized { 900, 700, 0, 0, 200, 150, true };
    EXPECT_EQ(record, maximized);

    // A normal start maximizes it over its normal place and size.
    auto plan = plan_restore(&maximized, aspects_for_start(false), screen);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->move_to, (Point { 200, 150 }));
    EXPECT_EQ(plan->size, (Size { 900, 700 }));
    EXPECT_TRUE(plan->maximize);
    EXPECT_EQ(run(maximized, false, seen({ 0, 0 }, { 1920, 1061 }, true)), maximized);

    // A start by the session shows it in its normal place; the next normal start still maximizes it
    // over that place, whether the window was opened in between or not.
    for (bool opened : { true, false }) {
        auto after
            = run(maximized, true, opened ? std::optional(seen({ 200, 150 }, { 900, 700 })) : std::nullopt);
        // The autostart showed the window unmaximized, but Maximized is outside its aspects, so
        // the mark from the earlier run must remain.
        EXPECT_TRUE(after.maximized) << opened;
        auto again = plan_restore(&after, aspects_for_start(false), screen);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->move_to, (Point { 200, 150 })) << opened;
        EXPECT_EQ(again->size, (Size { 900, 700 })) << opened;
        EXPECT_TRUE(again->maximize) << opened;
    }
}

// GoogleTest creates a new fixture object for each test, so each starts with its own temporary
// directory. The folder lies two levels below it and is not created here: some tests need it to be
// absent.
class StoreFile : public ::testing::Test {
protected:
    std::string folder() const { return dir_ / "config/com.quillbay.app"; }
    std::string file() const { return folder() + "/.window-state.json"; }
    qtest::TempDir dir_;
};

TEST_F(StoreFile, LoadsOnceAndWritesTheRecordsBack) {
    // mkdir creates one level at a time, so the parent has to come first.
    mkdir((dir_ / "config").c_str(), 0700);
    mkdir(folder().c_str(), 0700);
    qtest::write_file(file(), kSampleText);
    auto store = Store::open(folder(), aspects_for_start(false));
    EXPECT_EQ(store->record("main"), kSample);

    // Read once: a later change of the file is not seen, and the exit writes the store's records.
    qtest::write_file(file(), "{}");
    EXPECT_EQ(store->record("main"), kSample);
    store->save();
    EXPECT_EQ(qtest::read_file(file()), kSampleText);
    // After a save no temporary file may remain next to the real one.
    EXPECT_FALSE(qtest::has_temporary(file()));
}

TEST_F(StoreFile, DamagedOrMissingFileStartsEmptyAndIsReplacedAtExit) {
    // Neither folder exists yet, so this covers a first start: opening has to succeed with no
    // records.
    auto missing = Store::open(folder(), aspects_for_start(false));
    EXPECT_TRUE(missing->records().empty());

    mkdir((dir_ / "config").c_str(), 0700);
    mkdir(folder().c_str(), 0700);
    qtest::write_file(file(), sample_with("\"x\": -250", "\"x\": \"left\""));
    auto damaged = Store::open(folder(), aspects_for_start(false));
    EXPECT_TRUE(damaged->records().empty());
    // The damaged text is replaced by a valid empty object, so the next start no longer meets it.
    damaged->save();
    EXPECT_EQ(qtest::read_file(file()), "{\n}");
}

TEST_F(StoreFile, SaveCreatesTheFoldersAndIgnoresFailures) {
    // The mode of a new folder depends on the process umask. Setting 022 makes the result
    // predictable, 0777 less 022 being 0755, and the old value is put back right after the save
    // because it applies to the whole process.
    mode_t old = umask(022);
    Store(folder(), aspects_for_start(false), { { "main", kSample } }).save();
    umask(old);
    EXPECT_EQ(qtest::read_file(file()), kSampleText);
    // The word struct is required: the function stat hides the type of the same name.
    struct stat st { };
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. Both levels are checked because save had to
    // create both.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((dir_ / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A file where the folder should be: nothing written, nothing thrown.
    qtest::TempDir other;
    qtest::write_file(other / "blocked", "x");
    // A path below a regular file cannot be created, so the save must fail quietly and leave the
    // content of that file as it was.
    Store(other / "blocked/com.quillbay.app", aspects_for_start(false), { { "main", kSample } }).save();
    EXPECT_EQ(qtest::read_file(other / "blocked"), "x");

    // No configuration folder at all: the store keeps its records and writes nowhere.
    Store nowhere("", aspects_for_start(false), { { "main", kSample } });
    nowhere.save();
    EXPECT_EQ(nowhere.record("main"), kSample);
}

} // namespace
