// A window-less backend of the host API: a real event loop on its own thread and windows that
// record what was asked of them. Used by the tests of the shell's logic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/core.hpp"

namespace morvex::host::headless {

class HeadlessBackend;

class HeadlessWindow : public WindowBackend {
  public:
    HeadlessWindow(HeadlessBackend& backend, WindowSettings settings);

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
    bool is_maximized() const override;
    bool is_minimized() const override;
    bool is_visible() const override;
    bool is_focused() const override;
    std::string title() const override { return settings_.title; }
    bool is_decorated() const override { return settings_.decorations; }
    bool is_resizable() const override { return settings_.resizable; }
    PhysicalSize inner_size() const override {
        return {static_cast<std::uint32_t>(settings_.width),
                static_cast<std::uint32_t>(settings_.height)};
    }
    PhysicalSize outer_size() const override { return inner_size(); }
    MaybeError navigate(const std::string& url) override;
    MaybeError eval(const std::string& script) override;
    std::string url() const override;

    // What the window was asked to do, in order: "maximize", "navigate <url>", "eval <script>"...
    std::vector<std::string> journal() const;
    // The same with the moment each request was made.
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::string what;
    };
    std::vector<Entry> timed_journal() const;
    std::vector<std::string> navigations() const;
    std::vector<std::string> scripts() const;
    void clear_journal();

  private:
    void note(std::string entry);
    HeadlessBackend& backend_;
    WindowSettings settings_;
    mutable std::mutex mutex_;
    std::vector<Entry> journal_;
    std::string url_;
    bool maximized_ = false, minimized_ = false, visible_ = true, focused_ = false;
};

class HeadlessBackend : public Backend {
  public:
    MaybeError init(AppCore& core) override;
    int run(const std::function<void()>& on_ready) override;
    bool post(std::function<void()> task) override;
    bool request_exit(int code) override;
    std::shared_ptr<WindowBackend> window(std::string_view label) override;
    std::vector<std::shared_ptr<WindowBackend>> windows() override;
    void hide_all() override;

    void destroy_window(const std::string& label);
    AppCore* core() const { return core_; }

  private:
    AppCore* core_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    bool ended_ = false;
    std::optional<int> exit_code_;
};

// A built application whose event loop runs on a thread of its own.
class HeadlessApp {
  public:
    // Builds on a headless backend; throws std::runtime_error with the build's error.
    HeadlessApp(AppContext context, Builder builder);
    ~HeadlessApp();  // requests exit 0 and joins the loop thread

    AppHandle handle() const { return *handle_; }
    // Runs `fn` on the main thread and waits for it.
    void on_main(const std::function<void()>& fn) const;
    // A page call from the window `window` at `page_url`; waits for the answer. ok=false: the
    // call failed with `value`.
    struct Answer {
        bool ok;
        nlohmann::json value;
    };
    Answer invoke(const std::string& command, const std::string& page_url,
                  const std::string& window = "main",
                  nlohmann::json args = nlohmann::json::object()) const;
    std::shared_ptr<HeadlessWindow> window(const std::string& label = "main") const;
    // Waits for the loop to end (after an exit request or the last window) and gives its code.
    int wait_exit();
    bool ended() const;

  private:
    std::optional<AppHandle> handle_;
    HeadlessBackend* backend_ = nullptr;
    std::thread loop_;
    std::promise<int> exit_promise_;
    std::shared_future<int> exit_future_;
};

}  // namespace morvex::host::headless
