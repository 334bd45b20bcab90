/*
 * Answers the web view's requests for embedded files. A request's path is looked up in the asset
 * table, the file is decompressed, the style nonce is written into it and a policy is built to
 * match; body and headers then go to WebKit as one response. The nonce in the body and the one in
 * the policy must be the same string, so a single value made per request passes through both
 * steps. Registration stores the table that later requests read.
 */
#include "asset_scheme.h"

#include "assets.h"
#include "gobj.h"
#include "quillbay_config.h"

#include <libsoup/soup.h>
#include <sys/random.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace quillbay::asset_scheme {

std::string url_for(std::string_view path) {
    std::string url = std::string(kScheme) + "://" + std::string(kHost);
    // "index.html" and "/index.html" give the same address, and an empty path gives the root,
    // which respond answers with the index page.
    if (path.empty() || path.front() != '/')
        url += '/';
    url += path;
    return url;
}

std::string page_policy(
    std::string_view base, std::span<const std::string_view> script_hashes, std::string_view nonce) {
    std::string out;
    size_t start = 0;
    while (start < base.size()) {
        size_t end = base.find(';', start);
        std::string_view directive = base.substr(start, end == std::string_view::npos ? end : end - start);
        // Leading spaces go, and a directive left empty adds nothing: "a; ;b" comes out as "a; b".
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        if (!directive.empty()) {
            if (!out.empty())
                out += "; ";
            out += directive;
            // The name is compared whole, so "script-src-elem" receives no hashes. A directive
            // that `base` lacks is not added, and its hashes or nonce are then dropped.
            auto name = directive.substr(0, directive.find(' '));
            if (name == "script-src") {
                for (auto hash : script_hashes) {
                    if (!hash.empty())
                        out.append(" ").append(hash);
                }
            } else if (name == "style-src" && !nonce.empty()) {
                out.append(" 'nonce-").append(nonce).append("'");
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string new_nonce() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes it already has and retries on EINTR.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof bytes) {
        // getrandom cannot fail on a kernel that runs WebKit; keep a nonce anyway rather than none.
        for (auto& b : bytes)
            b = static_cast<unsigned char>(g_random_int());
    }
    GCharPtr encoded(g_base64_encode(bytes, sizeof bytes));
    // Sixteen bytes encode to 24 characters, the last two being "==". The result is a copy, made
    // before `encoded` releases its buffer.
    return encoded.get();
}

Result<Response> respond(std::string_view path, std::string_view nonce) {
    return respond(assets::embedded_assets(), path, nonce);
}

Result<Response> respond(
    std::span<const assets::EmbeddedAsset> table, std::string_view path, std::string_view nonce) {
    if (path.empty() || path == "/")
        path = "/index.html";
    const auto* asset = assets::find_asset(table, path);
    if (!asset)
        return fail("no existe");
    auto body = assets::decompress(*asset);
    if (!body)
        return fail(body.error());
    Response r;
    r.mime = asset->mime;
    bool has_nonce = false;
    // The search resumes behind the inserted nonce, so inserted text is not scanned again. An
    // empty nonce just removes the placeholder, and page_policy then adds no nonce either.
    for (size_t at = body->find(kNoncePlaceholder); at != std::string::npos;
         at = body->find(kNoncePlaceholder, at + nonce.size())) {
        body->replace(at, kNoncePlaceholder.size(), nonce);
        has_nonce = true;
    }
    r.body = std::move(*body);
    // A file without the placeholder gets a policy without a nonce, since nothing in it could
    // carry one.
    r.csp = page_policy(config::kContentSecurityPolicy, asset->script_hashes, has_nonce ? nonce : "");
    return r;
}

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& table = *static_cast<const std::span<const assets::EmbeddedAsset>*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    auto response = respond(table, path, new_nonce());
    if (!response) {
        GErrorOut error;
        // An unknown path and a failed decompression both reach the engine as "not found"; only
        // the message text tells them apart.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, const_cast<GError*>(error.get()));
        return;
    }
    // The engine may still read the stream after this function returns, so the body moves to the
    // heap. The GBytes points into that string without copying it and deletes it when its last
    // reference goes.
    auto* heap = new std::string(std::move(response->body));
    const auto size = heap->size();
    GBytesPtr bytes(g_bytes_new_with_free_func(
        heap->data(), size, [](gpointer owner) { delete static_cast<std::string*>(owner); }, heap));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto scheme_response
        = adopt(webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), static_cast<gint64>(size)));
    std::string content_type
        = response->mime + (response->mime.starts_with("text/") ? "; charset=utf-8" : "");
    webkit_uri_scheme_response_set_content_type(scheme_response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(scheme_response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", response->csp.c_str());
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // A stored copy would bring back an old nonce; with "no-store" each load comes here for a new
    // one.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(scheme_response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, scheme_response.get());
}

} // namespace

void register_on(WebKitWebContext* context) {
    register_on(context, assets::embedded_assets());
}

void register_on(WebKitWebContext* context, std::span<const assets::EmbeddedAsset> table) {
    std::string scheme(kScheme);
    // The parameter ends with this call, so the handler gets a heap copy of the span, freed by the
    // destroy function. Only the span is copied: the assets behind it stay where they are.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
        new std::span<const assets::EmbeddedAsset>(table),
        [](gpointer data) { delete static_cast<std::span<const assets::EmbeddedAsset>*>(data); });
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace quillbay::asset_scheme
