// The application core shared by every backend: context, facilities, hooks, state registry,
// page-call dispatch and event listeners. Backends call into it on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace morvex::host {

// Scheme and host under which the application's own content (the embedded assets) is served.
// The host is never localhost or 127.0.0.1, so that service pages stay remote.
inline constexpr std::string_view kContentScheme = "morvex-app";
inline constexpr std::string_view kContentHost = "shell";

// Event names: letters and digits of any script, '-', '/', ':' and '_', as well-formed UTF-8.
bool valid_event_name(std::string_view name);

// The most event listeners one page may have: far more than a real page registers; a page that
// keeps adding them is refused instead of growing the host without end.
inline constexpr std::size_t kMaxListenersPerPage = 10000;

// The names of the host's own core command sets ("plugin:<set>|<command>").
bool is_core_command_set(std::string_view set);

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    AppCore(AppContext context, Builder builder, std::unique_ptr<Backend> backend);

    // Initializes the facilities in order, then opens the window system.
    MaybeError build();
    // Runs the event loop; returns the exit code once it has ended and the facilities have had
    // their exit event.
    int run();

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Backend& backend() { return *backend_; }
    StateRegistry& state() { return state_; }
    const AppContext& context() const { return context_; }
    const OriginContext& origins() const { return origins_; }

    // Page scripts for every new page: the global scripts, then the facilities' own.
    std::vector<std::string> page_scripts() const;
    std::string content_url(std::string_view app_path) const;

    // A page call, from the backend, on the main thread: access check, then the handler.
    void dispatch(Invocation invocation);
    // A window event, from the backend, on the main thread.
    void window_event(const std::shared_ptr<WindowBackend>& window, WindowEvent event);
    // A request of a registered custom scheme; false when no handler has that name.
    bool handle_scheme(const std::string& scheme, const SchemeRequest& request,
                       SchemeResponder responder);
    std::vector<std::string> custom_schemes() const;

    MaybeError add_plugin(std::unique_ptr<Plugin> plugin);

    // Event listeners of pages: adds one and answers its id, or nothing when the page has
    // `kMaxListenersPerPage` already.
    std::optional<std::uint64_t> listen(const std::string& event, const std::string& webview_label,
                                        std::uint64_t handler_id);
    void unlisten(const std::string& event, std::uint64_t handler_id);
    MaybeError emit(std::string_view event, const nlohmann::json& payload,
                    const std::string* target_label = nullptr);
    // The same with the payload already written as JSON text.
    MaybeError emit_text(std::string_view event, const std::string& payload_text,
                         const std::string* target_label = nullptr);
    // Drops the listeners of a page that was left or closed.
    void forget_listeners(const std::string& webview_label);

    // Facilities' exit event, windows hidden, log flushed.
    void exit_cleanup();
    bool loop_ended() const { return loop_ended_.load(); }

  private:
    void route(Invocation& invocation);
    void answer_failure(Invocation& invocation, std::string_view what) noexcept;

    AppContext context_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::string, SchemeHandler> schemes_;
    SetupHook setup_;
    CommandHandler invoke_;
    std::vector<WindowEventHandler> window_listeners_;
    std::unique_ptr<Backend> backend_;
    StateRegistry state_;
    OriginContext origins_;
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> cleaned_up_{false};

    struct Listener {
        std::string event;
        std::string webview;
        std::uint64_t id;
    };
    mutable std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;

    friend class AppHandle;
};

// The host's own core command sets; true when `set` and `command` name one it serves.
bool handle_core_command(AppCore& core, std::string_view set, std::string_view command,
                         Invocation& invocation);

}  // namespace morvex::host
