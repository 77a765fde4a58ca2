// The trust set-up of libcurl's easy handles when libcurl runs on Schannel (the Windows build):
// the certificates of the Windows Root stores handed to libcurl as its CA bundle, so that its
// own chain and host-name checks run against exactly what the system trusts.
#include <optional>
#include <string>
#include <string_view>

#include "net/curl_common.h"
#include "net/curl_schannel_trust.h"
#include "net/tls_trust.h"

namespace dorevodar::curl {

struct TlsTrust::State {};

TlsTrust::TlsTrust() : state_(std::make_unique<State>()) {}
TlsTrust::~TlsTrust() = default;

// Schannel offers no hook at the start of the handshake; the TCP connect time, which libcurl
// records as soon as the connection stands, tells the same.
bool TlsTrust::handshakeStarted() const {
    return false;
}

CURLcode TlsTrust::install(CURL* easy, const std::string& extraCaFile, std::string_view,
                           const std::optional<CaLocations>&) {
    // The Windows build trusts the system's Root stores and nothing else: certificates meant to
    // be trusted (a test CDN's CA, say) are added to the Root store.
    if (!extraCaFile.empty())
        return CURLE_NOT_BUILT_IN;
    return installWindowsRoots(easy);
}

// libcurl's Schannel backend reports no verification result of its own; its refusals arrive as
// the transfer's result (60 and its neighbours) without the flags of a certificate problem.
CertificateProblem classifyVerifyResult(long verifyResult) {
    return verifyResult == 0 ? CertificateProblem::None : CertificateProblem::Other;
}

}  // namespace dorevodar::curl
