// Helpers shared by the GTK files of the window system and the message box (internal to
// platform/posix).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "platform/message_box.h"

namespace dorevodar::platform::gtk {

// UTF-8 of a text for display. Display never fails: a lone surrogate, which a Windows control
// would show as a box, becomes U+FFFD.
std::string displayText(std::u16string_view text);

// Connects to the display once (GTK and the numeric locale); repeated calls answer as the first
// did. False when there is no display.
bool connectDisplay();

// Decodes the image of resource `id`; null when it is missing or cannot be decoded. The caller
// owns the reference.
GdkPixbuf* loadResourceImage(int id);

// Runs a modal message box with an OK button; `parent` may be null.
void runMessageBox(GtkWindow* parent, std::u16string_view text, std::u16string_view caption,
                   MessageBoxIcon icon);

}  // namespace dorevodar::platform::gtk
