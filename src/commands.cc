#include "commands.h"

#include "app_context.h"
#include "autostart.h"
#include "device_store.h"
#include "lifecycle.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "runtime.h"
#include "sound.h"
#include "web_origin.h"

#include <array>
#include <span>

namespace quillbay::commands {
namespace {

// The application context and the calling web view are always at hand; the rest may fail to bind.
enum class Param { App, WebView, PollerState, Player, Text, Boolean };

// `key` stays empty for the kinds filled from the program itself; `bind` reads it for Text and
// Boolean alone.
struct ParamDef {
    Param kind;
    std::string_view key = {};
};

// `params` is a view, so it must point at an array with static storage, as the constants below
// are. Its order decides which failure is reported when several parameters cannot be bound.
struct CommandDef {
    std::string_view name;
    std::span<const ParamDef> params;
};

constexpr std::array kInfoParams
    = { ParamDef { Param::App }, ParamDef { Param::WebView }, ParamDef { Param::PollerState } };
// With an empty argument object and a Poller present, the answer names "base", although "device"
// and "secret" are missing too.
constexpr std::array kSetDeviceParams = { ParamDef { Param::App }, ParamDef { Param::WebView },
    ParamDef { Param::PollerState }, ParamDef { Param::Text, "base" }, ParamDef { Param::Text, "device" },
    ParamDef { Param::Text, "secret" } };
constexpr std::array kClearDeviceParams = { ParamDef { Param::App }, ParamDef { Param::PollerState } };
constexpr std::array kSetAutostartParams
    = { ParamDef { Param::App }, ParamDef { Param::Boolean, "enabled" } };
constexpr std::array kPlaySoundParams
    = { ParamDef { Param::App }, ParamDef { Param::Player }, ParamDef { Param::Text, "file" } };

// A new entry also needs a branch in `run`; without one its call binds and then ends in the
// unknown-command text. Keep the stated size equal to the entries: a spare slot would have an
// empty name, which an empty command name would match.
constexpr std::array<CommandDef, 5> kCommands = { {
    { "desktop_info", kInfoParams },
    { "desktop_set_device", kSetDeviceParams },
    { "desktop_clear_device", kClearDeviceParams },
    { "desktop_set_autostart", kSetAutostartParams },
    { "desktop_play_sound", kPlaySoundParams },
} };

// The match is exact, case included. The result points into the constant table, so it and its
// `name` outlive any call.
const CommandDef* find_command(std::string_view name) {
    for (const auto& def : kCommands) {
        if (def.name == name)
            return &def;
    }
    return nullptr;
}

// The English tail is part of what `bind` promises its callers, so rewording the Spanish part must
// leave it in place.
std::string missing_key(std::string_view command, std::string_view key) {
    return "el comando " + std::string(command) + " no recibió \"" + std::string(key)
        + "\": missing required key " + std::string(key);
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected) {
    return "el comando " + std::string(command) + " recibió \"" + std::string(key)
        + "\" de otro tipo: se esperaba " + std::string(expected);
}

std::string missing_state(std::string_view command, std::string_view state) {
    return "el comando " + std::string(command) + " no tiene el estado " + std::string(state);
}

// Gives one line without spaces. Bytes that are not UTF-8 become replacement characters; the
// default handler would throw instead.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// The ordered variant keeps insertion order; plain `nlohmann::json` would sort the members and put
// "autostart" first.
std::string to_json(const DesktopInfo& info) {
    nlohmann::ordered_json out;
    out["version"] = info.version;
    out["os"] = info.os;
    out["autostart"] = info.autostart;
    out["has_device"] = info.has_device;
    return dump(out);
}

std::string autostart_json(bool autostart) {
    nlohmann::ordered_json out;
    out["autostart"] = autostart;
    return dump(out);
}

Result<Bound> bind(const AppContext& app, std::string_view command, const nlohmann::json& args) {
    const CommandDef* known = find_command(command);
    if (!known)
        return fail(bridge::unknown_command_text(command));
    // Static because `members` is a reference that may be bound to it. A page that sends null or
    // an array thus gets the missing-key text for a command with keys, while "desktop_info" works
    // without arguments.
    static const nlohmann::json kNoMembers = nlohmann::json::object();
    const nlohmann::json& members = args.is_object() ? args : kNoMembers;
    Bound bound;
    for (const auto& param : known->params) {
        switch (param.kind) {
        case Param::App:
        case Param::WebView:
            break;
        case Param::PollerState:
            // The shared pointer kept in `bound` holds the Poller alive until the worker is done
            // with it.
            bound.poller = app.try_state<Poller>();
            if (!bound.poller)
                return fail(missing_state(command, "Poller"));
            break;
        case Param::Player:
            bound.player = app.try_state<SoundPlayer>();
            if (!bound.player)
                return fail(missing_state(command, "SoundPlayer"));
            break;
        case Param::Text:
        case Param::Boolean: {
            // Members that the table does not list are ignored. A listed key whose value is null
            // is found here, so it fails as a wrong type and not as missing.
            auto it = members.find(std::string(param.key));
            if (it == members.end())
                return fail(missing_key(command, param.key));
            if (param.kind == Param::Text) {
                if (!it->is_string())
                    return fail(wrong_type(command, param.key, "un texto"));
                bound.texts.emplace(std::string(param.key), it->get<std::string>());
            } else {
                // Nothing is converted: 1 or "true" for "enabled" is refused.
                if (!it->is_boolean())
                    return fail(wrong_type(command, param.key, "un booleano"));
                bound.flags.emplace(std::string(param.key), it->get<bool>());
            }
            break;
        }
        }
    }
    return bound;
}

DesktopInfo desktop_info(
    const AppContext& app, const std::optional<std::string>& page_origin, Poller& poller) {
    DesktopInfo info { std::string(config::kVersion), "linux", false, false };
    // The registration is copied out under the lock, so the comparison below runs without holding
    // it.
    std::optional<Creds> registration;
    // A broken lock reads as no registration.
    poller.with_lock([&](PollerState& state) { registration = state.creds; });
    // True just for a page of the registered origin; a page of another origin, or one without an
    // origin, sees false even when a registration exists.
    info.has_device = registration && page_origin && *page_origin == registration->base;
    // No service, or a failed query, reads as autostart off, since this command has no way to
    // report an error.
    if (auto service = app.try_state<AutostartService>()) {
        auto enabled = service->is_enabled();
        info.autostart = enabled && *enabled;
    }
    return info;
}

Result<void> desktop_set_device(const AppContext& app, const std::optional<std::string>& page_origin,
    Poller& poller, std::string_view base, std::string_view device, std::string_view secret) {
    auto creds = validate_creds(base, device, secret);
    if (!creds)
        return fail(creds.error());
    // Compares the normalised base, not the text the page sent, so a trailing "/" in `base` does
    // not cause a mismatch. A page without an origin is refused.
    if (!page_origin || *page_origin != creds->base)
        return fail(std::string(kOriginMismatch));
    return registration::set(app, poller, *creds);
}

void desktop_clear_device(const AppContext& app, Poller& poller) {
    // With a broken lock nothing is cleared, and nothing is said.
    registration::clear(app, poller);
}

Result<bool> desktop_set_autostart(const AppContext& app, bool enabled) {
    auto service = app.try_state<AutostartService>();
    if (!service)
        return fail(std::string(kNoAutostart));
    auto changed = enabled ? service->enable() : service->disable();
    if (!changed)
        return fail(std::string(kAutostartChangeFailed) + changed.error());
    // Reports the state read back, which may differ from the request: if enabling succeeds but the
    // service then says off, the page gets false. If the read fails, the requested value stands
    // in, because the change itself succeeded.
    auto now = service->is_enabled();
    return now ? *now : enabled;
}

Result<void> desktop_play_sound(const AppContext& app, SoundPlayer& player, std::string_view file) {
    return player.play(app, file);
}

Result<std::string> run(const AppContext& app, std::string_view command, const Bound& bound,
    const std::optional<std::string>& page_origin) {
    // The key must be present, as dereferencing the end iterator is undefined. The view points
    // into `bound`, which outlives the command body called here.
    auto text = [&](std::string_view key) -> std::string_view { return bound.texts.find(key)->second; };
    if (command == "desktop_info")
        return to_json(desktop_info(app, page_origin, *bound.poller));
    if (command == "desktop_set_device") {
        auto done = desktop_set_device(
            app, page_origin, *bound.poller, text("base"), text("device"), text("secret"));
        if (!done)
            return fail(done.error());
        // A command without a result still has to answer with valid JSON text.
        return std::string("null");
    }
    if (command == "desktop_clear_device") {
        desktop_clear_device(app, *bound.poller);
        return std::string("null");
    }
    if (command == "desktop_set_autostart") {
        auto now = desktop_set_autostart(app, bound.flags.find("enabled")->second);
        if (!now)
            return fail(now.error());
        return autostart_json(*now);
    }
    if (command == "desktop_play_sound") {
        auto queued = desktop_play_sound(app, *bound.player, text("file"));
        if (!queued)
            return fail(queued.error());
        return std::string("null");
    }
    return fail(bridge::unknown_command_text(command));
}

bool dispatch(const AppContext& app, bridge::Call& call, bridge::Reply& reply) {
    const CommandDef* known = find_command(call.command);
    if (!known)
        return false;
    bridge::Reply answer = std::move(reply);
    // While the program ends no command starts; the page's call is left unanswered with the page.
    std::unique_ptr<lifecycle::CommandGate::Ticket> ticket;
    if (auto gate = app.try_state<lifecycle::CommandGate>()) {
        ticket = lifecycle::CommandGate::enter(gate);
        if (!ticket)
            return true;
    }
    auto bound = commands::bind(app, known->name, call.args);
    if (!bound) {
        answer(fail(bound.error()));
        return true;
    }
    // The page's origin comes from the URL the bridge read on the main thread when the call arrived.
    std::optional<std::string> page_origin = call.page_url ? web_origin::of(*call.page_url) : std::nullopt;
    // Workers may start in any order: autostart changes take their turn here, in the order of the calls,
    // so that of two calls sent together the later one decides.
    std::optional<TurnQueue::Turn> turn;
    if (known->name == "desktop_set_autostart") {
        if (auto service = app.try_state<AutostartService>())
            turn.emplace(service->turns().take());
    }
    runtime::spawn_blocking([app = app.shared(), command = known->name, bound = std::move(*bound),
                                page_origin = std::move(page_origin), answer = std::move(answer),
                                ticket = std::move(ticket), turn = std::move(turn)]() mutable {
        if (turn)
            turn->wait();
        answer(run(*app, command, bound, page_origin));
        turn.reset();
        // Answered: the program's end need not wait for this command any more.
        ticket.reset();
    });
    return true;
}

// Captures by reference: the handler is stored in the context's own state, so an owning pointer
// here would form a cycle and keep the context alive.
bridge::Handler handler(const AppContext& app) {
    return [&app](bridge::Call& call, bridge::Reply& reply) { return dispatch(app, call, reply); };
}

} // namespace quillbay::commands
