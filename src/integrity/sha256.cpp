#include "integrity/sha256.h"

#include <cstddef>
#include <memory>

#include "core/patch_error.h"
#include "integrity/crypto_failure.h"
#include "platform/crypto.h"
#include "platform/file_system.h"

namespace dorevodar {
namespace {

using integrity_detail::throwOnCryptoFailure;

constexpr std::size_t kFileBlockSize = 262144;

// One reused block for the whole file, so memory stays flat however large the file is; aligned
// to 32 bytes, the width of the widest vector loads the digest code makes.
struct alignas(32) FileBlock {
    std::byte bytes[kFileBlockSize];
};

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

Sha256Digest finishDigest(platform::Sha256Context& context) {
    Sha256Digest digest{};
    throwOnCryptoFailure(context.finish(digest));
    return digest;
}

}  // namespace

Sha256Digest sha256OfBuffer(std::string_view bytes) {
    platform::Sha256Context context;
    throwOnCryptoFailure(context.start());
    if (!bytes.empty())
        throwOnCryptoFailure(context.update(bytes.data(), bytes.size()));
    return finishDigest(context);
}

Sha256Digest sha256OfFile(std::u16string_view path) {
    platform::ReadOnlyFile file;
    if (!file.open(path))
        throw PatchError("无法打开待校验文件。");

    platform::Sha256Context context;
    throwOnCryptoFailure(context.start());

    // Value-initialised, hence zero-filled.
    const auto block = std::make_unique<FileBlock>();
    for (;;) {
        const std::ptrdiff_t count = file.read(block->bytes, sizeof block->bytes);
        if (count == 0)
            break;
        if (count < 0)
            throw PatchError("读取待校验文件失败。");
        throwOnCryptoFailure(context.update(block->bytes, static_cast<std::size_t>(count)));
    }
    return finishDigest(context);
}

std::u16string digestToHex(const Sha256Digest& digest) {
    std::u16string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0F]);
    }
    return text;
}

Sha256Digest hexToDigest(std::u16string_view text) {
    Sha256Digest digest{};
    if (text.size() != digest.size() * 2)
        throw PatchError("SHA-256 文本长度必须是 64。");
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            throw PatchError("SHA-256 包含非十六进制字符。");
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

}  // namespace dorevodar
