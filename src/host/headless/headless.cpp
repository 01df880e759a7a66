/*
 * Implements the window-less backend. HeadlessWindow keeps its state in flags guarded by a mutex
 * and adds each request to a timestamped journal that tests read back. HeadlessBackend runs posted
 * tasks from a queue, waiting on a condition variable, until an exit is requested or the last
 * window is destroyed. HeadlessApp builds the application on that backend, runs the core on its
 * own thread and lets a test run work or page calls there and block for the results. Its
 * constructor returns only after the loop has run its first task.
 */
#include "host/headless/headless.hpp"

#include <stdexcept>

namespace morvex::host::headless {

// --- HeadlessWindow --------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowSettings settings)
    : backend_(backend), settings_(std::move(settings)) {
    // Takes visibility from the settings, overriding the field's default of true.
    visible_ = settings_.visible;
}

// note takes mutex_ itself, so the methods call it before locking; calling it while holding the
// non-recursive mutex would deadlock.
void HeadlessWindow::note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back({std::chrono::steady_clock::now(), std::move(entry)});
}

MaybeError HeadlessWindow::maximize() {
    note("maximize");
    std::lock_guard lock(mutex_);
    maximized_ = true;
    return std::nullopt;
}
MaybeError HeadlessWindow::unmaximize() {
    note("unmaximize");
    std::lock_guard lock(mutex_);
    maximized_ = false;
    return std::nullopt;
}
MaybeError HeadlessWindow::minimize() {
    note("minimize");
    std::lock_guard lock(mutex_);
    minimized_ = true;
    return std::nullopt;
}
MaybeError HeadlessWindow::unminimize() {
    note("unminimize");
    std::lock_guard lock(mutex_);
    minimized_ = false;
    return std::nullopt;
}
MaybeError HeadlessWindow::show() {
    note("show");
    std::lock_guard lock(mutex_);
    visible_ = true;
    return std::nullopt;
}
MaybeError HeadlessWindow::hide() {
    note("hide");
    std::lock_guard lock(mutex_);
    visible_ = false;
    return std::nullopt;
}
MaybeError HeadlessWindow::set_focus() {
    note("set_focus");
    std::lock_guard lock(mutex_);
    focused_ = true;
    return std::nullopt;
}
MaybeError HeadlessWindow::close() {
    note("close");
    // Removes the window at once and reports Destroyed, with no CloseRequested. If this was the
    // last window, the loop ends.
    backend_.destroy_window(settings_.label);
    return std::nullopt;
}
MaybeError HeadlessWindow::start_dragging() {
    note("start_dragging");
    return std::nullopt;
}
bool HeadlessWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}
bool HeadlessWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}
bool HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
bool HeadlessWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}
MaybeError HeadlessWindow::navigate(const std::string& url) {
    note("navigate " + url);
    std::lock_guard lock(mutex_);
    url_ = url;
    return std::nullopt;
}
MaybeError HeadlessWindow::eval(const std::string& script) {
    note("eval " + script);
    return std::nullopt;
}
std::string HeadlessWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

std::vector<std::string> HeadlessWindow::journal() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Gives a copy of the entry texts taken under the lock, so later requests do not change it.
    for (auto& e : journal_) out.push_back(e.what);
    return out;
}

std::vector<HeadlessWindow::Entry> HeadlessWindow::timed_journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

static std::vector<std::string> with_prefix(const std::vector<std::string>& all,
                                            std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : all)
        if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    return out;
}

std::vector<std::string> HeadlessWindow::navigations() const {
    return with_prefix(journal(), "navigate ");
}
std::vector<std::string> HeadlessWindow::scripts() const {
    return with_prefix(journal(), "eval ");
}

void HeadlessWindow::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

// --- HeadlessBackend -------------------------------------------------------------------------

MaybeError HeadlessBackend::init(AppCore& core) {
    core_ = &core;
    return std::nullopt;
}

int HeadlessBackend::run(const std::function<void()>& on_ready) {
    for (auto& ws : core_->context().config.app.windows) {
        // Only windows marked create are made.
        if (!ws.create) continue;
        auto w = std::make_shared<HeadlessWindow>(*this, ws);
        w->navigate(core_->content_url(ws.url));
        // The start navigation is cleared from the journal, so tests see only requests made after
        // startup, while url_ keeps the address.
        w->clear_journal();
        std::lock_guard lock(mutex_);
        windows_.push_back(std::move(w));
    }
    on_ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !queue_.empty() || exit_code_ || windows_.empty(); });
            // Tasks still queued run before the loop ends. For example, an exit request made with
            // two tasks pending runs both of them, then stops.
            if (queue_.empty()) {
                // ended_ is set under the same lock that post and request_exit check, so no task
                // can be queued after the loop stops.
                ended_ = true;
                break;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // The code is 0 when the loop ended because the last window was destroyed rather than by
    // request.
    return exit_code_.value_or(0);
}

bool HeadlessBackend::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
}

bool HeadlessBackend::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        // The first exit code wins; later requests still return true but do not change it.
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
    return true;
}

std::shared_ptr<WindowBackend> HeadlessBackend::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::shared_ptr<WindowBackend>> HeadlessBackend::windows() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers such as hide_all call into windows without holding the backend
    // lock.
    return {windows_.begin(), windows_.end()};
}

void HeadlessBackend::hide_all() {
    for (auto& w : windows()) w->hide();
}

void HeadlessBackend::destroy_window(const std::string& label) {
    std::shared_ptr<HeadlessWindow> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if ((*it)->label() == label) {
                gone = *it;
                windows_.erase(it);
                break;
            }
        }
    }
    // Destroyed is reported after the lock is released, so the core can call back into window() or
    // windows(). The notify lets run() check again whether any windows remain, even when the label
    // was unknown.
    if (gone) core_->window_event(gone, WindowEvent{WindowEventKind::Destroyed});
    cv_.notify_all();
}

// --- HeadlessApp -----------------------------------------------------------------------------

HeadlessApp::HeadlessApp(AppContext context, Builder builder) {
    auto backend = std::make_unique<HeadlessBackend>();
    // The raw pointer is taken before the unique_ptr is moved into the build.
    backend_ = backend.get();
    auto built = builder.build(std::move(context), std::move(backend));
    if (auto* err = std::get_if<std::string>(&built)) throw std::runtime_error(*err);
    handle_ = std::get<AppHandle>(built);
    exit_future_ = exit_promise_.get_future().share();
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    AppHandle h = *handle_;
    loop_ = std::thread([this, h, &ready] {
        // The setup hook runs inside run(); signal readiness from the first task.
        h.core().backend().post([&ready] { ready.set_value(); });
        // wait_exit and ended read the loop's exit code through this promise.
        exit_promise_.set_value(h.core().run());
    });
    ready_future.wait();
}

HeadlessApp::~HeadlessApp() {
    backend_->request_exit(0);
    if (loop_.joinable()) loop_.join();
}

void HeadlessApp::on_main(const std::function<void()>& fn) const {
    std::promise<void> done;
    auto f = done.get_future();
    // A refusal means the loop has ended, so this throws instead of waiting forever. fn and done
    // are captured by reference and stay alive while f.wait() blocks.
    if (!handle_->run_on_main_thread([&] {
            fn();
            done.set_value();
        }))
        throw std::runtime_error("the event loop has ended");
    f.wait();
}

HeadlessApp::Answer HeadlessApp::invoke(const std::string& command, const std::string& page_url,
                                        const std::string& window_label,
                                        nlohmann::json args) const {
    // The promise is shared because the responder may answer after on_main returns, from a later
    // task; future.get() blocks until it does.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    on_main([&] {
        Invocation inv;
        inv.command = command;
        inv.args = std::move(args);
        inv.window = handle_->get_window(window_label);
        // For a label with no window, a new HeadlessWindow that is not registered with the backend
        // is made, so the call still carries a window.
        if (!inv.window) {
            WindowSettings ws;
            ws.label = window_label;
            auto impl = std::make_shared<HeadlessWindow>(*backend_, ws);
            inv.window = Window(impl, handle_->core().weak_from_this());
        }
        inv.webview_label = window_label;
        inv.page_url = page_url;
        inv.responder = Responder([promise](bool ok, nlohmann::json v) {
            promise->set_value({ok, std::move(v)});
        });
        handle_->core().dispatch(std::move(inv));
    });
    return future.get();
}

std::shared_ptr<HeadlessWindow> HeadlessApp::window(const std::string& label) const {
    // The cast holds because the backend holds only HeadlessWindow objects. The result is null for
    // an unknown label.
    return std::static_pointer_cast<HeadlessWindow>(backend_->window(label));
}

int HeadlessApp::wait_exit() {
    return exit_future_.get();
}

bool HeadlessApp::ended() const {
    // A zero-length wait only polls whether the exit code has been set.
    return exit_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace morvex::host::headless
