// The test HTTPS server's fixture: certificates made with OpenSSL for this run, and the Python
// server (tests/net/server/tls_test_server.py) run as a child process that takes its script over
// a pipe. Test infrastructure, so it talks to POSIX directly.
#include "support/tls_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/json_reader.h"
#include "core/text.h"

extern char** environ;

namespace dorevodar::testing {

namespace {

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

std::string fromHex(std::string_view hex) {
    const auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("test server sent bad hex");
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    }
    return out;
}

const char* reasonOf(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// --- certificates -------------------------------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    check(X509_add_ext(cert, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

// issuer/issuerKey null: self-signed. Validity in seconds relative to now.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     long notBefore, long notAfter, bool isCa, const char* altNames) {
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "new");
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tollane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output");
    const bool ok =
        key != nullptr ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                       : PEM_write_X509(file, cert) == 1;
    check(std::fclose(file) == 0 && ok, "write PEM");
}

constexpr long kDay = 24 * 60 * 60;
constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Writes ca.crt, other-ca.crt (the issuer of "untrusted") and <kind>.crt / <kind>.key for every
// TLS listener into `dir`.
void makeCertificates(const std::filesystem::path& dir) {
    const Key caKey = makeKey();
    const Cert ca = makeCertificate(caKey.get(), "Tollane test CA", nullptr, nullptr, -kDay,
                                    30 * kDay, true, nullptr);
    writePem(dir / "ca.crt", ca.get(), nullptr);
    const Key otherCaKey = makeKey();
    const Cert otherCa = makeCertificate(otherCaKey.get(), "Tollane untrusted CA", nullptr, nullptr,
                                         -kDay, 30 * kDay, true, nullptr);
    writePem(dir / "other-ca.crt", otherCa.get(), nullptr);

    struct Leaf {
        const char* kind;
        const char* names;
        long notBefore, notAfter;
        bool trusted;
    };
    const Leaf leaves[] = {
        {"valid", kLocalNames, -kDay, 30 * kDay, true},
        {"expired", kLocalNames, -30 * kDay, -kDay, true},
        {"notyetvalid", kLocalNames, kDay, 30 * kDay, true},
        {"wronghost", "DNS:wrong.example", -kDay, 30 * kDay, true},
        {"untrusted", kLocalNames, -kDay, 30 * kDay, false},
    };
    for (const Leaf& leaf : leaves) {
        const Key key = makeKey();
        X509* issuer = leaf.trusted ? ca.get() : otherCa.get();
        EVP_PKEY* issuerKey = leaf.trusted ? caKey.get() : otherCaKey.get();
        const Cert cert = makeCertificate(key.get(), leaf.kind, issuer, issuerKey, leaf.notBefore,
                                          leaf.notAfter, false, leaf.names);
        writePem(dir / (std::string(leaf.kind) + ".crt"), cert.get(), nullptr);
        writePem(dir / (std::string(leaf.kind) + ".key"), nullptr, key.get());
    }
}

// --- replies --------------------------------------------------------------------------------

std::string text(const JsonObject& object, std::u16string_view key) {
    return utf8(asString(requiredField(object, key)));
}

}  // namespace

void writeTestCertificates(const std::filesystem::path& dir) {
    makeCertificates(dir);
}

// --- ScriptedResponse ---------------------------------------------------------------------------

ScriptedResponse& ScriptedResponse::send(std::string_view bytes) {
    actions_.push_back("{\"send\":\"" + toHex(bytes) + "\"}");
    return *this;
}

ScriptedResponse& ScriptedResponse::pause(std::uint32_t milliseconds) {
    actions_.push_back("{\"pauseMs\":" + std::to_string(milliseconds) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::trickle(std::string_view chunk, std::uint32_t count,
                                            std::uint32_t intervalMs) {
    actions_.push_back("{\"trickle\":\"" + toHex(chunk) + "\",\"count\":" + std::to_string(count) +
                       ",\"intervalMs\":" + std::to_string(intervalMs) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::endless(std::uint32_t chunkSize, std::uint32_t intervalMs) {
    actions_.push_back("{\"endless\":" + std::to_string(chunkSize) +
                       ",\"intervalMs\":" + std::to_string(intervalMs) + "}");
    return *this;
}

ScriptedResponse& ScriptedResponse::reset() {
    actions_.push_back("{\"reset\":true}");
    return *this;
}

ScriptedResponse& ScriptedResponse::abort() {
    actions_.push_back("{\"abort\":true}");
    return *this;
}

std::string ScriptedResponse::toJson() const {
    std::string json = "{\"actions\":[";
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (i != 0)
            json += ',';
        json += actions_[i];
    }
    return json + "]}";
}

std::string httpHead(unsigned status, std::initializer_list<std::string_view> headerLines) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    for (const std::string_view line : headerLines) {
        head += line;
        head += "\r\n";
    }
    return head + "\r\n";
}

ScriptedResponse okResponse(std::string_view body, std::string_view contentType) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!contentType.empty())
        head += "Content-Type: " + std::string(contentType) + "\r\n";
    ScriptedResponse response;
    response.send(head + "\r\n" + std::string(body));
    return response;
}

ScriptedResponse statusResponse(unsigned status,
                                std::initializer_list<std::string_view> headerLines,
                                std::string_view body) {
    std::string head = httpHead(status, headerLines);
    head.insert(head.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    ScriptedResponse response;
    response.send(head + std::string(body));
    return response;
}

// --- TlsTestServer ------------------------------------------------------------------------------

TlsTestServer::TlsTestServer() {
    // A server that died must fail the test with a message, not end the program on SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    makeCertificates(certs_.path());
    caFile_ = (certs_.path() / "ca.crt").string();
    untrustedCaFile_ = (certs_.path() / "other-ca.crt").string();

    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string script = TOLLANE_TLS_TEST_SERVER;
    const std::string certs = certs_.path().string();
    const char* argv[] = {"python3", "-u", script.c_str(), "--certs", certs.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toServer_ = input[1];
    fromServer_ = output[0];
    if (spawned != 0)
        throw std::runtime_error("test server: cannot start python3");
    pid_ = pid;

    const JsonDocument ready = parseJson(command(""));
    const JsonObject& fields = asObject(ready);
    ipv6_ = requiredField(fields, u"ipv6").flag();
    const JsonObject& ports = asObject(requiredField(fields, u"ports"));
    const char16_t* names[] = {u"valid",     u"expired", u"notyetvalid", u"wronghost",
                               u"untrusted", u"silent",  u"closed"};
    for (std::size_t i = 0; i < 7; ++i) {
        ports_[i] =
            static_cast<std::uint16_t>(asNonNegativeInteger(requiredField(ports, names[i])));
    }
}

TlsTestServer::~TlsTestServer() {
    if (pid_ > 0) {
        try {
            command(R"({"cmd":"stop"})");
        } catch (...) {
        }
        ::close(toServer_);
        // The server ends its endless bodies and exits; a stuck one is killed after 5 s.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (fromServer_ >= 0)
        ::close(fromServer_);
}

TlsTestServer& TlsTestServer::shared() {
    static TlsTestServer server;
    return server;
}

std::uint16_t TlsTestServer::port(ServerKind kind) const {
    return ports_[static_cast<int>(kind)];
}

std::u16string TlsTestServer::url(std::string_view path, ServerKind kind) const {
    return asciiToUtf16("https://localhost:" + std::to_string(port(kind)) + std::string(path));
}

void TlsTestServer::script(std::initializer_list<ScriptedResponse> responses) {
    script(std::vector<ScriptedResponse>(responses));
}

void TlsTestServer::script(const std::vector<ScriptedResponse>& responses) {
    std::string json = R"({"cmd":"script","responses":[)";
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (i != 0)
            json += ',';
        json += responses[i].toJson();
    }
    command(json + "]}");
}

void TlsTestServer::setDefault(const ScriptedResponse& response) {
    command(R"({"cmd":"default","response":)" + response.toJson() + "}");
}

void TlsTestServer::reset() {
    command(R"({"cmd":"reset"})");
}

std::vector<RecordedRequest> TlsTestServer::takeRequests() {
    const JsonDocument reply = parseJson(command(R"({"cmd":"requests"})"));
    std::vector<RecordedRequest> requests;
    for (const JsonValue& item : asArray(requiredField(asObject(reply), u"requests"))) {
        const JsonObject& entry = asObject(item);
        const std::string headMs = text(entry, u"headMs");
        requests.push_back({text(entry, u"kind"), text(entry, u"family"),
                            fromHex(text(entry, u"head")), text(entry, u"tls"),
                            text(entry, u"error"), headMs.empty() ? 0 : std::stoull(headMs)});
    }
    return requests;
}

// Sends one command line (none when empty) and returns the server's next reply line.
std::string TlsTestServer::command(const std::string& json) {
    if (!json.empty()) {
        const std::string line = json + "\n";
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(toServer_, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("test server: write failed");
            written += static_cast<std::size_t>(n);
        }
    }
    for (;;) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string reply = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return reply;
        }
        pollfd readable{fromServer_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, 15000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw std::runtime_error("test server: no reply");
        char buffer[4096];
        const ssize_t n = ::read(fromServer_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("test server: exited");
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace dorevodar::testing
