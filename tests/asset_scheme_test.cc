#include "asset_scheme.h"
#include "assets.h"
#include "quillbay_config.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace {

using quillbay::asset_scheme::page_policy;
using quillbay::asset_scheme::respond;

TEST(PagePolicy, AddsHashesToScriptSrcAndNonceToStyleSrcKeepingOrder) {
    std::string_view hashes[] = { "'sha256-AAA='", "'sha256-BBB='" };
    EXPECT_EQ(
        page_policy(
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
            hashes, "N0nce"),
        "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline' "
        "'nonce-N0nce'; img-src 'self' data:");
    // No nonce, no hashes: the policy comes back as it was.
    EXPECT_EQ(page_policy(quillbay::config::kContentSecurityPolicy, {}, ""),
        quillbay::config::kContentSecurityPolicy);
}

TEST(PagePolicy, ConfiguredPolicyConnectsOnlyToSelfTransportAndService) {
    std::string expected
        = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
          "data:; connect-src 'self' ipc: "
        + std::string(quillbay::config::kServiceOrigin);
    EXPECT_EQ(quillbay::config::kContentSecurityPolicy, expected);
}

TEST(AssetScheme, ServesTheLaunchPageWithHashOfItsLoaderAndAFreshNonce) {
    auto first = respond("/index.html", quillbay::asset_scheme::new_nonce());
    auto second = respond("/index.html", quillbay::asset_scheme::new_nonce());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->mime, "text/html");

    // The hash is that of the loader the program serves, computed at build time.
    auto loader = respond("/loader.js", "");
    ASSERT_TRUE(loader);
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(
        sum, reinterpret_cast<const guchar*>(loader->body.data()), static_cast<gssize>(loader->body.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string hash = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    EXPECT_NE(first->csp.find("script-src 'self' " + hash + ";"), std::string::npos) << first->csp;

    // Each response carries its own nonce, in the page and in the policy alike; the placeholder is gone.
    auto nonce_of = [](const std::string& csp) {
        auto at = csp.find("'nonce-");
        return at == std::string::npos ? std::string() : csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    };
    std::string n1 = nonce_of(first->csp), n2 = nonce_of(second->csp);
    ASSERT_GE(n1.size(), 22u);
    EXPECT_NE(n1, n2);
    EXPECT_NE(first->body.find("nonce=\"" + n1 + "\""), std::string::npos);
    EXPECT_EQ(first->body.find(quillbay::asset_scheme::kNoncePlaceholder), std::string::npos);
    // The loader is not a page: no nonce is invented for it.
    EXPECT_EQ(loader->csp.find("'nonce-"), std::string::npos);
}

TEST(AssetScheme, UnknownPathsAreNotServed) {
    for (auto path : { "/nope.html", "/../index.html", "/index.html/x", "index.html" })
        EXPECT_FALSE(respond(path, "n")) << path;
}

TEST(AssetScheme, EveryEmbeddedAssetDecompressesToItsSize) {
    ASSERT_FALSE(quillbay::assets::embedded_assets().empty());
    for (const auto& asset : quillbay::assets::embedded_assets()) {
        auto body = quillbay::assets::decompress(asset);
        ASSERT_TRUE(body) << asset.path;
        EXPECT_EQ(body->size(), asset.size);
    }
    EXPECT_EQ(quillbay::assets::default_icon_rgba().size(), 512u * 512u * 4u);
}

// The policy as the engine enforces it, on a page served by our own scheme.
class AssetSchemeInEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new qtest::Xvfb();
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        gtk_init(nullptr, nullptr);
    }
    // The X server stays until the process ends (it dies with it): GTK exits the process with an error
    // when its display goes away under it.

    // Loads `url` in a fresh view of a private context with the asset scheme and waits for the load.
    WebKitWebView* load(const std::string& url) {
        static WebKitWebContext* context = [] {
            auto* c = webkit_web_context_new_ephemeral();
            quillbay::asset_scheme::register_on(c);
            return c;
        }();
        view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
        finished_ = false;
        // Keep the launch page where it is: the loader's move to the service is refused.
        g_signal_connect(view_, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer) -> gboolean {
                if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                    return FALSE;
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(d));
                std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (uri.starts_with("quillbay:"))
                    webkit_policy_decision_use(d);
                else
                    webkit_policy_decision_ignore(d);
                return TRUE;
            }),
            nullptr);
        g_signal_connect(view_, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                if (e == WEBKIT_LOAD_FINISHED)
                    static_cast<AssetSchemeInEngine*>(self)->finished_ = true;
            }),
            this);
        webkit_web_view_load_uri(view_, url.c_str());
        EXPECT_TRUE(qtest::wait_until([&] { return finished_; }));
        return view_;
    }

    std::string eval(const std::string& script) {
        std::string result;
        bool done = false;
        struct Ctx {
            std::string* result;
            bool* done;
        } ctx { &result, &done };
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* c = static_cast<Ctx*>(data);
                GError* error = nullptr;
                JSCValue* value
                    = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (value) {
                    char* s = jsc_value_to_string(value);
                    *c->result = s;
                    g_free(s);
                    g_object_unref(value);
                } else {
                    *c->result = std::string("ERROR: ") + error->message;
                    g_error_free(error);
                }
                *c->done = true;
            },
            &ctx);
        qtest::wait_until([&] { return done; });
        return result;
    }

    void TearDown() override {
        if (view_)
            g_object_unref(view_);
    }

    // Volatile: the pointer is what keeps the server reachable for the leak checker, and the compiler
    // would otherwise drop a store that nothing reads again.
    static inline qtest::Xvfb* volatile xvfb_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool finished_ = false;
};

TEST_F(AssetSchemeInEngine, PageGetsItsPolicyNonceAndNoInlineScript) {
    load(quillbay::asset_scheme::url_for("/index.html"));

    // The style element was allowed through its nonce: its rules apply.
    EXPECT_EQ(eval("getComputedStyle(document.body).display"), "grid");
    // An inline script that the page tries to add is refused by the policy.
    EXPECT_EQ(eval("window.__ran = 'no'; const s = document.createElement('script'); s.textContent = "
                   "'window.__ran = \"yes\"';"
                   "document.head.appendChild(s); window.__ran"),
        "no");
    // The policy the engine enforces is the header we sent: a violation report quotes it whole, with the
    // loader's hash and this page's nonce.
    std::string page_nonce = eval("document.querySelector('style').nonce");
    eval("window.__policy = ''; document.addEventListener('securitypolicyviolation', e => { window.__policy "
         "= e.originalPolicy; });"
         "const t = document.createElement('script'); t.textContent = '1'; document.head.appendChild(t); 0");
    ASSERT_TRUE(qtest::wait_until([&] { return eval("window.__policy") != ""; }, std::chrono::seconds(5)));
    std::string policy = eval("window.__policy");
    auto served = respond("/index.html", page_nonce);
    ASSERT_TRUE(served);
    EXPECT_EQ(policy, served->csp);

    // Each load gets a fresh nonce.
    std::string n1 = eval("document.querySelector('style').nonce");
    finished_ = false;
    webkit_web_view_reload(view_);
    ASSERT_TRUE(qtest::wait_until([&] { return finished_; }));
    std::string n2 = eval("document.querySelector('style').nonce");
    EXPECT_FALSE(n1.empty());
    EXPECT_NE(n1, n2);
}

} // namespace
