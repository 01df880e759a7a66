/*
 * Implements the host runtime behind the public API. Window and AppHandle are thin wrappers that
 * forward to AppCore and the backend. Builder collects facilities, scheme handlers and hooks, and
 * build moves all of them into a shared AppCore. AppCore::build initializes the facilities, then
 * starts the window system around the capability table; run drives the event loop and then the
 * one-time exit clean-up. Page calls go from dispatch to route: access check, argument check, then
 * a core set, a facility or the application's handler. Each call gets exactly one answer through
 * its Responder. Events go through a mutex-guarded listener list and become one script per page.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "host/args.hpp"
#include "host/core.hpp"
#include "host/log.hpp"
#include "host/signals.hpp"
#include "platform/folders.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace morvex::host {

namespace {
constexpr std::string_view kHostTarget = "morvex_host";
}  // namespace

// Accepts only a non-empty name in which every code point is a letter, a number, or one of - / :
// _. For example, "app:ready" passes and "app ready" fails at the space. Invalid UTF-8 (a sequence
// length below zero) rejects the whole name.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    while (!name.empty()) {
        const int n = support::utf8_sequence_length(name);
        if (n < 0) return false;
        const char32_t c = support::utf8_code_point(name, n);
        // Advances by the whole decoded sequence, so multi-byte letters are tested as single code
        // points.
        name.remove_prefix(static_cast<std::size_t>(n));
        if (c == '-' || c == '/' || c == ':' || c == '_') continue;
        if (!support::unicode::is_letter_or_number(c)) return false;
    }
    return true;
}

// A linear search over nine fixed names. route sends these sets to handle_core_command and never
// searches the facilities for them, so a facility whose name is in this list receives no page
// commands.
bool is_core_command_set(std::string_view set) {
    static constexpr std::string_view kSets[] = {"app",       "event", "image",   "menu",  "path",
                                                 "resources", "tray",  "webview", "window"};
    for (auto s : kSets)
        if (s == set) return true;
    return false;
}

// --- Window ----------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowBackend> impl, std::weak_ptr<AppCore> core)
    : impl_(std::move(impl)), core_(std::move(core)) {}

std::string Window::label() const {
    return impl_->label();
}

// Window keeps only a weak reference to the core. The handle made here shares ownership through
// lock.
AppHandle Window::app_handle() const {
    return AppHandle(core_.lock());
}

// --- AppHandle -------------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// loop_ended_ is set by run once the backend loop returns. After that, tasks are refused here
// rather than passed to the backend.
bool AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (core_->loop_ended()) return false;
    return core_->backend().post(std::move(task));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    auto w = core_->backend().window(label);
    if (!w) return std::nullopt;
    return Window(std::move(w), core_);
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (auto& w : core_->backend().windows()) out.emplace_back(w, core_);
    return out;
}

StateRegistry& AppHandle::state() const {
    return core_->state();
}
const PackageDescriptor& AppHandle::package_info() const {
    return core_->context().package;
}
const ShellConfig& AppHandle::config() const {
    return core_->context().config;
}

// When the backend accepts the request, this returns and the loop ends later with `code`.
// Otherwise the exit is immediate with 0. std::_Exit skips destructors and atexit handlers, so the
// clean-up and the fflush of every C output stream must run first.
void AppHandle::exit(int code) const {
    if (core_->backend().request_exit(code)) return;
    if (log::enabled(log::Level::Error))
        log::write(log::Level::Error, kHostTarget,
                   "failed to exit: failed to send message to the webview");
    core_->exit_cleanup();
    std::fflush(nullptr);
    std::_Exit(0);
}

MaybeError AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    return core_->emit(event, payload);
}

// Compact dump (indent -1) with the strict handler, so invalid UTF-8 in a string throws. The
// exception becomes the returned error text. The event name is validated later, in emit_text.
MaybeError AppHandle::emit_ordered(std::string_view event,
                                   const nlohmann::ordered_json& payload) const {
    std::string text;
    try {
        text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::string("failed to serialize the event payload: ") + e.what();
    }
    return core_->emit_text(event, text);
}

MaybeError AppHandle::add_plugin(std::unique_ptr<Plugin> plugin) const {
    return core_->add_plugin(std::move(plugin));
}

std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
    auto base = platform::roaming_data_dir();
    if (!base) return std::nullopt;
    return *base / config().identifier;
}

std::optional<std::filesystem::path> AppHandle::app_local_data_dir() const {
    auto base = platform::local_data_dir();
    if (!base) return std::nullopt;
    return *base / config().identifier;
}

std::optional<std::filesystem::path> AppHandle::app_log_dir() const {
    auto base = app_local_data_dir();
    if (!base) return std::nullopt;
    return *base / "logs";
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const {
    auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

// --- Responder -------------------------------------------------------------------------------

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

// The pending answer of the overwritten call is failed before the sink is replaced, so that call
// is still answered once. The self-move check keeps a responder from failing its own call.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) sink_(false, "the command was not answered");
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

// Destructors must not throw, so a sink that throws here is swallowed. The unanswered call still
// receives its failure answer.
Responder::~Responder() {
    if (sink_) {
        try {
            sink_(false, "the command was not answered");
        } catch (...) {
        }
    }
}

// The sink is moved out and cleared before it runs. Answered() is therefore already true inside
// the sink, and a second resolve or reject does nothing. The explicit nullptr matters because a
// moved-from std::function is in an unspecified state.
void Responder::resolve(nlohmann::json value) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(true, std::move(value));
}

void Responder::reject(nlohmann::json error) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(false, std::move(error));
}

// Same one-shot pattern as Responder: the sink is cleared before the call, so later responses are
// ignored.
void SchemeResponder::respond(SchemeResponse response) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(response));
}

// --- Builder ---------------------------------------------------------------------------------

Builder::Builder() = default;

// A replacement takes the slot of the facility it replaces. Initialization and page-script order
// therefore follow the first addition of that name.
Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    for (auto& existing : plugins_) {
        if (existing->name() == p->name()) {
            existing = std::move(p);
            return *this;
        }
    }
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme,
                                                            SchemeHandler handler) {
    // Registering the same scheme again keeps only the later handler.
    schemes_[std::move(scheme)] = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_listeners_.push_back(std::move(handler));
    return *this;
}

// The core is owned by a shared_ptr before build runs, since it hands out weak_from_this to
// windows. The builder's members are moved out, leaving this Builder empty.
std::variant<AppHandle, std::string> Builder::build(AppContext context,
                                                    std::unique_ptr<Backend> backend) {
    auto core = std::make_shared<AppCore>(std::move(context), std::move(*this), std::move(backend));
    if (auto err = core->build()) return *err;
    return core->handle();
}

// --- AppCore ---------------------------------------------------------------------------------

AppCore::AppCore(AppContext context, Builder builder, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      plugins_(std::move(builder.plugins_)),
      schemes_(std::move(builder.schemes_)),
      setup_(std::move(builder.setup_)),
      invoke_(std::move(builder.invoke_)),
      window_listeners_(std::move(builder.window_listeners_)),
      backend_(std::move(backend)) {
    // The access check's origin context lists the content scheme and host, plus every registered
    // scheme name in the map's key order.
    origins_.content_scheme = std::string(kContentScheme);
    origins_.content_host = std::string(kContentHost);
    for (auto& [name, _] : schemes_) origins_.custom_schemes.push_back(name);
}

// Facilities initialize in order, and the first failure stops the build before the window system
// is touched. When both init and settle fail, the caller sees the capability-table error. Init's
// own error is returned only when the table settles.
MaybeError AppCore::build() {
    for (auto& p : plugins_) {
        if (auto err = p->initialize(handle()))
            return "failed to initialize plugin `" + p->name() + "`: " + *err;
    }
    // Past the single-instance facility this instance will show pages: the capability table is
    // made alongside the window system's start, ready before the first page calls.
    context_.authority.prepare();
    MaybeError started = backend_->init(*this);
    // No window before the table is ready. It belongs to the context, whose failure comes first
    // and stops the start before any window exists.
    if (auto failure = context_.authority.settle())
        return "the capability table could not be built: " + *failure;
    return started;
}

// The termination watcher lives until run returns. A failing setup hook is reported on stderr and
// in the log, then the process ends with 1 after the clean-up.
int AppCore::run() {
    auto termination = watch_termination_requests(*this);
    int code = backend_->run([this] {
        if (!setup_) return;
        if (auto err = setup_(handle())) {
            std::string msg = "Failed to setup app: error encountered during setup hook: " + *err;
            std::cerr << msg << std::endl;
            if (log::enabled(log::Level::Error)) log::write(log::Level::Error, kHostTarget, msg);
            exit_cleanup();
            std::fflush(nullptr);
            std::_Exit(1);
        }
    });
    // Set before the clean-up, so run_on_main_thread stops queueing work that the ended loop would
    // never run.
    loop_ended_.store(true);
    exit_cleanup();
    return code;
}

// Global API scripts come first, then each facility's script in facility order. Facilities without
// a script add nothing.
std::vector<std::string> AppCore::page_scripts() const {
    std::vector<std::string> out;
    if (context_.global_api_scripts)
        for (auto s : context_.global_api_scripts->scripts) out.emplace_back(s);
    for (auto& p : plugins_)
        if (auto s = p->page_script()) out.push_back(*s);
    return out;
}

// At most one leading slash is dropped, so "/index.html" and "index.html" give the same address.
// An empty path gives the content root ending in "/".
std::string AppCore::content_url(std::string_view app_path) const {
    std::string url = std::string(kContentScheme) + "://" + std::string(kContentHost) + "/";
    if (!app_path.empty() && app_path.front() == '/') app_path.remove_prefix(1);
    url += app_path;
    return url;
}

void AppCore::dispatch(Invocation inv) {
    // Nothing a page sends may end the program: whatever a handler throws becomes the call's
    // error, and the call is still answered exactly once.
    try {
        route(inv);
    } catch (const std::exception& e) {
        answer_failure(inv, e.what());
    } catch (...) {
        answer_failure(inv, "an unknown error");
    }
}

// Logging and rejecting each have their own try, so a failed log write cannot prevent the
// rejection. A handler that answered before throwing is not answered a second time.
void AppCore::answer_failure(Invocation& inv, std::string_view what) noexcept {
    try {
        if (log::enabled(log::Level::Warn))
            log::write(log::Level::Warn, kHostTarget,
                       "command " + inv.command + " failed: " + std::string(what));
    } catch (...) {
    }
    try {
        if (!inv.responder.answered())
            inv.responder.reject("Command " + inv.command + " failed: " + std::string(what));
    } catch (...) {
    }
}

// The access check runs first, so a denied call gets the access error even when the command does
// not exist or its arguments are wrong. The matched scopes move into the invocation for the
// handler to read.
void AppCore::route(Invocation& inv) {
    std::string window_label = inv.window ? inv.window->label() : std::string();
    AccessResult access = context_.authority.check(inv.command, window_label, inv.webview_label,
                                                   inv.page_url, origins_);
    if (!access.allowed) {
        inv.responder.reject(access.error);
        return;
    }
    inv.scopes = std::move(access.scopes);
    const std::string key = inv.command;
    // Every command takes an object of named arguments; handlers read its members.
    if (!inv.args.is_object()) {
        inv.responder.reject("invalid args for command `" + key + "`: expected an object, got " +
                             json_type_text(inv.args));
        return;
    }
    constexpr std::string_view kPrefix = "plugin:";
    // A starts-with test. For example, "plugin:window|close" yields set "window" and command
    // "close". A "plugin:" key without a bar falls through to "not found".
    if (key.rfind(kPrefix, 0) == 0) {
        auto bar = key.find('|', kPrefix.size());
        if (bar != std::string::npos) {
            std::string set = key.substr(kPrefix.size(), bar - kPrefix.size());
            std::string command = key.substr(bar + 1);
            if (is_core_command_set(set)) {
                if (handle_core_command(*this, set, command, inv)) return;
            } else {
                // Only the first facility with a matching name is asked. If it returns false, the
                // call is "not found" without trying others.
                for (auto& p : plugins_) {
                    if (p->name() == set) {
                        if (p->handle_command(command, inv)) return;
                        break;
                    }
                }
            }
        }
        inv.responder.reject("Command " + key + " not found");
        return;
    }
    // Keys without the plugin prefix go to the application's handler. A false return, or no
    // handler at all, rejects the call.
    if (invoke_ && invoke_(inv)) return;
    inv.responder.reject("Command " + key + " not found");
}

// Listeners run in registration order. On Destroyed, the event listeners of the web view sharing
// the window's label are dropped, since each window has one web view with its label.
void AppCore::window_event(const std::shared_ptr<WindowBackend>& window, WindowEvent event) {
    Window w(window, weak_from_this());
    for (auto& l : window_listeners_) l(w, event);
    if (event.kind == WindowEventKind::Destroyed) forget_listeners(window->label());
}

// Returns false when no handler is registered for the scheme. Otherwise the handler owns the
// responder and must answer it.
bool AppCore::handle_scheme(const std::string& scheme, const SchemeRequest& request,
                            SchemeResponder responder) {
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) return false;
    it->second(handle(), request, std::move(responder));
    return true;
}

std::vector<std::string> AppCore::custom_schemes() const {
    return origins_.custom_schemes;
}

// The facility is initialized before insertion, so one whose initialize fails is not added. A
// same-name facility is replaced in place.
MaybeError AppCore::add_plugin(std::unique_ptr<Plugin> plugin) {
    if (auto err = plugin->initialize(handle())) return err;
    for (auto& existing : plugins_) {
        if (existing->name() == plugin->name()) {
            existing = std::move(plugin);
            return std::nullopt;
        }
    }
    plugins_.push_back(std::move(plugin));
    return std::nullopt;
}

// The cap counts a web view's listeners across all events. Ids are not checked for duplicates, so
// listening twice with one id adds two entries.
std::optional<std::uint64_t> AppCore::listen(const std::string& event,
                                             const std::string& webview_label,
                                             std::uint64_t handler_id) {
    std::lock_guard lock(listeners_mutex_);
    const auto of_page =
        std::count_if(listeners_.begin(), listeners_.end(),
                      [&](const Listener& l) { return l.webview == webview_label; });
    if (static_cast<std::size_t>(of_page) >= kMaxListenersPerPage) return std::nullopt;
    listeners_.push_back({event, webview_label, handler_id});
    return handler_id;
}

// Removes every entry with this event and id, whatever web view registered it.
void AppCore::unlisten(const std::string& event, std::uint64_t handler_id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_,
                  [&](const Listener& l) { return l.event == event && l.id == handler_id; });
}

void AppCore::forget_listeners(const std::string& webview_label) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview_label; });
}

// A null target_label sends to every web view with a listener for the event.
MaybeError AppCore::emit(std::string_view event, const nlohmann::json& payload,
                         const std::string* target_label) {
    if (!valid_event_name(event)) return "invalid event name: " + std::string(event);
    std::string payload_text;
    try {
        payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::string("failed to serialize the event payload: ") + e.what();
    }
    return emit_text(event, payload_text, target_label);
}

// The lock is held only while collecting targets, so page scripts run unlocked. Pages whose window
// is gone are skipped, and the result ignores eval's outcome.
MaybeError AppCore::emit_text(std::string_view event, const std::string& payload_text,
                              const std::string* target_label) {
    if (!valid_event_name(event)) return "invalid event name: " + std::string(event);
    // The ids of each page's listeners, in the order they listened.
    std::map<std::string, std::vector<std::uint64_t>> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        for (auto& l : listeners_)
            if (l.event == event && (!target_label || l.webview == *target_label))
                targets[l.webview].push_back(l.id);
    }
    nlohmann::json name = std::string(event);
    for (auto& [label, ids] : targets) {
        auto w = backend_->window(label);
        if (!w) continue;
        // One script per page, however many listeners it has; the page API keeps the handlers,
        // and the payload travels as JSON text.
        std::string to = ids.size() == 1 ? std::to_string(ids[0]) : nlohmann::json(ids).dump();
        // name.dump() yields a quoted, escaped JSON string. payload_text is inserted unchanged as
        // a script expression, which is why emit serializes it as JSON first.
        w->eval("window.__MORVEX_IPC__&&window.__MORVEX_IPC__.dispatchEvent(" + to + "," +
                name.dump() + "," + payload_text + ");");
    }
    return std::nullopt;
}

// The exchange lets exit, run and a failed setup all call this while the body runs once. on_exit
// runs for each facility in order, then all windows are hidden and the log is flushed.
void AppCore::exit_cleanup() {
    if (cleaned_up_.exchange(true)) return;
    for (auto& p : plugins_) p->on_exit(handle());
    backend_->hide_all();
    log::flush();
}

}  // namespace morvex::host
