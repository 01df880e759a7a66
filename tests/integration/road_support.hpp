// Helpers for the tests of the road from spawn to the service's pages: a headless application
// with the shell's records, a real fixture service on an ephemeral loopback port, and a
// capture of the log records.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/foreign_listener.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "host/log.hpp"
#include "shell/commands.hpp"
#include "shell/daemon_process.hpp"
#include "shell/error_page.hpp"
#include "shell/hooks.hpp"
#include "shell/recovery.hpp"
#include "shell/state.hpp"
#include "shell/supervisor.hpp"

namespace morvex::roadtest {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = std::chrono::seconds(90);

// Short waits so that a whole road runs in a moment; the probe's attempt count stays as it is.
inline shell::SupervisorTimings fast_timings() {
    shell::SupervisorTimings t;
    t.ready_retry_delay = 50ms;
    t.ready_settle_delay = 50ms;
    t.exit_poll_interval = 50ms;
    t.recovery_backoff = 50ms;
    return t;
}

using TempDir = morvex::test::TempDir;

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kDeadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A loopback port that nothing listens on right now.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One plain HTTP/1.0 GET to 127.0.0.1; true when any answer came back.
inline bool http_get(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[256];
            ok = ::recv(fd, buf, sizeof buf, 0) > 0;
        }
    }
    ::close(fd);
    return ok;
}

using morvex::test::ForeignListener;

struct Record {
    host::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "[" << static_cast<int>(r.level) << "][" << r.target << "] " << r.message;
}

// The records of a service that ended with code 1 after its pages opened, and of the one
// recovery that follows: its start, then its success or its cancellation by a stop.
inline const Record kExitedWarn{host::log::Level::Warn, "app_lib",
                                "[shell] daemon exited unexpectedly with code 1 (0x00000001); "
                                "starting one recovery attempt"};
inline const Record kAttemptWarn{host::log::Level::Warn, "app_lib",
                                 "[shell] daemon recovery attempt starting after short backoff"};
inline const std::vector<Record> kRecoveredRecords{
    kExitedWarn,
    kAttemptWarn,
    {host::log::Level::Info, "app_lib",
     "[shell] daemon recovery spawn succeeded; waiting for readiness"},
    {host::log::Level::Info, "app_lib", "[shell] daemon recovery succeeded: service is ready"},
};
inline const std::vector<Record> kCancelledRecords{
    kExitedWarn,
    kAttemptWarn,
    {host::log::Level::Info, "app_lib", "[shell] daemon recovery cancelled by intended shutdown"},
};

// The reason the shell gives for a service that ended with `code` before it served.
inline std::string ended_before_serving(int code, std::uint16_t port) {
    return "The background service exited (code " + std::to_string(code) +
           ") before it could serve on port " + std::to_string(port) + ".";
}

// Collects every record at INFO and above, like the program's own log settings.
class LogCapture : public host::log::Sink {
  public:
    void write(host::log::Level level, std::string_view target, std::string_view message) override {
        std::function<void(const Record&)> hook;
        Record r{level, std::string(target), std::string(message)};
        {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
            hook = hook_;
        }
        if (hook) hook(r);
    }
    void flush() override {}

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Record> shell_records() const {
        std::vector<Record> out;
        for (auto& r : records())
            if (r.target == "app_lib" && r.message.rfind("[shell] ", 0) == 0) out.push_back(r);
        return out;
    }
    bool has(const std::string& message) const {
        for (auto& r : records())
            if (r.message == message) return true;
        return false;
    }
    // Called on the writing thread for every record, after it was kept.
    void on_record(std::function<void(const Record&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::function<void(const Record&)> hook_;
};

inline std::filesystem::path node_program() {
    return std::filesystem::path(MORVEX_STAGE_DIR) / "binaries" / "morvex-node";
}
inline std::filesystem::path road_service_script() {
    return std::filesystem::path(MORVEX_FIXTURES_DIR) / "road_service.js";
}

// The program's own configuration and package identity (access checks are not needed here:
// the tests call the shell's handlers directly).
inline host::AppContext test_context() {
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.package = context::build_package_descriptor("0.27.1");
    return ctx;
}

// A headless application with the shell's five records, as the setup hook leaves them, around
// a fixture service. Ends every service process it started.
class Road {
  public:
    using Env = std::initializer_list<std::pair<const std::string, std::string>>;
    explicit Road(Env extra_env = {}, host::Builder builder = {})
        : port(free_port()), log(std::make_shared<LogCapture>()) {
        std::map<std::string, std::string> env(extra_env);
        host::log::install(log, host::log::Level::Info);
        launches = dir.path() / "launches";
        env["HTTP_PORT"] = std::to_string(port);
        env["ROAD_LAUNCHES"] = launches.string();
        env.emplace("ROAD_MODE", "listen");
        config = std::make_shared<shell::DaemonLaunchConfig>();
        config->program = node_program();
        config->script = road_service_script();
        config->working_dir = dir.path();
        config->env = std::move(env);
        config->port = port;
        slot = std::make_shared<shell::DaemonChildSlot>();
        tail = std::make_shared<shell::DaemonOutputTail>();
        flags = std::make_shared<shell::RecoveryFlags>();
        holder = std::make_shared<shell::ErrorPageHolder>();
        app = std::make_unique<host::headless::HeadlessApp>(test_context(), std::move(builder));
    }

    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;
    ~Road() {
        if (app && !app->ended()) {
            try {
                app->on_main([&] { shell::stop_daemon(handle()); });
            } catch (...) {
            }
        }
        for (int pid : launched_pids()) ::kill(pid, SIGKILL);
        for (int pid : launched_pids())
            wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s);
        app.reset();
        host::log::uninstall();
    }

    host::AppHandle handle() const { return app->handle(); }

    // Registers the records in the setup hook's order; `skip` names one to leave out.
    void register_records(const std::string& skip = "") {
        auto& reg = handle().state();
        if (skip != "slot") reg.manage(slot);
        if (skip != "tail") reg.manage(tail);
        if (skip != "flags") reg.manage(flags);
        if (skip != "config") reg.manage(config);
        if (skip != "holder") reg.manage(holder);
    }

    // Spawns the service from the launch configuration, starts its readers and stores it.
    void spawn() {
        auto spawned =
            shell::spawn_daemon(config->program, config->script, config->working_dir, config->env);
        ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned))
            << std::get<std::string>(spawned);
        auto child = std::move(std::get<platform::ChildProcess>(spawned));
        const int pid = child.pid();
        ASSERT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
        *slot->lock() = std::move(child);
        // Known to the clean-up from here on.
        ASSERT_TRUE(wait_launched(pid));
    }

    bool wait_launched(int pid) const {
        return wait_until([&] {
            for (int p : launched_pids())
                if (p == pid) return true;
            return false;
        });
    }
    bool wait_launches(std::size_t n) const {
        return wait_until([&] { return launched_pids().size() >= n; });
    }

    void supervise(const shell::SupervisorTimings& timings = fast_timings(),
                   bool recovering = false) {
        ASSERT_EQ(shell::start_supervisor_thread({handle(), slot, tail, flags, port, timings},
                                                 recovering),
                  std::nullopt);
    }

    // Spawns the service and watches it until its pages are opened.
    void open(const shell::SupervisorTimings& timings = fast_timings(), bool recovering = false) {
        spawn();
        supervise(timings, recovering);
        ASSERT_TRUE(wait_navigations(page_url(), 1));
    }

    // Many exit polls later: nothing was reported and no error page was shown.
    void expect_nothing_follows() const {
        std::this_thread::sleep_for(20 * fast_timings().exit_poll_interval);
        EXPECT_EQ(log->shell_records(), std::vector<Record>{});
        EXPECT_EQ(count_navigations(std::string(shell::ERROR_PAGE_URL)), 0u);
    }

    std::shared_ptr<host::headless::HeadlessWindow> window() const { return app->window("main"); }
    std::vector<std::string> journal() const { return window()->journal(); }
    std::vector<std::string> navigations() const { return window()->navigations(); }
    std::string page_url() const { return shell::daemon_page_url(port); }

    std::size_t count_navigations(const std::string& url) const {
        std::size_t n = 0;
        for (auto& u : navigations())
            if (u == url) ++n;
        return n;
    }
    bool wait_navigations(const std::string& url, std::size_t n) const {
        return wait_until([&] { return count_navigations(url) >= n; });
    }

    std::vector<int> launched_pids() const {
        std::vector<int> pids;
        std::ifstream in(launches);
        int pid;
        while (in >> pid) pids.push_back(pid);
        return pids;
    }

    std::vector<std::string> tail_lines() const {
        auto g = tail->lock();
        return {g->begin(), g->end()};
    }
    bool wait_tail_has(const std::string& line) const {
        return wait_until([&] {
            auto g = tail->lock();
            for (auto& l : *g)
                if (l == line) return true;
            return false;
        });
    }

    // Exit status of the process in the slot: nothing while it runs or when the slot is empty.
    std::optional<std::uint32_t> slot_status() const {
        auto g = slot->lock();
        if (!g->has_value()) return std::nullopt;
        auto s = (*g)->try_wait();
        if (auto* code = std::get_if<std::uint32_t>(&s)) return *code;
        return std::nullopt;
    }
    bool slot_empty() const { return !slot->lock()->has_value(); }
    int slot_pid() const {
        auto g = slot->lock();
        return g->has_value() ? (*g)->pid() : -1;
    }
    shell::RecoveryState recovery_state() const { return *flags->lock(); }
    std::string error_page() const { return *holder->lock(); }

    TempDir dir;
    std::uint16_t port;
    std::filesystem::path launches;
    std::shared_ptr<LogCapture> log;
    std::shared_ptr<shell::DaemonLaunchConfig> config;
    std::shared_ptr<shell::DaemonChildSlot> slot;
    std::shared_ptr<shell::DaemonOutputTail> tail;
    std::shared_ptr<shell::RecoveryFlags> flags;
    std::shared_ptr<shell::ErrorPageHolder> holder;
    std::unique_ptr<host::headless::HeadlessApp> app;
};

// Makes the lock of `record` poisoned, as a holder failing inside it would.
template <class Record>
void poison(Record& record) {
    try {
        auto guard = record.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

using morvex::test::process_running;

// The program's own timings divided by 20, kept in their real proportions; the attempt count
// stays as it is.
inline shell::SupervisorTimings proportional_timings() {
    shell::SupervisorTimings t;
    t.connect_timeout = shell::DAEMON_CONNECT_TIMEOUT / 20;
    t.ready_retry_delay = shell::DAEMON_READY_RETRY_DELAY / 20;
    t.ready_settle_delay = shell::DAEMON_READY_SETTLE_DELAY / 20;
    t.exit_poll_interval = shell::DAEMON_EXIT_POLL_INTERVAL / 20;
    t.recovery_backoff = shell::DAEMON_RECOVERY_BACKOFF / 20;
    return t;
}

// Per-user folders and the port for one program run, set before any thread of the test starts.
struct UserFolders {
    TempDir dir;
    std::uint16_t port = free_port();
    UserFolders() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        ::setenv("MORVEX_HTTP_PORT", std::to_string(port).c_str(), 1);
    }
    std::filesystem::path log_dir() const {
        return dir.path() / "state" / "com.morvex.desktop" / "logs";
    }
    std::filesystem::path log_file() const { return log_dir() / "Morvex.log"; }
    std::filesystem::path service_data() const {
        return dir.path() / "data" / "com.morvex.desktop";
    }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pids of this process's children.
inline std::vector<int> child_pids() {
    std::vector<int> out;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

// The setup hook and the window-event listener, as the program sets them.
inline host::Builder with_setup() {
    host::Builder b;
    b.setup(shell::setup_shell);
    b.on_window_event(shell::on_window_event);
    return b;
}

// One call of a shell command `name` from the window `main` on the error page, straight to the
// shell's handler on the main thread, as the host hands it over once the access check passed.
struct ShellCall {
    bool handled = false;
    bool answered = false;       // at all, within the deadline
    bool before_return = false;  // before the handler returned
    bool ok = false;
    nlohmann::json value;
};
// Waits for an answer that comes later, as restart_daemon's does.
inline ShellCall call_shell_command(Road& road, const std::string& name) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool got = false;
        bool ok = false;
        nlohmann::json value;
    };
    auto answer = std::make_shared<Answer>();  // outlives the call, whose responder may still fire
    ShellCall out;
    road.app->on_main([&] {
        host::Invocation inv;
        inv.command = name;
        inv.args = nlohmann::json::object();
        inv.window = road.handle().get_window("main");
        inv.webview_label = "main";
        inv.page_url = std::string(shell::ERROR_PAGE_URL);
        inv.responder = host::Responder([answer](bool ok, nlohmann::json v) {
            std::lock_guard lock(answer->mutex);
            if (answer->got) return;
            answer->got = true;
            answer->ok = ok;
            answer->value = std::move(v);
            answer->cv.notify_all();
        });
        out.handled = shell::handle_shell_command(inv);
        std::lock_guard lock(answer->mutex);
        out.before_return = answer->got;
    });
    if (!out.handled) return out;
    std::unique_lock lock(answer->mutex);
    out.answered = answer->cv.wait_for(lock, kDeadline, [&] { return answer->got; });
    out.ok = answer->ok;
    out.value = answer->value;
    return out;
}

// restart_daemon called on the main thread, as a page's call reaches it; its answer, which
// comes later: nothing for null, else the error text.
inline host::MaybeError restart_and_wait(host::headless::HeadlessApp& app,
                                         const shell::SupervisorTimings& timings = fast_timings()) {
    auto answer = std::make_shared<std::promise<host::MaybeError>>();
    auto future = answer->get_future();
    app.on_main([&] {
        shell::restart_daemon(
            app.handle(), host::Responder([answer](bool ok, nlohmann::json v) {
                if (ok)
                    answer->set_value(std::nullopt);
                else
                    answer->set_value(v.is_string() ? v.get<std::string>() : v.dump());
            }),
            timings);
    });
    if (future.wait_for(kDeadline) != std::future_status::ready) return std::string("no answer");
    return future.get();
}

inline std::string status_script(const std::string& text) {
    return "window.morvexSplash?.setStatus(\"" + text + "\");";
}

}  // namespace morvex::roadtest
