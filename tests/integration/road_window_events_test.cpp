// The window-event listener: a destroyed window stops the service; nothing else does.
#include <gtest/gtest.h>

#include "road_support.hpp"
#include "shell/hooks.hpp"

using namespace morvex;
using namespace morvex::roadtest;

namespace {

// Only the listener is set and there is no setup hook, so each test registers the shell's records
// itself through `register_records`, or leaves them out.
host::Builder with_listener() {
    host::Builder b;
    b.on_window_event(shell::on_window_event);
    return b;
}

}  // namespace

TEST(WindowEvents, OnlyDestroyedStopsTheService) {
    Road road({}, with_listener());
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    using K = host::WindowEventKind;
    // Every kind here except Destroyed, CloseRequested among them; after each one the slot must
    // still hold the same pid.
    for (K kind : {K::Resized, K::Moved, K::CloseRequested, K::Focused, K::Unfocused,
                   K::ScaleFactorChanged, K::DragDrop, K::ThemeChanged}) {
        road.app->on_main([&] { road.handle().core().window_event(road.window(), {kind}); });
        EXPECT_EQ(road.slot_pid(), pid) << static_cast<int>(kind);
    }
    EXPECT_TRUE(process_running(pid));
    EXPECT_FALSE(road.recovery_state().intended_shutdown);
}

TEST(WindowEvents, DestroyedWindowOfAnyLabelStopsTheService) {
    Road road({}, with_listener());
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    host::WindowSettings other;
    other.label = "other";
    // A second window on the same headless backend, labelled "other", so the stop does not depend
    // on the label "main".
    auto window = std::make_shared<host::headless::HeadlessWindow>(
        static_cast<host::headless::HeadlessBackend&>(road.handle().core().backend()), other);
    road.app->on_main(
        [&] { road.handle().core().window_event(window, {host::WindowEventKind::Destroyed}); });
    // Checked straight after `on_main` returns; only the process's end is waited for.
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(road.recovery_state().intended_shutdown);
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

TEST(WindowEvents, ClosingTheWindowStopsTheServiceAndEndsWithZero) {
    Road road({}, with_listener());
    road.register_records();
    road.spawn();
    const int pid = road.slot_pid();
    // A real close, not a hand-made event: the app must end with code 0 and leave the slot empty.
    road.app->on_main([&] { road.handle().get_window("main")->close(); });
    EXPECT_EQ(road.app->wait_exit(), 0);
    EXPECT_TRUE(road.slot_empty());
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

TEST(WindowEvents, DestroyedBeforeTheRecordsExistDoesNothing) {
    // No records are registered here, so the listener meets a destroyed window with nothing to
    // stop.
    Road road({}, with_listener());
    road.app->on_main([&] { road.handle().get_window("main")->close(); });
    EXPECT_EQ(road.app->wait_exit(), 0);
}
