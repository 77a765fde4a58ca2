// The updater version gate: a game release may demand a minimum updater version.
#pragma once

#include <cstdint>
#include <string_view>

#include "selfupdate/updater_manifest.h"

namespace dorevodar {

struct MinimumUpdaterVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// text: the release manifest's minimumUpdaterVersion.
MinimumUpdaterVersion parseMinimumUpdaterVersion(std::u16string_view text);
// Throws when `running` is lower than `minimum`.
void requireUpdaterVersion(const UpdaterVersion& running, const MinimumUpdaterVersion& minimum);
// The gate as the session applies it: the built-in version against the manifest's minimum.
void checkUpdaterVersionGate(std::u16string_view minimumUpdaterVersion);

}  // namespace dorevodar
