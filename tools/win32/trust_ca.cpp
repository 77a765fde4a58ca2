// Adds the certificates of a PEM file to a Windows "Root" certificate store:
//   trust-ca.exe [--current-user] < CA.pem
// The certificates are read from standard input ("-----BEGIN CERTIFICATE-----" blocks; anything
// between the blocks is ignored). The store is the machine's (CERT_SYSTEM_STORE_LOCAL_MACHINE,
// which needs an administrator on Windows) unless --current-user is given. Prints the number of
// certificates added; exits with 1 when the input holds none or a block cannot be added.
//
// scripts/wine-trust-ca.sh builds and runs it inside a Wine prefix, so that both transports of
// the Windows programs trust a test CA there the way a real machine trusts its roots.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

std::vector<std::string> pemBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    std::size_t position = 0;
    while ((position = text.find(kBegin, position)) != std::string::npos) {
        const std::size_t end = text.find(kEnd, position);
        if (end == std::string::npos) break;
        blocks.push_back(text.substr(position, end + sizeof kEnd - 1 - position));
        position = end + sizeof kEnd - 1;
    }
    return blocks;
}

std::vector<BYTE> decode(const std::string& block) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

}  // namespace

int main(int argc, char** argv) {
    DWORD location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--current-user") {
            location = CERT_SYSTEM_STORE_CURRENT_USER;
        } else {
            std::fprintf(stderr, "usage: trust-ca.exe [--current-user] < CA.pem\n");
            return 2;
        }
    }
    _setmode(_fileno(stdin), _O_BINARY);
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    const auto blocks = pemBlocks(text);
    if (blocks.empty()) {
        std::fprintf(stderr, "trust-ca: no certificate in the input\n");
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
    if (store == nullptr) {
        std::fprintf(stderr, "trust-ca: cannot open the Root store (error %lu)\n",
                     GetLastError());
        return 1;
    }
    int added = 0;
    int status = 0;
    for (const auto& block : blocks) {
        const auto der = decode(block);
        if (der.empty() ||
            !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            std::fprintf(stderr, "trust-ca: certificate %d cannot be added (error %lu)\n",
                         added + 1, GetLastError());
            status = 1;
            continue;
        }
        ++added;
    }
    CertCloseStore(store, 0);
    std::printf("%d certificate(s) added to the Root store\n", added);
    return status;
}
