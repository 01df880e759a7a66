// The web view of one window: a WebKitWebView on the web context its settings select, with the
// page scripts and the bridge, and the addresses of what it shows.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/gtk/bridge.hpp"

namespace morvex::host::gtk {

class GtkBackend;

class WebView {
  public:
    // `caller` fills in a call's window; the web view adds its label and the address the call
    // is judged by.
    WebView(GtkBackend& backend, const WindowSettings& settings,
            const std::vector<std::string>& scripts, Bridge::Caller caller);
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;
    ~WebView();

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    // Its window is being destroyed and the view with it: nothing of the view's may reach this
    // object any more.
    void detach();

    MaybeError navigate(const std::string& url);
    MaybeError eval(const std::string& script);
    // The top frame's current address.
    std::string url() const;

    // The last button press in the page, for a window drag the page asks for right after it.
    guint press_button() const { return press_button_; }
    guint32 press_time() const { return press_time_; }

  private:
    static MaybeError gone() { return std::string("the window has been closed"); }
    static void on_uri(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);

    GtkBackend& backend_;
    std::string label_;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<Bridge> bridge_;

    mutable std::mutex mutex_;
    std::string uri_;
    // The address of the document that is shown, the one its calls are judged by. The view's
    // address moves to a new one as soon as a navigation starts, while the old document can
    // still post; a call must never be judged by the address of the page that is coming.
    std::string document_uri_;
    guint press_button_ = 1;
    guint32 press_time_ = GDK_CURRENT_TIME;
};

}  // namespace morvex::host::gtk
