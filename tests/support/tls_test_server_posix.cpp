// The test HTTPS server on POSIX: certificates made with OpenSSL for this run, and the Python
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

// No standard POSIX header declares environ, so it is declared here to pass the current
// environment to the spawned python3.
extern char** environ;

namespace dorevodar::testing {

namespace {

// --- certificates -------------------------------------------------------------------------

struct KeyFree {
    // These deleters let unique_ptr free the OpenSSL objects on every path, including when check
    // throws partway through building a certificate.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns every OpenSSL failure into a std::runtime_error, which the TlsTestServer constructor lets
// through to the test.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
    // Each call generates a fresh P-256 EC key, so no two certificates share a key.
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Binding both the issuer and the subject lets the "hash" and "keyid" values compute key
    // identifiers from the right certificates.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext adds a copy of the extension, so the original is freed here.
    check(X509_add_ext(cert, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

// issuer/issuerKey null: self-signed. Validity in seconds relative to now.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     long notBefore, long notAfter, bool isCa, const char* altNames) {
    // The counter is shared by all calls in the process, so serials stay distinct. In one
    // makeCertificates run the two CAs get 1 and 2, the five leaves get 3 through 7, and a later
    // run continues from 8.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "new");
    // The version field is zero-based, so 2 means X.509 v3, which the extensions below require.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // The offsets are seconds from now; for example, notBefore = -kDay makes the certificate valid
    // since one day ago.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tollane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer, the certificate names and signs itself. Otherwise it copies its issuer name
    // from the issuer's subject, which chains it to ca.crt or other-ca.crt.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // CA certificates get no authority key identifier and no alternative names. Leaves get
    // serverAuth and altNames, which hostname checks read, so a leaf needs non-null altNames.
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
    // Signs with the issuer's key, or with the certificate's own key when it is self-signed.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open output");
    // When a key is given, only the unencrypted private key is written; otherwise only the
    // certificate is written. Each call writes exactly one file.
    const bool ok =
        key != nullptr ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                       : PEM_write_X509(file, cert) == 1;
    // The file is closed before ok is checked, so a failed write does not leave the file open.
    check(std::fclose(file) == 0 && ok, "write PEM");
}

// The number of seconds in one day.
constexpr long kDay = 24 * 60 * 60;
// Covers all three ways the tests address a listener: by name, by IPv4 loopback and by IPv6
// loopback.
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
    // Expired ran from 30 days ago until yesterday, and notyetvalid starts tomorrow. Only
    // untrusted is signed by the other CA, so it fails verification against ca.crt.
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

}  // namespace

void writeTestCertificates(const std::filesystem::path& dir) {
    makeCertificates(dir);
}

struct TlsTestServer::Channel {
    // Holds the run's certificates; its path is passed to the server as --certs.
    TempDir certs;
    // Stays -1 until the child is spawned and returns to -1 once it has been reaped. The
    // destructor stops the server only while pid > 0.
    int pid = -1;
    int toServer = -1;
    int fromServer = -1;
    // Bytes read past the last complete reply line, kept for the next command call.
    std::string pending;
};

TlsTestServer::TlsTestServer() : channel_(std::make_unique<Channel>()) {
    // A server that died must fail the test with a message, not end the program on SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    makeCertificates(channel_->certs.path());
    caFile_ = (channel_->certs.path() / "ca.crt").string();
    untrustedCaFile_ = (channel_->certs.path() / "other-ca.crt").string();

    int input[2];
    int output[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 file actions still give
    // the child its own copies as stdin and stdout.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // The server script's path comes from a build-time macro. The -u flag unbuffers Python's
    // stdout, so each reply line reaches the pipe as soon as it is printed.
    const std::string script = TOLLANE_TLS_TEST_SERVER;
    const std::string certs = channel_->certs.path().string();
    const char* argv[] = {"python3", "-u", script.c_str(), "--certs", certs.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The parent has already closed its copies of the child's ends, so read sees end of file when
    // the server side closes instead of blocking forever.
    channel_->toServer = input[1];
    channel_->fromServer = output[0];
    if (spawned != 0)
        throw std::runtime_error("test server: cannot start python3");
    channel_->pid = pid;

    // Sends nothing and waits for the server's first line, which arrives once it listens and
    // carries the ports and the IPv6 flag.
    takeReadyLine(command(""));
}

TlsTestServer::~TlsTestServer() {
    if (channel_->pid > 0) {
        try {
            // If the server has already died, command throws; the destructor ignores that and
            // still reaps the child.
            command(R"({"cmd":"stop"})");
        } catch (...) {
        }
        ::close(channel_->toServer);
        // The server ends its endless bodies and exits; a stuck one is killed after 5 s.
        for (int i = 0; i < 100; ++i) {
            // 100 checks spaced 50 ms apart give the 5 s grace period.
            int status = 0;
            // With WNOHANG, waitpid returns at once while the child is still running.
            if (::waitpid(channel_->pid, &status, WNOHANG) == channel_->pid) {
                channel_->pid = -1;
                break;
            }
            ::usleep(50000);
        }
        // If the server is still running after the grace period, it is killed and then reaped with
        // a blocking wait.
        if (channel_->pid > 0) {
            ::kill(channel_->pid, SIGKILL);
            ::waitpid(channel_->pid, nullptr, 0);
        }
    }
    if (channel_->fromServer >= 0)
        ::close(channel_->fromServer);
}

std::string TlsTestServer::command(const std::string& json) {
    // An empty json sends nothing. This is how the constructor reads the ready line the server
    // sends on its own.
    if (!json.empty()) {
        const std::string line = json + "\n";
        std::size_t written = 0;
        // write may be partial or interrupted by a signal; the loop resumes at the first unwritten
        // byte.
        while (written < line.size()) {
            const ssize_t n =
                ::write(channel_->toServer, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("test server: write failed");
            written += static_cast<std::size_t>(n);
        }
    }
    for (;;) {
        // Replies come one per line, but a single read may hold part of a line or several lines.
        // Only a whole line is returned, and the rest stays in pending for the next call.
        const std::size_t newline = channel_->pending.find('\n');
        if (newline != std::string::npos) {
            std::string reply = channel_->pending.substr(0, newline);
            channel_->pending.erase(0, newline + 1);
            return reply;
        }
        pollfd readable{channel_->fromServer, POLLIN, 0};
        // Waits up to 15 s for data on each pass; a longer silence throws "no reply".
        const int ready = ::poll(&readable, 1, 15000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw std::runtime_error("test server: no reply");
        char buffer[4096];
        const ssize_t n = ::read(channel_->fromServer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // read returns 0 at end of file, which happens once the server's end of the pipe is
        // closed.
        if (n <= 0)
            throw std::runtime_error("test server: exited");
        channel_->pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace dorevodar::testing
