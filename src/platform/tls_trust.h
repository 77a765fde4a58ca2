// TLS trust service for the HTTPS client: extra CA certificates trusted next to the system's
// store, the host-name check inside the TLS library, and the meaning of its certificate
// verification results. The TLS context is passed as an opaque pointer (an OpenSSL SSL_CTX on
// POSIX) so that no TLS library type leaks into callers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dorevodar::platform {

// Certificates read from one PEM file.
class TrustAnchors {
  public:
    TrustAnchors();
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // path: UTF-8 file name. False when the file cannot be read or holds no certificate.
    bool load(const std::string& path);
    bool empty() const;

  private:
    friend bool configureTlsContext(void*, const TrustAnchors*, std::string_view);
    struct State;
    std::unique_ptr<State> state_;
};

// Adds `anchors` (may be null) to the certificate store of the TLS context `tlsContext` and makes
// the TLS library verify that the peer certificate names `host` (a DNS name or an IP address
// literal). False on any failure.
bool configureTlsContext(void* tlsContext, const TrustAnchors* anchors, std::string_view host);

// What a certificate verification result of the TLS library means.
enum class CertificateProblem {
    None,               // verified, or no result
    DateInvalid,        // expired or not yet valid
    WrongName,          // the certificate does not name the host
    Untrusted,          // no trusted root, self-signed, unknown issuer, bad signature
    Revoked,            // the certificate was revoked
    RevocationUnknown,  // the revocation status could not be checked
    Other,              // any other verification failure
};
CertificateProblem classifyVerifyResult(long verifyResult);

}  // namespace dorevodar::platform
