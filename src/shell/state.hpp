// The shell's shared service state: five records, each a type of its own so that the state
// registry can tell them apart, and a lock that remembers a holder that failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "shell/port_guard.hpp"

namespace morvex::shell {

// An exclusive, non-re-entrant lock around a value. When a holder leaves its critical section
// through an exception, the lock becomes poisoned for good; a poisoned lock still excludes and
// still hands out the value, and each user decides what to do about it.
template <class T>
class PoisonLock {
  public:
    PoisonLock() = default;
    explicit PoisonLock(T value) : value_(std::move(value)) {}

    class Guard {
      public:
        explicit Guard(PoisonLock& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }
        // Whether the lock was poisoned when it was taken (or has been since).
        bool poisoned() const { return owner_->poisoned_; }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        PoisonLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guard lock() { return Guard(*this); }
    bool is_poisoned() {
        std::lock_guard l(mutex_);
        return poisoned_;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read only under mutex_
    T value_{};
};

// How to start the service. Immutable after creation; no lock.
struct DaemonLaunchConfig {
    std::filesystem::path program;
    std::filesystem::path script;
    std::filesystem::path working_dir;
    std::map<std::string, std::string> env;
    std::uint16_t port = 0;
    // The shell's hold on the port, shared by every copy and kept for the rest of the run.
    std::shared_ptr<DaemonPortGuard> port_guard = std::make_shared<DaemonPortGuard>();
};

// The service process started last, or nothing.
struct DaemonChildSlot : PoisonLock<std::optional<platform::ChildProcess>> {};

// The newest lines of the service's standard error, oldest first; at most 60 after an append.
struct DaemonOutputTail : PoisonLock<std::deque<std::string>> {};

struct RecoveryState {
    bool intended_shutdown = false;   // the shell itself stopped the service
    bool recovery_attempted = false;  // the one automatic recovery has been started
};
struct RecoveryFlags : PoisonLock<RecoveryState> {
    // Every stop the shell makes counts here, outside the lock so that it counts even when the
    // lock is poisoned: a restart that finds the count changed knows a later stop overrides it.
    std::atomic<std::uint64_t> stops{0};
};

// The complete HTML of the current error page; empty until the first failure.
struct ErrorPageHolder : PoisonLock<std::string> {};

}  // namespace morvex::shell
