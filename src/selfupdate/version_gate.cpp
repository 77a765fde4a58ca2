// The minimum updater version a game release demands, and the gate that compares it with the
// version built into this updater.
#include "selfupdate/version_gate.h"

#include <array>
#include <cstddef>
#include <tuple>

#include "core/updater_version.h"
#include "core/patch_error.h"

namespace dorevodar {

// Looser than parseUpdaterVersion: leading zeros such as "01.2.3" are accepted, and a segment may
// reach 1000009. "1.2" fails because its second segment has no following dot, and "1.2.3." fails
// because the third segment does.
MinimumUpdaterVersion parseMinimumUpdaterVersion(std::u16string_view text) {
    const char* notThreeParts = "最低更新器版本不是有效的三段版本号。";
    std::array<std::uint32_t, 3> parts{};
    std::size_t pos = 0;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::size_t dot = text.find(u'.', pos);
        const std::size_t end = dot == std::u16string_view::npos ? text.size() : dot;
        const bool dotFollows = dot != std::u16string_view::npos;
        if (end == pos || (index < 2 && !dotFollows) || (index == 2 && dotFollows)) {
            throw PatchError(notThreeParts);
        }
        std::uint32_t value = 0;
        for (std::size_t i = pos; i < end; ++i) {
            const char16_t c = text[i];
            if (c < u'0' || c > u'9') {
                throw PatchError("最低更新器版本包含非数字字符。");
            }
            // Tested before each digit: values up to 1000009 fit, and 32 bits never overflow.
            if (value > 100000) {
                throw PatchError("最低更新器版本数值过大。");
            }
            value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        }
        parts[index] = value;
        // Skips the dot. After the third segment pos passes the end, but the loop stops there.
        pos = end + 1;
    }
    return MinimumUpdaterVersion{parts[0], parts[1], parts[2]};
}

// Compares major, then minor, then patch, so running 2.0.0 satisfies minimum 1.9.9.
void requireUpdaterVersion(const UpdaterVersion& running, const MinimumUpdaterVersion& minimum) {
    if (std::tie(running.major, running.minor, running.patch) <
        std::tie(minimum.major, minimum.minor, minimum.patch)) {
        throw PatchError("此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。");
    }
}

void checkUpdaterVersionGate(std::u16string_view minimumUpdaterVersion) {
    // The built-in version goes through the strict parser first, so a malformed build constant
    // throws before the minimum is read.
    const UpdaterVersion running = parseUpdaterVersion(build::kUpdaterVersion);
    requireUpdaterVersion(running, parseMinimumUpdaterVersion(minimumUpdaterVersion));
}

}  // namespace dorevodar
