#include "platform/instance.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/error.hpp"
#include "platform/win32/handover.hpp"

// On Windows the instance lock is a named mutex and the channel a hidden
// window, both named after the last component of the paths the facility builds
// ("<identifier>-sim" and
// "<identifier>-siw"; the window's class is "<identifier>-sic").

namespace morvex::platform {
namespace {

std::wstring window_class_for(const std::wstring& title) {
    constexpr std::wstring_view suffix = L"-siw";
    if (title.size() >= suffix.size() && title.ends_with(suffix))
        return title.substr(0, title.size() - suffix.size()) + L"-sic";
    return title + L"-sic";
}

}  // namespace

std::size_t max_handover_bytes() {
    // A command line holds at most 32767 UTF-16 units, as does a long path; each unit takes at
    // most three bytes of UTF-8. Then "|" and the NUL.
    constexpr std::size_t kUnits = 32767;
    return 2 * 3 * kUnits + 2;
}

// Kernel objects need no folder: the names stand alone.
std::variant<std::filesystem::path, std::string> instance_dir(const std::string&) {
    return std::filesystem::path();
}
std::variant<std::filesystem::path, std::string> instance_dir(
    const std::optional<std::filesystem::path>&, const std::optional<std::filesystem::path>&,
    const std::string&) {
    return std::filesystem::path();
}

// --- InstanceLock
// ----------------------------------------------------------------------------

std::variant<InstanceLock, std::string> InstanceLock::open(const std::filesystem::path& path) {
    return InstanceLock(path.filename().wstring());
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : name_(std::move(other.name_)),
      mutex_(std::exchange(other.mutex_, nullptr)),
      held_(std::exchange(other.held_, false)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        mutex_ = std::exchange(other.mutex_, nullptr);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

std::variant<bool, std::string> InstanceLock::try_acquire() {
    if (held_) return true;
    HANDLE h = CreateMutexW(nullptr, TRUE, name_.c_str());
    if (!h) return last_os_error_text();
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another process made it first: that one is the running instance.
        CloseHandle(h);
        return false;
    }
    mutex_ = h;
    held_ = true;
    return true;
}

void InstanceLock::release() {
    if (mutex_) {
        ReleaseMutex(static_cast<HANDLE>(mutex_));
        CloseHandle(static_cast<HANDLE>(mutex_));
        mutex_ = nullptr;
    }
    held_ = false;
}

// --- The later start's side
// ------------------------------------------------------------------

HandoverAttempt send_handover(const std::filesystem::path& socket_path, std::uint64_t tag,
                              std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
    if (data.size() > max_handover_bytes())
        return {HandoverOutcome::Refused,
                "the hand-over record is too long (" + std::to_string(data.size()) + " bytes)"};
    if (limit.count() <= 0)
        return {HandoverOutcome::TimedOut,
                "the running instance did not take the hand-over in time"};
    std::wstring title = socket_path.filename().wstring();
    auto claim = win32::HandoverClaim::create(title);
    if (auto* err = std::get_if<std::string>(&claim))
        return {HandoverOutcome::Closed, "cannot prepare the hand-over: " + *err};
    auto& hold = std::get<win32::HandoverClaim>(claim);
    auto sent = win32::send_copydata(window_class_for(title), title,
                                     static_cast<std::uintptr_t>(tag), data, limit, hold.word());
    if (sent.no_window) return {HandoverOutcome::NoListener, sent.error};
    // Our window answers 1 once it has taken the claim and handled the record (as does one of
    // an earlier build, which knew no claim).
    if (sent.delivered && sent.answer == 1) return {HandoverOutcome::Answered, {}};
    // Not answered so, in time or at all: the claim decides. Once withdrawn, the running
    // instance can no longer take it, however late it handles the message.
    if (!hold.withdraw()) return {HandoverOutcome::Answered, {}};
    if (!sent.delivered) {
        if (sent.error_code == ERROR_TIMEOUT)
            return {HandoverOutcome::TimedOut,
                    "the running instance did not take the hand-over in time"};
        return {HandoverOutcome::Closed, "cannot send the hand-over: " + sent.error};
    }
    return {HandoverOutcome::Closed,
            "unexpected answer " + std::to_string(sent.answer) + " from the hand-over window"};
}

// --- The running instance's side
// -------------------------------------------------------------

struct HandoverListener::Win32State {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void(HandoverRecord, HandoverReply)>* handle = nullptr;  // while serve runs
    int in_flight = 0;  // records being handled with `handle`
    bool stopping = false;
    std::unique_ptr<win32::HandoverWindow> window;
};

HandoverListener::HandoverListener(std::filesystem::path path) : path_(std::move(path)) {}

std::variant<std::unique_ptr<HandoverListener>, std::string> HandoverListener::listen(
    const std::filesystem::path& socket_path) {
    std::unique_ptr<HandoverListener> listener(new HandoverListener(socket_path));
    auto state = std::make_shared<Win32State>();
    std::wstring title = socket_path.filename().wstring();
    std::weak_ptr<Win32State> weak = state;
    auto window = win32::HandoverWindow::create(
        window_class_for(title), title,
        [weak, title](std::uintptr_t word, std::span<const std::uint8_t> data) {
            auto s = weak.lock();
            if (!s) return false;
            // Runs on the window's thread; the sender waits until this returns.
            std::unique_lock lock(s->mutex);
            s->changed.wait(lock, [&] { return s->handle || s->stopping; });
            if (s->stopping) return false;  // going away: not taken
            // A record whose later start has given up is not acted on: it has withdrawn its
            // claim. One without a claim comes from a sender that waits without limit.
            if (word != 0 && !win32::take_handover_claim(title, word)) return false;
            auto* handle = s->handle;
            ++s->in_flight;
            lock.unlock();
            // The sender waits in its call until the reply is answered, as a window message
            // is answered only once handled.
            auto answered = std::make_shared<bool>(false);
            (*handle)(HandoverRecord{INSTANCE_HANDOVER_TAG, {data.begin(), data.end()}},
                      HandoverReply([weak, answered] {
                          auto live = weak.lock();
                          if (!live) return;
                          std::lock_guard guard(live->mutex);
                          *answered = true;
                          live->changed.notify_all();
                      }));
            lock.lock();
            --s->in_flight;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return *answered || s->stopping; });
            return true;
        });
    if (auto* err = std::get_if<std::string>(&window)) return *err;
    state->window = std::move(std::get<std::unique_ptr<win32::HandoverWindow>>(window));
    listener->win32_ = std::move(state);
    return listener;
}

HandoverListener::~HandoverListener() {
    stop();
    // Destroying the window ends its thread; a record being handled finishes
    // first.
    std::unique_ptr<win32::HandoverWindow> window;
    {
        std::lock_guard lock(win32_->mutex);
        window = std::move(win32_->window);
    }
    window.reset();
}

void HandoverListener::serve(const std::function<void(HandoverRecord, HandoverReply)>& handle,
                             std::chrono::milliseconds) {
    std::unique_lock lock(win32_->mutex);
    if (win32_->stopping) return;
    win32_->handle = &handle;
    win32_->changed.notify_all();
    // `handle` must outlive every call made with it.
    win32_->changed.wait(lock, [&] { return win32_->stopping && win32_->in_flight == 0; });
    win32_->handle = nullptr;
}

void HandoverListener::stop() {
    std::lock_guard lock(win32_->mutex);
    win32_->stopping = true;
    win32_->changed.notify_all();
}

}  // namespace morvex::platform
