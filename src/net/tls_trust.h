// TLS trust of libcurl's connections: the system's CA store with extra CA certificates trusted
// next to it, the host-name check inside the TLS library, and the meaning of its certificate
// verification results. TrustStore and configureTlsContext are the OpenSSL backend's (the Linux
// build; the TLS context is passed as an opaque pointer, an OpenSSL SSL_CTX); every TLS backend
// defines classifyVerifyResult for the verification results libcurl reports with it.
#pragma once

#include <string>
#include <string_view>

namespace dorevodar::curl {

// The certificates a TLS connection trusts: the system's CA store (the CA bundle file and CA
// directory the HTTPS client would load itself) together with the certificates of an extra PEM
// file, as one certificate store that any number of TLS contexts of the process share at once.
//
// Parsing a system bundle of a few hundred certificates costs far more than a whole loopback
// request, so the bundle is read once per process and again only when its file changes (another
// device, inode, size or modification time). The extra file is small and read on every load:
// a file rewritten at the same path is trusted, or refused, from the next load on. Loads that
// find the same certificates share one store. Thread-safe.
class TrustStore {
  public:
    enum class Result {
        Ok,
        ExtraUnreadable,   // the extra file cannot be read, is over 16 MiB or holds no certificate
        SystemUnreadable,  // the system's CA file or directory cannot be loaded
    };

    TrustStore();
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // caFile, caPath: the system's CA bundle and CA directory, UTF-8, empty for none;
    // extraCaFile: PEM file of further trusted certificates, empty for none. Holds the store
    // only when the result is Ok.
    Result load(const std::string& caFile, const std::string& caPath,
                const std::string& extraCaFile);

  private:
    friend bool configureTlsContext(void*, const TrustStore*, std::string_view);
    void* store_ = nullptr;  // one reference to the shared store
};

// Makes the TLS context `tlsContext` verify peers against `trust` (when not null and loaded)
// and check that the peer certificate names `host` (a DNS name or an IP address literal). False
// on any failure.
bool configureTlsContext(void* tlsContext, const TrustStore* trust, std::string_view host);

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

}  // namespace dorevodar::curl
