// Resources linked into the running program, looked up by their numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace dorevodar::platform {

// The banner image of the main window (any size; it is stretched to 532 x 94).
inline constexpr int kBannerResource = 102;
// The application icon.
inline constexpr int kIconResource = 107;
// The complete helper program Tollane.Helper, byte for byte.
inline constexpr int kHelperResource = 301;
// The build metadata: one line of UTF-8 JSON naming the kind of build, its version, protocol,
// build tools and the SHA-256 of the helper carried as kHelperResource.
inline constexpr int kBuildMetadataResource = 302;
// The licence text of libcurl; carried with the program, never read by it.
inline constexpr int kCurlLicenseResource = 403;

// The bytes of resource `id`; nullopt when the program carries no such resource (a resource
// that is present but empty is an empty span). The bytes live as long as the program.
std::optional<std::span<const std::uint8_t>> findResource(int id);

}  // namespace dorevodar::platform
