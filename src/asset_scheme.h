// The asset scheme: serves the embedded launch-screen files to the web view with this program's content
// security policy, the page's script hashes and a fresh style nonce per response.
#pragma once

#include "assets.h"
#include "result.h"

#include <span>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillbay::asset_scheme {

inline constexpr std::string_view kScheme = "quillbay";
inline constexpr std::string_view kHost = "quillbay.localhost";
// The placeholder that the one <style> element of a page carries as its nonce.
inline constexpr std::string_view kNoncePlaceholder = "__QUILLBAY_STYLE_NONCE__";

// "quillbay://quillbay.localhost/" + path.
std::string url_for(std::string_view path);

struct Response {
    std::string body;
    std::string mime;
    std::string csp;
};

// The policy for one page: `base` with `script_hashes` appended to script-src and "'nonce-…'" to
// style-src (when a nonce is given). Directives keep their order.
std::string page_policy(
    std::string_view base, std::span<const std::string_view> script_hashes, std::string_view nonce);

// 128 random bits from the kernel, base64.
std::string new_nonce();

// What the scheme answers for `path` ("/index.html"), or "no existe" for an unknown path.
Result<Response> respond(std::string_view path, std::string_view nonce);
// The same from another table of assets (the tests serve a build of the launch screen of their own).
Result<Response> respond(
    std::span<const assets::EmbeddedAsset> table, std::string_view path, std::string_view nonce);

// Registers the scheme on `context` as secure and CORS-enabled, so its pages may probe https origins.
void register_on(WebKitWebContext* context);
// The same, serving `table`, which must outlive the context.
void register_on(WebKitWebContext* context, std::span<const assets::EmbeddedAsset> table);

} // namespace quillbay::asset_scheme
