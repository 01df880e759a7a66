/*
 * Wraps one WebKit web view: its content manager with the page scripts and bridge, its settings,
 * and signal handlers that track its address. Two addresses are kept under a mutex: uri_, the
 * address shown, and document_uri_, the committed document's, which each page call carries as
 * page_url. A commit also makes the core forget the listeners of this view's label. detach
 * disconnects the bridge and signals and clears the pointers, after which navigate and eval return
 * gone().
 */
#include "host/gtk/web_view.hpp"

#include "host/gtk/backend.hpp"
#include "host/gtk/page_scripts.hpp"
#include "host/log.hpp"

namespace morvex::host::gtk {

namespace {

constexpr std::string_view kHostTarget = "morvex_host";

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

}  // namespace

WebView::WebView(GtkBackend& backend, const WindowSettings& settings,
                 const std::vector<std::string>& scripts, Bridge::Caller caller)
    : backend_(backend), label_(settings.label) {
    content_ = webkit_user_content_manager_new();
    add_page_scripts(content_, backend_.secret(), label_, scripts);
    bridge_ =
        std::make_unique<Bridge>(backend_, [this, caller = std::move(caller)](Invocation& inv) {
            caller(inv);
            inv.webview_label = label_;
            std::lock_guard lock(mutex_);
            inv.page_url = document_uri_;
        });
    bridge_->attach(content_);

    auto* web_settings = webkit_settings_new();
    // Software rendering is all these machines have; the accelerated path costs memory for
    // nothing there.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
    webkit_settings_set_enable_javascript(web_settings, TRUE);
    // The web context is chosen by the window settings: the kept one or the ephemeral one.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         backend_.web_context(settings), "user-content-manager",
                                         content_, "settings", web_settings, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content_);  // the view keeps it

    // Every handler gets this as data, which is how detach removes them all at once.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

WebView::~WebView() {
    detach();
}

// After the first call both pointers are null, so calling it again, as the destructor does, does
// nothing.
void WebView::detach() {
    // The view and its content manager can outlive the window briefly.
    if (content_) bridge_->detach(content_);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    content_ = nullptr;
    view_ = nullptr;
}

MaybeError WebView::navigate(const std::string& url) {
    if (!view_) return gone();
    const char* current = webkit_web_view_get_uri(view_);
    // Loading the address already shown must load it again (a retry after a failure).
    if (current && url == current)
        webkit_web_view_reload(view_);
    else
        webkit_web_view_load_uri(view_, url.c_str());
    return std::nullopt;
}

MaybeError WebView::eval(const std::string& script) {
    if (!view_) return gone();
    // No cancellable or callback is given, so the script's result and any error are dropped.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return std::nullopt;
}

std::string WebView::url() const {
    std::lock_guard lock(mutex_);
    return uri_;
}

gboolean WebView::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* v = static_cast<WebView*>(self);
    // Records the button and time of the latest press; returning FALSE lets the view handle the
    // press as usual.
    v->press_button_ = e->button;
    v->press_time_ = e->time;
    return FALSE;
}

void WebView::on_uri(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* v = static_cast<WebView*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    std::lock_guard lock(v->mutex_);
    v->uri_ = uri ? uri : "";
    // Within one origin (history changes of the page, fragments) the document follows the
    // address at once; across origins only once the new document has been committed.
    if (same_origin(v->uri_, v->document_uri_)) v->document_uri_ = v->uri_;
}

void WebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* v = static_cast<WebView*>(self);
    // A new document: the listeners of the one before it are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        {
            const char* uri = webkit_web_view_get_uri(view);
            std::lock_guard lock(v->mutex_);
            v->document_uri_ = uri ? uri : "";
        }
        // Called after the lock is released, so the core is never entered with this view's mutex
        // held.
        v->backend_.core().forget_listeners(v->label_);
    }
    if (event == WEBKIT_LOAD_FINISHED && log::enabled(log::Level::Debug))
        log::write(log::Level::Debug, kHostTarget, "page loaded in window " + v->label_);
}

void WebView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* v = static_cast<WebView*>(self);
    if (log::enabled(log::Level::Error))
        log::write(log::Level::Error, kHostTarget,
                   "the web process of window " + v->label_ + " ended (reason " +
                       std::to_string(static_cast<int>(reason)) + ")");
}

}  // namespace morvex::host::gtk
