/*
 * Checks which certificates the program trusts, in two independent parts. The first compares the
 * bundle in the build tree with the machine's own Mozilla roots by count, then loads it through an
 * application context. The second puts a table of certificate, error flags and host to the
 * development certificate's rule, with no TLS connection made.
 */
#include "app_context.h"
#include "gobj.h"
#include "quillbay_config.h"
#include "support/harness.h"
#include "trust.h"

#include <dirent.h>
#include <gtest/gtest.h>

namespace {

TEST(PublicRoots, CarriesEveryMozillaRootTheBuildSaw) {
    size_t crt_files = 0;
    if (DIR* d = opendir("/usr/share/ca-certificates/mozilla")) {
        while (dirent* e = readdir(d))
            crt_files += std::string_view(e->d_name).ends_with(".crt") ? 1 : 0;
        closedir(d);
    }
    // Without this floor an unreadable folder and an unreadable bundle would agree: 0 files, and a
    // null list of length 0.
    ASSERT_GT(crt_files, 100u);
    std::string path = qtest::build_dir() + "/" + std::string(quillbay::trust::kPublicRootsResource);
    GList* list = g_tls_certificate_list_new_from_file(path.c_str(), nullptr);
    EXPECT_EQ(g_list_length(list), crt_files);
    g_list_free_full(list, g_object_unref);

    quillbay::AppContext app(qtest::build_dir());
    auto roots = quillbay::trust::public_roots(app);
    EXPECT_TRUE(roots) << roots.error();
    // A context on a folder that does not exist must yield an error, not an empty set of roots.
    quillbay::AppContext bare("/nonexistent");
    EXPECT_FALSE(quillbay::trust::public_roots(bare));
}

TEST(DevCertificate, TrustedOnlyForTheServiceHostAndOnlyForWantOfAnAuthority) {
    if (quillbay::config::kDevCertPem.empty())
        GTEST_SKIP() << "a build without a development certificate trusts none";
    std::string pem(quillbay::config::kDevCertPem);
    auto dev = quillbay::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr));
    ASSERT_TRUE(dev);
    qtest::TempDir dir;
    // Self-signed and valid for two days, so that the table can offer a well-formed certificate
    // that differs from the build's.
    qtest::capture({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
        "-keyout", dir / "k.pem", "-out", dir / "c.pem" });
    auto other = quillbay::adopt(g_tls_certificate_new_from_file((dir / "c.pem").c_str(), nullptr));
    ASSERT_TRUE(other);
    const std::string host(quillbay::config::kServiceHost);
    // Each refused row changes one thing from the accepted first row: the host, one added error
    // flag, or the certificate. The pointers are borrowed from dev and other, which outlive the
    // table.
    struct Case {
        const char* name;
        GTlsCertificate* cert;
        GTlsCertificateFlags errors;
        std::string host;
        bool accepted;
    } cases[] = {
        { "the build's certificate for the service host", dev.get(), G_TLS_CERTIFICATE_UNKNOWN_CA, host,
            true },
        { "another host", dev.get(), G_TLS_CERTIFICATE_UNKNOWN_CA, "127.0.0.1", false },
        { "expired as well", dev.get(),
            GTlsCertificateFlags(G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED), host, false },
        { "wrong name as well", dev.get(),
            GTlsCertificateFlags(G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY), host,
            false },
        { "another self-signed certificate", other.get(), G_TLS_CERTIFICATE_UNKNOWN_CA, host, false },
        { "no certificate", nullptr, G_TLS_CERTIFICATE_UNKNOWN_CA, host, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillbay::trust::accepts_dev_certificate(c.cert, c.errors, c.host), c.accepted) << c.name;
}

} // namespace
