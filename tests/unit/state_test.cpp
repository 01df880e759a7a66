// The record lock that remembers a failed holder.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/state.hpp"

using namespace morvex;

// An exception escaping while a guard is held poisons the lock permanently. Later locks still
// succeed, and their guards report poisoned.
TEST(PoisonLock, FailureWhileHoldingPoisonsForGood) {
    shell::DaemonOutputTail tail;
    EXPECT_FALSE(tail.is_poisoned());
    { tail.lock()->push_back("one"); }
    EXPECT_FALSE(tail.is_poisoned());
    EXPECT_THROW(
        {
            auto g = tail.lock();
            g->push_back("two");
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(tail.is_poisoned());
    // Still hands out the value, with what the failed holder left.
    auto g = tail.lock();
    EXPECT_TRUE(g.poisoned());
    // The value keeps "two", which the failed holder pushed before throwing.
    EXPECT_EQ(std::vector<std::string>(g->begin(), g->end()),
              (std::vector<std::string>{"one", "two"}));
}

// An exception thrown and caught inside the section never leaves the guard's scope, so the lock
// stays unpoisoned.
TEST(PoisonLock, ExceptionCaughtInsideTheSectionDoesNotPoison) {
    shell::RecoveryFlags flags;
    {
        auto g = flags.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
        g->intended_shutdown = true;
    }
    EXPECT_FALSE(flags.is_poisoned());
    EXPECT_TRUE(flags.lock()->intended_shutdown);
}

TEST(PoisonLock, GuardTakenDuringUnwindingIsNotBlamed) {
    // A lock taken and released normally inside a destructor that runs while another
    // exception unwinds: that holder did not fail.
    shell::ErrorPageHolder page;
    struct UsesLockOnUnwind {
        shell::ErrorPageHolder& p;
        // Takes and releases the lock while another exception unwinds. The lock must not count
        // this as a failed holder.
        ~UsesLockOnUnwind() { *p.lock() = "written during unwinding"; }
    };
    try {
        UsesLockOnUnwind u{page};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(page.is_poisoned());
    EXPECT_EQ(*page.lock(), "written during unwinding");
}

// Two threads each take the poisoned lock 2000 times to check that it still admits one holder at a
// time.
TEST(PoisonLock, PoisonedLockStillExcludes) {
    shell::RecoveryFlags flags;
    try {
        auto g = flags.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(flags.is_poisoned());
    std::atomic<bool> inside{false}, overlap{false};
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            auto g = flags.lock();
            // exchange returns the previous flag. true means the other thread was inside at the
            // same moment.
            if (inside.exchange(true)) overlap = true;
            g->recovery_attempted = !g->recovery_attempted;
            inside = false;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_FALSE(overlap.load());
}
