#include "host/facilities/single_instance/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "host/core.hpp"
#include "host/facilities/single_instance/handover.hpp"
#include "platform/folders.hpp"
#include "platform/self.hpp"
#include "support/utf8.hpp"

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

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback)
    : callback_(std::make_shared<const SecondInstanceCallback>(std::move(callback))) {}

SingleInstancePlugin::~SingleInstancePlugin() {
    shut_down();
}

MaybeError SingleInstancePlugin::initialize(AppHandle app) {
    core_ = app.core().weak_from_this();
    const std::string& id = app.config().identifier;
    auto dir = platform::instance_dir(id);
    // Without it this start could not tell whether another one runs: a start that went on
    // regardless could become a second window and service beside it.
    if (auto* err = std::get_if<std::string>(&dir))
        return "no folder for the single-instance check: " + *err;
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
    if (!support::is_valid_utf8(cwd)) cwd.clear();
    const auto data = encode_handover(cwd, platform::current_args());
    const auto started = Clock::now();
    const auto deadline = started + kHandoverLimit;
    for (;;) {
        auto attempt = platform::send_handover(
            socket_path, platform::INSTANCE_HANDOVER_TAG, data,
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (attempt.outcome == platform::HandoverOutcome::Answered) end_process(app, 0);
        if (attempt.outcome != platform::HandoverOutcome::NoListener) {
            // An instance is there but did not take this start: running as a second one would
            // open a second window and service beside it.
            std::cerr << app.config().product_name
                      << " is already running but did not take over this start: " << attempt.error
                      << std::endl;
            end_process(app, 1);
        }
        // Not listening yet, or going away: try again while the lock stays held.
        if (Clock::now() >= started + kConnectWindow) return std::nullopt;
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
            listener_->serve(
                [this](platform::HandoverRecord record, platform::HandoverReply reply) {
                    try {
                        handle_record(std::move(record), std::move(reply));
                    } catch (const std::exception&) {
                        // Out of memory, say: this record is dropped, the channel goes on.
                    }
                });
        });
    } catch (const std::system_error& e) {
        listener_.reset();
        warn(app, std::string("cannot start the hand-over thread: ") + e.what());
    }
}

void SingleInstancePlugin::handle_record(platform::HandoverRecord record,
                                         platform::HandoverReply reply) {
    auto handover = decode_handover(record.tag, record.data);
    if (!handover) return;  // another tag: answered, nothing else
    auto core = core_.lock();
    if (!core) return;
    // The later start waits for the answer until the callback has returned. A task that the
    // event loop drops unrun takes the reply with it, which answers too.
    auto shared_reply = std::make_shared<platform::HandoverReply>(std::move(reply));
    AppHandle(core).run_on_main_thread(
        [weak = core_, callback = callback_, h = std::move(*handover), shared_reply]() mutable {
            if (auto c = weak.lock())
                (*callback)(AppHandle(std::move(c)), std::move(h.args), std::move(h.cwd));
            shared_reply->answer();
        });
}

void SingleInstancePlugin::on_exit(AppHandle app) {
    (void)app;
    shut_down();
}

void SingleInstancePlugin::shut_down() {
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
