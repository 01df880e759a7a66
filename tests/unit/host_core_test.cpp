/*
 * Checks parts of the host core against the headless host. The state registry keeps the first
 * value it is given for each type. The default command authority refuses a command that is not
 * listed. The setup hook runs once, after the main window exists, and closing that window ends the
 * app with exit code 0.
 */
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "host/headless/headless.hpp"

using namespace morvex;

namespace {
// A exists only to act as a type key for the registry.
struct A {
    int v;
};
}  // namespace

TEST(StateRegistry, KeepsTheFirstRecordOfAType) {
    host::StateRegistry reg;
    EXPECT_EQ(reg.try_state<A>(), nullptr);
    EXPECT_TRUE(reg.manage(std::make_shared<A>(A{1})));
    // A second value of the same type is refused, and the first one stays in place.
    EXPECT_FALSE(reg.manage(std::make_shared<A>(A{2})));
    ASSERT_NE(reg.try_state<A>(), nullptr);
    EXPECT_EQ(reg.try_state<A>()->v, 1);
}

TEST(HeadlessHost, UnknownAppCommandIsRefusedByTheDefaultAuthority) {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    host::headless::HeadlessApp app(std::move(ctx), host::Builder{});
    auto answer = app.invoke("restart_daemon", "morvex-app://shell/index.html");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command restart_daemon not allowed by ACL");
}

TEST(HeadlessHost, SetupRunsOnceAfterTheWindowExistsAndClosingEndsWithZero) {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    int setups = 0;
    bool had_window = false;
    host::Builder b;
    b.setup([&](host::AppHandle app) -> host::MaybeError {
        ++setups;
        had_window = app.get_window("main").has_value();
        return std::nullopt;
    });
    int destroyed = 0;
    b.on_window_event([&](const host::Window&, const host::WindowEvent& e) {
        if (e.kind == host::WindowEventKind::Destroyed) ++destroyed;
    });
    host::headless::HeadlessApp app(std::move(ctx), std::move(b));
    EXPECT_EQ(setups, 1);
    EXPECT_TRUE(had_window);
    // The close runs through on_main. wait_exit then returns once the last window is gone, after
    // exactly one Destroyed event.
    app.on_main([&] { app.handle().get_window("main")->close(); });
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(destroyed, 1);
}
