// Windows message boxes without owner: MessageBoxW with no owner window.
#include "platform/win32/win32_support.h"

#include "platform/message_box.h"

namespace dorevodar::platform {

bool showMessageBoxWithoutOwner(std::u16string_view text, std::u16string_view caption,
                                MessageBoxIcon icon) {
    const std::wstring wideText = win32::wide(text);
    const std::wstring wideCaption = win32::wide(caption);
    const UINT style = MB_OK | (icon == MessageBoxIcon::error ? MB_ICONERROR : MB_ICONINFORMATION);
    return ::MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), style) != 0;
}

}  // namespace dorevodar::platform
