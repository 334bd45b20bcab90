#include "bridge.h"

#include "asset_scheme.h"
#include "gobj.h"
#include "json_strict.h"
#include "quillbay_config.h"
#include "runtime.h"
#include "web_origin.h"

#include <algorithm>
#include <webkit2/webkit2.h>

namespace quillbay::bridge {
namespace {

// Gives the page a frozen object whose `invoke` returns a promise. Each call takes the next number
// and is stored in `pending` before its event goes out, because dispatch runs listeners at once.
// With calls 1 and 2 under way, answer 2 may come first and still settle its own promise. Entries
// are removed before they settle, so a repeated or unknown id does nothing.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "@GLOBAL@")) return;
  var pending = new Map();
  var next = 0;
  document.addEventListener("@REPLY@", function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || typeof message !== "object") return;
    var entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    var reply = message.reply || {};
    if (reply.ok === true) entry.resolve(reply.value === undefined ? null : reply.value);
    else entry.reject(typeof reply.error === "string" ? reply.error : "@BADREPLY@");
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = ++next;
      var detail;
      try {
        detail = JSON.stringify({ id: id, command: command, args: args === undefined ? {} : args });
      } catch (e) {
        reject("@BADARGS@" + String(e && e.message !== undefined ? e.message : e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("@CALL@", { detail: detail }));
    });
  }
  Object.defineProperty(window, "@GLOBAL@", { value: Object.freeze({ invoke: invoke }) });
})();
)JS";

// Runs in the bridge's own world: the only place where the handler exists. Windows that the page opens
// share this script with the main window, so a call carries the key that only the main window's current
// document receives; until the key is there calls wait, and after a while go without it (and are refused).
constexpr std::string_view kWorldScript = R"JS((function () {
  "use strict";
  if (globalThis.quillbayRelay) return;
  globalThis.quillbayRelay = true;
  var handler = window.webkit.messageHandlers.@HANDLER@;
  var waiting = [];
  function send(detail, id, key) {
    function answer(reply) {
      document.dispatchEvent(new CustomEvent("@REPLY@", { detail: JSON.stringify({ id: id, reply: reply }) }));
    }
    handler.postMessage(JSON.stringify({ key: key, call: detail })).then(function (text) {
      var reply;
      try { reply = JSON.parse(text); } catch (e) { reply = { ok: false, error: "@BADREPLY@" }; }
      answer(reply);
    }, function (error) {
      answer({ ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  }
  globalThis.quillbayUnlock = function (key) {
    globalThis.quillbayKey = key;
    var queued = waiting;
    waiting = [];
    queued.forEach(function (entry) { clearTimeout(entry.timer); send(entry.detail, entry.id, key); });
  };
  document.addEventListener("@CALL@", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var id;
    try { id = JSON.parse(detail).id; } catch (e) { return; }
    if (typeof globalThis.quillbayKey === "string") { send(detail, id, globalThis.quillbayKey); return; }
    var entry = { detail: detail, id: id };
    entry.timer = setTimeout(function () {
      waiting = waiting.filter(function (other) { return other !== entry; });
      send(detail, id, null);
    }, @KEYWAIT@);
    waiting.push(entry);
  });
})();
)JS";

// How long the relay holds a call that has no key yet. After these ten seconds it is sent with a
// null key, which on_message does not accept.
constexpr int kKeyWaitMs = 10000;
constexpr std::string_view kBadReply = "respuesta inválida del puente de comandos";
constexpr std::string_view kBadArgs = "los argumentos no se pueden pasar como JSON: ";

// Puts the shared names and texts into a script template. Values go in unescaped, mostly inside
// JavaScript string literals, so they must hold no double quotes, backslashes or line breaks; the
// handler name must also work as a property name.
std::string fill(std::string_view script) {
    std::string out(script);
    auto replace_all = [&](std::string_view key, std::string_view value) {
        // Continuing behind the inserted value keeps a value that contains its own key from being
        // replaced forever.
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    };
    replace_all("@GLOBAL@", kGlobalName);
    replace_all("@HANDLER@", kHandlerName);
    replace_all("@CALL@", kCallEvent);
    // The leading "@" belongs to the key, so this leaves "@BADREPLY@" untouched and the order of
    // the two does not matter.
    replace_all("@REPLY@", kReplyEvent);
    replace_all("@BADREPLY@", kBadReply);
    replace_all("@BADARGS@", kBadArgs);
    replace_all("@KEYWAIT@", std::to_string(kKeyWaitMs));
    return out;
}

// Lets admit tell a command that does not exist from one that exists but is not granted, as the
// two get different texts.
bool has_permission_entry(std::string_view command) {
    return std::any_of(config::kPermissions.begin(), config::kPermissions.end(),
        [&](const config::Permission& p) { return p.command == command; });
}

using ScriptReplyPtr = GUnique<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The engine's reply object and the script context to build the answer in. Both belong to the main
// thread: an answer is always delivered there, and a holder dropped elsewhere hands them back to it.
class PendingReply {
public:
    // Takes its own references, because a command may answer long after the signal that supplied
    // these objects has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply))
        , context_(retain(context)) { }
    PendingReply(PendingReply&&) = default;
    PendingReply& operator=(PendingReply&&) = delete;
    PendingReply(const PendingReply&) = delete;
    ~PendingReply() {
        // Both are empty after send, leaving nothing to hand back. Otherwise the closure carries
        // the references, so the last release happens on the main thread whichever thread drops
        // the holder.
        if (reply_ || context_)
            runtime::run_on_main([reply = std::move(reply_), context = std::move(context_)]() mutable {
                reply.reset();
                context.reset();
            });
    }
    // Answers once, on the main thread: the references are released right after, so a second call
    // would have nothing to answer with.
    void send(const std::string& text) {
        auto value = adopt(jsc_value_new_string(context_.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
        reply_.reset();
        context_.reset();
    }

private:
    ScriptReplyPtr reply_;
    GObjectPtr<JSCContext> context_;
};

struct Attachment {
    std::string window_label;
    std::shared_ptr<CommandHandler> handler;
    // Of the view's current top-level document, both set when it commits: a call is judged by the
    // address of the document that holds the key, not by the view's address, which turns to a
    // navigation's target as soon as it starts while the old document still runs.
    std::string key;
    std::optional<std::string> committed_url;
};

// Every document that the view commits gets a fresh key in the bridge's world of its top frame. Changes
// within the same document (fragments, history entries) commit nothing and keep both.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Started and redirected loads are passed over, so a navigation that never commits leaves the
    // running page's key valid.
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* attachment = static_cast<Attachment*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    attachment->committed_url = uri ? std::optional<std::string>(uri) : std::nullopt;
    // Overwrites the previous document's key, so a message of that document that arrives from now
    // on no longer matches.
    attachment->key = asset_scheme::new_nonce();
    // Dumping as JSON yields a quoted literal that can be pasted into the script as it is.
    std::string key = nlohmann::json(attachment->key).dump();
    // Works whichever runs first. If the relay is already there, its unlock function sends the
    // queued calls; if not, the stored key is found when the first call arrives.
    std::string script = "globalThis.quillbayKey = " + key
        + "; if (typeof globalThis.quillbayUnlock === \"function\") globalThis.quillbayUnlock(" + key + ");";
    std::string world(kWorldName);
    // Evaluated in the bridge's world: page scripts share the document with it but not its
    // globals, so they cannot read the key.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

gboolean on_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* script_reply, gpointer view_ptr) {
    auto* view = static_cast<WebKitWebView*>(view_ptr);
    auto* attachment = static_cast<Attachment*>(g_object_get_data(G_OBJECT(view), "quillbay-bridge"));
    // {"key": <key of the sending document or null>, "call": <the page's call as JSON text>}
    std::string message;
    bool key_matches = false;
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        auto envelope = json::parse_bounded(to_string_or_empty(text.get()));
        if (envelope.is_object() && envelope.contains("call") && envelope["call"].is_string()) {
            message = std::move(envelope["call"].get_ref<std::string&>());
            key_matches = attachment && !attachment->key.empty() && envelope.contains("key")
                && envelope["key"].is_string() && envelope["key"].get<std::string>() == attachment->key;
        }
    }
    std::optional<std::string> page_url = attachment ? attachment->committed_url : std::nullopt;

    auto pending = std::make_unique<PendingReply>(script_reply, jsc_value_get_context(value));
    Reply reply = [pending = std::move(pending)](const Result<std::string>& outcome) mutable {
        runtime::run_on_main([pending = std::move(pending), text = reply_envelope(outcome)]() mutable {
            pending->send(text);
        });
    };
    // A call without the document's key comes from another window (or a view without a handler): it is
    // refused as a call from no window would be.
    bool can_handle = attachment && attachment->handler && attachment->handler->handle;
    auto call
        = admit(can_handle && key_matches ? std::string_view(attachment->window_label) : std::string_view(),
            page_url, message);
    if (!call) {
        reply(fail(call.error()));
        return TRUE;
    }
    std::string command = call->command;
    if (!can_handle || !attachment->handler->handle(*call, reply))
        reply(fail(unknown_command_text(command)));
    return TRUE;
}

} // namespace

bool grants(std::span<const std::string_view> held, std::string_view command) {
    for (const auto& permission : config::kPermissions) {
        if (permission.command != command)
            continue;
        // Denial wins: a command held as both allowed and denied is refused, and so is one held as
        // neither. The first table entry for the command decides.
        bool allowed = std::find(held.begin(), held.end(), permission.allow) != held.end();
        bool denied = std::find(held.begin(), held.end(), permission.deny) != held.end();
        return allowed && !denied;
    }
    return false;
}

std::string refused_text(std::string_view command) {
    return "el comando " + std::string(command) + " no está permitido en esta página";
}

std::string unknown_command_text(std::string_view command) {
    return "comando desconocido: " + std::string(command);
}

Result<Call> admit(
    std::string_view window_label, const std::optional<std::string>& page_url, std::string_view message) {
    // A call nested beyond the limit is refused before any value of it is built.
    auto parsed = json::parse_bounded(message);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("command")
        || !parsed["command"].is_string())
        return fail(std::string(kMalformedCall));
    std::string command = std::move(parsed["command"].get_ref<std::string&>());
    if (window_label != config::kCapabilityWindow || !page_url
        || !web_origin::matches(*page_url, config::kCapabilityUrlPattern))
        return fail(refused_text(command));
    if (!has_permission_entry(command))
        return fail(unknown_command_text(command));
    if (!grants(config::kCapabilityPermissions, command))
        return fail(refused_text(command));
    Call call;
    call.command = std::move(command);
    // Moved, never copied: a copy walks the whole value recursively.
    auto args = parsed.find("args");
    call.args = args != parsed.end() ? std::move(*args) : nlohmann::json::object();
    call.page_url = page_url;
    return call;
}

std::string reply_envelope(const Result<std::string>& outcome) {
    // The outcome is already JSON text and is inserted as it stands, so it must be one complete
    // value: [1,2] gives {"ok":true,"value":[1,2]}, and a string must bring its own quotes.
    if (outcome)
        return "{\"ok\":true,\"value\":" + *outcome + "}";
    // The ordered type keeps "ok" in front; the plain one would sort "error" before it.
    nlohmann::ordered_json envelope;
    envelope["ok"] = false;
    envelope["error"] = outcome.error();
    // Error texts may hold bytes that are not valid UTF-8. They are replaced here, where the
    // default setting would throw and leave the call unanswered.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_script() {
    return fill(kPageScript);
}
std::string world_script() {
    return fill(kWorldScript);
}

// Attach a view once and before its first load: the scripts only enter documents that start
// afterwards, and the load signal keeps a plain pointer to this attachment.
void attach(WebKitWebView* view, std::string window_label, std::shared_ptr<CommandHandler> handler) {
    auto* attachment = new Attachment { std::move(window_label), std::move(handler), {}, std::nullopt };
    // The view owns the attachment and deletes it with its own data; on_message finds it under
    // this same name.
    g_object_set_data_full(G_OBJECT(view), "quillbay-bridge", attachment,
        [](gpointer p) { delete static_cast<Attachment*>(p); });

    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), attachment);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string handler_name(kHandlerName), world_name(kWorldName);
    // Registered for the named world only, so the page's own scripts see no such message handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, handler_name.c_str(), world_name.c_str());
    std::string signal = "script-message-with-reply-received::" + handler_name;
    // The content manager can outlive the view, so this connection is tied to the view and ends
    // with it.
    g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_message), view, GConnectFlags(0));

    std::string world = world_script();
    std::string page = page_script();
    // Both scripts go into the top frame only, so embedded frames get neither `invoke` nor the
    // relay.
    GUnique<WebKitUserScript, webkit_user_script_unref> relay(
        webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name.c_str(), nullptr, nullptr));
    GUnique<WebKitUserScript, webkit_user_script_unref> global(webkit_user_script_new(page.c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // Both run at document start, ahead of the page's own scripts; a call event sent while no
    // relay listens would be lost and its promise never settled.
    webkit_user_content_manager_add_script(content, relay.get());
    webkit_user_content_manager_add_script(content, global.get());
}

} // namespace quillbay::bridge
