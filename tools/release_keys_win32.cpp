// Release keys for publishers on Windows: CNG (BCrypt) makes RSA key pairs, exports the public
// key blob and signs; CryptoAPI (crypt32) turns private keys to and from their PEM form (PKCS#8
// around a PKCS#1 RSA private key, the form OpenSSL writes).
#include "release_keys.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "core/patch_error.h"
#include "platform/crypto.h"
#include "platform/win32/bcrypt_handles.h"

namespace dorevodar::publisher {
namespace {

// The same sizes that blobOf checks the public blob against; kModulusBits also sets the size of
// generated keys.
constexpr ULONG kModulusBits = 3072;
constexpr std::size_t kModulusBytes = 384;
constexpr std::size_t kExponentBytes = 3;
// The encoding types passed to every crypt32 encode and decode call here.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool succeeded(NTSTATUS status) {
    // NTSTATUS success and informational codes are non-negative; warnings and errors have the top
    // bit set.
    return status >= 0;
}

// The RSA algorithm provider; a provider that cannot be opened fails the operation.
class RsaProvider : public platform::win32::AlgorithmProvider {
  public:
    // get() is null when opening failed, so any later BCrypt call can assume a provider.
    RsaProvider() : AlgorithmProvider(BCRYPT_RSA_ALGORITHM) {
        if (get() == nullptr)
            throw PatchError("无法打开 RSA 算法提供程序。");
    }
};

using Key = platform::win32::KeyHandle;

// What CryptDecodeObjectEx allocates, freed with LocalFree.
struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreer>;

// crypt32 answers "no encoder/decoder for this type" with ERROR_FILE_NOT_FOUND. Windows has both
// PKCS#8 and the PKCS#1 encoder; Wine's crypt32 decodes PKCS#1 only. Where the system has none,
// the few DER structures of a key are written and read here, strictly.
bool noCodec() {
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

// rsaEncryption, 1.2.840.113549.1.1.1, and its NULL parameters.
constexpr BYTE kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                  0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Appends the tag, the DER length and the content. Lengths under 128 take one byte; longer ones
// take 0x80 plus a byte count, then the length's bytes big-endian, so 388 bytes gives 82 01 84.
void derAppend(std::vector<BYTE>& out, BYTE tag, const std::vector<BYTE>& content) {
    out.push_back(tag);
    const std::size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
    } else {
        BYTE bytes[sizeof(std::size_t)];
        int count = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8)
            bytes[count++] = static_cast<BYTE>(rest);
        out.push_back(static_cast<BYTE>(0x80 | count));
        while (count > 0)
            out.push_back(bytes[--count]);
    }
    out.insert(out.end(), content.begin(), content.end());
}

// An unsigned big-endian number as a DER INTEGER.
void derInteger(std::vector<BYTE>& out, const BYTE* number, std::size_t size) {
    // Leading zeros are dropped, but one byte is always kept, so a zero value stays a single 00.
    while (size > 1 && number[0] == 0) {
        ++number;
        --size;
    }
    std::vector<BYTE> content;
    // A set top bit would read as negative, so 00 is put in front: a 384-byte modulus starting
    // with 0xC3 becomes 385 content bytes.
    if (size == 0 || (number[0] & 0x80))
        content.push_back(0);
    content.insert(content.end(), number, number + size);
    derAppend(out, 0x02, content);
}

// RSAPrivateKey (PKCS#1) of a BCRYPT_RSAFULLPRIVATE_BLOB.
std::vector<BYTE> derRsaPrivateKey(const std::vector<BYTE>& full) {
    // After its header the blob holds e, n, p, q, dp, dq, qinv and d, in that order and
    // big-endian; the pointers step over each one using the sizes in the header.
    const auto* header = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(full.data());
    const BYTE* e = full.data() + sizeof *header;
    const BYTE* n = e + header->cbPublicExp;
    const BYTE* p = n + header->cbModulus;
    const BYTE* q = p + header->cbPrime1;
    const BYTE* dp = q + header->cbPrime2;
    const BYTE* dq = dp + header->cbPrime1;
    const BYTE* qinv = dq + header->cbPrime2;
    const BYTE* d = qinv + header->cbPrime1;
    std::vector<BYTE> content;
    const BYTE zero = 0;
    // Version 0, then the fields in PKCS#1 order, which differs from the blob's order.
    derInteger(content, &zero, 1);
    derInteger(content, n, header->cbModulus);
    derInteger(content, e, header->cbPublicExp);
    derInteger(content, d, header->cbModulus);
    derInteger(content, p, header->cbPrime1);
    derInteger(content, q, header->cbPrime2);
    derInteger(content, dp, header->cbPrime1);
    derInteger(content, dq, header->cbPrime2);
    derInteger(content, qinv, header->cbPrime1);
    std::vector<BYTE> out;
    derAppend(out, 0x30, content);
    return out;
}

// PrivateKeyInfo (PKCS#8) around an RSAPrivateKey.
std::vector<BYTE> derPrivateKeyInfo(const std::vector<BYTE>& rsaDer) {
    // The version INTEGER 0 is written directly as 02 01 00, ahead of the algorithm and the key in
    // an OCTET STRING.
    std::vector<BYTE> content = {0x02, 0x01, 0x00};
    content.insert(content.end(), std::begin(kRsaAlgorithm), std::end(kRsaAlgorithm));
    derAppend(content, 0x04, rsaDer);
    std::vector<BYTE> out;
    derAppend(out, 0x30, content);
    return out;
}

// Reads one DER element at `pos` of `der`; false when it does not fit or is not minimal.
bool derRead(const BYTE* der, std::size_t size, std::size_t& pos, BYTE& tag, std::size_t& start,
             std::size_t& length) {
    // Every element needs at least a tag byte and one length byte.
    if (pos + 2 > size)
        return false;
    tag = der[pos++];
    const BYTE first = der[pos++];
    if (first < 0x80) {
        length = first;
    } else {
        const int count = first & 0x7F;
        // The long form is read only for 1 to 4 length bytes with no leading zero byte; anything
        // else is refused rather than guessed at.
        if (count == 0 || count > 4 || pos + count > size || der[pos] == 0)
            return false;
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | der[pos++];
        // A long-form length under 128 should have used the short form, so it is not minimal.
        if (length < 0x80)
            return false;
    }
    // Compared with what remains rather than with pos + length, so the sum cannot wrap around.
    if (length > size - pos)
        return false;
    start = pos;
    pos += length;
    return true;
}

// The RSAPrivateKey inside a PrivateKeyInfo of version 0 naming rsaEncryption; false for
// anything else.
bool derUnwrapPrivateKeyInfo(const BYTE* der, std::size_t size, const BYTE*& rsaDer,
                             std::size_t& rsaSize) {
    std::size_t pos = 0, start = 0, length = 0;
    BYTE tag = 0;
    // The outer SEQUENCE must cover the whole buffer; any trailing bytes fail the check.
    if (!derRead(der, size, pos, tag, start, length) || tag != 0x30 || pos != size)
        return false;
    // The inner reads are bounded by end, which here is the buffer size.
    const std::size_t end = pos;
    pos = start;
    // The version must be the single byte 00.
    if (!derRead(der, end, pos, tag, start, length) || tag != 0x02 || length != 1 ||
        der[start] != 0)
        return false;
    const std::size_t algorithmStart = pos;
    // The whole AlgorithmIdentifier element, tag and length included, must equal kRsaAlgorithm
    // byte for byte.
    if (!derRead(der, end, pos, tag, start, length) || tag != 0x30 ||
        pos - algorithmStart != sizeof kRsaAlgorithm ||
        !std::equal(std::begin(kRsaAlgorithm), std::end(kRsaAlgorithm), der + algorithmStart))
        return false;
    if (!derRead(der, end, pos, tag, start, length) || tag != 0x04)
        return false;
    // rsaDer points into der, so der must outlive every use of it.
    rsaDer = der + start;
    rsaSize = length;
    return true;
}

std::vector<BYTE> exportBlob(BCRYPT_KEY_HANDLE key, LPCWSTR type) {
    // The first call asks for the size and the second fills the buffer; the blob is then trimmed
    // to what was written.
    ULONG size = 0;
    if (!succeeded(::BCryptExportKey(key, nullptr, type, nullptr, 0, &size, 0)))
        throw PatchError("无法读取发布密钥参数。");
    std::vector<BYTE> blob(size);
    if (!succeeded(::BCryptExportKey(key, nullptr, type, blob.data(), size, &size, 0)))
        throw PatchError("无法读取发布密钥参数。");
    blob.resize(size);
    return blob;
}

// The 411-byte public key blob; the key must be RSA 3072 with a 3-byte exponent.
std::vector<std::uint8_t> blobOf(BCRYPT_KEY_HANDLE key) {
    const std::vector<BYTE> blob = exportBlob(key, BCRYPT_RSAPUBLIC_BLOB);
    const auto* header = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data());
    // Beyond the sizes, the first exponent byte must be nonzero and the first modulus byte at
    // least 0x80, so both numbers really use all 3 and all 384 bytes.
    if (blob.size() < sizeof *header || header->BitLength != kModulusBits ||
        header->cbPublicExp != kExponentBytes || header->cbModulus != kModulusBytes ||
        blob.size() != sizeof *header + kExponentBytes + kModulusBytes ||
        blob[sizeof *header] == 0 || blob[sizeof *header + kExponentBytes] < 0x80)
        throw PatchError("发布密钥必须是 3072 位 RSA 密钥，公钥指数为 3 字节。");
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

// Big-endian `from` into little-endian `to` of `size` bytes (zero-extended); false when the
// number does not fit.
bool toLittleEndian(const BYTE* from, std::size_t fromSize, BYTE* to, std::size_t size) {
    std::size_t skip = 0;
    // Leading zeros are skipped first, so a number padded wider than size can still fit: 00 01 02
    // into 2 bytes gives 02 01.
    while (skip < fromSize && from[skip] == 0)
        ++skip;
    if (fromSize - skip > size)
        return false;
    // The slot is cleared first, so a shorter number ends in zero high bytes.
    std::fill(to, to + size, BYTE{0});
    for (std::size_t i = 0; i < fromSize - skip; ++i)
        to[i] = from[fromSize - 1 - i];
    return true;
}

// A BCRYPT_RSAFULLPRIVATE_BLOB turned into CryptoAPI's PRIVATEKEYBLOB, which the PKCS#1 encoder
// takes: the same numbers, little-endian, in fixed sizes.
std::vector<BYTE> capiBlobOf(const std::vector<BYTE>& full) {
    const auto* header = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(full.data());
    // For 3072 bits, n is 384 and half is 192; after the two headers the buffer holds 2 x 384 + 5
    // x 192 = 1728 bytes of numbers.
    const std::size_t bits = header->BitLength;
    const std::size_t n = bits / 8;
    const std::size_t half = bits / 16;
    std::vector<BYTE> capi(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + n * 2 + half * 5);
    auto* blobHeader = reinterpret_cast<BLOBHEADER*>(capi.data());
    blobHeader->bType = PRIVATEKEYBLOB;
    blobHeader->bVersion = CUR_BLOB_VERSION;
    blobHeader->reserved = 0;
    // Marks the blob as an RSA private key for signing.
    blobHeader->aiKeyAlg = CALG_RSA_SIGN;
    auto* rsa = reinterpret_cast<RSAPUBKEY*>(capi.data() + sizeof(BLOBHEADER));
    rsa->magic = 0x32415352;  // "RSA2"
    rsa->bitlen = static_cast<DWORD>(bits);
    const BYTE* in = full.data() + sizeof *header;
    DWORD exponent = 0;
    // The big-endian exponent bytes become one number, so 01 00 01 gives 65537.
    for (ULONG i = 0; i < header->cbPublicExp; ++i)
        exponent = (exponent << 8) | in[i];
    rsa->pubexp = exponent;
    in += header->cbPublicExp;
    BYTE* out = capi.data() + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    // modulus, prime1, prime2, exponent1, exponent2, coefficient, private exponent
    const std::size_t sizesIn[] = {header->cbModulus, header->cbPrime1, header->cbPrime2,
                                   header->cbPrime1,  header->cbPrime2, header->cbPrime1,
                                   header->cbModulus};
    // Input sizes come from the BCrypt header. The output slots are the fixed CryptoAPI widths: n
    // for the modulus and the private exponent, half for the rest.
    const std::size_t sizesOut[] = {n, half, half, half, half, half, n};
    for (int part = 0; part < 7; ++part) {
        // A number wider than its slot cannot be represented, so the key cannot be written.
        if (!toLittleEndian(in, sizesIn[part], out, sizesOut[part]))
            throw PatchError("无法写出发布私钥。");
        in += sizesIn[part];
        out += sizesOut[part];
    }
    return capi;
}

// CryptoAPI's PRIVATEKEYBLOB turned into a BCRYPT_RSAFULLPRIVATE_BLOB.
std::vector<BYTE> fullBlobOf(const BYTE* capi, std::size_t size) {
    // Both headers must be present before bitlen is read.
    if (size < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY))
        throw PatchError(kInvalidPrivateKey);
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(capi + sizeof(BLOBHEADER));
    const std::size_t bits = rsa->bitlen;
    const std::size_t n = bits / 8;
    const std::size_t half = bits / 16;
    // bitlen must be a nonzero multiple of 16 so that n and half are whole numbers, and the buffer
    // must hold all seven numbers.
    if (bits == 0 || bits % 16 != 0 ||
        size < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + n * 2 + half * 5)
        throw PatchError(kInvalidPrivateKey);
    BYTE exponent[4];
    std::size_t exponentBytes = 0;
    // pubexp is split into big-endian bytes without leading zeros: 65537 gives 01 00 01, which is
    // 3 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const BYTE byte = static_cast<BYTE>(rsa->pubexp >> shift);
        if (byte != 0 || exponentBytes != 0)
            exponent[exponentBytes++] = byte;
    }
    // An exponent of zero cannot belong to an RSA key.
    if (exponentBytes == 0)
        throw PatchError(kInvalidPrivateKey);
    std::vector<BYTE> full(sizeof(BCRYPT_RSAKEY_BLOB) + exponentBytes + n * 2 + half * 5);
    auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(full.data());
    header->Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
    header->BitLength = static_cast<ULONG>(bits);
    header->cbPublicExp = static_cast<ULONG>(exponentBytes);
    header->cbModulus = static_cast<ULONG>(n);
    header->cbPrime1 = static_cast<ULONG>(half);
    header->cbPrime2 = static_cast<ULONG>(half);
    BYTE* out = full.data() + sizeof *header;
    out = std::copy(exponent, exponent + exponentBytes, out);
    const BYTE* in = capi + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    // The same seven numbers in the same order that capiBlobOf writes them; reverse_copy turns
    // each one back to big-endian.
    const std::size_t sizes[] = {n, half, half, half, half, half, n};
    for (const std::size_t partSize : sizes) {
        std::reverse_copy(in, in + partSize, out);
        in += partSize;
        out += partSize;
    }
    return full;
}

// The DER bytes of the PEM text; any PEM label is accepted here, the decoding decides.
std::vector<BYTE> derOfPem(std::string_view pem) {
    // Empty text, or text over 16 MiB, is refused; the limit also keeps the size within a DWORD.
    if (pem.empty() || pem.size() > (1u << 24))
        throw PatchError(kInvalidPrivateKey);
    DWORD size = 0;
    // BASE64HEADER skips the -----BEGIN and -----END lines; this first call only reports the size.
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        throw PatchError(kInvalidPrivateKey);
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        throw PatchError(kInvalidPrivateKey);
    der.resize(size);
    return der;
}

LocalBytes decode(LPCSTR type, const BYTE* der, std::size_t size, DWORD& decodedSize) {
    BYTE* decoded = nullptr;
    decodedSize = 0;
    // On failure nullptr is returned and the thread's error code is left for noCodec to read.
    if (!::CryptDecodeObjectEx(kEncoding, type, der, static_cast<DWORD>(size),
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize))
        return nullptr;
    return LocalBytes(decoded);
}

// Imports a PEM private key: PKCS#8 ("PRIVATE KEY") holding an RSA key, or PKCS#1 ("RSA
// PRIVATE KEY"). An encrypted or non-RSA key is refused.
void importPrivateKey(const RsaProvider& provider, std::string_view pem, Key& key) {
    const std::vector<BYTE> der = derOfPem(pem);
    DWORD infoSize = 0;
    const BYTE* rsaDer = der.data();
    std::size_t rsaDerSize = der.size();
    // PKCS#8 is tried first. When crypt32 has no decoder for it, the strict reader here tries; if
    // neither finds PKCS#8, the whole DER is taken as a PKCS#1 key.
    LocalBytes info = decode(PKCS_PRIVATE_KEY_INFO, der.data(), der.size(), infoSize);
    if (!info && noCodec() && !derUnwrapPrivateKeyInfo(der.data(), der.size(), rsaDer, rsaDerSize)) {
        // Not PKCS#8: perhaps a PKCS#1 key on its own, decoded below.
        rsaDer = der.data();
        rsaDerSize = der.size();
    }
    // A PKCS#8 decoded by crypt32 must name rsaEncryption; its inner key bytes live inside info,
    // which stays alive to the end of the function.
    if (info) {
        const auto* keyInfo = reinterpret_cast<const CRYPT_PRIVATE_KEY_INFO*>(info.get());
        if (keyInfo->Algorithm.pszObjId == nullptr ||
            std::string_view(keyInfo->Algorithm.pszObjId) != szOID_RSA_RSA)
            throw PatchError(kInvalidPrivateKey);
        rsaDer = keyInfo->PrivateKey.pbData;
        rsaDerSize = keyInfo->PrivateKey.cbData;
    }
    DWORD capiSize = 0;
    // The PKCS#1 decoder yields a CryptoAPI PRIVATEKEYBLOB; anything that is not a PKCS#1 key
    // fails here.
    LocalBytes capi = decode(PKCS_RSA_PRIVATE_KEY, rsaDer, rsaDerSize, capiSize);
    if (!capi)
        throw PatchError(kInvalidPrivateKey);
    std::vector<BYTE> full = fullBlobOf(capi.get(), capiSize);
    // The full blob is wiped right after the import, whether or not the import succeeded.
    const NTSTATUS status =
        ::BCryptImportKeyPair(provider.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, key.out(),
                              full.data(), static_cast<ULONG>(full.size()), 0);
    ::SecureZeroMemory(full.data(), full.size());
    if (!succeeded(status))
        throw PatchError(kInvalidPrivateKey);
}

// The DER encoding of `value` as crypt32 makes it; nullopt when crypt32 has no encoder for the
// type, for the caller to write it itself.
std::optional<std::vector<BYTE>> encode(LPCSTR type, const void* value) {
    DWORD size = 0;
    // A first call sizes the output. When crypt32 lacks the encoder the result is nullopt, and any
    // other failure throws.
    if (!::CryptEncodeObjectEx(kEncoding, type, value, 0, nullptr, nullptr, &size)) {
        if (noCodec())
            return std::nullopt;
        throw PatchError("无法写出发布私钥。");
    }
    std::vector<BYTE> der(size);
    if (!::CryptEncodeObjectEx(kEncoding, type, value, 0, nullptr, der.data(), &size))
        throw PatchError("无法写出发布私钥。");
    der.resize(size);
    return der;
}

// PEM text as OpenSSL writes it: the label lines and base64 in lines of 64 characters.
std::string pemOf(const std::vector<BYTE>& der, std::string_view label) {
    DWORD size = 0;
    // crypt32 adds no line breaks, so the text is cut below into lines of exactly 64 characters.
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!::CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &size))
        throw PatchError("无法写出发布私钥。");
    std::string base64(size, '\0');
    if (!::CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), flags, base64.data(),
                                &size))
        throw PatchError("无法写出发布私钥。");
    base64.resize(size);
    // Any trailing NULs or line breaks left by the call are dropped before splitting.
    while (!base64.empty() && (base64.back() == '\0' || base64.back() == '\r' || base64.back() == '\n'))
        base64.pop_back();
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    // For example, 130 base64 characters give lines of 64, 64 and 2.
    for (std::size_t pos = 0; pos < base64.size(); pos += 64)
        pem += base64.substr(pos, 64) + "\n";
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

}  // namespace

ReleaseKeyPair generateReleaseKeyPair() {
    RsaProvider provider;
    Key key;
    // CNG needs the key finalized before it can be exported or used.
    if (!succeeded(::BCryptGenerateKeyPair(provider.get(), key.out(), kModulusBits, 0)) ||
        !succeeded(::BCryptFinalizeKeyPair(key.get(), 0)))
        throw PatchError("无法生成发布密钥对。");

    // The full private blob is converted for crypt32's PKCS#1 encoder; where that encoder is
    // missing, the DER is built by hand from the same blob.
    std::vector<BYTE> full = exportBlob(key.get(), BCRYPT_RSAFULLPRIVATE_BLOB);
    std::vector<BYTE> capi = capiBlobOf(full);
    std::vector<BYTE> rsaDer =
        encode(PKCS_RSA_PRIVATE_KEY, capi.data()).value_or(std::vector<BYTE>());
    if (rsaDer.empty())
        rsaDer = derRsaPrivateKey(full);
    ::SecureZeroMemory(full.data(), full.size());
    ::SecureZeroMemory(capi.data(), capi.size());

    // PKCS#8: version 0, the rsaEncryption algorithm with NULL parameters, the PKCS#1 key.
    static const BYTE kNullParameters[] = {0x05, 0x00};
    // The structure points at kNullParameters, szOID_RSA_RSA and rsaDer, which are all still alive
    // when encode reads it.
    CRYPT_PRIVATE_KEY_INFO info{};
    info.Version = 0;
    info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    info.Algorithm.Parameters.cbData = sizeof kNullParameters;
    info.Algorithm.Parameters.pbData = const_cast<BYTE*>(kNullParameters);
    info.PrivateKey.cbData = static_cast<DWORD>(rsaDer.size());
    info.PrivateKey.pbData = rsaDer.data();
    info.pAttributes = nullptr;
    // Again crypt32's encoder where present, otherwise derPrivateKeyInfo.
    std::vector<BYTE> pkcs8 = encode(PKCS_PRIVATE_KEY_INFO, &info).value_or(std::vector<BYTE>());
    if (pkcs8.empty())
        pkcs8 = derPrivateKeyInfo(rsaDer);
    ::SecureZeroMemory(rsaDer.data(), rsaDer.size());
    std::string pem = pemOf(pkcs8, "PRIVATE KEY");
    ::SecureZeroMemory(pkcs8.data(), pkcs8.size());
    // blobOf also checks the generated key against the rules of 3072 bits and a 3-byte exponent.
    return ReleaseKeyPair{std::move(pem), blobOf(key.get())};
}

std::vector<std::uint8_t> publicBlobFromPrivatePem(std::string_view privatePem) {
    // Each call opens its own provider and imports the key afresh; nothing is kept between calls.
    RsaProvider provider;
    Key key;
    importPrivateKey(provider, privatePem, key);
    return blobOf(key.get());
}

std::string signDetached(std::string_view privatePem, std::string_view data) {
    RsaProvider provider;
    Key key;
    importPrivateKey(provider, privatePem, key);

    // The data is hashed first, because BCryptSignHash signs a digest and not the message.
    platform::Sha256Context hash;
    std::uint8_t digest[32];
    if (hash.start() != platform::CryptoStatus::Ok ||
        hash.update(data.data(), data.size()) != platform::CryptoStatus::Ok ||
        hash.finish(digest) != platform::CryptoStatus::Ok)
        throw PatchError("无法生成清单签名。");

    // Naming SHA-256 in the padding info makes CNG put the SHA-256 DigestInfo into the PKCS#1 v1.5
    // padding, the same scheme the OpenSSL build signs with.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    ULONG size = 0;
    // The first call only asks for the size, 384 bytes for these keys; the second call signs.
    if (!succeeded(::BCryptSignHash(key.get(), &padding, digest, sizeof digest, nullptr, 0, &size,
                                    BCRYPT_PAD_PKCS1)))
        throw PatchError("无法生成清单签名。");
    std::string signature(size, '\0');
    if (!succeeded(::BCryptSignHash(key.get(), &padding, digest, sizeof digest,
                                    reinterpret_cast<PUCHAR>(signature.data()), size, &size,
                                    BCRYPT_PAD_PKCS1)))
        throw PatchError("无法生成清单签名。");
    signature.resize(size);
    return signature;
}

}  // namespace dorevodar::publisher
