// Helpers shared by the GTK files of the window system (internal to platform/posix).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "platform/gui.h"

namespace dorevodar::platform::gtk {

// UTF-8 of a text for display. Display never fails: a lone surrogate, which a Windows control
// would show as a box, becomes U+FFFD.
std::string displayText(std::u16string_view text);

// Decodes the image of resource `id`; null when it is missing or cannot be decoded. The caller
// owns the reference.
GdkPixbuf* loadResourceImage(int id);

// Runs a modal message box with an OK button; `parent` may be null.
void runMessageBox(GtkWindow* parent, std::u16string_view text, std::u16string_view caption,
                   MessageBoxIcon icon);

}  // namespace dorevodar::platform::gtk
