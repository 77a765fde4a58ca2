// What the two libcurl-based transports share: the process-wide library initialisation, trust in
// the system's CA store plus the configured extra CA file, the translation of libcurl results and
// certificate verification results into the codes the failure classification reads, and the
// Retry-After value. Only the transports include this header.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar::curl {

// Initialises libcurl for the whole process on first use (all features, flags value 3) and
// registers its cleanup at process exit. Safe to call from several threads at once; every call
// returns the result of the single initialisation.
bool ensureGlobalInit();

// The multi handle whose connection cache the calling thread's transfers share while a
// ConnectionReuse scope is open on it; null otherwise (each transfer then uses a multi handle of
// its own and its connection is closed with it).
CURLM* reusableMulti();

// "libcurl/" + the name of the TLS library libcurl really uses, e.g. "libcurl/OpenSSL".
const std::u16string& componentName();

// A CA bundle file and a CA directory (UTF-8, empty for none).
struct CaLocations {
    std::string file;
    std::string path;
};

// The trust set-up of one easy handle. The system's CA store (the CA bundle and directory the
// handle would load by itself) stays in use, the certificates of the extra CA file are trusted
// next to it, and the TLS library itself checks the host name so that a mismatch is reported as
// such (libcurl's own check only says "verification failed"). Every TLS context gets one store
// shared across the process instead of parsing the system's bundle again for each request.
// Keep the object alive until the easy handle is cleaned up.
class TlsTrust {
  public:
    TlsTrust();
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // easy: the handle to configure (its own CA bundle and directory settings are replaced);
    // extraCaFile: PEM path, empty for none; host: the host name (or address literal) of the
    // URL, UTF-8; system: the CA bundle and directory that make the system's store, libcurl's
    // built-in ones when not given. Returns CURLE_OK, the failing curl_easy_setopt result, or
    // CURLE_SSL_CACERT_BADFILE when the extra CA file cannot be read or holds no certificate. A
    // system store that cannot be loaded fails the transfer with CURLE_SSL_CACERT_BADFILE when
    // it sets up TLS, as libcurl's own loading would.
    CURLcode install(CURL* easy, const std::string& extraCaFile, std::string_view host,
                     const std::optional<CaLocations>& system = std::nullopt);

    // True once libcurl began the TLS handshake, which it does only after the TCP connection
    // (or the proxy tunnel) stands. libcurl itself records the connect time only when the whole
    // connection, TLS included, is up.
    bool handshakeStarted() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when libcurl runs on OpenSSL.
bool usesOpenSsl();

// For tests: a function run inside libcurl's TLS set-up callback of every request, before the
// trust is installed, where it may fail by throwing as the set-up itself may. Null for none.
void setTlsSetupHookForTesting(void (*hook)());

// WinHTTP-compatible system error code for a libcurl result: 0 for CURLE_OK, 12002 timeout,
// 12007 name not resolved, 12029 cannot connect, 12030 connection error, 12175 TLS failure,
// 12017 cancelled by a callback, 12004 anything else.
std::uint32_t systemErrorOf(CURLcode result);

// Secure-failure flags (secflag::*) for a finished transfer of `easy` that ended with `result`:
// the certificate verification result of the TLS library mapped onto date invalid, wrong name,
// untrusted root, revoked and revocation check failed. 0 when the transfer did not fail on the
// certificate.
std::uint32_t securityFlagsOf(CURL* easy, CURLcode result);

// A Retry-After value: seconds, or an HTTP date (IMF-fixdate, RFC 850 or asctime form) turned
// into the seconds from now until then, rounded up, 0 once it has passed.
struct ServerWait {
    std::uint64_t seconds = 0;
    bool understood = false;  // false: the value was neither; seconds is then 0
};
// value: the header field value with surrounding blanks already trimmed.
ServerWait parseServerWait(std::string_view value);
// The same against a given current UTC time in seconds since 1970 (for tests).
ServerWait parseServerWait(std::string_view value, std::int64_t nowUnixSeconds);

// One or more decimal digits that fit 64 bits (Content-Length, Retry-After seconds).
bool parseDecimal(std::string_view text, std::uint64_t& value);

// Whether a 206 answer to "Range: bytes=<offset>-" is exactly the rest of an object of `total`
// bytes: its Content-Range value (trimmed) must read "bytes <offset>-<total - 1>/<total>".
bool isRestOfObject(std::string_view contentRange, std::uint64_t offset, std::uint64_t total);

// The Range header value asking for everything from `offset` on, e.g. "1000-" (libcurl adds
// "bytes=").
std::string rangeFrom(std::uint64_t offset);

// One header line split into a lower-cased name and a value, both trimmed of spaces, tabs, CR
// and LF. Returns false for a line without ":".
bool splitHeaderField(std::string_view line, std::string& lowerName, std::string& value);

}  // namespace dorevodar::curl
