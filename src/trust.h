// Whom the poll client trusts: the public web root authorities that ship with the program (never the
// system's store), and, in development and test builds only, the build's own certificate for the service
// host.
#pragma once

#include "gobj.h"
#include "result.h"

#include <gio/gio.h>
#include <string_view>

namespace quillbay {

class AppContext;

namespace trust {

// Where the generated list of root certificates sits among the program's resources.
inline constexpr std::string_view kPublicRootsResource = "certs/public-roots.pem";

// The packaged root list as a TLS database, or the TLS library's error text.
Result<GObjectPtr<GTlsDatabase>> public_roots(const AppContext& app);

// True when `peer` is the development certificate compiled into this build, presented for the service
// host and failing verification only for want of a known authority. Always false in release builds.
bool accepts_dev_certificate(GTlsCertificate* peer, GTlsCertificateFlags errors, std::string_view host);

} // namespace trust
} // namespace quillbay
