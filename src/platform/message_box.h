// Message boxes without an owner window: the one window both programs may show. The helper,
// which has no window of its own, reports its failure this way; it links only this part of the
// window system.
#pragma once

#include <string_view>

namespace dorevodar::platform {

enum class MessageBoxIcon { error, information };

// A modal message box without owner; returns when it has been dismissed. Connects to the display
// first when needed; without one the text goes to standard error instead, and the answer is
// false.
bool showMessageBoxWithoutOwner(std::u16string_view text, std::u16string_view caption,
                                MessageBoxIcon icon);

}  // namespace dorevodar::platform
