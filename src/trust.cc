/*
 * Supplies two grounds for accepting a server certificate: a TLS database read from a packaged
 * list of roots, and an exact match with one certificate compiled into the build.
 */
#include "trust.h"

#include "app_context.h"
#include "quillbay_config.h"

namespace quillbay::trust {

Result<GObjectPtr<GTlsDatabase>> public_roots(const AppContext& app) {
    auto path = app.resolve_resource(kPublicRootsResource);
    if (!path)
        return fail(path.error());
    GErrorOut error;
    auto database = adopt(g_tls_file_database_new(path->c_str(), error));
    if (!database)
        return fail(error.message());
    return database;
}

bool accepts_dev_certificate(GTlsCertificate* peer, GTlsCertificateFlags errors, std::string_view host) {
    // The flags are compared whole, not masked: an unknown authority combined with another error,
    // such as an expired date, is a different value and is refused.
    if (config::kDevCertPem.empty() || !peer || host != config::kServiceHost
        || errors != G_TLS_CERTIFICATE_UNKNOWN_CA)
        return false;
    // Parsed once and kept for the life of the process, like the build setting it comes from.
    static GTlsCertificate* dev = [] {
        std::string pem(config::kDevCertPem);
        return g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), nullptr);
    }();
    return dev && g_tls_certificate_is_same(dev, peer);
}

} // namespace quillbay::trust
