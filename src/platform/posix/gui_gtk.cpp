// GTK 3 window system of the updater: the connection to the display with the program's name and
// icon, and the images it carries.
#include <optional>
#include <span>

#include "platform/gui.h"
#include "platform/posix/gtk_support.h"
#include "platform/resources.h"

namespace dorevodar::platform {
namespace gtk {

GdkPixbuf* loadResourceImage(int id) {
    const std::optional<std::span<const std::uint8_t>> found = findResource(id);
    if (!found || found->empty())
        return nullptr;
    const std::span<const std::uint8_t> bytes = *found;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image != nullptr)
            g_object_ref(image);
    } else {
        // A loader must be closed even when writing failed; the second error is the same one.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return image;
}

}  // namespace gtk

bool startWindowSystem() {
    static const bool started = [] {
        if (!gtk::connectDisplay())
            return false;
        g_set_prgname("Tollane");
        if (GdkPixbuf* icon = gtk::loadResourceImage(kIconResource)) {
            // Every window of the program, message boxes included, shows the application icon.
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
        return true;
    }();
    return started;
}

}  // namespace dorevodar::platform
