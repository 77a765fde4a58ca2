/*
 * Collects the certificates of the current user's and the local machine's Root stores into one PEM
 * text and hands it to a libcurl easy handle as its CA bundle. windowsRootCertificatesPem opens
 * both stores and passes each one to appendStore. appendStore walks the store, skips certificates
 * already taken (matched by their encoded bytes) and writes each new one through
 * appendBase64Lines. installWindowsRoots then sets that bundle on the handle and turns on peer and
 * host verification.
 */
#include "net/curl_schannel_trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <set>
#include <string>
#include <string_view>

namespace dorevodar::curl {
namespace {

// Standard padded base64, wrapped at 64 characters per line as PEM expects; for example the bytes
// 0x4D 0x61 become "TWE=".
void appendBase64Lines(std::string& out, const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t column = 0;
    const auto put = [&](char c) {
        out += c;
        if (++column == 64) {
            out += '\n';
            column = 0;
        }
    };
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters; a tail of one or two bytes is padded
    // below.
    for (; i + 3 <= size; i += 3) {
        const unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        put(kAlphabet[(value >> 18) & 63]);
        put(kAlphabet[(value >> 12) & 63]);
        put(kAlphabet[(value >> 6) & 63]);
        put(kAlphabet[value & 63]);
    }
    if (i < size) {
        unsigned value = data[i] << 16;
        if (i + 1 < size)
            value |= data[i + 1] << 8;
        put(kAlphabet[(value >> 18) & 63]);
        put(kAlphabet[(value >> 12) & 63]);
        // With one leftover byte both trailing characters are '=', so 0x4D alone gives "TQ==";
        // with two leftover bytes only the last one is.
        put(i + 1 < size ? kAlphabet[(value >> 6) & 63] : '=');
        put('=');
    }
    // A partial last line is ended here, while a full one already got its newline from put, so
    // data whose size is a multiple of 48 bytes gets no empty line.
    if (column != 0)
        out += '\n';
}

// Appends the store's X.509 certificates not seen before.
void appendStore(HCERTSTORE store, std::set<std::string>& seen, std::string& pem) {
    // appendStore owns the store handle and closes it at the end; a null handle, from a store that
    // failed to open, adds nothing.
    if (store == nullptr)
        return;
    PCCERT_CONTEXT certificate = nullptr;
    // Each enumeration call frees the context passed to it, and the loop runs until it returns
    // nullptr, so no context is left open here.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0)
            continue;
        std::string encoded(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                            certificate->cbCertEncoded);
        // The whole encoded certificate is the key, so a certificate present in both stores is
        // written once.
        if (!seen.insert(encoded).second)
            continue;
        pem += "-----BEGIN CERTIFICATE-----\n";
        appendBase64Lines(pem, certificate->pbCertEncoded, certificate->cbCertEncoded);
        pem += "-----END CERTIFICATE-----\n";
    }
    CertCloseStore(store, 0);
}

}  // namespace

std::string windowsRootCertificatesPem() {
    std::set<std::string> seen;
    std::string pem;
    appendStore(CertOpenSystemStoreW(0, L"ROOT"), seen, pem);
    // The local machine store is opened read-only and only if it exists; a failure yields null,
    // which appendStore skips.
    appendStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                  CERT_STORE_OPEN_EXISTING_FLAG,
                              L"ROOT"),
                seen, pem);
    return pem;
}

CURLcode installWindowsRoots(CURL* easy) {
    const std::string pem = windowsRootCertificatesPem();
    // When neither store gave a certificate, the handle is returned unchanged.
    if (pem.empty())
        return CURLE_SSL_CACERT_BADFILE;
    curl_blob blob{};
    blob.data = const_cast<char*>(pem.data());
    blob.len = pem.size();
    // CURL_BLOB_COPY makes libcurl keep its own copy, which is needed because pem is destroyed
    // when this function returns.
    blob.flags = CURL_BLOB_COPY;
    CURLcode result = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Each option is set only after the previous one succeeded, and the first failing code is
    // returned.
    if (result == CURLE_OK)
        result = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    if (result == CURLE_OK)
        result = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    return result;
}

}  // namespace dorevodar::curl
