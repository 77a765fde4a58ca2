#include "integrity/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// A block lent from a process-wide pool, zero-filled once when it is first made and reused by
// every later file. An install checks thousands of files, most of them a few KiB: allocating and
// clearing 256 KiB for each cost more than hashing it. The pool holds as many blocks as hashes
// ever ran at the same time (a hash whose read callback hashes another stream takes a second
// one). Not thread_local: a thread-local object with a destructor is freed after its storage at
// thread exit under mingw-w64's threads, which crashed every worker thread that had hashed.
class ThreadBlock {
  public:
    ThreadBlock() {
        {
            const std::lock_guard<std::mutex> lock(poolMutex());
            std::vector<std::unique_ptr<FileBlock>>& free = pool();
            if (!free.empty()) {
                block_ = std::move(free.back());
                free.pop_back();
            }
        }
        if (!block_)
            block_ = std::make_unique<FileBlock>();  // value-initialised: zero-filled
    }
    ~ThreadBlock() {
        const std::lock_guard<std::mutex> lock(poolMutex());
        try {
            pool().push_back(std::move(block_));
        } catch (...) {
            // No room to keep it: the block is freed instead of reused.
        }
    }
    ThreadBlock(const ThreadBlock&) = delete;
    ThreadBlock& operator=(const ThreadBlock&) = delete;

    FileBlock& get() { return *block_; }

  private:
    static std::mutex& poolMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::unique_ptr<FileBlock>>& pool() {
        static std::vector<std::unique_ptr<FileBlock>> blocks;
        return blocks;
    }
    std::unique_ptr<FileBlock> block_;
};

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
