#include "integrity/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/patch_error.h"
#include "integrity/crypto_failure.h"
#include "platform/crypto.h"
#include "platform/file_ops.h"

namespace dorevodar {
namespace {

using integrity_detail::throwOnCryptoFailure;

constexpr std::size_t kFileBlockSize = 262144;

// One reused block for the whole file, so memory stays flat however large the file is; aligned
// to 32 bytes, the width of the widest vector loads the digest code makes.
struct alignas(32) FileBlock {
    std::byte bytes[kFileBlockSize];
};

// The block of the calling thread, zero-filled once when the thread first hashes a file and
// reused by every later file. An install checks thousands of files, most of them a few KiB:
// allocating and clearing 256 KiB for each cost more than hashing it. A hash whose read
// callback hashes another stream on the same thread gets a block of its own.
class ThreadBlock {
  public:
    ThreadBlock() {
        if (!inUse_) {
            if (!block_)
                block_ = std::make_unique<FileBlock>();  // value-initialised: zero-filled
            inUse_ = true;
            owner_ = true;
            current_ = block_.get();
        } else {
            nested_ = std::make_unique<FileBlock>();
            current_ = nested_.get();
        }
    }
    ~ThreadBlock() {
        if (owner_)
            inUse_ = false;
    }
    ThreadBlock(const ThreadBlock&) = delete;
    ThreadBlock& operator=(const ThreadBlock&) = delete;

    FileBlock& get() { return *current_; }

  private:
    static thread_local std::unique_ptr<FileBlock> block_;
    static thread_local bool inUse_;
    std::unique_ptr<FileBlock> nested_;
    FileBlock* current_ = nullptr;
    bool owner_ = false;
};

thread_local std::unique_ptr<FileBlock> ThreadBlock::block_;
thread_local bool ThreadBlock::inUse_ = false;

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

constexpr std::uint8_t kNotHex = 0x10;

// The value of every ASCII unit as a hexadecimal digit, or kNotHex.
constexpr std::array<std::uint8_t, 128> kHexValues = [] {
    std::array<std::uint8_t, 128> values{};
    for (std::size_t c = 0; c < values.size(); ++c) {
        if (c >= '0' && c <= '9')
            values[c] = static_cast<std::uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            values[c] = static_cast<std::uint8_t>(c - 'A' + 10);
        else
            values[c] = kNotHex;
    }
    return values;
}();

std::uint8_t hexValue(char16_t c) {
    return c < kHexValues.size() ? kHexValues[c] : kNotHex;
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
    std::unique_ptr<platform::ReadHandle> file;
    if (platform::systemFileOps().openRead(path, file) != 0)
        throw PatchError("无法打开待校验文件。");
    return sha256OfStream([&file](void* buffer, std::size_t size) -> std::ptrdiff_t {
        std::size_t got = 0;
        if (file->read(buffer, size, got) != 0)
            return -1;
        return static_cast<std::ptrdiff_t>(got);
    });
}

Sha256Digest sha256OfStream(const std::function<std::ptrdiff_t(void*, std::size_t)>& read) {
    platform::Sha256Context context;
    throwOnCryptoFailure(context.start());

    ThreadBlock threadBlock;
    FileBlock& block = threadBlock.get();
    for (;;) {
        const std::ptrdiff_t count = read(block.bytes, sizeof block.bytes);
        if (count == 0)
            break;
        if (count < 0)
            throw PatchError("读取待校验文件失败。");
        throwOnCryptoFailure(context.update(block.bytes, static_cast<std::size_t>(count)));
    }
    return finishDigest(context);
}

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<platform::Sha256Context>()) {
    throwOnCryptoFailure(context_->start());
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, std::size_t size) {
    if (size != 0)
        throwOnCryptoFailure(context_->update(data, size));
}

Sha256Digest Sha256Hasher::finish() {
    return finishDigest(*context_);
}

void Sha256Hasher::restart() {
    context_ = std::make_unique<platform::Sha256Context>();
    throwOnCryptoFailure(context_->start());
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
    // Every manifest entry carries a digest: the digits are converted without a branch each,
    // and a bad one is noticed once at the end.
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const std::uint8_t high = hexValue(text[2 * i]);
        const std::uint8_t low = hexValue(text[2 * i + 1]);
        bad |= high | low;
        digest[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
    }
    if ((bad & kNotHex) != 0)
        throw PatchError("SHA-256 包含非十六进制字符。");
    return digest;
}

}  // namespace dorevodar
