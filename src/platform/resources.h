// Resources linked into the running program, looked up by their numbers.
#pragma once

#include <cstdint>
#include <span>

namespace dorevodar::platform {

// The banner image of the main window (any size; it is stretched to 532 x 94).
inline constexpr int kBannerResource = 102;
// The application icon.
inline constexpr int kIconResource = 107;

// The bytes of resource `id`; empty when the program carries no such resource. The bytes live
// as long as the program.
std::span<const std::uint8_t> findResource(int id);

}  // namespace dorevodar::platform
