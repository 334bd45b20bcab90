#include "window_state.h"

#include "gobj.h"
#include "paths.h"
#include "quillbay_config.h"

#include <algorithm>
#include <array>
#include <climits>
#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>
#include <utility>

namespace quillbay::window_state {

Aspects aspects_for_start(bool started_by_autostart) {
    if (started_by_autostart)
        return { Aspect::Size, Aspect::Position };
    return { Aspect::Size, Aspect::Position, Aspect::Maximized };
}

// --- the file ----------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 10> kMembers
    = { "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen" };

// Only integers written as integers: 1.0 or 1e3 are numbers of another kind than the file holds.
template <class T> std::optional<T> integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (std::in_range<T>(n))
            return static_cast<T>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (std::in_range<T>(n))
            return static_cast<T>(n);
    }
    return std::nullopt;
}

std::optional<WindowState> parse_record(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != kMembers.size())
        return std::nullopt;
    for (auto name : kMembers) {
        if (value.find(name) == value.end())
            return std::nullopt;
    }
    auto width = integer<std::uint32_t>(value["width"]);
    auto height = integer<std::uint32_t>(value["height"]);
    auto x = integer<std::int32_t>(value["x"]);
    auto y = integer<std::int32_t>(value["y"]);
    auto prev_x = integer<std::int32_t>(value["prev_x"]);
    auto prev_y = integer<std::int32_t>(value["prev_y"]);
    const auto& maximized = value["maximized"];
    const auto& visible = value["visible"];
    const auto& decorated = value["decorated"];
    const auto& fullscreen = value["fullscreen"];
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized.is_boolean()
        || !visible.is_boolean() || !decorated.is_boolean() || !fullscreen.is_boolean())
        return std::nullopt;
    return WindowState {
        .width = *width,
        .height = *height,
        .x = *x,
        .y = *y,
        .prev_x = *prev_x,
        .prev_y = *prev_y,
        .maximized = maximized.get<bool>(),
        .visible = visible.get<bool>(),
        .decorated = decorated.get<bool>(),
        .fullscreen = fullscreen.get<bool>(),
    };
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::optional<Records> parse(std::string_view text, std::span<const std::string_view> labels) {
    // The document model keeps the last of two equal names; the form has each label and member once.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto root = nlohmann::json::parse(
        text,
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::object_start)
                open_objects.emplace_back();
            else if (event == nlohmann::json::parse_event_t::object_end && !open_objects.empty())
                open_objects.pop_back();
            else if (event == nlohmann::json::parse_event_t::key && !open_objects.empty())
                repeated = !open_objects.back().insert(parsed.get<std::string>()).second || repeated;
            return true;
        },
        false);
    if (root.is_discarded() || !root.is_object() || repeated)
        return std::nullopt;
    Records records;
    for (const auto& [label, value] : root.items()) {
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            return std::nullopt;
        auto record = parse_record(value);
        if (!record)
            return std::nullopt;
        records[label] = *record;
    }
    return records;
}

std::string serialize(const Records& records) {
    if (records.empty())
        return "{\n}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [label, s] : records) {
        if (!first)
            out += ",\n";
        first = false;
        out += "  " + json_string(label) + ": {\n";
        out += "    \"width\": " + std::to_string(s.width) + ",\n";
        out += "    \"height\": " + std::to_string(s.height) + ",\n";
        out += "    \"x\": " + std::to_string(s.x) + ",\n";
        out += "    \"y\": " + std::to_string(s.y) + ",\n";
        out += "    \"prev_x\": " + std::to_string(s.prev_x) + ",\n";
        out += "    \"prev_y\": " + std::to_string(s.prev_y) + ",\n";
        out += std::string("    \"maximized\": ") + boolean(s.maximized) + ",\n";
        out += std::string("    \"visible\": ") + boolean(s.visible) + ",\n";
        out += std::string("    \"decorated\": ") + boolean(s.decorated) + ",\n";
        out += std::string("    \"fullscreen\": ") + boolean(s.fullscreen) + "\n";
        out += "  }";
    }
    out += "\n}";
    return out;
}

// --- the rules ---------------------------------------------------------------------------------------

bool on_some_monitor(const WindowState& state, std::span<const Rect> monitors) {
    const std::int64_t left = state.x, top = state.y;
    const std::int64_t right = left + state.width, bottom = top + state.height;
    const std::array<std::pair<std::int64_t, std::int64_t>, 4> corners
        = { { { left, top }, { right, top }, { left, bottom }, { right, bottom } } };
    for (const auto& m : monitors) {
        for (const auto& [cx, cy] : corners) {
            if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height)
                return true;
        }
    }
    return false;
}

std::optional<RestorePlan> plan_restore(
    const WindowState* record, Aspects aspects, std::span<const Rect> monitors) {
    if (!record || is_default(*record))
        return std::nullopt;
    RestorePlan plan;
    if (aspects.has(Aspect::Decorations))
        plan.decorated = record->decorated;
    if (aspects.has(Aspect::Position) && on_some_monitor(*record, monitors)) {
        // A maximized window's own position is where it was maximized; it comes back to where it was before.
        plan.move_to
            = record->maximized ? Point { record->prev_x, record->prev_y } : Point { record->x, record->y };
    }
    if (aspects.has(Aspect::Size) && record->width > 0 && record->height > 0)
        plan.size = Size { record->width, record->height };
    if (aspects.has(Aspect::Maximized))
        plan.maximize = record->maximized;
    if (aspects.has(Aspect::Fullscreen))
        plan.fullscreen = record->fullscreen;
    if (aspects.has(Aspect::Visible))
        plan.show = record->visible;
    return plan;
}

std::size_t opening_monitor(const std::optional<RestorePlan>& plan, std::span<const Rect> monitors,
    std::optional<std::size_t> primary) {
    if (plan && plan->move_to) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const Rect& m = monitors[i];
            if (plan->move_to->x >= m.x && plan->move_to->x < m.x + m.width && plan->move_to->y >= m.y
                && plan->move_to->y < m.y + m.height)
                return i;
        }
    }
    if (primary && *primary < monitors.size())
        return *primary;
    return 0;
}

namespace {

std::uint32_t room(std::int64_t extent, std::uint32_t frame) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(extent - frame, 0, UINT32_MAX));
}

bool fits(Size inner, const OpeningArea& area) {
    return inner.width <= room(area.work_area.width, area.frame.width)
        && inner.height <= room(area.work_area.height, area.frame.height);
}

} // namespace

Size fit_size(Size wanted, Size minimum, const OpeningArea& area) {
    return {
        std::max(std::min(wanted.width, room(area.work_area.width, area.frame.width)), minimum.width),
        std::max(std::min(wanted.height, room(area.work_area.height, area.frame.height)), minimum.height),
    };
}

Point centred(Size inner, const OpeningArea& area) {
    // A window larger than the area starts at its top or left edge, where its title bar stays reachable.
    auto axis = [](std::int64_t start, std::int64_t extent, std::int64_t outer) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            start + std::max<std::int64_t>(0, (extent - outer) / 2), INT32_MIN, INT32_MAX));
    };
    const Rect& wa = area.work_area;
    return { axis(wa.x, wa.width, std::int64_t(inner.width) + area.frame.width),
        axis(wa.y, wa.height, std::int64_t(inner.height) + area.frame.height) };
}

std::optional<RestorePlan> fit_to_area(
    const std::optional<RestorePlan>& plan, Size definition, Size minimum, const OpeningArea& area) {
    // Nothing known of the screen: leave the window to the definition and the record.
    if (area.work_area.width <= 0 || area.work_area.height <= 0)
        return plan;
    const Size wanted = plan && plan->size ? *plan->size : definition;
    if (fits(wanted, area))
        return plan;
    RestorePlan fitted = plan.value_or(RestorePlan {});
    fitted.size = fit_size(wanted, minimum, area);
    fitted.move_to = centred(*fitted.size, area);
    fitted.maximize = false;
    return fitted;
}

void note_restored(WindowState& record, const RestorePlan& plan) {
    if (plan.move_to && !plan.maximize) {
        record.x = plan.move_to->x;
        record.y = plan.move_to->y;
    }
}

// Full screen is left out of the normal size and position too: a page that shows a video full screen
// would otherwise leave the window at the monitor's size for the next start.
bool in_normal_state(const Observed& window) {
    return !window.maximized && !window.minimized && !window.fullscreen;
}

void track(WindowState& record, Aspects aspects, const Observed& now, Tracker& memory) {
    if (now.minimized)
        return;
    const bool normal = in_normal_state(now);
    if (aspects.has(Aspect::Position) && (now.outer.x != record.x || now.outer.y != record.y)) {
        if (memory.place_normal) {
            record.prev_x = record.x;
            record.prev_y = record.y;
        }
        record.x = now.outer.x;
        record.y = now.outer.y;
        memory.place_normal = normal;
    }
    if (aspects.has(Aspect::Size) && normal && now.inner.width > 0 && now.inner.height > 0) {
        record.width = now.inner.width;
        record.height = now.inner.height;
    }
}

void capture(WindowState& record, Aspects aspects, const Observed& now) {
    if (aspects.has(Aspect::Maximized))
        record.maximized = now.maximized;
    if (aspects.has(Aspect::Fullscreen))
        record.fullscreen = now.fullscreen;
    if (aspects.has(Aspect::Decorations))
        record.decorated = now.decorated;
    if (aspects.has(Aspect::Visible))
        record.visible = now.visible;
    if (!in_normal_state(now))
        return;
    if (aspects.has(Aspect::Size) && now.inner.width > 0 && now.inner.height > 0) {
        record.width = now.inner.width;
        record.height = now.inner.height;
    }
    if (aspects.has(Aspect::Position)) {
        record.x = now.outer.x;
        record.y = now.outer.y;
    }
}

// --- the store ---------------------------------------------------------------------------------------

namespace {

std::uint32_t to_physical_size(int logical, int scale) {
    return logical > 0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(logical) * scale) : 0;
}

std::int32_t to_physical(int logical, int scale) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(logical) * scale, INT32_MIN, INT32_MAX));
}

// Rounds towards minus infinity, so that positions left of or above the origin stay on their side.
int to_logical(std::int64_t physical, int scale) {
    std::int64_t q = physical / scale;
    if (physical % scale != 0 && physical < 0)
        --q;
    return static_cast<int>(q);
}

// X11 carries window sizes in 16 bits; a larger saved size would wrap around to a tiny window.
int to_logical_size(std::uint32_t physical, int scale) {
    return static_cast<int>(std::clamp<std::int64_t>(physical / static_cast<std::uint32_t>(scale), 1, 32767));
}

// Passes after showing a restored window that may still see the window manager's own placement.
constexpr int kPassesPlacing = 10;

Observed observe(GtkWidget* widget) {
    GtkWindow* window = GTK_WINDOW(widget);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    // With the default gravity this is the outer corner, frame included.
    gtk_window_get_position(window, &x, &y);
    GdkWindow* surface = gtk_widget_get_window(widget);
    const unsigned state = surface ? static_cast<unsigned>(gdk_window_get_state(surface)) : 0u;
    Observed now;
    now.inner = { to_physical_size(width, scale), to_physical_size(height, scale) };
    now.outer = { to_physical(x, scale), to_physical(y, scale) };
    now.maximized = gtk_window_is_maximized(window);
    now.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    now.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    now.decorated = gtk_window_get_decorated(window);
    now.visible = gtk_widget_get_mapped(widget);
    return now;
}

std::vector<Rect> current_monitors(GdkDisplay* display) {
    std::vector<Rect> out;
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area {};
        gdk_monitor_get_geometry(monitor, &area);
        const std::int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back({ area.x * scale, area.y * scale, area.width * scale, area.height * scale });
    }
    return out;
}

// Room for what GDK's work area leaves out. X11 reports the panels in the work area; the frame is known
// only once the window is mapped, so the allowance is for the usual title bars and borders. Wayland reports
// the whole monitor and no frame: there the allowance covers a panel and a title bar, above or below,
// and nothing at the sides, where neither GTK's own decorations nor the usual server-side ones add any.
constexpr Size kX11Frame { 16, 48 };
constexpr Size kWaylandFrame { 0, 96 };

OpeningArea opening_area(GdkDisplay* display, const std::optional<RestorePlan>& plan) {
    OpeningArea area;
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    if (count <= 0)
        return area;
    std::optional<std::size_t> primary;
    GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < count; ++i) {
        if (gdk_display_get_monitor(display, i) == primary_monitor)
            primary = static_cast<std::size_t>(i);
    }
    GdkMonitor* monitor = gdk_display_get_monitor(
        display, static_cast<int>(opening_monitor(plan, current_monitors(display), primary)));
    GdkRectangle work {};
    gdk_monitor_get_workarea(monitor, &work);
    const std::int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    area.work_area = { work.x * scale, work.y * scale, work.width * scale, work.height * scale };
    const Size frame = GDK_IS_WAYLAND_DISPLAY(display) ? kWaylandFrame : kX11Frame;
    area.frame = { static_cast<std::uint32_t>(frame.width * scale),
        static_cast<std::uint32_t>(frame.height * scale) };
    return area;
}

const config::WindowDef* definition_of(std::string_view label) {
    for (const auto& def : config::kWindows) {
        if (def.label == label)
            return &def;
    }
    return nullptr;
}

} // namespace

struct Store::Tracked {
    std::shared_ptr<Store> store;
    std::string label;
    GtkWidget* window = nullptr;
    // The pass over the window after each of its events, once GTK has handled the event (the window's
    // own state is updated by GTK's handlers, which run after ours). At the priority of the events, so
    // that relayout and redraw of the web view cannot hold it back until the user's next action.
    guint pending = 0;
    Tracker memory;
    // Mapped by the X server, not only asked to be: until then GTK reports where it asked the window to
    // go, or the corner of the screen, rather than where the window manager put it. A minimized window
    // is unmapped too, and is not tracked.
    bool mapped = false;
    // The restored position until the window is seen there: some window managers place new windows by
    // their own rules, and most honour a move once the window is shown.
    std::optional<Point> wanted;
    bool moved_again = false;
    int passes_placing = 0;
};

Store::Store(std::string folder, Aspects aspects, Records records)
    : folder_(std::move(folder))
    , aspects_(aspects)
    , records_(std::move(records)) { }

std::shared_ptr<Store> Store::open(std::string folder, Aspects aspects) {
    Records records;
    if (!folder.empty()) {
        std::string path = paths::join(folder, kFileName);
        char* contents = nullptr;
        gsize length = 0;
        if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
            GCharPtr owned(contents);
            std::vector<std::string_view> labels;
            labels.reserve(config::kWindows.size());
            for (const auto& def : config::kWindows)
                labels.push_back(def.label);
            if (auto parsed = parse(std::string_view(contents, length), labels))
                records = std::move(*parsed);
        }
    }
    return std::make_shared<Store>(std::move(folder), aspects, std::move(records));
}

std::optional<WindowState> Store::record(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(label);
    if (it == records_.end())
        return std::nullopt;
    return it->second;
}

Records Store::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void Store::track_now(Tracked* t) {
    if (!t->window || !t->mapped)
        return;
    Observed now = observe(t->window);
    Aspects aspects = t->store->aspects_;
    if (t->wanted) {
        if (!in_normal_state(now) || now.outer == *t->wanted || ++t->passes_placing > kPassesPlacing) {
            t->wanted.reset();
        } else {
            if (!t->moved_again) {
                t->moved_again = true;
                const int scale = std::max(1, gtk_widget_get_scale_factor(t->window));
                gtk_window_move(
                    GTK_WINDOW(t->window), to_logical(t->wanted->x, scale), to_logical(t->wanted->y, scale));
            }
            // The manager's own placement is no move of the user's.
            aspects = aspects.without(Aspect::Position);
        }
    }
    std::lock_guard lock(t->store->mutex_);
    track(t->store->records_[t->label], aspects, now, t->memory);
}

void Store::capture_now(Tracked* t) {
    if (t->pending) {
        g_source_remove(t->pending);
        t->pending = 0;
        track_now(t);
    }
    // The window manager drops a hidden window's maximized state, and GTK reports the position it would
    // choose for the next showing: what the record got when the window was last shown is truer.
    if (!t->window || !gtk_widget_get_mapped(t->window))
        return;
    Observed now = observe(t->window);
    std::lock_guard lock(t->store->mutex_);
    capture(t->store->records_[t->label], t->store->aspects_, now);
}

void Store::attach(GtkWidget* window, std::string label) {
    // Wayland tells a client nothing about where its windows are, and GTK answers with a place of its own
    // guessing: positions are neither taken nor applied there, and those saved on X11 stay as they were.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window)))
        aspects_ = aspects_.without(Aspect::Position);
    auto* t = new Tracked;
    t->store = shared_from_this();
    t->label = std::move(label);
    t->window = window;
    g_object_set_data_full(
        G_OBJECT(window), "quillbay-window-state", t, [](gpointer p) { delete static_cast<Tracked*>(p); });
    tracked_.push_back(t);

    std::optional<WindowState> stored = record(t->label);
    GdkDisplay* display = gtk_widget_get_display(window);
    auto monitors = current_monitors(display);
    const auto restored = plan_restore(stored ? &*stored : nullptr, aspects_, monitors);
    const int scale = std::max(1, gtk_widget_get_scale_factor(window));
    auto plan = restored;
    // The first window, or one whose saved size no longer suits the screen, opens inside the work area.
    if (const auto* def = definition_of(t->label); def && aspects_.has(Aspect::Size)) {
        plan = fit_to_area(restored,
            { to_physical_size(def->width, scale), to_physical_size(def->height, scale) },
            { to_physical_size(def->min_width, scale), to_physical_size(def->min_height, scale) },
            opening_area(display, restored));
        // Where the desktop places windows itself, the centre is its own to choose.
        if (plan && !aspects_.has(Aspect::Position) && plan != restored)
            plan->move_to.reset();
    }
    if (plan) {
        GtkWindow* w = GTK_WINDOW(window);
        if (plan->decorated)
            gtk_window_set_decorated(w, *plan->decorated);
        if (plan->move_to) {
            Point logical { to_logical(plan->move_to->x, scale), to_logical(plan->move_to->y, scale) };
            gtk_window_move(w, logical.x, logical.y);
            if (!plan->maximize)
                t->wanted = Point { to_physical(logical.x, scale), to_physical(logical.y, scale) };
        }
        if (plan->size)
            gtk_window_resize(
                w, to_logical_size(plan->size->width, scale), to_logical_size(plan->size->height, scale));
        if (plan->maximize)
            gtk_window_maximize(w);
        if (plan->fullscreen)
            *plan->fullscreen ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
        if (plan->show) {
            gtk_widget_show(window);
            gtk_window_present(w);
        }
        // A maximized window's own place in the record is where it was maximized.
        t->memory.place_normal = !plan->maximize;
    }
    {
        std::lock_guard lock(mutex_);
        WindowState& kept = records_[t->label];
        if (!restored) {
            kept = WindowState {};
            capture(kept, aspects_, observe(window));
        }
        if (plan)
            note_restored(kept, *plan);
    }

    auto schedule = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* t = static_cast<Tracked*>(data);
        if (!t->pending) {
            t->pending = g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* t = static_cast<Tracked*>(data);
                    t->pending = 0;
                    track_now(t);
                    return G_SOURCE_REMOVE;
                },
                t, nullptr);
        }
        return FALSE;
    };
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<Tracked*>(data)->mapped = true;
        return FALSE;
    }),
        t);
    g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<Tracked*>(data)->mapped = false;
        return FALSE;
    }),
        t);
    g_signal_connect(window, "map-event", G_CALLBACK(schedule), t);
    g_signal_connect(window, "configure-event", G_CALLBACK(schedule), t);
    g_signal_connect(window, "window-state-event", G_CALLBACK(schedule), t);
    g_signal_connect(window, "delete-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            capture_now(static_cast<Tracked*>(data));
            return FALSE;
        }),
        t);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* t = static_cast<Tracked*>(data);
        if (t->pending)
            g_source_remove(t->pending);
        t->pending = 0;
        t->window = nullptr;
        std::erase(t->store->tracked_, t);
    }),
        t);
}

void Store::save() {
    for (Tracked* t : tracked_)
        capture_now(t);
    if (folder_.empty() || !paths::create_dir_all(folder_))
        return;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = serialize(records_);
    }
    // Whole or not at all: an interrupted save leaves the previous file rather than half of a new one.
    std::string path = paths::join(folder_, kFileName);
    (void)paths::replace_file(path, path + ".tmp", text, 0600, true);
}

} // namespace quillbay::window_state
