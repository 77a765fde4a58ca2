// The trust set-up of libcurl's easy handles when libcurl runs on OpenSSL (the Linux build): the
// shared certificate store of tls_trust_openssl.cpp handed to every TLS context libcurl makes.
// Another TLS backend (Schannel on Windows) defines TlsTrust in a file of its own.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "net/curl_common.h"
#include "net/tls_trust.h"

namespace dorevodar::curl {

namespace {

std::atomic<void (*)()> tlsSetupHook{nullptr};

}  // namespace

void setTlsSetupHookForTesting(void (*hook)()) {
    tlsSetupHook.store(hook);
}

struct TlsTrust::State {
    TrustStore trust;
    // The system's CA store could not be loaded. libcurl reports that when it sets up TLS, after
    // the connection stands, and so does this.
    bool systemUnreadable = false;
    std::string host;
    bool handshakeStarted = false;

    // Runs on every new TLS context, in place of libcurl loading the system's CA store into it.
    // Called from inside libcurl and OpenSSL, so nothing may unwind out of it: a failure of the
    // set-up itself (it allocates) fails the TLS connection as a certificate set-up problem.
    static CURLcode onTlsContext(CURL*, void* tlsContext, void* user) noexcept {
        auto* state = static_cast<State*>(user);
        if (state->systemUnreadable)
            return CURLE_SSL_CACERT_BADFILE;
        state->handshakeStarted = true;
        try {
            if (void (*hook)() = tlsSetupHook.load())
                hook();
            return configureTlsContext(tlsContext, &state->trust, state->host)
                       ? CURLE_OK
                       : CURLE_SSL_CACERT_BADFILE;
        } catch (...) {
            return CURLE_SSL_CERTPROBLEM;
        }
    }
};

TlsTrust::TlsTrust() : state_(std::make_unique<State>()) {}
TlsTrust::~TlsTrust() = default;

bool TlsTrust::handshakeStarted() const {
    return state_->handshakeStarted;
}

namespace {

// One of libcurl's built-in CA locations, empty for none.
std::string builtInLocation(CURL* easy, CURLINFO info) {
    char* text = nullptr;
    if (curl_easy_getinfo(easy, info, &text) != CURLE_OK || text == nullptr)
        return {};
    return text;
}

}  // namespace

CURLcode TlsTrust::install(CURL* easy, const std::string& extraCaFile, std::string_view host,
                           const std::optional<CaLocations>& system) {
    if (!usesOpenSsl()) {
        // Another TLS library keeps libcurl's own trust and host check; extra anchors cannot be
        // added to it here.
        return extraCaFile.empty() ? CURLE_OK : CURLE_NOT_BUILT_IN;
    }
    // The CA bundle and directory libcurl would load into every new TLS context: they are
    // loaded once into a store that all contexts share, and libcurl is told to load nothing.
    const CaLocations locations = system ? *system
                                         : CaLocations{builtInLocation(easy, CURLINFO_CAINFO),
                                                       builtInLocation(easy, CURLINFO_CAPATH)};
    switch (state_->trust.load(locations.file, locations.path, extraCaFile)) {
        case TrustStore::Result::Ok:
            break;
        case TrustStore::Result::ExtraUnreadable:
            return CURLE_SSL_CACERT_BADFILE;
        case TrustStore::Result::SystemUnreadable:
            state_->systemUnreadable = true;
            break;
    }
    // "[::1]" names the address ::1; one trailing dot of a fully qualified name is not part of
    // the name the certificate carries.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    state_->host.assign(host);
    CURLcode result = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    if (result == CURLE_OK)
        result = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (result == CURLE_OK)
        result = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &State::onTlsContext);
    if (result == CURLE_OK)
        result = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, state_.get());
    return result;
}

}  // namespace dorevodar::curl
