// SHA-256 digests of buffers and files, and their hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorevodar {

using Sha256Digest = std::array<std::uint8_t, 32>;

// bytes: any buffer; an empty one yields the digest of empty input.
Sha256Digest sha256OfBuffer(std::string_view bytes);
// path: the file to hash, read in 256 KiB blocks through one buffer.
Sha256Digest sha256OfFile(std::u16string_view path);

// 64 upper-case hexadecimal characters.
std::u16string digestToHex(const Sha256Digest& digest);
// text: 64 hexadecimal characters of either case.
Sha256Digest hexToDigest(std::u16string_view text);

}  // namespace dorevodar
