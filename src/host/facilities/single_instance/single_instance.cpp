#include "host/facilities/single_instance/single_instance.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "host/core.hpp"
#include "host/facilities/single_instance/handover.hpp"
#include "platform/folders.hpp"
#include "platform/self.hpp"

namespace morvex::host::single_instance {

namespace {

using Clock = std::chrono::steady_clock;

// Nothing is logged yet at this point of the start-up: the standard error stream is all
// there is.
void warn(const AppHandle& app, const std::string& what) {
    std::cerr << app.config().product_name
              << ": running without the single-instance check: " << what << std::endl;
}

[[noreturn]] void end_process(AppHandle app, int code) {
    app.core().exit_cleanup();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Completion of one callback on the main thread, seen by the listener thread.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
};

// Marks the callback finished when the posted task is destroyed, so that a task the event
// loop drops unrun does not keep the listener waiting.
struct Finisher {
    explicit Finisher(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() { pending->finish(); }
    std::shared_ptr<Pending> pending;
};

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback)
    : callback_(std::make_shared<const SecondInstanceCallback>(std::move(callback))) {}

SingleInstancePlugin::~SingleInstancePlugin() {
    shut_down();
}

MaybeError SingleInstancePlugin::initialize(AppHandle app) {
    core_ = app.core().weak_from_this();
    const std::string& id = app.config().identifier;
    auto dir = platform::instance_dir();
    if (auto* err = std::get_if<std::string>(&dir)) {
        warn(app, *err);
        return std::nullopt;
    }
    const auto& folder = std::get<std::filesystem::path>(dir);
    auto opened = platform::InstanceLock::open(folder / (id + "-sim"));
    if (auto* err = std::get_if<std::string>(&opened)) {
        warn(app, *err);
        return std::nullopt;
    }
    auto lock = std::move(std::get<platform::InstanceLock>(opened));
    const auto socket_path = folder / (id + "-siw");

    auto taken = lock.try_acquire();
    if (auto* err = std::get_if<std::string>(&taken)) {
        warn(app, *err);
        return std::nullopt;
    }
    if (std::get<bool>(taken)) {
        become_first(app, std::move(lock), socket_path);
        return std::nullopt;
    }

    // Another process holds the lock: hand over to it.
    std::string cwd = platform::current_dir_text().value_or(std::string());
    if (!is_valid_utf8(cwd)) cwd.clear();
    const auto data = encode_handover(cwd, platform::current_args());
    const auto deadline = Clock::now() + kConnectWindow;
    for (;;) {
        auto attempt = platform::send_handover(socket_path, platform::INSTANCE_HANDOVER_TAG, data,
                                               kAnswerLimit);
        if (attempt.outcome == platform::HandoverOutcome::Answered) end_process(app, 0);
        if (attempt.outcome == platform::HandoverOutcome::TimedOut) {
            std::cerr << app.config().product_name
                      << " is already running but did not take over this start: " << attempt.error
                      << std::endl;
            end_process(app, 1);
        }
        // Not listening yet, or going away: try again while the lock stays held.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        taken = lock.try_acquire();
        if (auto* now_ours = std::get_if<bool>(&taken); now_ours && *now_ours) {
            become_first(app, std::move(lock), socket_path);
            return std::nullopt;
        }
    }
}

void SingleInstancePlugin::become_first(AppHandle app, platform::InstanceLock lock,
                                        const std::filesystem::path& socket_path) {
    lock_ = std::move(lock);
    auto listening = platform::HandoverListener::listen(socket_path);
    if (auto* err = std::get_if<std::string>(&listening)) {
        warn(app, *err);
        return;
    }
    listener_ = std::move(std::get<std::unique_ptr<platform::HandoverListener>>(listening));
    try {
        thread_ = std::thread([this] {
            listener_->serve([this](platform::HandoverRecord r) { handle_record(std::move(r)); });
        });
    } catch (const std::system_error& e) {
        listener_.reset();
        warn(app, std::string("cannot start the hand-over thread: ") + e.what());
    }
}

void SingleInstancePlugin::handle_record(platform::HandoverRecord record) {
    auto handover = decode_handover(record.tag, record.data);
    if (!handover) return;  // another tag: answered, nothing else
    auto pending = std::make_shared<Pending>();
    {
        auto core = core_.lock();
        if (!core) return;
        auto finisher = std::make_shared<Finisher>(pending);
        bool posted = AppHandle(core).run_on_main_thread(
            [weak = core_, callback = callback_, h = std::move(*handover), finisher]() mutable {
                if (auto c = weak.lock())
                    (*callback)(AppHandle(std::move(c)), std::move(h.args), std::move(h.cwd));
                finisher->pending->finish();
            });
        if (!posted) return;  // the event loop has ended: the hand-over is dropped
    }
    // The later start waits for this answer until the callback has returned.
    std::unique_lock lock(pending->mutex);
    while (!pending->done && !stopping_.load())
        pending->cv.wait_for(lock, std::chrono::milliseconds(100));
}

void SingleInstancePlugin::on_exit(AppHandle app) {
    (void)app;
    shut_down();
}

void SingleInstancePlugin::shut_down() {
    stopping_.store(true);
    if (listener_) listener_->stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Never destroy the listener under its own serving thread; it ends with the process.
            thread_.detach();
            (void)listener_.release();
        } else {
            thread_.join();
        }
    }
    // The channel goes before the lock, so that it never removes a successor's channel.
    listener_.reset();
    if (lock_) {
        lock_->release();
        lock_.reset();
    }
}

std::unique_ptr<Plugin> init(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace morvex::host::single_instance
