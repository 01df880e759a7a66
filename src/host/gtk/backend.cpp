/*
 * Drives the GTK main loop for the host. `init` opens the display and sets the default window
 * icon. `run` creates the configured windows, calls `on_ready`, and runs the loop until an exit
 * request or the last window's destruction quits it. Other threads reach the loop through `post`
 * and `request_exit`, which queue idle sources. The window list, the exit state and `ended_` are
 * shared under `mutex_`, and `ended_` makes both of those return false once `run` has returned.
 * Web contexts are made lazily, one for kept data and one ephemeral.
 */
#include "host/gtk/backend.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "host/gtk/page_scripts.hpp"
#include "host/gtk/schemes.hpp"
#include "host/gtk/web_context.hpp"
#include "host/gtk/window.hpp"

namespace morvex::host::gtk {

namespace {

// Names the display the way GTK was asked to use it: the display argument first, then `DISPLAY`.
std::string display_error() {
    const char* name = gdk_get_display_arg_name();
    if (!name || !*name) name = std::getenv("DISPLAY");
    if (!name || !*name) return "cannot open display: DISPLAY is not set";
    return std::string("cannot open display: ") + name;
}

}  // namespace

// Records the constructing thread's id for `on_main_thread`. The loop is created here but only
// runs inside `run`.
GtkBackend::GtkBackend()
    : main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkBackend::~GtkBackend() {
    if (loop_) g_main_loop_unref(loop_);
}

MaybeError GtkBackend::init(AppCore& core) {
    core_ = &core;
    if (!gtk_init_check(nullptr, nullptr)) return display_error();
    secret_ = random_secret();

    // The length check needs width × height × 4 RGBA bytes, for example 4096 for a 32×32 icon.
    // Widening to `std::size_t` first keeps the product from overflowing.
    if (auto& icon = core.context().default_window_icon;
        icon && icon->width && icon->height &&
        icon->rgba.size() >= std::size_t{icon->width} * icon->height * 4) {
        // The bytes live in the program image, so the pixbuf borrows them.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
        // The default icon takes its own reference, so the local one is dropped right after.
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    return std::nullopt;
}

WebKitWebContext* GtkBackend::web_context(const WindowSettings& settings) {
    // One cached context per kind, picked by the incognito flag. Schemes are registered only when
    // a context is first made.
    WebKitWebContext*& slot = settings.incognito ? ephemeral_context_ : kept_context_;
    if (slot) return slot;
    if (!settings.incognito) {
        const auto& config = core_->context().config;
        std::variant<WebKitWebContext*, std::string> made = std::string("no home folder is known");
        if (auto folders = website_data_folders(config.identifier))
            made = new_kept_context(*folders);
        if (auto* context = std::get_if<WebKitWebContext*>(&made)) {
            slot = *context;
        } else {
            // The window still opens; its pages just keep nothing. The log is not set up yet
            // while the windows are made, so this goes to the standard error stream.
            std::cerr << config.product_name
                      << ": the pages' data cannot be kept: " << std::get<std::string>(made)
                      << std::endl;
        }
    }
    // The fallback when the kept context could not be made; that window's pages then keep nothing.
    if (!slot) slot = new_ephemeral_context();
    register_schemes(slot, *this);
    return slot;
}

int GtkBackend::run(const std::function<void()>& on_ready) {
    auto scripts = core_->page_scripts();
    for (auto& ws : core_->context().config.app.windows) {
        if (!ws.create) continue;
        auto w = std::make_shared<GtkWindowImpl>(*this, ws);
        {
            std::lock_guard lock(mutex_);
            windows_.push_back(w);
        }
        w->create(scripts, core_->content_url(ws.url));
    }
    on_ready();
    bool run_loop = true;
    {
        std::lock_guard lock(mutex_);
        // The loop is skipped when `on_ready` or window creation already asked to exit, or when no
        // window was created.
        if (exit_requested_ || windows_.empty()) run_loop = false;
    }
    if (run_loop) g_main_loop_run(loop_);
    std::lock_guard lock(mutex_);
    // From here on `post` and `request_exit` refuse, because no loop will run their sources.
    ended_ = true;
    return exit_code_;
}

bool GtkBackend::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_ || !loop_) return false;
    // Owned by the idle source; the destroy callback frees it whether or not the task ever ran.
    auto* fn = new std::function<void()>(std::move(task));
    // Always queued, never run inline: a task posted from the main thread runs after the
    // current work, as one posted from elsewhere does.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

bool GtkBackend::request_exit(int code) {
    std::lock_guard lock(mutex_);
    if (ended_ || !loop_) return false;
    // The first requested code wins; later requests only queue another quit.
    if (!exit_requested_) {
        exit_requested_ = true;
        exit_code_ = code;
    }
    // An idle source, so a request made before the loop has started still ends it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_),
        [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    return true;
}

std::shared_ptr<WindowBackend> GtkBackend::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::shared_ptr<WindowBackend>> GtkBackend::windows() {
    std::lock_guard lock(mutex_);
    // A snapshot copy, so callers iterate without the lock while windows may be destroyed.
    return {windows_.begin(), windows_.end()};
}

void GtkBackend::hide_all() {
    // Runs on the main thread at exit; elsewhere the windows are left to the process end.
    if (!on_main_thread()) return;
    for (auto& w : windows()) w->hide();
}

void GtkBackend::window_destroyed(const std::shared_ptr<GtkWindowImpl>& w) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        // The event is delivered outside the lock, so its handlers may call back into the backend.
        std::erase(windows_, w);
        last = windows_.empty();
    }
    core_->window_event(w, WindowEvent{WindowEventKind::Destroyed});
    if (last) {
        std::lock_guard lock(mutex_);
        // Closing the last window ends the loop with code 0 unless an exit code was already
        // requested.
        if (!exit_requested_) {
            exit_requested_ = true;
            exit_code_ = 0;
        }
        g_main_loop_quit(loop_);
    }
}

std::unique_ptr<Backend> make_backend() {
    return std::make_unique<GtkBackend>();
}

}  // namespace morvex::host::gtk
