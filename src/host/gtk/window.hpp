// One native window: a GtkWindow with the window's settings, its controls and queries, and the
// events it reports to the core. Its page work goes to its web view.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/gtk/web_view.hpp"

namespace morvex::host::gtk {

class GtkBackend;

// enable_shared_from_this is needed because create() and the event path call shared_from_this(),
// so instances must be held by a std::shared_ptr.
class GtkWindowImpl : public WindowBackend, public std::enable_shared_from_this<GtkWindowImpl> {
  public:
    GtkWindowImpl(GtkBackend& backend, WindowSettings settings);
    ~GtkWindowImpl() override;

    // Makes the native window and its web view, which starts loading `start_url`.
    void create(const std::vector<std::string>& scripts, const std::string& start_url);

    // label and the is_* flags below that read settings_ report the construction settings, not the
    // live state of the GtkWindow.
    std::string label() const override { return settings_.label; }
    MaybeError maximize() override;
    MaybeError unmaximize() override;
    MaybeError minimize() override;
    MaybeError unminimize() override;
    MaybeError show() override;
    MaybeError hide() override;
    MaybeError set_focus() override;
    MaybeError close() override;
    MaybeError start_dragging() override;

    bool is_maximized() const override { return state_flag(GDK_WINDOW_STATE_MAXIMIZED); }
    bool is_minimized() const override { return state_flag(GDK_WINDOW_STATE_ICONIFIED); }
    bool is_fullscreen() const override { return state_flag(GDK_WINDOW_STATE_FULLSCREEN); }
    bool is_visible() const override;
    bool is_focused() const override;
    std::string title() const override;
    bool is_decorated() const override { return settings_.decorations; }
    bool is_resizable() const override { return settings_.resizable; }
    bool is_always_on_top() const override { return settings_.always_on_top; }
    bool is_closable() const override { return settings_.closable; }
    bool is_maximizable() const override { return settings_.maximizable; }
    bool is_minimizable() const override { return settings_.minimizable; }

    PhysicalSize inner_size() const override;
    // Outer size and position equal the inner ones, taken from configure events, with no frame
    // added.
    PhysicalSize outer_size() const override { return inner_size(); }
    PhysicalPosition inner_position() const override;
    PhysicalPosition outer_position() const override { return inner_position(); }
    double scale_factor() const override;
    std::optional<std::string> theme() const override;
    std::optional<MonitorInfo> current_monitor() const override;
    std::optional<MonitorInfo> primary_monitor() const override;
    std::vector<MonitorInfo> available_monitors() const override;
    std::optional<PhysicalPosition> cursor_position() const override;

    MaybeError navigate(const std::string& url) override;
    MaybeError eval(const std::string& script) override;
    std::string url() const override;

  private:
    static MaybeError gone() { return std::string("the window has been closed"); }
    // Tests one bit of the last window-state mask. Every flag reads false before the first
    // window-state-event arrives.
    bool state_flag(GdkWindowState flag) const {
        std::lock_guard lock(mutex_);
        return (state_ & flag) != 0;
    }
    MonitorInfo monitor_info(GdkMonitor* monitor) const;
    void apply_settings();
    void event(WindowEventKind kind);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);

    GtkBackend& backend_;
    WindowSettings settings_;
    // Null before create() and after destroy; each control checks it first.
    GtkWindow* window_ = nullptr;
    // Made in create() and kept after destroy; detach() stops it from reaching this window.
    std::unique_ptr<WebView> view_;

    // Guards the fields below: GTK handlers write them, and queries read them under the lock.
    mutable std::mutex mutex_;
    std::string title_;
    GdkWindowState state_ = static_cast<GdkWindowState>(0);
    bool visible_ = false;
    bool focused_ = false;
    // Logical position and size from the last configure event; scale_ is GTK's integer scale
    // factor.
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0, scale_ = 1;
    // False until the first configure event, so that event reports both Resized and Moved.
    bool have_geometry_ = false;
};

}  // namespace morvex::host::gtk
