/*
 * Shares one process-wide watcher of termination signals among all TerminationWatch objects. Each
 * watch registers its handler under an id, and the platform's watcher thread starts on the first
 * add. Signals are taken while the handler map is non-empty and released when the last watch goes.
 * A request copies the handlers under the lock and calls them outside it.
 */
#include "host/signals.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/core.hpp"
#include "platform/termination.hpp"

namespace morvex::host {

namespace {

// The platform's requests go to every live watch; the signals are taken while at least one
// watch lives, and their earlier dispositions come back after the last one.
class Watcher {
  public:
    static Watcher& instance() {
        static Watcher* watcher = new Watcher();  // never destroyed: the platform's thread runs on
        return *watcher;
    }

    std::uint64_t add(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        // If starting fails, started_ stays false and each later add retries; the handler still
        // registers, but no signals are taken.
        if (!started_) started_ = platform::start_termination_watcher([this] { notify(); });
        const std::uint64_t id = ++last_id_;
        // Only the first live handler takes the requests; ids never repeat, since last_id_ only
        // grows.
        if (handlers_.empty() && started_) platform::take_termination_requests();
        handlers_.emplace(id, std::move(handler));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (handlers_.erase(id) && handlers_.empty()) platform::release_termination_requests();
    }

  private:
    void notify() {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, h] : handlers_) handlers.push_back(h);
        }
        for (auto& h : handlers) h();
    }

    std::mutex mutex_;
    bool started_ = false;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> handlers_;
};

}  // namespace

TerminationWatch::TerminationWatch(std::function<void()> on_request)
    : id_(Watcher::instance().add(std::move(on_request))) {}

TerminationWatch::~TerminationWatch() {
    Watcher::instance().remove(id_);
}

std::unique_ptr<TerminationWatch> watch_termination_requests(AppCore& core) {
    // The core is held only weakly, so a watch that outlives the core does nothing; the closing
    // work is posted to the backend rather than run on the signal thread.
    return std::make_unique<TerminationWatch>([weak = core.weak_from_this()] {
        auto alive = weak.lock();
        if (!alive) return;
        (void)alive->backend().post([weak] {
            auto app = weak.lock();
            if (!app) return;
            bool closing = false;
            // If any close returns false, exit is not requested here; it is requested only when
            // every close returned true or there was no window.
            for (auto& window : app->backend().windows())
                if (!window->close()) closing = true;
            if (!closing) (void)app->backend().request_exit(0);
        });
    });
}

}  // namespace morvex::host
