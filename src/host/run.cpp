// Builder::run on the platform's window system. The window system's backend comes from the
// module, which is loaded only when the build reaches the backend's `init`: by then the
// single-instance facility has let this start go on as an instance of its own, so a later start
// that hands over never loads it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/core.hpp"
#include "host/log.hpp"
#include "host/module/module.hpp"

namespace morvex::host {

namespace {

// Stands in for the module's backend until `init` has made it, then hands everything to it.
// Work posted before that (by the facilities while they initialize) waits here, in order.
class DeferredBackend : public Backend {
  public:
    MaybeError init(AppCore& core) override {
        auto made = module::make_backend();
        if (auto* err = std::get_if<std::string>(&made)) return *err;
        auto backend = std::move(std::get<std::unique_ptr<Backend>>(made));
        if (auto err = backend->init(core)) return err;
        std::lock_guard lock(mutex_);
        for (auto& task : queued_) backend->post(std::move(task));
        queued_.clear();
        if (exit_code_) backend->request_exit(*exit_code_);
        backend_ = std::move(backend);
        ready_.store(backend_.get(), std::memory_order_release);
        return std::nullopt;
    }
    int run(const std::function<void()>& on_ready) override { return ready()->run(on_ready); }
    bool post(std::function<void()> task) override {
        if (auto* b = ready_.load(std::memory_order_acquire)) return b->post(std::move(task));
        std::lock_guard lock(mutex_);
        if (backend_) return backend_->post(std::move(task));
        queued_.push_back(std::move(task));
        return true;
    }
    bool request_exit(int code) override {
        if (auto* b = ready_.load(std::memory_order_acquire)) return b->request_exit(code);
        std::lock_guard lock(mutex_);
        if (backend_) return backend_->request_exit(code);
        // As with a loop that has not started yet: the request ends it once it runs.
        if (!exit_code_) exit_code_ = code;
        return true;
    }
    std::shared_ptr<WindowBackend> window(std::string_view label) override {
        auto* b = ready_.load(std::memory_order_acquire);
        return b ? b->window(label) : nullptr;
    }
    std::vector<std::shared_ptr<WindowBackend>> windows() override {
        auto* b = ready_.load(std::memory_order_acquire);
        return b ? b->windows() : std::vector<std::shared_ptr<WindowBackend>>{};
    }
    void hide_all() override {
        if (auto* b = ready_.load(std::memory_order_acquire)) b->hide_all();
    }

  private:
    Backend* ready() { return ready_.load(std::memory_order_acquire); }

    std::mutex mutex_;
    std::unique_ptr<Backend> backend_;
    std::atomic<Backend*> ready_{nullptr};
    std::vector<std::function<void()>> queued_;
    std::optional<int> exit_code_;
};

}  // namespace

std::string Builder::run(AppContext context) {
    auto core = std::make_shared<AppCore>(std::move(context), std::move(*this),
                                          std::make_unique<DeferredBackend>());
    if (auto err = core->build()) return *err;
    int code = core->run();
    log::flush();
    std::fflush(nullptr);
    // Detached threads of the shell may still run; nothing of theirs needs to finish.
    std::_Exit(code);
}

}  // namespace morvex::host
