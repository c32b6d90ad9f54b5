// The version report; the version itself comes from project() through the build.
#include "tools/version.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <zlib.h>

#ifndef VELTRO_VERSION
#error "VELTRO_VERSION (the project's version) is defined by the build"
#endif

// OPENSSL_VERSION_STRING, the bare number, is OpenSSL 3's.
static_assert(OPENSSL_VERSION_MAJOR >= 3, "veltro-feed is built on OpenSSL 3");

std::string version_report() {
    std::string report = "veltro-feed " VELTRO_VERSION "\n";
    report += "libdeflate " LIBDEFLATE_VERSION_STRING "\n";
    report += std::string("zlib ") + zlibVersion() + "\n";
    report += std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + "\n";
    return report;
}
