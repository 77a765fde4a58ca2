// TLS trust on OpenSSL: one X509_STORE per distinct set of trusted certificates, built from the
// system's CA bundle and directory plus the extra CA file and handed to every SSL_CTX that
// trusts the same set (X509_STORE is reference-counted and locks itself, so contexts on any
// thread may verify against it at once). A shared store is never changed after it was handed
// out: different certificates make a new store. The host name is handed to OpenSSL's verifier
// so that a mismatch surfaces as its own verification result instead of the generic failure of
// libcurl's after-the-fact check.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls_trust.h"

namespace dorevodar::curl {
namespace {

// What tells one version of a file from the next without reading it.
struct FileIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return identity;
    identity.present = true;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modifiedSeconds = st.st_mtim.tv_sec;
    identity.modifiedNanoseconds = st.st_mtim.tv_nsec;
    return identity;
}

// A file of extra CA certificates holds a handful of them; even a whole system bundle is a few
// hundred KiB.
constexpr std::size_t kMaxExtraCaBytes = 16 * 1024 * 1024;

// The whole file; false when it cannot be read or is larger than `limit` (which is never read
// beyond).
bool readWholeFile(const std::string& path, std::string& bytes, std::size_t limit) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char block[16384];
    bool ok = true;
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, file);
        if (got > limit - bytes.size()) {
            ok = false;
            break;
        }
        bytes.append(block, got);
        if (got < sizeof block) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    if (!ok)
        bytes.clear();
    return ok;
}

// Every certificate of a PEM text; other PEM blocks are skipped.
class Certificates {
  public:
    explicit Certificates(const std::string& pem) {
        if (pem.size() > static_cast<std::size_t>(INT_MAX))
            return;
        BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (memory == nullptr)
            return;
        while (X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr)) {
            list_.push_back(certificate);
        }
        BIO_free(memory);
        // The loop ends on the PEM reader's "no more start line" error; leaving it queued would
        // make a later, unrelated OpenSSL caller on this thread report it.
        ERR_clear_error();
    }
    ~Certificates() {
        for (X509* certificate : list_)
            X509_free(certificate);
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    const std::vector<X509*>& list() const { return list_; }

  private:
    std::vector<X509*> list_;
};

// What one shared store was built from.
struct StoreKey {
    std::string caFile;
    FileIdentity caFileIdentity;
    std::string caPath;
    bool hasExtra = false;
    std::string extraPem;

    bool operator==(const StoreKey&) const = default;
};

class TrustCache {
  public:
    // A new reference to the store for `key`, built when no cached store matches.
    TrustStore::Result acquire(const StoreKey& key, X509_STORE*& out) {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (const Entry& entry : stores_) {
            if (entry.key == key && X509_STORE_up_ref(entry.store) == 1) {
                out = entry.store;
                return TrustStore::Result::Ok;
            }
        }
        // The extra file's text is known to hold certificates only once a store was built from
        // it.
        std::unique_ptr<Certificates> extra;
        if (key.hasExtra) {
            extra = std::make_unique<Certificates>(key.extraPem);
            if (extra->list().empty())
                return TrustStore::Result::ExtraUnreadable;
        }
        X509_STORE* bundle = nullptr;
        if (!key.caFile.empty()) {
            bundle = bundleFor(key.caFile, key.caFileIdentity);
            if (bundle == nullptr)
                return TrustStore::Result::SystemUnreadable;
        }
        X509_STORE* store = build(bundle, key.caPath, extra.get());
        if (store == nullptr)
            return TrustStore::Result::SystemUnreadable;
        if (stores_.size() == kStoresKept) {
            X509_STORE_free(stores_.front().store);
            stores_.pop_front();
        }
        // One reference for the cache, one for the caller.
        if (X509_STORE_up_ref(store) != 1) {
            X509_STORE_free(store);
            return TrustStore::Result::SystemUnreadable;
        }
        stores_.push_back(Entry{key, store});
        out = store;
        return TrustStore::Result::Ok;
    }

  private:
    // A test that swaps files may keep a few sets of certificates in turn; a run of the program
    // uses one.
    static constexpr std::size_t kStoresKept = 4;
    static constexpr std::size_t kBundlesKept = 2;

    struct Entry {
        StoreKey key;
        X509_STORE* store;
    };
    struct Bundle {
        std::string path;
        FileIdentity identity;
        X509_STORE* store;  // the bundle's objects only; never handed to a TLS context
    };

    // The parsed system bundle, loaded the way libcurl loads its CA file (certificates and
    // CRLs of a PEM file, failing when there is none).
    X509_STORE* bundleFor(const std::string& path, const FileIdentity& identity) {
        for (const Bundle& bundle : bundles_) {
            if (bundle.path == path && bundle.identity == identity)
                return bundle.store;
        }
        if (!identity.present)
            return nullptr;
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr)
            return nullptr;
        if (X509_STORE_load_file(store, path.c_str()) != 1) {
            ERR_clear_error();
            X509_STORE_free(store);
            return nullptr;
        }
        if (bundles_.size() == kBundlesKept) {
            X509_STORE_free(bundles_.front().store);
            bundles_.pop_front();
        }
        bundles_.push_back(Bundle{path, identity, store});
        return store;
    }

    static X509_STORE* build(X509_STORE* bundle, const std::string& caPath,
                             const Certificates* extra) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr)
            return nullptr;
        bool ok = true;
        if (bundle != nullptr) {
            // Copies references, not certificates: the bundle is parsed once.
            STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle);
            for (int i = 0; ok && i < sk_X509_OBJECT_num(objects); ++i) {
                X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
                if (X509_OBJECT_get_type(object) == X509_LU_X509) {
                    ok = X509_STORE_add_cert(store, X509_OBJECT_get0_X509(object)) == 1;
                } else if (X509_OBJECT_get_type(object) == X509_LU_CRL) {
                    ok = X509_STORE_add_crl(store, X509_OBJECT_get0_X509_CRL(object)) == 1;
                }
            }
        }
        if (ok && !caPath.empty())
            ok = X509_STORE_load_path(store, caPath.c_str()) == 1;
        // The flags libcurl gives the store it fills itself: chains are built from trusted
        // certificates first, and a trusted intermediate certificate is a trust anchor too.
        if (ok) {
            ok = X509_STORE_set_flags(store,
                                      X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
        }
        if (ok && extra != nullptr) {
            for (X509* certificate : extra->list()) {
                // A certificate the system store already holds is reported as an error; it is
                // trusted all the same.
                if (X509_STORE_add_cert(store, certificate) != 1)
                    ERR_clear_error();
            }
        }
        if (!ok) {
            ERR_clear_error();
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    std::mutex mutex_;
    std::deque<Entry> stores_;
    std::deque<Bundle> bundles_;
};

TrustCache& trustCache() {
    // Never destroyed: TLS contexts may still hold its stores while the process exits, and
    // OpenSSL's own clean-up at exit must not find them freed twice or find itself gone first.
    static TrustCache* const cache = new TrustCache;
    return *cache;
}

}  // namespace

TrustStore::TrustStore() = default;

TrustStore::~TrustStore() {
    X509_STORE_free(static_cast<X509_STORE*>(store_));
}

TrustStore::Result TrustStore::load(const std::string& caFile, const std::string& caPath,
                                    const std::string& extraCaFile) {
    X509_STORE_free(static_cast<X509_STORE*>(store_));
    store_ = nullptr;

    StoreKey key;
    if (!extraCaFile.empty()) {
        key.hasExtra = true;
        if (!readWholeFile(extraCaFile, key.extraPem, kMaxExtraCaBytes))
            return Result::ExtraUnreadable;
    }
    key.caFile = caFile;
    key.caFileIdentity = identityOf(caFile);
    key.caPath = caPath;

    X509_STORE* store = nullptr;
    const Result result = trustCache().acquire(key, store);
    if (result == Result::Ok)
        store_ = store;
    return result;
}

bool configureTlsContext(void* tlsContext, const TrustStore* trust, std::string_view host) {
    auto* context = static_cast<SSL_CTX*>(tlsContext);
    if (context == nullptr)
        return false;
    if (trust != nullptr && trust->store_ != nullptr) {
        // Takes its own reference; the context's previous store is released.
        SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(trust->store_));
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

}  // namespace dorevodar::curl
