// The road from spawn to the service's pages on Windows, with a Windows service program: the
// probe, the opening of the pages, the exit watch on Windows exit codes, the one recovery, the
// error page, and the shell's stop.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "host/log.hpp"
#include "platform/net.hpp"
#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"
#include "shell/recovery.hpp"
#include "shell/state.hpp"
#include "shell/supervisor.hpp"
#include "support.hpp"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using host::log::Level;

// Binds a loopback TCP socket to port 0, which makes the system pick a free port, reads that port
// back with getsockname, closes the socket and returns the port in host order. The port is only
// known to be free at this moment. The service binds it later through the environment.
std::uint16_t free_port() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    return ntohs(addr.sin_port);
}

// Keeps only entries whose target is "app_lib" and whose message starts with "[shell] ". Each is
// stored as "<numeric level> <message>", e.g. "2 [shell] daemon recovery attempt ...". The mutex
// is needed because the supervisor thread writes while the test thread calls lines(), which
// returns a copy.
class Records : public host::log::Sink {
  public:
    void write(Level level, std::string_view target, std::string_view message) override {
        if (target != "app_lib" || !message.starts_with("[shell] ")) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(message));
    }
    void flush() override {}
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A headless application with the shell's five records around the Windows service program.
class WinRoad {
  public:
    // The sink is installed at Info, so lower levels never reach Records. The same port goes into
    // the child's HTTP_PORT and into config->port. The five shared objects are registered in the
    // app's state so shell functions reached through handle() find them.
    explicit WinRoad(const std::string& behaviour) : port(free_port()) {
        host::log::install(records, Level::Info);
        config->program = wintest::child_program();
        config->script = behaviour;
        config->working_dir = dir.path();
        config->env = {{"HTTP_PORT", std::to_string(port)}};
        config->port = port;
        auto& reg = handle().state();
        reg.manage(slot);
        reg.manage(tail);
        reg.manage(flags);
        reg.manage(config);
        reg.manage(holder);
    }
    // The service is stopped on the main thread while the app and its state still exist. Only then
    // is the app destroyed and the log sink removed.
    ~WinRoad() {
        app->on_main([&] { shell::stop_daemon(handle()); });
        app.reset();
        host::log::uninstall();
    }
    host::AppHandle handle() const { return app->handle(); }

    // The output capture is attached before the child moves into the slot, where the supervisor
    // and crash_service find it. All four timings are cut to 50ms so a probe, exit poll and
    // recovery backoff take little of the test's time.
    void spawn_and_supervise() {
        auto spawned =
            shell::spawn_daemon(config->program, config->script, config->working_dir, config->env);
        ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned))
            << std::get<std::string>(spawned);
        auto& child = std::get<platform::ChildProcess>(spawned);
        ASSERT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
        *slot->lock() = std::move(child);
        shell::SupervisorTimings t;
        t.ready_retry_delay = 50ms;
        t.ready_settle_delay = 50ms;
        t.exit_poll_interval = 50ms;
        t.recovery_backoff = 50ms;
        ASSERT_EQ(shell::start_supervisor_thread({handle(), slot, tail, flags, port, t}, false),
                  std::nullopt);
    }

    std::size_t navigations_to(const std::string& url) const {
        std::size_t n = 0;
        // Adds one per navigation of the "main" window whose URL equals url exactly, since the
        // bool converts to 0 or 1.
        for (const auto& u : app->window("main")->navigations()) n += u == url;
        return n;
    }
    bool wait_navigations(const std::string& url, std::size_t n) const {
        return wait_until([&] { return navigations_to(url) >= n; });
    }
    // The deadline is 90 seconds, longer than the default of eventually.
    static bool wait_until(const std::function<bool()>& f) {
        return wintest::eventually(f, std::chrono::seconds(90));
    }
    // Ends the service from outside, as a crash would: exit code 1, no stop of the shell's.
    void crash_service() {
        // The slot stays locked while terminate runs. The assertion requires a child to be
        // present.
        auto g = slot->lock();
        ASSERT_TRUE(g->has_value());
        ASSERT_EQ((*g)->terminate(), std::nullopt);
    }
    std::string page_url() const { return shell::daemon_page_url(port); }

    wintest::TempDir dir;
    std::uint16_t port;
    std::shared_ptr<Records> records = std::make_shared<Records>();
    std::shared_ptr<shell::DaemonLaunchConfig> config =
        std::make_shared<shell::DaemonLaunchConfig>();
    std::shared_ptr<shell::DaemonChildSlot> slot = std::make_shared<shell::DaemonChildSlot>();
    std::shared_ptr<shell::DaemonOutputTail> tail = std::make_shared<shell::DaemonOutputTail>();
    std::shared_ptr<shell::RecoveryFlags> flags = std::make_shared<shell::RecoveryFlags>();
    std::shared_ptr<shell::ErrorPageHolder> holder = std::make_shared<shell::ErrorPageHolder>();
    // Declared last, so it is built after the shared objects. The destructor resets it explicitly
    // before the other members go.
    std::unique_ptr<host::headless::HeadlessApp> app = [] {
        host::AppContext ctx;
        ctx.config = context::build_shell_config();
        ctx.package = context::build_package_descriptor("0.27.1");
        return std::make_unique<host::headless::HeadlessApp>(std::move(ctx), host::Builder{});
    }();
};

TEST(WinRoad, OpensThePagesRecoversOnceThenShowsTheErrorPage) {
    WinRoad road("listen:env");
    road.spawn_and_supervise();
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));

    road.crash_service();
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 2));
    // Navigation can come before the last records are written, so this waits for four lines before
    // comparing them all.
    ASSERT_TRUE(WinRoad::wait_until([&] { return road.records->lines().size() >= 4; }));
    EXPECT_EQ(road.records->lines(),
              (std::vector<std::string>{
                  "2 [shell] daemon exited unexpectedly with code 1 (0x00000001); starting one "
                  "recovery attempt",
                  "2 [shell] daemon recovery attempt starting after short backoff",
                  "3 [shell] daemon recovery spawn succeeded; waiting for readiness",
                  "3 [shell] daemon recovery succeeded: service is ready"}));
    // The flag that allowed the first recovery is now spent. The second crash below must therefore
    // end on the error page.
    EXPECT_TRUE(road.flags->lock()->recovery_attempted);

    road.crash_service();
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    const std::string reason =
        "The background service stopped unexpectedly (code 1 (0x00000001)) after Morvex had "
        "already started.";
    auto lines = road.records->lines();
    // Five lines: the four recovery lines plus one level-1 line for the refused second recovery.
    // The holder's page is built from the same reason text.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "1 [shell] " + reason + "; automatic recovery is not permitted");
    EXPECT_EQ(*road.holder->lock(), shell::error_page_text(reason, {}));
}

// A Windows crash code reads as a negative number before readiness.
TEST(WinRoad, CrashBeforeListeningIsReportedWithTheSignedCode) {
    // The exit code 3221225477 fits a uint32; read as a signed 32-bit value it is 3221225477 −
    // 4294967296 = −1073741819, the code the reason expects.
    WinRoad road("exit:3221225477");
    road.spawn_and_supervise();
    ASSERT_TRUE(road.wait_navigations(std::string(shell::ERROR_PAGE_URL), 1));
    const std::string reason =
        "The background service exited (code -1073741819) before it "
        "could serve on port " +
        std::to_string(road.port) + ".";
    EXPECT_EQ(road.records->lines(), std::vector<std::string>{"1 [shell] " + reason});
    EXPECT_EQ(*road.holder->lock(), shell::error_page_text(reason, {}));
    // A failure before readiness gives exactly one record and the error page. The service page is
    // never opened.
    EXPECT_EQ(road.navigations_to(road.page_url()), 0u);
}

TEST(WinRoad, TheShellsOwnStopIsNeitherRecoveredNorReported) {
    WinRoad road("listen:env");
    road.spawn_and_supervise();
    ASSERT_TRUE(road.wait_navigations(road.page_url(), 1));
    // on_main runs the stop on the app's main thread. The slot and flag are read after it has
    // returned.
    road.app->on_main([&] { shell::stop_daemon(road.handle()); });
    EXPECT_FALSE(road.slot->lock()->has_value());
    EXPECT_TRUE(road.flags->lock()->intended_shutdown);
    // The service is gone: its port no longer answers.
    EXPECT_TRUE(
        WinRoad::wait_until([&] { return !platform::try_connect_loopback(road.port, 800ms); }));
    // A stop by the shell is neither recovered nor logged by the supervisor, and no error page is
    // shown.
    EXPECT_EQ(road.records->lines(), std::vector<std::string>{});
    EXPECT_EQ(road.navigations_to(std::string(shell::ERROR_PAGE_URL)), 0u);
}

}  // namespace
}  // namespace morvex
