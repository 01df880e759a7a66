// The host layer's public API: our desktop web-view application host. The shell sees only
// this header (and the types it includes); window-system backends implement `Backend`.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/context.hpp"

namespace morvex::host {

// An error text, or nothing for success.
using MaybeError = std::optional<std::string>;

class AppCore;
class Plugin;

// ---------------------------------------------------------------------------------------------
// Backends

// Geometry in physical pixels.
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct MonitorInfo {
    std::optional<std::string> name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalSize work_area_size;
    PhysicalPosition work_area_position;
    double scale_factor = 1.0;
};

// One native window with its web view (this host has one web view per window, same label).
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    virtual std::string label() const = 0;
    virtual MaybeError maximize() = 0;
    virtual MaybeError unmaximize() = 0;
    virtual MaybeError minimize() = 0;
    virtual MaybeError unminimize() = 0;
    virtual MaybeError show() = 0;
    virtual MaybeError hide() = 0;
    virtual MaybeError set_focus() = 0;
    virtual MaybeError close() = 0;  // like the user closing it
    virtual MaybeError start_dragging() = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual std::string title() const = 0;
    // Further queries; the defaults suit a window that has no native counterpart.
    virtual bool is_decorated() const { return true; }
    virtual bool is_resizable() const { return true; }
    virtual bool is_fullscreen() const { return false; }
    virtual bool is_always_on_top() const { return false; }
    virtual bool is_enabled() const { return true; }
    virtual bool is_closable() const { return true; }
    virtual bool is_maximizable() const { return true; }
    virtual bool is_minimizable() const { return true; }
    virtual PhysicalSize inner_size() const { return {}; }
    virtual PhysicalSize outer_size() const { return {}; }
    virtual PhysicalPosition inner_position() const { return {}; }
    virtual PhysicalPosition outer_position() const { return {}; }
    virtual double scale_factor() const { return 1.0; }
    // "light" or "dark", or nothing when the system does not say.
    virtual std::optional<std::string> theme() const { return std::nullopt; }
    virtual std::optional<MonitorInfo> current_monitor() const { return std::nullopt; }
    virtual std::optional<MonitorInfo> primary_monitor() const { return std::nullopt; }
    virtual std::vector<MonitorInfo> available_monitors() const { return {}; }
    virtual std::optional<PhysicalPosition> cursor_position() const { return std::nullopt; }
    // Page work.
    virtual MaybeError navigate(const std::string& url) = 0;
    virtual MaybeError eval(const std::string& script) = 0;
    virtual std::string url() const = 0;  // the top frame's current address
};

// The window system and event loop. All methods but `post` and `request_exit` are called on
// the main thread.
class Backend {
  public:
    virtual ~Backend() = default;
    // Opens the window system. Called once during the build, after the facilities.
    virtual MaybeError init(AppCore& core) = 0;
    // Creates the configured windows, calls `on_ready` once, then runs the event loop until an
    // exit is requested or the last window is gone. Returns the exit code.
    virtual int run(const std::function<void()>& on_ready) = 0;
    // Queues work for the main thread; false once the loop has ended.
    virtual bool post(std::function<void()> task) = 0;
    // Asks the loop to end with this code; false when it cannot be delivered.
    virtual bool request_exit(int code) = 0;
    virtual std::shared_ptr<WindowBackend> window(std::string_view label) = 0;
    virtual std::vector<std::shared_ptr<WindowBackend>> windows() = 0;
    // Hides every window (exit clean-up).
    virtual void hide_all() = 0;
};

// ---------------------------------------------------------------------------------------------
// Handles

class AppHandle;

class Window {
  public:
    Window(std::shared_ptr<WindowBackend> impl, std::weak_ptr<AppCore> core);
    std::string label() const;
    AppHandle app_handle() const;
    WindowBackend& backend() const { return *impl_; }

    MaybeError maximize() const { return impl_->maximize(); }
    MaybeError unmaximize() const { return impl_->unmaximize(); }
    MaybeError minimize() const { return impl_->minimize(); }
    MaybeError unminimize() const { return impl_->unminimize(); }
    MaybeError show() const { return impl_->show(); }
    MaybeError hide() const { return impl_->hide(); }
    MaybeError set_focus() const { return impl_->set_focus(); }
    MaybeError close() const { return impl_->close(); }
    MaybeError navigate(const std::string& url) const { return impl_->navigate(url); }
    MaybeError eval(const std::string& script) const { return impl_->eval(script); }
    std::string url() const { return impl_->url(); }

  private:
    std::shared_ptr<WindowBackend> impl_;
    std::weak_ptr<AppCore> core_;
};

enum class WindowEventKind {
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    ScaleFactorChanged,
    DragDrop,
    ThemeChanged,
};

struct WindowEvent {
    WindowEventKind kind;
};

// Records registered with the application, keyed by their type. Register keeps the first;
// look-up gives the registered record or nothing.
class StateRegistry {
  public:
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
            .second;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> entries_;
};

// Copyable, movable to other threads; keeps the application core alive.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppCore> core);

    // Queues a task for the main thread; false (and the task is dropped) once the loop ended.
    bool run_on_main_thread(std::function<void()> task) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    StateRegistry& state() const;
    const PackageDescriptor& package_info() const;
    const ShellConfig& config() const;

    // Ends the application with `code` once the event loop takes the request. When the request
    // cannot be delivered, logs it, runs the exit clean-up and ends the process at once with 0.
    void exit(int code) const;
    // Exit clean-up, then starts this program again with the same arguments and ends with 0.
    [[noreturn]] void restart() const;

    // Sends an event to every listener of `event` in every page.
    MaybeError emit(std::string_view event, const nlohmann::json& payload) const;
    // The same for a payload whose object members keep the order they were given in.
    MaybeError emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) const;

    // Registers and initializes a facility while the application runs.
    MaybeError add_plugin(std::unique_ptr<Plugin> plugin) const;

    // Per-user folders of the application identifier, and the resource folder.
    std::optional<std::filesystem::path> app_data_dir() const;  // roaming data
    std::optional<std::filesystem::path> app_local_data_dir() const;
    std::optional<std::filesystem::path> app_log_dir() const;
    std::optional<std::filesystem::path> resource_dir() const;

    AppCore& core() const { return *core_; }

  private:
    std::shared_ptr<AppCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Page calls

// One-shot answer channel of a page call; answers at most once, from any thread. A responder
// destroyed without an answer fails the call, so every call gets exactly one answer.
class Responder {
  public:
    using Sink = std::function<void(bool ok, nlohmann::json value)>;
    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(nlohmann::json value);
    void reject(nlohmann::json error);  // usually a string
    bool answered() const { return !sink_; }

  private:
    Sink sink_;
};

struct Invocation {
    std::string command;  // the key as the page sent it ("restart_daemon", "plugin:window|close")
    nlohmann::json args;
    std::optional<Window> window;  // calling window
    std::string webview_label;
    std::string page_url;
    std::vector<ResolvedScope> scopes;
    Responder responder;

    AppHandle app() const { return window->app_handle(); }
};

// ---------------------------------------------------------------------------------------------
// Custom URL schemes

struct SchemeRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

class SchemeResponder {
  public:
    using Sink = std::function<void(SchemeResponse)>;
    explicit SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
    void respond(SchemeResponse response);

  private:
    Sink sink_;
};

// ---------------------------------------------------------------------------------------------
// Facilities

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called during the build, before any window exists, or at once when added at run time.
    virtual MaybeError initialize(AppHandle app) {
        (void)app;
        return std::nullopt;
    }
    // Page commands "plugin:<name>|<command>"; false when the command is not one of its own.
    virtual bool handle_command(std::string_view command, Invocation& invocation) {
        (void)command;
        (void)invocation;
        return false;
    }
    // A script every page receives at document start, after the global page scripts.
    virtual std::optional<std::string> page_script() const { return std::nullopt; }
    virtual void on_exit(AppHandle app) { (void)app; }
};

using SetupHook = std::function<MaybeError(AppHandle)>;
using CommandHandler = std::function<bool(Invocation&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using SchemeHandler = std::function<void(AppHandle, const SchemeRequest&, SchemeResponder)>;

class Builder {
  public:
    Builder();
    // Keeps facilities in the order added; a facility of a name already present replaces it.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    // Builds the application on the platform's window system and runs its event loop. Returns
    // only with the build's error; otherwise the process ends inside the loop.
    std::string run(AppContext context);

    // Builds on the given backend without running the loop (tests, other backends).
    std::variant<AppHandle, std::string> build(AppContext context,
                                               std::unique_ptr<Backend> backend);

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

  private:
    friend class AppCore;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::string, SchemeHandler> schemes_;
    SetupHook setup_;
    CommandHandler invoke_;
    std::vector<WindowEventHandler> window_listeners_;
};

}  // namespace morvex::host
