// TLS trust on OpenSSL: the extra CA certificates go into the SSL_CTX's own X509_STORE, which
// libcurl has already filled from the system's CA bundle, so both are trusted together. The
// host name is handed to OpenSSL's verifier so that a mismatch surfaces as its own verification
// result instead of the generic failure of libcurl's after-the-fact check.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "platform/tls_trust.h"

namespace dorevodar::platform {

struct TrustAnchors::State {
    std::vector<X509*> certificates;

    ~State() {
        for (X509* certificate : certificates)
            X509_free(certificate);
    }
};

TrustAnchors::TrustAnchors() : state_(std::make_unique<State>()) {}
TrustAnchors::~TrustAnchors() = default;

bool TrustAnchors::load(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr)
        return false;
    std::vector<X509*> loaded;
    while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
        loaded.push_back(certificate);
    }
    BIO_free(file);
    // The loop ends on the PEM reader's "no more start line" error; leaving it queued would make
    // a later, unrelated OpenSSL caller on this thread report it.
    ERR_clear_error();
    if (loaded.empty())
        return false;
    for (X509* old : state_->certificates)
        X509_free(old);
    state_->certificates = std::move(loaded);
    return true;
}

bool TrustAnchors::empty() const {
    return state_->certificates.empty();
}

bool configureTlsContext(void* tlsContext, const TrustAnchors* anchors, std::string_view host) {
    auto* context = static_cast<SSL_CTX*>(tlsContext);
    if (context == nullptr)
        return false;
    if (anchors != nullptr) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        if (store == nullptr)
            return false;
        for (X509* certificate : anchors->state_->certificates) {
            // A certificate the system store already holds is reported as an error; it is
            // trusted all the same.
            if (X509_STORE_add_cert(store, certificate) != 1)
                ERR_clear_error();
        }
    }
    if (!host.empty()) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        if (param == nullptr)
            return false;
        const std::string name(host);
        // An address literal must match an IP address entry, a name a DNS entry; libcurl's own
        // check follows the same rule.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
            ERR_clear_error();
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1)
                return false;
        }
    }
    return true;
}

CertificateProblem classifyVerifyResult(long verifyResult) {
    switch (verifyResult) {
        case X509_V_OK:
            return CertificateProblem::None;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CertificateProblem::DateInvalid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertificateProblem::WrongName;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LOOP:
            return CertificateProblem::Untrusted;
        case X509_V_ERR_CERT_REVOKED:
            return CertificateProblem::Revoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        case X509_V_ERR_OCSP_VERIFY_NEEDED:
        case X509_V_ERR_OCSP_VERIFY_FAILED:
        case X509_V_ERR_OCSP_CERT_UNKNOWN:
            return CertificateProblem::RevocationUnknown;
        default:
            return CertificateProblem::Other;
    }
}

}  // namespace dorevodar::platform
