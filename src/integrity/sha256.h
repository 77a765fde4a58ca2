// SHA-256 digests of buffers and files, and their hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dorevodar {

namespace platform {
class Sha256Context;
}

using Sha256Digest = std::array<std::uint8_t, 32>;

// bytes: any buffer; an empty one yields the digest of empty input.
Sha256Digest sha256OfBuffer(std::string_view bytes);
// path: the file to hash, read in 256 KiB blocks through one buffer.
Sha256Digest sha256OfFile(std::u16string_view path);
// read(buffer, size): the next bytes of a stream; returns their count, 0 at the end, -1 on a read
// error ("读取待校验文件失败。"). Hashes the whole stream the way sha256OfFile hashes a file.
Sha256Digest sha256OfStream(const std::function<std::ptrdiff_t(void*, std::size_t)>& read);

// A SHA-256 computed piece by piece, for data that passes by once (a download while it is
// written). Throws PatchError with the digest messages when the crypto service fails.
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

    void update(const void* data, std::size_t size);
    // The digest of everything given since construction or the last restart().
    Sha256Digest finish();
    // Starts over from empty input.
    void restart();

  private:
    std::unique_ptr<platform::Sha256Context> context_;
};

// 64 upper-case hexadecimal characters.
std::u16string digestToHex(const Sha256Digest& digest);
// text: 64 hexadecimal characters of either case.
Sha256Digest hexToDigest(std::u16string_view text);

}  // namespace dorevodar
