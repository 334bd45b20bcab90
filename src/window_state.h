// Window placement between runs: the records kept in ".window-state.json" (one per window label), the
// rules for what is restored, tracked and captured, and the store that applies them to the GTK windows.
// Sizes and positions are physical pixels in desktop coordinates; positions are the outer (frame) corner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace quillbay::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

// The parts of a window's placement that are restored and saved; the rest keep what the record held.
enum class Aspect : unsigned {
    Size = 1u << 0,
    Position = 1u << 1,
    Maximized = 1u << 2,
    Visible = 1u << 3,
    Decorations = 1u << 4,
    Fullscreen = 1u << 5,
};

class Aspects {
public:
    constexpr Aspects() = default;
    constexpr Aspects(std::initializer_list<Aspect> list) {
        for (Aspect a : list)
            bits_ |= static_cast<unsigned>(a);
    }
    constexpr bool has(Aspect a) const { return (bits_ & static_cast<unsigned>(a)) != 0; }
    constexpr Aspects without(Aspect a) const {
        Aspects out = *this;
        out.bits_ &= ~static_cast<unsigned>(a);
        return out;
    }

private:
    unsigned bits_ = 0;
};

// A normal start brings back size, position and the maximized state; a start by the desktop session
// only size and position, so that a hidden window is not maximized (and so shown) behind the user's back.
Aspects aspects_for_start(bool started_by_autostart);

struct WindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowState&) const = default;
};

// A record equal to the default one says nothing about the window, so it counts as no record.
inline bool is_default(const WindowState& state) {
    return state == WindowState {};
}

using Records = std::map<std::string, WindowState, std::less<>>;

// The records of a placement file, or nothing when `text` is not exactly one JSON object whose members
// are labels out of `labels`, each a record of the ten members with integers in range and booleans.
std::optional<Records> parse(std::string_view text, std::span<const std::string_view> labels);

// The file's exact layout: two blanks per level, members in record order, no line feed at the end.
std::string serialize(const Records& records);

struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// True when a corner of the record's rectangle lies on one of `monitors` (left and top edges inside,
// right and bottom edges outside).
bool on_some_monitor(const WindowState& state, std::span<const Rect> monitors);

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// What to do to a new window, in the order it is done.
struct RestorePlan {
    std::optional<bool> decorated = {};
    std::optional<Point> move_to = {};
    std::optional<Size> size = {};
    bool maximize = false;
    std::optional<bool> fullscreen = {};
    bool show = false;
    bool operator==(const RestorePlan&) const = default;
};

// The plan for `record` on the current `monitors`, or nothing when there is no usable record.
std::optional<RestorePlan> plan_restore(
    const WindowState* record, Aspects aspects, std::span<const Rect> monitors);

// The part of a monitor where a window may open, and the room its frame needs around the inner size (the
// title bar and borders a window manager adds, and on Wayland, where GDK's work area is the whole monitor,
// the panels it cannot see too). Physical pixels.
struct OpeningArea {
    Rect work_area = {};
    Size frame = {};
};

// The monitor a window opens on: the one a restored position lies on, else `primary` (or the first one).
std::size_t opening_monitor(const std::optional<RestorePlan>& plan, std::span<const Rect> monitors,
    std::optional<std::size_t> primary);

// The inner size that fits `area`: `wanted` where it fits, else shrunk to the area less the frame, but never
// below `minimum`.
Size fit_size(Size wanted, Size minimum, const OpeningArea& area);

// The outer corner that centres a window of inner size `inner` (and the frame) in the work area; one
// larger than the area keeps to its top left.
Point centred(Size inner, const OpeningArea& area);

// The plan for opening the window so that it fits: with no usable record, the definition's size when it
// fits, else shrunk and centred; a restored size that fits is kept as it is, with the record's position and
// maximized state; one that does not is shrunk and centred, and not maximized: the record of a window that
// the desktop maximized because it was too big for the screen says maximized for no wish of the user's.
// Gives nothing when the window may open as the definition and record say.
std::optional<RestorePlan> fit_to_area(
    const std::optional<RestorePlan>& plan, Size definition, Size minimum, const OpeningArea& area);

// A window as it is now, in physical pixels.
struct Observed {
    Size inner = {};
    Point outer = {};
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool visible = true;
};

// The plan has been applied: the record's position is where the window now is, so that a window
// restored over its normal place (a maximized record on a start that does not maximize) does not take
// its first showing for a move away from where it was maximized.
void note_restored(WindowState& record, const RestorePlan& plan);

// Not maximized, minimized or full screen.
bool in_normal_state(const Observed& window);

// What tracking remembers of a window from one of its events to the next.
struct Tracker {
    bool place_normal = true; // the record's x, y are a place the window had in its normal state
};

// Window events: a move shifts the old position into prev_x/prev_y; a resize is kept only while the
// window is in its normal state, so that it keeps its normal size across the other states. Nothing is
// tracked while the window is minimized. Window managers maximize in more than one step (openbox moves
// the frame to an in-between place first): a move away from a place the window had out of its normal
// state does not shift, so that prev_x/prev_y keep the last normal place.
void track(WindowState& record, Aspects aspects, const Observed& now, Tracker& memory);

// Takes the window's current placement into its record, for the aspects in `aspects`; size and position
// only from a window in its normal state.
void capture(WindowState& record, Aspects aspects, const Observed& now);

// The store: loaded once before any window exists, records behind a lock, saved once at exit.
class Store : public std::enable_shared_from_this<Store> {
public:
    Store(std::string folder, Aspects aspects, Records records);

    // Reads `folder`/.window-state.json; a missing, unreadable or damaged file gives an empty store.
    // An empty `folder` (no configuration folder) gives a store that never saves.
    static std::shared_ptr<Store> open(std::string folder, Aspects aspects);

    // Main thread, once per window, before it is first shown and before any other close-request handler
    // that hides it: restores its placement, then follows its moves and resizes and captures it when
    // its close is requested. On Wayland, which tells no client where its windows are, positions are
    // left out.
    void attach(GtkWidget* window, std::string label);

    // At exit, on the main thread: captures every attached window that still exists and is shown (a
    // hidden one keeps what its close request captured) and writes the file. Failures are ignored; the
    // process ends either way.
    void save();

    std::optional<WindowState> record(std::string_view label) const;
    Records records() const;

private:
    struct Tracked;
    static void track_now(Tracked* tracked);
    static void capture_now(Tracked* tracked);

    std::string folder_;
    Aspects aspects_;
    mutable std::mutex mutex_;
    Records records_;
    std::vector<Tracked*> tracked_; // main thread only; each owned by its window
};

} // namespace quillbay::window_state
