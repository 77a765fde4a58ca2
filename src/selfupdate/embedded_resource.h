// The resources the updater carries for its self-update: the helper program (301) and the build
// metadata (302), loaded as a copy the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dorevodar {

// The largest resource loadEmbeddedResource accepts: 64 MiB, the limit of an updater executable.
inline constexpr std::size_t kMaxEmbeddedResourceSize = 67108864;

// A copy of the bytes of the program's resource `id` (a byte vector: the helper is written out
// as a file, the metadata is only measured). Throws PatchError
// "更新器缺少内嵌辅助程序或构建元数据。" when the program carries no such resource, and
// "内嵌资源无效。" when it is empty or larger than kMaxEmbeddedResourceSize.
std::vector<std::uint8_t> loadEmbeddedResource(int id);

// The check and copy behind loadEmbeddedResource, for a resource as platform::findResource found
// it (nullopt: missing). Same results and failures.
std::vector<std::uint8_t> copyEmbeddedResource(
    std::optional<std::span<const std::uint8_t>> resource);

}  // namespace dorevodar
