#include "host/gtk/backend.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/log.hpp"

namespace morvex::host::gtk {

namespace {

constexpr std::string_view kHostTarget = "morvex_host";
constexpr const char* kBridgeName = "morvex";

std::string random_secret() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // getrandom is always there on the kernels we run on; GLib's generator is the
        // fall-back.
        for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(g_random_int());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The host bootstrap: the page API's private channel to the host. It keeps the per-run secret
// and the captured message handler in a closure, so a frame that posts to the handler directly
// cannot produce a call the host accepts, and nothing the page patches later sees the secret.
std::string bootstrap_script(const std::string& secret, const std::string& label) {
    nlohmann::json label_json = label;
    return R"JS((function () {
  "use strict";
  if (window.__MORVEX_IPC__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvex;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify;
  var secret = ")JS" +
           secret +
           R"JS(";
  var handlers = Object.create(null);
  var nextId = (Math.floor(Math.random() * 0x3fffffff) + 1) * 64;
  var errorText = function (e) {
    return e && typeof e.message === "string" ? e.message : e;
  };
  var ipc = {
    label: )JS" +
           label_json.dump() +
           R"JS(,
    invoke: function (cmd, args) {
      var argsText = args === undefined ? undefined : stringify(args);
      if (argsText === undefined) argsText = "{}";
      var message = '{"secret":"' + secret + '","cmd":' + stringify(String(cmd)) +
        ',"args":' + argsText + "}";
      return post(message).then(undefined, function (e) { throw errorText(e); });
    },
    registerHandler: function (fn) {
      var id = nextId++;
      handlers[id] = fn;
      return id;
    },
    unregisterHandler: function (id) {
      delete handlers[id];
    },
    dispatchEvent: function (id, eventName, payload) {
      var fn = handlers[id];
      if (typeof fn !== "function") return;
      try {
        fn({ event: eventName, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.freeze(ipc);
  Object.defineProperty(window, "__MORVEX_IPC__", {
    value: ipc, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

// Scheme, host and port equal (both addresses parse).
bool same_origin(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    GUri* ua = g_uri_parse(a.c_str(), G_URI_FLAGS_NONE, nullptr);
    GUri* ub = g_uri_parse(b.c_str(), G_URI_FLAGS_NONE, nullptr);
    bool same = false;
    if (ua && ub) {
        const char* ha = g_uri_get_host(ua);
        const char* hb = g_uri_get_host(ub);
        same = g_ascii_strcasecmp(g_uri_get_scheme(ua), g_uri_get_scheme(ub)) == 0 &&
               g_strcmp0(ha, hb) == 0 && g_uri_get_port(ua) == g_uri_get_port(ub);
    }
    if (ua) g_uri_unref(ua);
    if (ub) g_uri_unref(ub);
    return same;
}

std::string display_error() {
    const char* name = gdk_get_display_arg_name();
    if (!name || !*name) name = std::getenv("DISPLAY");
    if (!name || !*name) return "cannot open display: DISPLAY is not set";
    return std::string("cannot open display: ") + name;
}

class GtkBackendImpl;

// --- the window ------------------------------------------------------------------------------

class GtkWindowImpl : public WindowBackend, public std::enable_shared_from_this<GtkWindowImpl> {
  public:
    GtkWindowImpl(GtkBackendImpl& backend, WindowSettings settings)
        : backend_(backend), settings_(std::move(settings)), title_(settings_.title) {}
    ~GtkWindowImpl() override = default;

    void create(WebKitWebContext* context, const std::vector<std::string>& scripts,
                const std::string& start_url);

    std::string label() const override { return settings_.label; }
    MaybeError maximize() override {
        if (!window_) return gone();
        gtk_window_maximize(window_);
        return std::nullopt;
    }
    MaybeError unmaximize() override {
        if (!window_) return gone();
        gtk_window_unmaximize(window_);
        return std::nullopt;
    }
    MaybeError minimize() override {
        if (!window_) return gone();
        gtk_window_iconify(window_);
        return std::nullopt;
    }
    MaybeError unminimize() override {
        if (!window_) return gone();
        gtk_window_deiconify(window_);
        return std::nullopt;
    }
    MaybeError show() override {
        if (!window_) return gone();
        gtk_widget_show(GTK_WIDGET(window_));
        return std::nullopt;
    }
    MaybeError hide() override {
        if (!window_) return gone();
        gtk_widget_hide(GTK_WIDGET(window_));
        return std::nullopt;
    }
    MaybeError set_focus() override {
        if (!window_) return gone();
        gtk_window_present(window_);
        return std::nullopt;
    }
    MaybeError close() override {
        if (!window_) return gone();
        // Goes through delete-event, then destroy, as a close by the user does.
        gtk_window_close(window_);
        return std::nullopt;
    }
    MaybeError start_dragging() override;

    bool is_maximized() const override { return state_flag(GDK_WINDOW_STATE_MAXIMIZED); }
    bool is_minimized() const override { return state_flag(GDK_WINDOW_STATE_ICONIFIED); }
    bool is_fullscreen() const override { return state_flag(GDK_WINDOW_STATE_FULLSCREEN); }
    bool is_visible() const override {
        std::lock_guard lock(mutex_);
        return visible_;
    }
    bool is_focused() const override {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    std::string title() const override {
        std::lock_guard lock(mutex_);
        return title_;
    }
    bool is_decorated() const override { return settings_.decorations; }
    bool is_resizable() const override { return settings_.resizable; }
    bool is_always_on_top() const override { return settings_.always_on_top; }
    bool is_closable() const override { return settings_.closable; }
    bool is_maximizable() const override { return settings_.maximizable; }
    bool is_minimizable() const override { return settings_.minimizable; }

    PhysicalSize inner_size() const override {
        std::lock_guard lock(mutex_);
        return {static_cast<std::uint32_t>(width_ * scale_),
                static_cast<std::uint32_t>(height_ * scale_)};
    }
    PhysicalSize outer_size() const override { return inner_size(); }
    PhysicalPosition inner_position() const override {
        std::lock_guard lock(mutex_);
        return {x_ * scale_, y_ * scale_};
    }
    PhysicalPosition outer_position() const override { return inner_position(); }
    double scale_factor() const override {
        std::lock_guard lock(mutex_);
        return scale_;
    }
    std::optional<std::string> theme() const override;
    std::optional<MonitorInfo> current_monitor() const override;
    std::optional<MonitorInfo> primary_monitor() const override;
    std::vector<MonitorInfo> available_monitors() const override;
    std::optional<PhysicalPosition> cursor_position() const override;

    MaybeError navigate(const std::string& url) override {
        if (!view_) return gone();
        const char* current = webkit_web_view_get_uri(view_);
        // Loading the address already shown must load it again (a retry after a failure).
        if (current && url == current)
            webkit_web_view_reload(view_);
        else
            webkit_web_view_load_uri(view_, url.c_str());
        return std::nullopt;
    }
    MaybeError eval(const std::string& script) override {
        if (!view_) return gone();
        webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return std::nullopt;
    }
    std::string url() const override {
        std::lock_guard lock(mutex_);
        return uri_;
    }

    GtkWindow* native() const { return window_; }

  private:
    static MaybeError gone() { return std::string("the window has been closed"); }
    bool state_flag(GdkWindowState flag) const {
        std::lock_guard lock(mutex_);
        return (state_ & flag) != 0;
    }
    MonitorInfo monitor_info(GdkMonitor* monitor) const;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
    static void on_uri(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);

    void event(WindowEventKind kind);

    GtkBackendImpl& backend_;
    WindowSettings settings_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::string secret_;

    mutable std::mutex mutex_;
    std::string title_;
    std::string uri_;
    // The address of the document that is shown, the one its calls are judged by. The view's
    // address moves to a new one as soon as a navigation starts, while the old document can
    // still post; a call must never be judged by the address of the page that is coming.
    std::string document_uri_;
    GdkWindowState state_ = static_cast<GdkWindowState>(0);
    bool visible_ = false;
    bool focused_ = false;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0, scale_ = 1;
    bool have_geometry_ = false;
    // The last button press in the page, for a drag the page asks for right after it.
    guint press_button_ = 1;
    guint32 press_time_ = GDK_CURRENT_TIME;
};

// --- the backend -----------------------------------------------------------------------------

class GtkBackendImpl : public Backend {
  public:
    // Created on the main thread. The loop exists from the start, so that work posted while
    // the facilities initialize runs once it turns.
    GtkBackendImpl()
        : main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GtkBackendImpl() override {
        if (loop_) g_main_loop_unref(loop_);
    }

    MaybeError init(AppCore& core) override;
    int run(const std::function<void()>& on_ready) override;
    bool post(std::function<void()> task) override;
    bool request_exit(int code) override;
    std::shared_ptr<WindowBackend> window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        for (auto& w : windows_)
            if (w->label() == label) return w;
        return nullptr;
    }
    std::vector<std::shared_ptr<WindowBackend>> windows() override {
        std::lock_guard lock(mutex_);
        return {windows_.begin(), windows_.end()};
    }
    void hide_all() override {
        // Runs on the main thread at exit; elsewhere the windows are left to the process end.
        if (!on_main_thread()) return;
        for (auto& w : windows()) w->hide();
    }

    AppCore& core() { return *core_; }
    const std::string& secret() const { return secret_; }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Runs `fn` now when on the main thread, else queues it; false when it cannot run.
    bool on_main(std::function<void()> fn) {
        if (on_main_thread()) {
            fn();
            return true;
        }
        return post(std::move(fn));
    }
    void window_destroyed(const std::shared_ptr<GtkWindowImpl>& w);

  private:
    static void serve_content(WebKitURISchemeRequest* request, gpointer self);
    static void serve_custom(WebKitURISchemeRequest* request, gpointer self);

    AppCore* core_ = nullptr;
    std::thread::id main_thread_;
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::string secret_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
    bool ended_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

// --- scheme requests -------------------------------------------------------------------------

// Deletes on the main thread, where GObjects of the web view may be touched; once the loop has
// ended, a value released elsewhere is left to the process end.
template <class T>
std::shared_ptr<T> main_thread_owned(GtkBackendImpl* backend, T* value);

// One pending scheme request; finished exactly once, on the main thread.
struct PendingRequest {
    WebKitURISchemeRequest* request;  // owned reference
    bool finished = false;

    explicit PendingRequest(WebKitURISchemeRequest* r) : request(r) {}
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    void finish(SchemeResponse response) {
        if (finished) return;
        finished = true;
        auto* stream = g_memory_input_stream_new_from_data(
            g_memdup2(response.body.data(), response.body.size()),
            static_cast<gssize>(response.body.size()), g_free);
        auto* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        g_object_unref(stream);
        const char* reason = soup_status_get_phrase(static_cast<guint>(response.status));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status),
                                              reason && *reason ? reason : nullptr);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string content_type;
        for (auto& [name, value] : response.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
                content_type = value;
            else
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        if (!content_type.empty())
            webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
    }

    ~PendingRequest() {
        if (!finished) {
            // A responder dropped without an answer must not leave the page loading forever.
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        }
        g_object_unref(request);
    }
};

SchemeRequest to_scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    out.uri = uri ? uri : "";
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value))
            out.headers.emplace_back(name, value ? value : "");
    }
    if (auto* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[16384];
        for (;;) {
            gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            out.body.insert(out.body.end(), buffer, buffer + n);
        }
        g_object_unref(body);
    }
    return out;
}

SchemeResponse plain_response(int status, std::string_view text) {
    SchemeResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body.assign(text.begin(), text.end());
    return r;
}

void GtkBackendImpl::serve_content(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackendImpl*>(self);
    PendingRequest pending(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    std::string path;
    bool ours = false;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
        if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
            const char* host = g_uri_get_host(parsed);
            ours = host && kContentHost == host;
            path = g_uri_get_path(parsed);
            g_uri_unref(parsed);
        }
    }
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty() || path.back() == '/') path += "index.html";
    const auto& assets = backend->core().context().assets;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (ours && assets) bytes = assets->get("/" + path);
    if (!bytes) {
        pending.finish(plain_response(404, "not found"));
        return;
    }
    SchemeResponse r;
    r.headers.emplace_back("Content-Type", content_type_for(path));
    r.body = std::move(*bytes);
    pending.finish(std::move(r));
}

void GtkBackendImpl::serve_custom(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackendImpl*>(self);
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    SchemeRequest req = to_scheme_request(request);
    auto pending = main_thread_owned(
        backend, new PendingRequest(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
    SchemeResponder responder([backend, pending](SchemeResponse response) mutable {
        if (backend->on_main_thread()) {
            pending->finish(std::move(response));
            return;
        }
        backend->post([pending, response = std::move(response)]() mutable {
            pending->finish(std::move(response));
        });
    });
    if (!backend->core().handle_scheme(scheme ? scheme : "", req, std::move(responder)))
        pending->finish(plain_response(404, "not found"));
}

template <class T>
std::shared_ptr<T> main_thread_owned(GtkBackendImpl* backend, T* value) {
    return std::shared_ptr<T>(value, [backend](T* p) {
        if (backend->on_main_thread()) {
            delete p;
            return;
        }
        // When the loop has ended the task is dropped unrun and `p` stays with the process.
        backend->post([p] { delete p; });
    });
}

// --- backend ---------------------------------------------------------------------------------

MaybeError GtkBackendImpl::init(AppCore& core) {
    core_ = &core;
    if (!gtk_init_check(nullptr, nullptr)) return display_error();
    secret_ = random_secret();

    // Nothing of the pages' data is kept between runs, and nothing lands in WebKit's default
    // per-program folders.
    context_ = webkit_web_context_new_ephemeral();
    auto* security = webkit_web_context_get_security_manager(context_);
    const std::string content_scheme(kContentScheme);
    webkit_web_context_register_uri_scheme(context_, content_scheme.c_str(), serve_content, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, content_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, content_scheme.c_str());
    for (auto& scheme : core.custom_schemes()) {
        webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_custom, this,
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    if (auto& icon = core.context().default_window_icon;
        icon && icon->width && icon->height &&
        icon->rgba.size() >= std::size_t{icon->width} * icon->height * 4) {
        // The bytes live in the program image, so the pixbuf borrows them.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    return std::nullopt;
}

int GtkBackendImpl::run(const std::function<void()>& on_ready) {
    auto scripts = core_->page_scripts();
    for (auto& ws : core_->context().config.app.windows) {
        if (!ws.create) continue;
        auto w = std::make_shared<GtkWindowImpl>(*this, ws);
        {
            std::lock_guard lock(mutex_);
            windows_.push_back(w);
        }
        w->create(context_, scripts, core_->content_url(ws.url));
    }
    on_ready();
    bool run_loop = true;
    {
        std::lock_guard lock(mutex_);
        if (exit_requested_ || windows_.empty()) run_loop = false;
    }
    if (run_loop) g_main_loop_run(loop_);
    std::lock_guard lock(mutex_);
    ended_ = true;
    return exit_code_;
}

bool GtkBackendImpl::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_ || !loop_) return false;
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

bool GtkBackendImpl::request_exit(int code) {
    std::lock_guard lock(mutex_);
    if (ended_ || !loop_) return false;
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

void GtkBackendImpl::window_destroyed(const std::shared_ptr<GtkWindowImpl>& w) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase(windows_, w);
        last = windows_.empty();
    }
    core_->window_event(w, WindowEvent{WindowEventKind::Destroyed});
    if (last) {
        std::lock_guard lock(mutex_);
        if (!exit_requested_) {
            exit_requested_ = true;
            exit_code_ = 0;
        }
        g_main_loop_quit(loop_);
    }
}

// --- window ----------------------------------------------------------------------------------

void GtkWindowImpl::create(WebKitWebContext* context, const std::vector<std::string>& scripts,
                           const std::string& start_url) {
    auto* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(widget);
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
    if (settings_.min_width || settings_.min_height) {
        geometry.min_width = static_cast<int>(settings_.min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings_.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings_.max_width || settings_.max_height) {
        geometry.max_width = static_cast<int>(settings_.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(settings_.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
    if (settings_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    content_ = webkit_user_content_manager_new();
    secret_ = backend_.secret();
    auto add_script = [&](const std::string& source) {
        auto* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    add_script(bootstrap_script(secret_, settings_.label));
    for (auto& s : scripts) add_script(s);
    g_signal_connect(content_, "script-message-with-reply-received::morvex", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeName,
                                                                           nullptr);

    auto* settings = webkit_settings_new();
    // Software rendering is all these machines have; the accelerated path costs memory for
    // nothing there.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, settings_.devtools);
    webkit_settings_set_enable_javascript(settings, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content_, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content_);  // the view keeps it

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    {
        std::lock_guard lock(mutex_);
        scale_ = gtk_widget_get_scale_factor(widget);
    }

    webkit_web_view_load_uri(view_, start_url.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (settings_.maximized) gtk_window_maximize(window_);
    if (settings_.fullscreen) gtk_window_fullscreen(window_);
    if (settings_.visible) {
        gtk_widget_show(widget);
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
}

void GtkWindowImpl::event(WindowEventKind kind) {
    backend_.core().window_event(shared_from_this(), WindowEvent{kind});
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->event(WindowEventKind::CloseRequested);
    return FALSE;  // nothing holds a close back
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    auto keep = w->shared_from_this();
    // The view and its content manager can outlive this window briefly; nothing of theirs may
    // reach it any more.
    if (w->content_) g_signal_handlers_disconnect_by_data(w->content_, w);
    if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
    w->content_ = nullptr;
    w->window_ = nullptr;
    w->view_ = nullptr;
    {
        std::lock_guard lock(w->mutex_);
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
        resized = !w->have_geometry_ || e->width != w->width_ || e->height != w->height_;
        moved = !w->have_geometry_ || e->x != w->x_ || e->y != w->y_;
        w->have_geometry_ = true;
        w->x_ = e->x;
        w->y_ = e->y;
        w->width_ = e->width;
        w->height_ = e->height;
    }
    if (resized) w->event(WindowEventKind::Resized);
    if (moved) w->event(WindowEventKind::Moved);
    return FALSE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    std::lock_guard lock(w->mutex_);
    w->state_ = e->new_window_state;
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    {
        std::lock_guard lock(w->mutex_);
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
    if (!w->window_) return;
    {
        std::lock_guard lock(w->mutex_);
        w->scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(w->window_));
    }
    w->event(WindowEventKind::ScaleFactorChanged);
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->press_button_ = e->button;
    w->press_time_ = e->time;
    return FALSE;
}

void GtkWindowImpl::on_uri(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    std::lock_guard lock(w->mutex_);
    w->uri_ = uri ? uri : "";
    // Within one origin (history changes of the page, fragments) the document follows the
    // address at once; across origins only once the new document has been committed.
    if (same_origin(w->uri_, w->document_uri_)) w->document_uri_ = w->uri_;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // A new document: the listeners of the one before it are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        {
            const char* uri = webkit_web_view_get_uri(w->view_);
            std::lock_guard lock(w->mutex_);
            w->document_uri_ = uri ? uri : "";
        }
        w->backend_.core().forget_listeners(w->label());
    }
    if (event == WEBKIT_LOAD_FINISHED && log::enabled(log::Level::Debug))
        log::write(log::Level::Debug, kHostTarget, "page loaded in window " + w->label());
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (log::enabled(log::Level::Error))
        log::write(log::Level::Error, kHostTarget,
                   "the web process of window " + w->label() + " ended (reason " +
                       std::to_string(static_cast<int>(reason)) + ")");
}

MaybeError GtkWindowImpl::start_dragging() {
    if (!window_) return gone();
    auto* display = gtk_widget_get_display(GTK_WIDGET(window_));
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return std::string("no pointer device to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, static_cast<int>(press_button_), x, y, press_time_);
    return std::nullopt;
}

std::optional<std::string> GtkWindowImpl::theme() const {
    if (!window_) return std::nullopt;
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return std::string(is_dark ? "dark" : "light");
}

MonitorInfo GtkWindowImpl::monitor_info(GdkMonitor* monitor) const {
    MonitorInfo m;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geo{}, work{};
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
    int scale = 1;
    {
        std::lock_guard lock(mutex_);
        scale = scale_;
    }
    return PhysicalPosition{x * scale, y * scale};
}

// --- the bridge ------------------------------------------------------------------------------

// Keeps the reply (and the script context its values are made in) until the call is answered.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, const nlohmann::json& value) {
        if (ok) {
            std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* v = jsc_value_new_from_json(context, text.c_str());
            if (!v) v = jsc_value_new_null(context);
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            std::string text =
                value.is_string()
                    ? value.get<std::string>()
                    : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
    }
    const nlohmann::json* secret =
        message.is_object() && message.contains("secret") ? &message["secret"] : nullptr;
    if (!secret || !secret->is_string() || secret->get<std::string>() != w->secret_ ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(
            reply, "the call did not come through the page API");
        return TRUE;
    }
    GtkBackendImpl* backend = &w->backend_;
    auto pending = main_thread_owned(
        backend, new PendingReply(webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))));

    Invocation inv;
    inv.command = message["cmd"].get<std::string>();
    inv.args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    inv.window = Window(w->shared_from_this(), backend->core().weak_from_this());
    inv.webview_label = w->label();
    {
        std::lock_guard lock(w->mutex_);
        inv.page_url = w->document_uri_;
    }
    inv.responder = Responder([backend, pending](bool ok, nlohmann::json answer) mutable {
        if (backend->on_main_thread()) {
            pending->answer(ok, answer);
            return;
        }
        backend->post([pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); });
    });
    backend->core().dispatch(std::move(inv));
    return TRUE;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    std::string ext;
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        ext = std::string(path.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
    };
    for (auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

std::unique_ptr<Backend> make_backend() {
    return std::make_unique<GtkBackendImpl>();
}

std::string build_and_run(AppContext context, Builder builder) {
    auto core = std::make_shared<AppCore>(std::move(context), std::move(builder), make_backend());
    if (auto err = core->build()) return *err;
    int code = core->run();
    log::flush();
    std::fflush(nullptr);
    // Detached threads of the shell may still run; nothing of theirs needs to finish.
    std::_Exit(code);
}

}  // namespace morvex::host::gtk
