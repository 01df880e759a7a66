/*
 * Implements one native GTK top-level window for the host API. create() builds the GtkWindow,
 * applies the settings, embeds a WebView whose caller stamps each page call with this window,
 * connects the GTK signals to static handlers and starts loading the start address. The handlers
 * copy geometry, window state, focus and scale into fields guarded by mutex_, so the query methods
 * can read them under the lock, and they report changes to the core through event(). Controls and
 * page work check window_ or view_ first and return gone() once on_destroy has cleared window_.
 */
#include "host/gtk/window.hpp"

#include "host/gtk/backend.hpp"

namespace morvex::host::gtk {

// title_ can be built from settings_.title because settings_ is declared before title_, so it has
// already been moved in.
GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, WindowSettings settings)
    : backend_(backend), settings_(std::move(settings)), title_(settings_.title) {}

GtkWindowImpl::~GtkWindowImpl() = default;

void GtkWindowImpl::create(const std::vector<std::string>& scripts, const std::string& start_url) {
    auto* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(widget);
    // Settings go on before the window is shown, so the default size and geometry hints hold from
    // its first mapping.
    apply_settings();

    // The caller runs for each page call and calls shared_from_this(), so this object must already
    // be owned by a std::shared_ptr when create() runs; the Window holds only a weak reference to
    // the core.
    view_ = std::make_unique<WebView>(backend_, settings_, scripts, [this](Invocation& inv) {
        inv.window = Window(shared_from_this(), backend_.core().weak_from_this());
    });
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    // on_delete reports CloseRequested and lets GTK go on to emit destroy, which on_destroy
    // handles.
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), this);
    {
        // scale_ is seeded here under the lock; later changes come only through
        // notify::scale-factor.
        std::lock_guard lock(mutex_);
        scale_ = gtk_widget_get_scale_factor(widget);
    }

    view_->navigate(start_url);
    gtk_widget_show(view_->widget());
    // Maximize and fullscreen are requested before the window is shown, so it maps in that state.
    if (settings_.maximized) gtk_window_maximize(window_);
    if (settings_.fullscreen) gtk_window_fullscreen(window_);
    if (settings_.visible) {
        gtk_widget_show(widget);
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
}

void GtkWindowImpl::apply_settings() {
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_decorated(window_, settings_.decorations);
    gtk_window_set_resizable(window_, settings_.resizable);
    gtk_window_set_deletable(window_, settings_.closable);
    gtk_window_set_keep_above(window_, settings_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, settings_.skip_taskbar);
    gtk_window_set_default_size(window_, static_cast<int>(settings_.width),
                                static_cast<int>(settings_.height));
    GdkGeometry geometry{};
    int hints = 0;
    // Setting either bound enables the minimum-size hint, and the missing one becomes 0. For
    // example, min_width 400 with no min_height gives a minimum of 400×0.
    if (settings_.min_width || settings_.min_height) {
        geometry.min_width = static_cast<int>(settings_.min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings_.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings_.max_width || settings_.max_height) {
        // A missing maximum becomes G_MAXSHORT (32767), so only the axis that was given is
        // effectively limited.
        geometry.max_width = static_cast<int>(settings_.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(settings_.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    // Hints are applied only when some bound was set. The null geometry widget makes them apply to
    // the window itself.
    if (hints)
        gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
    if (settings_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
}

// --- controls --------------------------------------------------------------------------------

MaybeError GtkWindowImpl::maximize() {
    if (!window_) return gone();
    gtk_window_maximize(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::unmaximize() {
    if (!window_) return gone();
    gtk_window_unmaximize(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::minimize() {
    if (!window_) return gone();
    gtk_window_iconify(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::unminimize() {
    if (!window_) return gone();
    gtk_window_deiconify(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::show() {
    if (!window_) return gone();
    gtk_widget_show(GTK_WIDGET(window_));
    return std::nullopt;
}

MaybeError GtkWindowImpl::hide() {
    if (!window_) return gone();
    gtk_widget_hide(GTK_WIDGET(window_));
    return std::nullopt;
}

MaybeError GtkWindowImpl::set_focus() {
    if (!window_) return gone();
    gtk_window_present(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::close() {
    if (!window_) return gone();
    // Goes through delete-event, then destroy, as a close by the user does.
    gtk_window_close(window_);
    return std::nullopt;
}

MaybeError GtkWindowImpl::start_dragging() {
    if (!window_) return gone();
    // The drag starts from the pointer's current position and uses the button and timestamp of the
    // last press the WebView saw in the page, because a move drag is tied to the press that
    // started it.
    auto* display = gtk_widget_get_display(GTK_WIDGET(window_));
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return std::string("no pointer device to drag with");
    int x = 0, y = 0;
    // The null screen output is allowed; x and y receive the pointer position on its screen.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, static_cast<int>(view_->press_button()), x, y,
                               view_->press_time());
    return std::nullopt;
}

// --- page work -------------------------------------------------------------------------------

MaybeError GtkWindowImpl::navigate(const std::string& url) {
    if (!view_) return gone();
    return view_->navigate(url);
}

MaybeError GtkWindowImpl::eval(const std::string& script) {
    if (!view_) return gone();
    return view_->eval(script);
}

std::string GtkWindowImpl::url() const {
    // Returns an empty string only before create() has made the view.
    return view_ ? view_->url() : std::string();
}

// --- queries ---------------------------------------------------------------------------------

bool GtkWindowImpl::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool GtkWindowImpl::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

std::string GtkWindowImpl::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}

PhysicalSize GtkWindowImpl::inner_size() const {
    std::lock_guard lock(mutex_);
    // Configure events give logical pixels, and the integer scale turns them into physical ones.
    // For example, 800×600 at scale 2 gives 1600×1200. The result is 0×0 before the first
    // configure event.
    return {static_cast<std::uint32_t>(width_ * scale_),
            static_cast<std::uint32_t>(height_ * scale_)};
}

PhysicalPosition GtkWindowImpl::inner_position() const {
    std::lock_guard lock(mutex_);
    // Same scaling as inner_size: position (100, 50) at scale 2 gives (200, 100).
    return {x_ * scale_, y_ * scale_};
}

double GtkWindowImpl::scale_factor() const {
    std::lock_guard lock(mutex_);
    return scale_;
}

std::optional<std::string> GtkWindowImpl::theme() const {
    if (!window_) return std::nullopt;
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    // The window counts as dark if the prefer-dark setting is on or the theme name ends in
    // "-dark". g_object_get hands back a copy of the string, which is freed just after.
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return std::string(is_dark ? "dark" : "light");
}

MonitorInfo GtkWindowImpl::monitor_info(GdkMonitor* monitor) const {
    MonitorInfo m;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geo{}, work{};
    // Geometry and work area come in logical pixels and are multiplied by the monitor's own
    // integer scale. m.name stays at its default when the monitor reports no model.
    gdk_monitor_get_geometry(monitor, &geo);
    gdk_monitor_get_workarea(monitor, &work);
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.size = {static_cast<std::uint32_t>(geo.width * scale),
              static_cast<std::uint32_t>(geo.height * scale)};
    m.position = {geo.x * scale, geo.y * scale};
    m.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                        static_cast<std::uint32_t>(work.height * scale)};
    m.work_area_position = {work.x * scale, work.y * scale};
    m.scale_factor = scale;
    return m;
}

std::optional<MonitorInfo> GtkWindowImpl::current_monitor() const {
    if (!window_) return std::nullopt;
    auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    // There is no GdkWindow until the widget is realized, so this returns nullopt before then and
    // after destroy.
    if (!gdk_window) return std::nullopt;
    auto* monitor =
        gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
}

std::optional<MonitorInfo> GtkWindowImpl::primary_monitor() const {
    auto* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    auto* monitor = gdk_display_get_primary_monitor(display);
    // Some displays report no primary monitor; the first monitor is used instead, and nullopt is
    // returned only when there are none.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
}

std::vector<MonitorInfo> GtkWindowImpl::available_monitors() const {
    std::vector<MonitorInfo> out;
    auto* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    return out;
}

std::optional<PhysicalPosition> GtkWindowImpl::cursor_position() const {
    auto* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Pointer coordinates are scaled by this window's scale factor. It is copied under the lock so
    // the lock is not held for the multiplication.
    int scale = 1;
    {
        std::lock_guard lock(mutex_);
        scale = scale_;
    }
    return PhysicalPosition{x * scale, y * scale};
}

// --- events ----------------------------------------------------------------------------------

void GtkWindowImpl::event(WindowEventKind kind) {
    // Hands a shared reference of this window to the core, so it needs the same shared ownership
    // as create().
    backend_.core().window_event(shared_from_this(), WindowEvent{kind});
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->event(WindowEventKind::CloseRequested);
    return FALSE;  // nothing holds a close back
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // keep holds a strong reference, so the object stays alive until this handler returns even if
    // window_destroyed drops the other references.
    auto keep = w->shared_from_this();
    // The view is detached before window_ is cleared, so nothing from the dying WebView reaches
    // this object, and later controls return gone().
    if (w->view_) w->view_->detach();
    w->window_ = nullptr;
    {
        std::lock_guard lock(w->mutex_);
        // Cleared so that queries on a destroyed window report it as hidden and unfocused.
        w->visible_ = false;
        w->focused_ = false;
    }
    w->backend_.window_destroyed(keep);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    bool resized = false, moved = false;
    {
        std::lock_guard lock(w->mutex_);
        // Before the first configure event, have_geometry_ is false, so that event counts as both
        // a resize and a move. After that, only a real change counts.
        resized = !w->have_geometry_ || e->width != w->width_ || e->height != w->height_;
        moved = !w->have_geometry_ || e->x != w->x_ || e->y != w->y_;
        w->have_geometry_ = true;
        w->x_ = e->x;
        w->y_ = e->y;
        w->width_ = e->width;
        w->height_ = e->height;
    }
    // Events are sent after the lock is released, because the core may call back into queries that
    // lock the non-recursive mutex_.
    if (resized) w->event(WindowEventKind::Resized);
    if (moved) w->event(WindowEventKind::Moved);
    return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    std::lock_guard lock(w->mutex_);
    // Stores the whole state mask that is_maximized, is_minimized and is_fullscreen test. No event
    // is sent for state changes.
    w->state_ = e->new_window_state;
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    {
        std::lock_guard lock(w->mutex_);
        // The flag is set before the event is sent, so a Focused handler already sees is_focused()
        // return true.
        w->focused_ = true;
    }
    w->event(WindowEventKind::Focused);
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    {
        std::lock_guard lock(w->mutex_);
        w->focused_ = false;
    }
    w->event(WindowEventKind::Unfocused);
    return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // The scale may change after destroy has cleared window_; that change is ignored.
    if (!w->window_) return;
    {
        std::lock_guard lock(w->mutex_);
        w->scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(w->window_));
    }
    w->event(WindowEventKind::ScaleFactorChanged);
}

}  // namespace morvex::host::gtk
