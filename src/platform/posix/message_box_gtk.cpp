// GTK 3 message boxes without owner, and the display connection and text conversion they share
// with the updater's window. The helper links this file alone: no main window, no images.
#include <clocale>
#include <cstdio>
#include <string>

#include "platform/message_box.h"
#include "platform/posix/gtk_support.h"

namespace dorevodar::platform {
namespace gtk {

std::string displayText(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            put(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            put(0xFFFD);
        } else if (unit == 0) {
            // GTK takes C strings in places; a NUL would silently cut the text there.
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
    return out;
}

bool connectDisplay() {
    static const bool connected = [] {
        // No arguments: GTK would otherwise take options such as --display out of the command
        // line, which belongs to the self-update protocol of both programs.
        if (!gtk_init_check(nullptr, nullptr))
            return false;
        // GTK adopts the user's locale; numbers in the window's texts ("%.2f MB") must keep the
        // decimal point whatever the locale says.
        std::setlocale(LC_NUMERIC, "C");
        return true;
    }();
    return connected;
}

void runMessageBox(GtkWindow* parent, std::u16string_view text, std::u16string_view caption,
                   MessageBoxIcon icon) {
    const std::string message = displayText(text);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        icon == MessageBoxIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
        message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), displayText(caption).c_str());
    // GTK 3 no longer puts the type's icon into the box by itself; the box is meant to show it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_icon_name(
        icon == MessageBoxIcon::error ? "dialog-error" : "dialog-information",
        GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog),
                            parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // The box dies with its parent when the window is destroyed while it is open (a worker's
    // outcome handled in the box's own loop); the extra reference keeps the destroy below safe.
    g_object_ref(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
}

}  // namespace gtk

bool showMessageBoxWithoutOwner(std::u16string_view text, std::u16string_view caption,
                                MessageBoxIcon icon) {
    if (!gtk::connectDisplay()) {
        std::string line = gtk::displayText(caption) + ": " + gtk::displayText(text) + "\n";
        std::fputs(line.c_str(), stderr);
        return false;
    }
    gtk::runMessageBox(nullptr, text, caption, icon);
    return true;
}

}  // namespace dorevodar::platform
