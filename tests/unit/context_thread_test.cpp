// The context thread as seen from inside the work it runs.
#include <pthread.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/run.hpp"

using namespace morvex;

// The callback runs on the context thread, so it records the thread's identity, stack size and
// name into locals that the checks read after build_context_on_thread returns.
TEST(ContextThread, RunsOnAThreadOfItsOwnWithAnEightMibStackAndItsName) {
    const pthread_t caller = pthread_self();
    bool own_thread = false;
    std::size_t stack_size = 0;
    std::string name;
    auto ctx = shell::build_context_on_thread(
        context::EmbeddedAssetTable{}, context::kPackageVersionText,
        [&](context::EmbeddedAssetTable assets, std::string_view version) {
            own_thread = !pthread_equal(pthread_self(), caller);
            pthread_attr_t attr;
            // pthread_getattr_np is a GNU extension that reports the running thread's attributes;
            // if it fails, stack_size stays 0 and the check below fails.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack_size);
                pthread_attr_destroy(&attr);
            }
            // 32 bytes is more than the 16 a Linux thread name can take, terminator included.
            char buf[32] = {};
            if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) name = buf;
            return context::run_context_thread(std::move(assets), version);
        });
    EXPECT_TRUE(own_thread);
    EXPECT_EQ(stack_size, shell::CONTEXT_THREAD_STACK_SIZE);
    EXPECT_EQ(shell::CONTEXT_THREAD_STACK_SIZE, 8u * 1024u * 1024u);
    EXPECT_EQ(name, "morvex-ctx-gen");
    // What the work returned is what comes back.
    EXPECT_EQ(ctx.package.version.to_string(), "0.27.1");
}
