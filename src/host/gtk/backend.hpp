// The host's GTK 3 + WebKitGTK 4.1 backend: the GTK main loop and one window per configured
// window, each with one web view. It lives in the module that only an instance which opens a
// window loads (module.cpp), so none of it runs in a later start.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/core.hpp"

namespace morvex::host::gtk {

class GtkWindowImpl;

class GtkBackend : public Backend {
  public:
    // Created on the main thread. The loop exists from the start, so that work posted before
    // it turns runs once it does.
    GtkBackend();
    ~GtkBackend() override;

    MaybeError init(AppCore& core) override;
    int run(const std::function<void()>& on_ready) override;
    bool post(std::function<void()> task) override;
    bool request_exit(int code) override;
    std::shared_ptr<WindowBackend> window(std::string_view label) override;
    std::vector<std::shared_ptr<WindowBackend>> windows() override;
    void hide_all() override;

    AppCore& core() { return *core_; }
    // The per-run secret of the page API's channel to the host.
    const std::string& secret() const { return secret_; }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // The web context for a window of these settings: one that keeps the pages' data, or an
    // ephemeral one for an incognito window. Made on first use, with the schemes registered.
    WebKitWebContext* web_context(const WindowSettings& settings);
    void window_destroyed(const std::shared_ptr<GtkWindowImpl>& w);

  private:
    AppCore* core_ = nullptr;
    std::thread::id main_thread_;
    GMainLoop* loop_ = nullptr;
    WebKitWebContext* kept_context_ = nullptr;
    WebKitWebContext* ephemeral_context_ = nullptr;
    std::string secret_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
    bool ended_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

// A value released on the main thread, where GObjects of the web view may be touched; once the
// loop has ended, one released elsewhere is left to the process end.
template <class T>
std::shared_ptr<T> main_thread_owned(GtkBackend* backend, T* value) {
    return std::shared_ptr<T>(value, [backend](T* p) {
        if (backend->on_main_thread()) {
            delete p;
            return;
        }
        backend->post([p] { delete p; });
    });
}

std::unique_ptr<Backend> make_backend();

}  // namespace morvex::host::gtk
