// The command bridge: the page-side global `window.__QUILLBAY__.invoke(command, args)` and the road a call
// takes to the program. The handler lives in an isolated script world injected into the top frame only,
// so no page script and no frame can reach it directly; the page global talks to that world through DOM
// events on the top document. Windows that a page opens share the opener's scripts and handler inside the
// engine, so each document of the attached view also gets a secret key in that world, and a call without
// the current key counts as coming from no window. Every call is checked on the main thread before any
// command sees it.
#pragma once

#include "result.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace quillbay::bridge {

inline constexpr std::string_view kGlobalName = "__QUILLBAY__";
inline constexpr std::string_view kHandlerName = "quillbay";
inline constexpr std::string_view kWorldName = "quillbay-bridge";
// DOM events on the top document: a call from the page global, a reply from the bridge's world.
inline constexpr std::string_view kCallEvent = "quillbay-bridge-call";
inline constexpr std::string_view kReplyEvent = "quillbay-bridge-reply";

// One admitted call, as it arrived on the main thread. (nlohmann's move constructor is noexcept; the
// exception check cannot see through it.)
struct Call { // NOLINT(bugprone-exception-escape)
    std::string command;
    nlohmann::json args; // whatever the page sent; binding decides
    // The URL of the calling web view's top-level document as that document committed (changes within
    // the document keep it).
    std::optional<std::string> page_url;
};

// How a command answers: the JSON text of its result, or the one rejection text. Called once, from any
// thread.
using Reply = std::move_only_function<void(Result<std::string>)>;

// Starts the command that `call` names and takes `reply` with it; false (and `reply` untouched) when
// there is no such command.
using Handler = std::function<bool(Call& call, Reply& reply)>;

// The command handler of the program, registered as shared state at start-up.
struct CommandHandler {
    Handler handle;
};

// Whether a capability holding the permission identifiers `held` lets pages call `command`: it must hold
// the command's "allow-" permission and not its "deny-" one. Commands without permissions are never granted.
bool grants(std::span<const std::string_view> held, std::string_view command);

// The bridge's own texts.
std::string refused_text(std::string_view command);
std::string unknown_command_text(std::string_view command);
inline constexpr std::string_view kMalformedCall = "llamada de comando inválida";

// Decides whether a message that reached the handler may go on to a command: it must name a command,
// come from the window the capability names, from a top-level document whose URL matches the
// capability's pattern, and ask for a command that the capability grants.
Result<Call> admit(
    std::string_view window_label, const std::optional<std::string>& page_url, std::string_view message);

// What the bridge's world hands back to the page for one outcome.
std::string reply_envelope(const Result<std::string>& outcome);

// The scripts the bridge puts into the top frame: the page global and the isolated world's relay.
std::string page_script();
std::string world_script();

// Gives `view` the bridge; calls from its top-level document reach `handler` on the main thread. Call it
// before the view loads anything. Main thread only.
void attach(WebKitWebView* view, std::string window_label, std::shared_ptr<CommandHandler> handler);

} // namespace quillbay::bridge
