// GTK 3 main window: the controls of kMainWindowControls on a GtkFixed at their client pixel
// positions, forwarding the user's actions, timers and posted worker messages to a MainWindow.
// Nothing here decides a text, a state or a size; MainWindow does.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "net/connection_mode.h"
#include "platform/gui.h"
#include "platform/posix/gtk_support.h"
#include "platform/resources.h"
#include "window/main_window.h"

namespace dorevodar::platform {
namespace {

// The closed drop-down list is one line high; the designed height (120) is the height of its
// opened list, which GTK sizes by itself.
constexpr int kDropDownHeight = 24;

// The window's own look: the designed font on the text controls, and controls slim enough to fit
// the designed rectangles whatever the theme's paddings.
constexpr const char* kStyleSheet = R"css(
.tollane-text {
    font-family: "宋体";
    font-size: 12px;
    font-weight: normal;
    font-style: normal;
}
button.tollane-control, .tollane-control button {
    min-height: 0;
    min-width: 0;
    padding: 1px 6px;
}
checkbutton.tollane-control {
    min-height: 0;
    padding: 0;
}
progressbar.tollane-control trough, progressbar.tollane-control progress {
    min-height: 22px;
}
)css";

std::size_t indexOf(Control control) {
    return static_cast<std::size_t>(control);
}

bool hasText(ControlKind kind) {
    return kind != ControlKind::ownerDrawn && kind != ControlKind::progressBar;
}

class GtkMainView final : public NativeMainView {
  public:
    GtkMainView() = default;
    GtkMainView(const GtkMainView&) = delete;
    GtkMainView& operator=(const GtkMainView&) = delete;
    ~GtkMainView() override;

    bool create(MainWindow& window) override;
    int runMessageLoop() override;

    void setText(Control control, std::u16string_view text) override;
    void setEnabled(Control control, bool enabled) override;
    void setShown(Control control, bool shown) override;
    void setBounds(Control control, Rect bounds) override;
    void setProgressPosition(unsigned perMille) override;
    void setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) override;
    int selectedMode() const override;
    void selectMode(unsigned index) override;
    bool rememberChecked() const override;
    void setRememberChecked(bool checked) override;

    Rect windowRect() const override;
    Rect frameForClient(int clientWidth, int clientHeight) const override;
    Rect workArea() const override;
    void moveWindow(Rect outer) override;

    void startTimer(unsigned id, unsigned milliseconds) override;
    void killTimer(unsigned id) override;

    void showError(std::u16string_view text) override;
    void showInformation(std::u16string_view text) override;
    void copyToClipboard(std::u16string_view text) override;
    void destroyWindow() override;
    bool post(std::unique_ptr<UiMessage>& message) override;
    bool resourcesReady() const override;

  private:
    struct Timer {
        GtkMainView* view;
        unsigned id;
    };
    struct Posted {
        GtkMainView* view;
        GSource* source;
        UiMessage* message;
    };
    // Sizes of the frame around the client area: left, top, right, bottom.
    struct FrameExtents {
        int left = 0, top = 0, right = 0, bottom = 0;
    };

    GtkWidget* makeControl(const ControlSpec& layout);
    GtkWidget* widget(Control control) const { return controls_[indexOf(control)]; }
    FrameExtents frameExtents() const;
    // Puts the diagnostics box's view where diagnosticsPin_ holds it.
    void pinDiagnostics();
    GdkMonitor* monitor() const;
    void forgetWindow();
    void dropQueuedMessages();

    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static void onWindowDestroyed(GtkWidget*, gpointer self);
    static gboolean onBannerDraw(GtkWidget* area, cairo_t* cr, gpointer self);
    static void onClicked(GtkButton* button, gpointer self);
    static void onDiagnosticsLayout(GtkAdjustment*, gpointer self);
    static gboolean onDiagnosticsUserScroll(GtkWidget*, GdkEvent*, gpointer self);
    static void onModeChanged(GtkComboBox*, gpointer self);
    static void onRememberToggled(GtkToggleButton*, gpointer self);
    static gboolean onTimerTick(gpointer timer);
    static void freeTimer(gpointer timer);
    static gboolean onPostedMessage(gpointer posted);
    static void freePosted(gpointer posted);

    MainWindow* owner_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    std::array<GtkWidget*, kControlCount> controls_{};
    GtkTextView* diagnosticsView_ = nullptr;
    GdkPixbuf* banner_ = nullptr;
    GtkCssProvider* style_ = nullptr;
    gulong modeChangedHandler_ = 0;
    gulong rememberToggledHandler_ = 0;
    // Where the diagnostics box is held while its text is laid out; cleared when the user
    // scrolls.
    enum class Pin { none, top, end };
    Pin diagnosticsPin_ = Pin::none;
    std::map<unsigned, guint> timers_;
    bool loopRunning_ = false;
    bool quitBeforeLoop_ = false;

    // Messages posted by the worker and not yet handled; guarded by postMutex_ because post()
    // is called from the worker thread.
    std::mutex postMutex_;
    std::set<GSource*> queued_;
    bool accepting_ = true;
};

GtkMainView::~GtkMainView() {
    // The MainWindow is gone by now; whatever the window still does while it is torn down must
    // not reach it.
    owner_ = nullptr;
    if (window_ != nullptr)
        gtk_widget_destroy(window_);
    forgetWindow();
    dropQueuedMessages();
}

GtkWidget* GtkMainView::makeControl(const ControlSpec& layout) {
    const std::string text = gtk::displayText(layout.text);
    GtkWidget* control = nullptr;
    switch (layout.kind) {
        case ControlKind::ownerDrawn:
            control = gtk_drawing_area_new();
            g_signal_connect(control, "draw", G_CALLBACK(onBannerDraw), this);
            break;
        case ControlKind::staticText:
        case ControlKind::statusText:
            control = gtk_label_new(text.c_str());
            gtk_label_set_xalign(GTK_LABEL(control), 0.0f);
            gtk_label_set_yalign(GTK_LABEL(control),
                                 layout.kind == ControlKind::statusText ? 0.5f : 0.0f);
            gtk_label_set_single_line_mode(GTK_LABEL(control), TRUE);
            // Without ellipsizing, a long text (a failure message, a deep path) would widen the
            // label past its rectangle and with it the whole fixed-size window.
            gtk_label_set_ellipsize(GTK_LABEL(control), PANGO_ELLIPSIZE_END);
            break;
        case ControlKind::progressBar:
            control = gtk_progress_bar_new();
            break;
        case ControlKind::dropDownList:
            control = gtk_combo_box_text_new();
            for (std::uint32_t mode = 0; mode < kConnectionModeCount; ++mode) {
                gtk_combo_box_text_append_text(
                    GTK_COMBO_BOX_TEXT(control),
                    gtk::displayText(connectionModeListLabel(static_cast<ConnectionMode>(mode))).c_str());
            }
            modeChangedHandler_ =
                g_signal_connect(control, "changed", G_CALLBACK(onModeChanged), this);
            break;
        case ControlKind::checkBox:
            control = gtk_check_button_new_with_label(text.c_str());
            rememberToggledHandler_ =
                g_signal_connect(control, "toggled", G_CALLBACK(onRememberToggled), this);
            break;
        case ControlKind::pushButton:
            control = gtk_button_new_with_label(text.c_str());
            g_object_set_data(G_OBJECT(control), "tollane-control",
                              GINT_TO_POINTER(static_cast<int>(layout.control) + 1));
            g_signal_connect(control, "clicked", G_CALLBACK(onClicked), this);
            break;
        case ControlKind::diagnosticsEdit: {
            GtkWidget* view = gtk_text_view_new();
            diagnosticsView_ = GTK_TEXT_VIEW(view);
            gtk_text_view_set_editable(diagnosticsView_, FALSE);
            gtk_text_view_set_wrap_mode(diagnosticsView_, GTK_WRAP_WORD_CHAR);
            gtk_text_view_set_left_margin(diagnosticsView_, 2);
            gtk_text_view_set_right_margin(diagnosticsView_, 2);
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(diagnosticsView_), text.c_str(), -1);
            gtk_style_context_add_class(gtk_widget_get_style_context(view), "tollane-text");
            gtk_widget_show(view);
            control = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(control), GTK_POLICY_NEVER,
                                           GTK_POLICY_ALWAYS);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(control), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(control), view);
            // Lines are laid out in the background after the text is set, and the height of the
            // text grows as they are (which can move the view); the box is put back at its top
            // or its end at every growth, until the user scrolls by hand.
            g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(control)),
                             "changed", G_CALLBACK(onDiagnosticsLayout), this);
            g_signal_connect(control, "scroll-event", G_CALLBACK(onDiagnosticsUserScroll), this);
            g_signal_connect(view, "key-press-event", G_CALLBACK(onDiagnosticsUserScroll), this);
            g_signal_connect(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(control)),
                             "button-press-event", G_CALLBACK(onDiagnosticsUserScroll), this);
            break;
        }
    }
    GtkStyleContext* style = gtk_widget_get_style_context(control);
    gtk_style_context_add_class(style, "tollane-control");
    if (hasText(layout.kind))
        gtk_style_context_add_class(style, "tollane-text");
    return control;
}

bool GtkMainView::create(MainWindow& window) {
    if (window_ != nullptr)
        return false;
    owner_ = &window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr)
        return false;
    gtk_window_set_title(GTK_WINDOW(window_), gtk::displayText(kWindowTitle).c_str());
    // Fixed size, no maximise: a window that is not resizable gets neither from the window
    // manager.
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    if (GdkPixbuf* icon = gtk::loadResourceImage(kIconResource)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);

    style_ = gtk_css_provider_new();
    if (!gtk_css_provider_load_from_data(style_, kStyleSheet, -1, nullptr)) {
        g_object_unref(style_);
        style_ = nullptr;
    } else {
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_),
                                                  GTK_STYLE_PROVIDER(style_),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    if (GdkPixbuf* image = gtk::loadResourceImage(kBannerResource)) {
        // Stretched once, with the smoothest filter, instead of on every draw.
        if (gdk_pixbuf_get_width(image) == kBannerWidth &&
            gdk_pixbuf_get_height(image) == kBannerHeight) {
            banner_ = image;
        } else {
            banner_ = gdk_pixbuf_scale_simple(image, kBannerWidth, kBannerHeight, GDK_INTERP_HYPER);
            g_object_unref(image);
        }
    }

    fixed_ = gtk_fixed_new();
    gtk_widget_set_size_request(fixed_, kClientWidth, kClientHeight);
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    GList* focusChain = nullptr;
    for (const ControlSpec& layout : kMainWindowControls) {
        GtkWidget* control = makeControl(layout);
        controls_[indexOf(layout.control)] = control;
        gtk_widget_set_size_request(
            control, layout.bounds.width,
            layout.kind == ControlKind::dropDownList ? kDropDownHeight : layout.bounds.height);
        gtk_fixed_put(GTK_FIXED(fixed_), control, layout.bounds.x, layout.bounds.y);
        if (layout.shown)
            gtk_widget_show(control);
        if (layout.tabStop)
            focusChain = g_list_append(focusChain, control);
    }
    // Tab follows the order of creation, as dialog navigation does; GTK's own order would go by
    // position (left to right within a row of buttons).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(fixed_), focusChain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(focusChain);
    gtk_widget_show(fixed_);

    owner_->onCreated();
    if (window_ == nullptr)
        return true;  // destroyed while being created; the loop will not run

    // Centred on the primary screen. The frame is not known before the window is mapped, so the
    // client size stands in for the outer size.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr)
        primary = gdk_display_get_monitor(display, 0);
    if (primary != nullptr) {
        GdkRectangle screen;
        gdk_monitor_get_geometry(primary, &screen);
        gtk_window_move(GTK_WINDOW(window_), screen.x + (screen.width - kClientWidth) / 2,
                        screen.y + (screen.height - kClientHeight) / 2);
    }
    gtk_widget_show(window_);
    return true;
}

int GtkMainView::runMessageLoop() {
    if (window_ == nullptr || quitBeforeLoop_)
        return 0;
    loopRunning_ = true;
    // gtk_main rather than a bare GMainLoop: on leaving the outermost level it hands the
    // clipboard's text to a clipboard manager, so a copied report outlives the program.
    gtk_main();
    loopRunning_ = false;
    return 0;
}

void GtkMainView::setText(Control control, std::u16string_view text) {
    GtkWidget* target = widget(control);
    if (target == nullptr)
        return;
    const std::string utf8 = gtk::displayText(text);
    if (GTK_IS_LABEL(target)) {
        gtk_label_set_text(GTK_LABEL(target), utf8.c_str());
    } else if (GTK_IS_BUTTON(target)) {
        gtk_button_set_label(GTK_BUTTON(target), utf8.c_str());
    } else if (control == Control::diagnosticsBox) {
        setDiagnosticsText(text, DiagnosticsScroll::top);
    }
}

void GtkMainView::setDiagnosticsText(std::u16string_view text, DiagnosticsScroll scroll) {
    if (diagnosticsView_ == nullptr)
        return;
    const std::string utf8 = gtk::displayText(text);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(diagnosticsView_);
    gtk_text_buffer_set_text(buffer, utf8.data(), static_cast<gint>(utf8.size()));
    // The cursor goes where the view is held, so that nothing scrolls the view to it later.
    GtkTextIter cursor;
    if (scroll == DiagnosticsScroll::top)
        gtk_text_buffer_get_start_iter(buffer, &cursor);
    else
        gtk_text_buffer_get_end_iter(buffer, &cursor);
    gtk_text_buffer_place_cursor(buffer, &cursor);
    diagnosticsPin_ = scroll == DiagnosticsScroll::top ? Pin::top : Pin::end;
    pinDiagnostics();
}

void GtkMainView::pinDiagnostics() {
    if (diagnosticsView_ == nullptr || diagnosticsPin_ == Pin::none)
        return;
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(diagnosticsView_));
    if (scroll == nullptr)
        return;
    gtk_adjustment_set_value(scroll, diagnosticsPin_ == Pin::top
                                         ? gtk_adjustment_get_lower(scroll)
                                         : gtk_adjustment_get_upper(scroll) -
                                               gtk_adjustment_get_page_size(scroll));
}

void GtkMainView::setEnabled(Control control, bool enabled) {
    if (GtkWidget* target = widget(control))
        gtk_widget_set_sensitive(target, enabled ? TRUE : FALSE);
}

void GtkMainView::setShown(Control control, bool shown) {
    if (GtkWidget* target = widget(control))
        gtk_widget_set_visible(target, shown ? TRUE : FALSE);
}

void GtkMainView::setBounds(Control control, Rect bounds) {
    GtkWidget* target = widget(control);
    if (target == nullptr || fixed_ == nullptr)
        return;
    gtk_fixed_move(GTK_FIXED(fixed_), target, bounds.x, bounds.y);
    gtk_widget_set_size_request(
        target, bounds.width,
        control == Control::modeList ? kDropDownHeight : std::max(bounds.height, 0));
}

void GtkMainView::setProgressPosition(unsigned perMille) {
    if (GtkWidget* bar = widget(Control::progressBar)) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar),
                                      static_cast<double>(std::min(perMille, 1000u)) / 1000.0);
    }
}

int GtkMainView::selectedMode() const {
    GtkWidget* list = widget(Control::modeList);
    return list != nullptr ? gtk_combo_box_get_active(GTK_COMBO_BOX(list)) : -1;
}

void GtkMainView::selectMode(unsigned index) {
    GtkWidget* list = widget(Control::modeList);
    if (list == nullptr)
        return;
    // Only the user's choices are reported; a selection made by the program is not a change.
    g_signal_handler_block(list, modeChangedHandler_);
    gtk_combo_box_set_active(GTK_COMBO_BOX(list), index < 4 ? static_cast<gint>(index) : -1);
    g_signal_handler_unblock(list, modeChangedHandler_);
}

bool GtkMainView::rememberChecked() const {
    GtkWidget* box = widget(Control::rememberBox);
    return box != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
}

void GtkMainView::setRememberChecked(bool checked) {
    GtkWidget* box = widget(Control::rememberBox);
    if (box == nullptr)
        return;
    g_signal_handler_block(box, rememberToggledHandler_);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), checked ? TRUE : FALSE);
    g_signal_handler_unblock(box, rememberToggledHandler_);
}

GtkMainView::FrameExtents GtkMainView::frameExtents() const {
    FrameExtents extents;
    GdkWindow* client = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
    if (client == nullptr || !gdk_window_is_visible(client))
        return extents;  // no frame is known before the window is shown
    GdkRectangle frame;
    gdk_window_get_frame_extents(client, &frame);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(client, &x, &y);
    extents.left = std::max(x - frame.x, 0);
    extents.top = std::max(y - frame.y, 0);
    extents.right = std::max(frame.width - gdk_window_get_width(client) - extents.left, 0);
    extents.bottom = std::max(frame.height - gdk_window_get_height(client) - extents.top, 0);
    return extents;
}

Rect GtkMainView::windowRect() const {
    if (window_ == nullptr)
        return {};
    GdkWindow* client = gtk_widget_get_window(window_);
    if (client != nullptr && gdk_window_is_visible(client)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(client, &frame);
        return {frame.x, frame.y, frame.width, frame.height};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int width = kClientWidth;
    int height = kClientHeight;
    gtk_widget_get_size_request(fixed_, &width, &height);
    return {x, y, width, height};
}

Rect GtkMainView::frameForClient(int clientWidth, int clientHeight) const {
    const FrameExtents extents = frameExtents();
    return {-extents.left, -extents.top, clientWidth + extents.left + extents.right,
            clientHeight + extents.top + extents.bottom};
}

GdkMonitor* GtkMainView::monitor() const {
    if (window_ == nullptr)
        return nullptr;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* client = gtk_widget_get_window(window_);
    GdkMonitor* found =
        client != nullptr ? gdk_display_get_monitor_at_window(display, client) : nullptr;
    if (found == nullptr)
        found = gdk_display_get_primary_monitor(display);
    if (found == nullptr)
        found = gdk_display_get_monitor(display, 0);
    return found;
}

Rect GtkMainView::workArea() const {
    GdkMonitor* screen = monitor();
    if (screen == nullptr)
        return {};
    GdkRectangle area;
    gdk_monitor_get_workarea(screen, &area);
    return {area.x, area.y, area.width, area.height};
}

void GtkMainView::moveWindow(Rect outer) {
    if (window_ == nullptr)
        return;
    // A window that is not resizable takes the size its content asks for, so the client area
    // is sized through the fixed layout.
    const FrameExtents extents = frameExtents();
    gtk_widget_set_size_request(fixed_, std::max(outer.width - extents.left - extents.right, 1),
                                std::max(outer.height - extents.top - extents.bottom, 1));
    gtk_window_move(GTK_WINDOW(window_), outer.x, outer.y);
}

void GtkMainView::startTimer(unsigned id, unsigned milliseconds) {
    if (window_ == nullptr)
        return;
    killTimer(id);
    timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, onTimerTick,
                                     new Timer{this, id}, freeTimer);
}

void GtkMainView::killTimer(unsigned id) {
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return;
    g_source_remove(found->second);
    timers_.erase(found);
}

void GtkMainView::showError(std::u16string_view text) {
    gtk::runMessageBox(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, text, kWindowTitle,
                       MessageBoxIcon::error);
}

void GtkMainView::showInformation(std::u16string_view text) {
    gtk::runMessageBox(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, text, kWindowTitle,
                       MessageBoxIcon::information);
}

void GtkMainView::copyToClipboard(std::u16string_view text) {
    if (window_ == nullptr)
        return;
    const std::string utf8 = gtk::displayText(text);
    GtkClipboard* clipboard = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, utf8.data(), static_cast<gint>(utf8.size()));
    // Storable: when the program ends, a clipboard manager (if one runs) keeps the text.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void GtkMainView::destroyWindow() {
    if (window_ != nullptr)
        gtk_widget_destroy(window_);  // the destroy handler ends the loop
}

// The default limit of a Windows thread's message queue.
constexpr std::size_t kPostQueueLimit = 10000;

bool GtkMainView::post(std::unique_ptr<UiMessage>& message) {
    if (!message)
        return false;
    const std::lock_guard<std::mutex> lock(postMutex_);
    if (!accepting_)
        return false;
    // A window that cannot keep up refuses further progress reports, as a full Windows message
    // queue would, rather than let them pile up without bound; the worker frees what it could
    // not post. The outcome and the request record are always taken: they are few, and the
    // window would otherwise have to hold a refused outcome back until the queue has drained.
    if (message->id == MSG_PROGRESS && queued_.size() >= kPostQueueLimit)
        return false;
    // An idle source per message, at default priority: handled in the order posted, before
    // redraws, as posted window messages are. The source's reference is kept in queued_ so that
    // a message never handled can be freed when the window goes.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, onPostedMessage, new Posted{this, source, message.get()},
                          freePosted);
    queued_.insert(source);
    g_source_attach(source, nullptr);
    message.release();
    return true;
}

bool GtkMainView::resourcesReady() const {
    // The banner image is not among them: without it the banner is drawn in the window's colour.
    return style_ != nullptr && widget(Control::statusLine) != nullptr &&
           widget(Control::progressBar) != nullptr;
}

void GtkMainView::forgetWindow() {
    for (const auto& [id, source] : timers_)
        g_source_remove(source);
    timers_.clear();
    window_ = nullptr;
    fixed_ = nullptr;
    controls_.fill(nullptr);
    diagnosticsView_ = nullptr;
    if (style_ != nullptr) {
        gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                     GTK_STYLE_PROVIDER(style_));
        g_object_unref(style_);
        style_ = nullptr;
    }
    if (banner_ != nullptr) {
        g_object_unref(banner_);
        banner_ = nullptr;
    }
}

void GtkMainView::dropQueuedMessages() {
    std::set<GSource*> left;
    {
        const std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = false;
        left.swap(queued_);
    }
    // Destroying a source frees its message through freePosted.
    for (GSource* source : left) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

gboolean GtkMainView::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    if (view->owner_ != nullptr)
        view->owner_->onCloseRequest();
    return TRUE;  // the window stays unless MainWindow destroyed it
}

void GtkMainView::onWindowDestroyed(GtkWidget*, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    view->forgetWindow();
    view->dropQueuedMessages();
    if (view->loopRunning_)
        gtk_main_quit();
    else
        view->quitBeforeLoop_ = true;
}

gboolean GtkMainView::onBannerDraw(GtkWidget* area, cairo_t* cr, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    if (view->banner_ != nullptr) {
        gdk_cairo_set_source_pixbuf(cr, view->banner_, 0, 0);
        cairo_paint(cr);
    } else if (view->window_ != nullptr) {
        gtk_render_background(gtk_widget_get_style_context(view->window_), cr, 0, 0,
                              gtk_widget_get_allocated_width(area),
                              gtk_widget_get_allocated_height(area));
    }
    return TRUE;
}

void GtkMainView::onClicked(GtkButton* button, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    const int tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "tollane-control"));
    if (view->owner_ != nullptr && tag > 0)
        view->owner_->onCommand(static_cast<Control>(tag - 1));
}

void GtkMainView::onDiagnosticsLayout(GtkAdjustment*, gpointer self) {
    static_cast<GtkMainView*>(self)->pinDiagnostics();
}

gboolean GtkMainView::onDiagnosticsUserScroll(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkMainView*>(self)->diagnosticsPin_ = Pin::none;
    return FALSE;  // the scroll itself goes on as usual
}

void GtkMainView::onModeChanged(GtkComboBox*, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    if (view->owner_ != nullptr)
        view->owner_->onCommand(Control::modeList);
}

void GtkMainView::onRememberToggled(GtkToggleButton*, gpointer self) {
    auto* view = static_cast<GtkMainView*>(self);
    if (view->owner_ != nullptr)
        view->owner_->onCommand(Control::rememberBox);
}

gboolean GtkMainView::onTimerTick(gpointer data) {
    const Timer* timer = static_cast<const Timer*>(data);
    GtkMainView* view = timer->view;
    const unsigned id = timer->id;
    // The handler may kill this very timer; GLib keeps `data` alive until the tick returns.
    if (view->owner_ != nullptr)
        view->owner_->onTimer(id);
    return G_SOURCE_CONTINUE;
}

void GtkMainView::freeTimer(gpointer timer) {
    delete static_cast<Timer*>(timer);
}

gboolean GtkMainView::onPostedMessage(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    GtkMainView* view = posted->view;
    {
        const std::lock_guard<std::mutex> lock(view->postMutex_);
        if (view->queued_.erase(posted->source) > 0)
            g_source_unref(posted->source);
    }
    std::unique_ptr<UiMessage> message(posted->message);
    posted->message = nullptr;
    if (view->owner_ != nullptr && view->window_ != nullptr)
        view->owner_->onMessage(std::move(message));
    return G_SOURCE_REMOVE;
}

void GtkMainView::freePosted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    delete posted->message;
    delete posted;
}

}  // namespace

std::unique_ptr<NativeMainView> makeMainView() {
    return std::make_unique<GtkMainView>();
}

}  // namespace dorevodar::platform
