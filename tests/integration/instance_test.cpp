// One instance per user, with real processes: the fixture program runs the single-instance
// facility and the shell's callback on the headless host (tests/fixtures/instance).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/facilities/single_instance/single_instance.hpp"
#include "platform/instance.hpp"
#include "support/handover_peer.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace platform = morvex::platform;
namespace host = morvex::host;

namespace {

const std::string kApp = MORVEX_INSTANCE_APP;
const std::string kClient = MORVEX_HANDOVER_CLIENT;
constexpr auto kLimit = 60s;  // a deadline against hangs, never a measure

// A child process with its standard streams on pipes. Killed and reaped when dropped.
class Proc {
  public:
    Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const fs::path& cwd) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string name = kv.substr(0, kv.find('='));
            if (name.rfind("XDG_", 0) == 0 || name.rfind("MORVEX_", 0) == 0 || env.count(name))
                continue;
            env_s.push_back(kv);
        }
        for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> argv_p, env_p;
        for (auto& a : const_cast<std::vector<std::string>&>(argv)) argv_p.push_back(a.data());
        argv_p.push_back(nullptr);
        for (auto& e : env_s) env_p.push_back(e.data());
        env_p.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv_p[0], &fa, nullptr, argv_p.data(), env_p.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
        }
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        close_stdin();
        for (int fd : {out_, err_})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void kill(int sig) { ::kill(pid_, sig); }
    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line of standard output, waiting up to `limit`; nothing when none came.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
                std::string line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!fill(out_, out_buf_, std::max<long>(0, left.count()))) return std::nullopt;
        }
    }
    std::optional<json> next_report(std::chrono::milliseconds limit = kLimit) {
        auto line = next_line(limit);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }
    // Exit code (128 + N for signal N), waiting up to `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (!code_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return code_;
    }
    // Everything left on standard output and error (after the process has ended).
    std::string rest_of_stdout() {
        while (fill(out_, out_buf_, 0)) {
        }
        return std::exchange(out_buf_, {});
    }
    std::string rest_of_stderr() {
        while (fill(err_, err_buf_, 0)) {
        }
        return std::exchange(err_buf_, {});
    }

  private:
    // Reads what is there within `ms`; false at end of stream or when nothing came.
    static bool fill(int fd, std::string& buf, long ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> code_;
};

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

class Instance : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "morvex-instance-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        for (auto d : {"run", "state", "data", "work"}) fs::create_directory(base_ / d);
        ::chmod((base_ / "run").c_str(), 0700);
        env_ = {{"XDG_RUNTIME_DIR", (base_ / "run").string()},
                {"XDG_STATE_HOME", (base_ / "state").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()}};
    }
    void TearDown() override {
        procs_.clear();  // kills whatever is left
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    Proc& start(std::vector<std::string> args = {}, std::map<std::string, std::string> extra = {},
                fs::path cwd = {}) {
        args.insert(args.begin(), kApp);
        auto env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        procs_.push_back(std::make_unique<Proc>(args, env, cwd.empty() ? base_ / "work" : cwd));
        return *procs_.back();
    }
    // A first instance, once its setup has run.
    Proc& start_first(std::vector<std::string> args = {},
                      std::map<std::string, std::string> extra = {}) {
        Proc& p = start(std::move(args), std::move(extra));
        auto ready = p.next_report();
        EXPECT_TRUE(ready && (*ready)["event"] == "ready");
        return p;
    }
    int run_client(std::string_view text, std::uint64_t tag = platform::INSTANCE_HANDOVER_TAG,
                   std::vector<std::string> prefix = {}, bool raw = false, fs::path socket = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(kClient);
        if (raw) argv.push_back("--raw");
        if (socket.empty()) socket = socket_path();
        argv.insert(argv.end(), {socket.string(), std::to_string(tag), hex(text)});
        Proc c(argv, env_, base_);
        auto code = c.wait_exit();
        EXPECT_TRUE(code.has_value());
        return code.value_or(-1);
    }
    // A start with exactly `env` (so without a runtime folder unless it names one), run
    // through `prefix` (setpriv, say).
    Proc& start_in(const std::map<std::string, std::string>& env, std::vector<std::string> args,
                   std::vector<std::string> prefix = {}) {
        args.insert(args.begin(), kApp);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        procs_.push_back(std::make_unique<Proc>(args, env, base_ / "work"));
        return *procs_.back();
    }
    std::map<std::string, std::string> without_runtime_folder() const {
        auto env = env_;
        env.erase("XDG_RUNTIME_DIR");
        return env;
    }
    fs::path socket_path() const { return base_ / "run" / "com.morvex.desktop-siw"; }
    fs::path lock_path() const { return base_ / "run" / "com.morvex.desktop-sim"; }
    std::vector<std::string> log_lines() const {
        std::ifstream in(base_ / "state" / "com.morvex.desktop" / "logs" / "fixture.log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    fs::path base_;
    std::map<std::string, std::string> env_;
    std::vector<std::unique_ptr<Proc>> procs_;
};

std::vector<std::string> window_requests(const json& report) {
    std::vector<std::string> out;
    for (auto& e : report["window"]) {
        std::string s = e;
        out.push_back(s.rfind("eval ", 0) == 0 ? "eval" : s);
    }
    return out;
}

std::string intent_script(const json& report) {
    for (auto& e : report["window"]) {
        std::string s = e;
        if (s.rfind("eval ", 0) == 0) return s;
    }
    return {};
}

TEST_F(Instance, LaterStartHandsOverAndEndsWithoutWindowOrLog) {
    // The first start's own arguments never become a launch intent.
    Proc& first = start_first({"--workspace", "D:\\first", "morvex://first"});
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(fs::exists(socket_path()));
    struct stat st {};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_directory(base_ / "work" / "sub");
    Proc& later = start({"--workspace", "D:\\ws"}, {}, base_ / "work" / "sub");
    ASSERT_EQ(later.wait_exit(), 0);
    EXPECT_EQ(later.rest_of_stdout(), "");  // no setup hook, no window
    EXPECT_EQ(later.rest_of_stderr(), "");
    auto r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["event"], "handover");
    EXPECT_EQ((*r)["cwd"], (base_ / "work" / "sub").string());
    EXPECT_EQ((*r)["args"], json::array({kApp, "--workspace", "D:\\ws"}));
    EXPECT_EQ(window_requests(*r),
              (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
    EXPECT_NE(intent_script(*r).find(
                  R"("morvex://launch-intent",{"workspace":"D:\\ws","deep_link":null})"),
              std::string::npos)
        << intent_script(*r);

    // No arguments: forward, no event.
    Proc& bare = start();
    ASSERT_EQ(bare.wait_exit(), 0);
    r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ(window_requests(*r), (std::vector<std::string>{"unminimize", "show", "set_focus"}));

    // A link.
    Proc& link = start({"morvex://open/project?id=7"});
    ASSERT_EQ(link.wait_exit(), 0);
    r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_NE(
        intent_script(*r).find(R"({"workspace":null,"deep_link":"morvex://open/project?id=7"})"),
        std::string::npos);

    // Only the first start ever wrote to the log folder.
    EXPECT_EQ(log_lines().size(), 1u);

    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(socket_path()));
    // The lock is free again.
    auto lock = platform::InstanceLock::open(lock_path());
    ASSERT_TRUE(std::holds_alternative<platform::InstanceLock>(lock));
    EXPECT_EQ(std::get<bool>(std::get<platform::InstanceLock>(lock).try_acquire()), true);
}

TEST_F(Instance, ArgumentsArriveAsTheWireTextDecodes) {
    Proc& first = start_first();
    Proc& later = start({"a|b", "x\xff", ""});
    ASSERT_EQ(later.wait_exit(), 0);
    auto r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["args"], json::array({kApp, "a", "b", "x\uFFFD", ""}));

    // Records from a bare client: another tag is answered and ignored; a text without NUL is
    // read up to the byte count.
    EXPECT_EQ(run_client("/w|app|--workspace|ignored", 7), 0);
    EXPECT_EQ(run_client("/w|app|--workspace|D:\\ws"), 0);
    r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cwd"], "/w");
    EXPECT_EQ((*r)["args"], json::array({"app", "--workspace", "D:\\ws"}));
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(Instance, OversizedRecordIsRefusedAndTheChannelGoesOn) {
    Proc& first = start_first();
    int fd = morvex::test::connect_channel(socket_path());
    ASSERT_GE(fd, 0);
    std::uint64_t tag = platform::INSTANCE_HANDOVER_TAG;
    const auto count = static_cast<std::uint32_t>(platform::max_handover_bytes() + 1);
    std::uint8_t header[12];
    std::memcpy(header, &tag, 8);
    std::memcpy(header + 8, &count, 4);
    ASSERT_EQ(::send(fd, header, sizeof(header), MSG_NOSIGNAL), 12);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);  // closed, unanswered
    ::close(fd);

    EXPECT_EQ(run_client(std::string("/w|app|morvex://after") + '\0'), 0);
    auto r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["args"], json::array({"app", "morvex://after"}));
}

TEST_F(Instance, LaterStartEndsOnlyAfterTheCallbackHasReturned) {
    Proc& first = start_first({}, {{"MORVEX_FIXTURE_CALLBACK_DELAY_MS", "400"}});
    Proc& later = start({"morvex://x"});
    ASSERT_EQ(later.wait_exit(), 0);
    // The callback reports before it returns, so its report is already there.
    auto r = first.next_report(0ms);
    ASSERT_TRUE(r) << "the later start ended before the callback returned";
    EXPECT_EQ((*r)["args"], json::array({kApp, "morvex://x"}));
}

TEST_F(Instance, TwentySimultaneousStartsLeaveOneInstance) {
    constexpr int kStarts = 20;
    fs::path gate = base_ / "gate";
    fs::create_directory(gate);
    std::vector<Proc*> all;
    for (int i = 0; i < kStarts; ++i)
        all.push_back(&start({"--workspace", "ws" + std::to_string(i)},
                             {{"MORVEX_FIXTURE_GATE", gate.string()}}));
    // Release them together once every one waits at the gate.
    const auto deadline = Clock::now() + kLimit;
    while (std::distance(fs::directory_iterator(gate), fs::directory_iterator()) < kStarts) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(2ms);
    }
    std::ofstream(gate / "go").put('\n');

    Proc* instance = nullptr;
    std::vector<Proc*> ended;
    // Nineteen end with 0; the one left is the instance.
    while (ended.size() < kStarts - 1) {
        ASSERT_LT(Clock::now(), deadline);
        for (Proc* p : all) {
            if (std::find(ended.begin(), ended.end(), p) != ended.end()) continue;
            if (auto code = p->wait_exit(0ms)) {
                EXPECT_EQ(*code, 0) << p->rest_of_stderr();
                EXPECT_EQ(p->rest_of_stdout(), "");
                ended.push_back(p);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    for (Proc* p : all)
        if (std::find(ended.begin(), ended.end(), p) == ended.end()) instance = p;
    ASSERT_NE(instance, nullptr);
    auto ready = instance->next_report();
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["event"], "ready");
    std::set<std::string> seen;
    for (int i = 0; i < kStarts - 1; ++i) {
        auto r = instance->next_report();
        ASSERT_TRUE(r) << "hand-over " << i;
        EXPECT_EQ((*r)["event"], "handover");
        seen.insert((*r)["args"][2].get<std::string>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kStarts - 1));
    EXPECT_EQ(log_lines().size(), 1u);
    instance->close_stdin();
    EXPECT_EQ(instance->wait_exit(), 0);
    EXPECT_EQ(instance->rest_of_stdout(), "");  // nothing more
}

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};

TEST_F(Instance, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    Proc& first = start_first();
    // Let the other user reach the socket at all, through a second name in an open folder,
    // so that only the peer checks stand.
    ::chmod(base_.c_str(), 0711);
    const fs::path open = base_ / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_EQ(::link(socket_path().c_str(), (open / "sock").c_str()), 0);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
    const std::string evil = std::string("/tmp|evil|--workspace|/tmp/evil") + '\0';
    // A foreign program sends anyway: the running instance closes it unanswered.
    EXPECT_EQ(run_client(evil, platform::INSTANCE_HANDOVER_TAG, kAsNobody, true, open / "sock"), 2);
    // A later start of that user sees whose channel it is and sends nothing.
    EXPECT_EQ(run_client(evil, platform::INSTANCE_HANDOVER_TAG, kAsNobody, false, open / "sock"),
              5);
    EXPECT_EQ(run_client(std::string("/w|app|morvex://own-user") + '\0'), 0);
    auto r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["args"], json::array({"app", "morvex://own-user"}));
}

TEST_F(Instance, ListenerOfAnotherUserIsRefusedByTheLaterStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    // The other user listens in a folder of its own; its socket is then moved to where our
    // channel belongs, while the lock is held, as if the runtime folder were shared.
    ::chmod(base_.c_str(), 0711);
    const fs::path theirs = base_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto argv = kAsNobody;
    argv.insert(argv.end(), {kClient, "--listen", (theirs / "sock").string()});
    procs_.push_back(std::make_unique<Proc>(argv, env_, base_));
    Proc& impostor = *procs_.back();
    ASSERT_EQ(impostor.next_line(), "listening");
    ASSERT_EQ(::rename((theirs / "sock").c_str(), socket_path().c_str()), 0);

    auto opened = platform::InstanceLock::open(lock_path());
    auto& lock = std::get<platform::InstanceLock>(opened);
    ASSERT_EQ(std::get<bool>(lock.try_acquire()), true);

    Proc& later = start({"--workspace", "/root/secret"});
    ASSERT_EQ(later.wait_exit(), 1);
    EXPECT_EQ(later.rest_of_stdout(), "");  // not a full instance either
    EXPECT_NE(later.rest_of_stderr().find("another user"), std::string::npos);
    EXPECT_EQ(impostor.next_line(), "received 0");
    EXPECT_EQ(log_lines().size(), 0u);
}

// A connection to the channel that sends nothing, part of a header, or a header and then
// stops.
int stalled_connection(const fs::path& socket, int kind) {
    int fd = morvex::test::connect_channel(socket);
    if (fd < 0) return -1;
    std::uint8_t header[12] = {};
    const std::uint64_t tag = platform::INSTANCE_HANDOVER_TAG;
    const std::uint32_t count = 1000;
    std::memcpy(header, &tag, 8);
    std::memcpy(header + 8, &count, 4);
    const std::size_t sent[] = {0, 5, 12};
    const std::size_t n = sent[kind % 3];
    if (n > 0 && ::send(fd, header, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Instance, IdleAndSlowConnectionsNeverDelayALaterStart) {
    Proc& first = start_first();
    std::vector<int> held;
    struct Case {
        const char* name;
        int connections;
    };
    const Case cases[] = {{"50 held open", 50}, {"more than the instance reads at once", 300}};
    for (const Case& c : cases) {
        for (int i = 0; i < c.connections; ++i) {
            int fd = stalled_connection(socket_path(), i);
            ASSERT_GE(fd, 0) << c.name << ": connection " << i;
            held.push_back(fd);
        }
        Proc& later = start({"--workspace", c.name});
        // A bound against a stalled channel, not a measure.
        auto code = later.wait_exit(2s);
        ASSERT_TRUE(code) << c.name << ": the later start did not hand over within 2 s";
        EXPECT_EQ(*code, 0) << c.name << ": " << later.rest_of_stderr();
        auto r = first.next_report();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ((*r)["args"], json::array({kApp, "--workspace", c.name}));
    }
    // The instance does not keep stalled connections: each ends unanswered.
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        char answer = 0;
        EXPECT_LE(::recv(fd, &answer, 1, 0), 0);
        ::close(fd);
    }
}

// Sets this process's stack limit, which a child gets with it and which bounds the room for a
// child's arguments; the old limit comes back at the end of the scope.
class StackLimit {
  public:
    StackLimit() { ::getrlimit(RLIMIT_STACK, &saved_); }
    ~StackLimit() { ::setrlimit(RLIMIT_STACK, &saved_); }
    bool set(rlim_t bytes) {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        return ::setrlimit(RLIMIT_STACK, &r) == 0;
    }

  private:
    rlimit saved_{};
};

TEST_F(Instance, LaterStartWithTwoMebibytesOfArgumentsHandsOver) {
    StackLimit stack;
    // The instance runs with the usual limit, under which no program could even be started
    // with these arguments; the later start runs with a larger one.
    if (!stack.set(8u << 20)) GTEST_SKIP() << "cannot set the stack limit";
    Proc& first = start_first();
    if (!stack.set(64u << 20)) GTEST_SKIP() << "cannot raise the stack limit";
    std::vector<std::string> args;
    for (int i = 0; i < 32; ++i)
        args.push_back(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    Proc& later = start(args);
    // Read first: the instance's report is larger than a pipe holds.
    auto r = first.next_report();
    ASSERT_TRUE(r);
    ASSERT_EQ(later.wait_exit(), 0) << later.rest_of_stderr();
    EXPECT_EQ(later.rest_of_stdout(), "");  // no second instance
    ASSERT_EQ((*r)["args"].size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ((*r)["args"][i + 1], args[i]) << "argument " << i;
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(Instance, KilledInstanceLeavesNothingThatStopsTheNextStart) {
    Proc& a = start_first();
    a.kill(SIGKILL);
    ASSERT_EQ(a.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(socket_path()));  // stale
    Proc& b = start_first();
    Proc& later = start({"morvex://to-b"});
    ASSERT_EQ(later.wait_exit(), 0);
    auto r = b.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["args"], json::array({kApp, "morvex://to-b"}));
    b.close_stdin();
    EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Instance, LockHeldWithoutChannelGivesAFullInstanceOfItsOwn) {
    // Another holder of the lock that never listens.
    auto opened = platform::InstanceLock::open(lock_path());
    ASSERT_TRUE(std::holds_alternative<platform::InstanceLock>(opened));
    auto& lock = std::get<platform::InstanceLock>(opened);
    ASSERT_EQ(std::get<bool>(lock.try_acquire()), true);

    Proc& p = start_first({"--workspace", "D:\\ws"});
    EXPECT_FALSE(fs::exists(socket_path()));  // it listens for nobody
    // A start after it finds no channel either and runs on its own too.
    Proc& q = start_first();
    EXPECT_FALSE(p.next_report(0ms));  // never handed anything
    EXPECT_EQ(log_lines().size(), 2u);
    p.close_stdin();
    q.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST_F(Instance, StartTakesOverWhenTheHolderEndsWhileItWaits) {
    auto opened = platform::InstanceLock::open(lock_path());
    auto& lock = std::get<platform::InstanceLock>(opened);
    ASSERT_EQ(std::get<bool>(lock.try_acquire()), true);
    Proc& p = start();
    // Give the lock up while the start is still trying to reach a channel; whether it saw the
    // lock free in time or not, it ends up a full instance exactly once.
    std::this_thread::sleep_for(100ms);
    lock.release();
    auto ready = p.next_report();
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["event"], "ready");
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
}

// --- The folder of the lock and the channel ---------------------------------------------------

// A user for the tests that need two users' files side by side: one that is unlikely to exist,
// and another one in each test process, so that runs at once never meet in /tmp.
uid_t test_uid() {
    return static_cast<uid_t>(40000 + ::getpid() % 20000);
}

std::vector<std::string> as_user(uid_t uid) {
    const std::string id = std::to_string(uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

TEST_F(Instance, FilesOfAnotherUserInTheSharedTempFolderChangeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const uid_t uid = test_uid();
    // Our user's own folders, and no runtime folder (as after su, or in a session without one).
    ASSERT_EQ(::chmod(base_.c_str(), 0711), 0);
    for (auto d : {"state", "data", "work", "home"}) {
        fs::create_directories(base_ / d);
        ASSERT_EQ(::chown((base_ / d).c_str(), uid, uid), 0);
    }
    std::map<std::string, std::string> env = without_runtime_folder();
    env["HOME"] = (base_ / "home").string();
    const auto user = as_user(uid);
    // What another user can make first in /tmp under the name a start of ours might look for.
    const fs::path shared = fs::path("/tmp") / ("morvex-" + std::to_string(uid));
    const fs::path theirs = base_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a private folder of another user",
         [&] {
             ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
         }},
        {"an open folder of another user",
         [&] {
             ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
         }},
        {"a link of another user",
         [&] {
             ASSERT_EQ(::symlink(theirs.c_str(), shared.c_str()), 0);
             ASSERT_EQ(::lchown(shared.c_str(), 65534, 65534), 0);
         }},
    };
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{shared};
    std::size_t instances = 0;
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(shared, ec);
        c.plant();
        Proc& first = start_in(env, {}, user);
        auto ready = first.next_report();
        ASSERT_TRUE(ready && (*ready)["event"] == "ready")
            << c.name << ": " << first.rest_of_stderr();
        ++instances;
        Proc& later = start_in(env, {"--workspace", c.name}, user);
        later.close_stdin();  // a full instance would end at once instead of waiting
        ASSERT_EQ(later.wait_exit(), 0) << c.name << ": " << later.rest_of_stderr();
        EXPECT_EQ(later.rest_of_stdout(), "") << c.name << ": a second instance ran";
        EXPECT_EQ(later.rest_of_stderr(), "") << c.name;
        auto r = first.next_report();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ((*r)["args"], json::array({kApp, "--workspace", c.name})) << c.name;
        first.close_stdin();
        EXPECT_EQ(first.wait_exit(), 0) << c.name;
        // Never "running without the single-instance check".
        EXPECT_EQ(first.rest_of_stderr(), "") << c.name;
        EXPECT_EQ(log_lines().size(), instances) << c.name;
    }
}

TEST_F(Instance, LockFolderThatIsNotTheUsersOwnStopsTheStartWithAClearError) {
    const fs::path app = base_ / "state" / "com.morvex.desktop";
    const fs::path folder = app / "instance";
    const fs::path elsewhere = base_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::map<std::string, std::string> env;
        const char* says;
    };
    auto private_folder = [](const fs::path& p) {
        fs::create_directories(p);
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    };
    const Case cases[] = {
        {"the lock folder belongs to another user",
         [&] {
             private_folder(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         {},
         "belongs to another user (uid 65534)"},
        {"the lock folder is open to others",
         [&] {
             private_folder(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         },
         {},
         "is not private (mode 0755)"},
        {"the lock folder is a link",
         [&] {
             private_folder(elsewhere);
             fs::create_directories(app);
             fs::create_directory_symlink(elsewhere, folder);
         },
         {},
         "is a link"},
        {"the application's folder is a link",
         [&] {
             private_folder(elsewhere / "instance");
             fs::create_directory_symlink(elsewhere, app);
         },
         {},
         "is a link"},
        {"the application's folder belongs to another user",
         [&] {
             fs::create_directories(app);
             ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
         },
         {},
         "belongs to another user (uid 65534)"},
        {"neither HOME nor XDG_STATE_HOME is absolute",
         [] {},
         {{"HOME", "relative/home"}, {"XDG_STATE_HOME", "relative/state"}},
         "HOME"},
    };
    for (const Case& c : cases) {
        // Giving a folder away needs root.
        if (std::string_view(c.says).find("another user") != std::string_view::npos &&
            ::geteuid() != 0)
            continue;
        std::error_code ec;
        fs::remove_all(app, ec);
        fs::remove_all(elsewhere, ec);
        c.make();
        auto env = without_runtime_folder();
        for (auto& [k, v] : c.env) env[k] = v;
        Proc& p = start_in(env, {"--workspace", "D:\\ws"});
        p.close_stdin();  // a full instance would end at once
        auto code = p.wait_exit();
        ASSERT_TRUE(code) << c.name;
        EXPECT_EQ(*code, 101) << c.name;
        EXPECT_EQ(p.rest_of_stdout(), "") << c.name << ": ran as an instance";
        const std::string err = p.rest_of_stderr();
        EXPECT_NE(err.find("single-instance"), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(log_lines().size(), 0u);
}

TEST_F(Instance, StateFolderTooLongForASocketAddressStillCarriesTheChannel) {
    auto env = without_runtime_folder();
    const fs::path state = base_ / std::string(120, 's');
    env["XDG_STATE_HOME"] = state.string();
    Proc& first = start_in(env, {});
    auto ready = first.next_report();
    ASSERT_TRUE(ready && (*ready)["event"] == "ready") << first.rest_of_stderr();
    Proc& later = start_in(env, {"morvex://long"});
    later.close_stdin();
    ASSERT_EQ(later.wait_exit(), 0) << later.rest_of_stderr();
    EXPECT_EQ(later.rest_of_stdout(), "");
    auto r = first.next_report();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["args"], json::array({kApp, "morvex://long"}));
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.rest_of_stderr(), "");
}

// --- The agreement on a start ----------------------------------------------------------------

TEST_F(Instance, StoppedInstanceTakesExactlyTheStartsThatEndWithZero) {
    StackLimit stack;
    if (!stack.set(8u << 20)) GTEST_SKIP() << "cannot set the stack limit";
    Proc& first = start_first();
    if (!stack.set(64u << 20)) GTEST_SKIP() << "cannot raise the stack limit";
    const std::vector<std::string> small = {"--workspace", "small"};
    std::vector<std::string> large = {"--workspace", "large"};
    for (int i = 0; i < 32; ++i) large.push_back(std::string(64 * 1024, 'a' + i % 26));
    struct Case {
        const char* name;
        const std::vector<std::string>& args;
        bool outlasts_the_deadline;  // stopped until the later start has ended
    };
    const Case cases[] = {
        {"a short stop", small, false},
        {"a short stop, 2 MiB of arguments", large, false},
        {"a stop beyond the deadline", small, true},
        {"a stop beyond the deadline, 2 MiB of arguments", large, true},
    };
    // The deadline of the later start, with room for a loaded machine.
    const auto bound = host::single_instance::kHandoverLimit + 20s;
    for (const Case& c : cases) {
        first.kill(SIGSTOP);
        Proc& later = start(c.args);
        std::optional<int> code;
        if (c.outlasts_the_deadline) {
            code = later.wait_exit(bound);
        } else {
            // Well within the deadline.
            std::this_thread::sleep_for(500ms);
        }
        first.kill(SIGCONT);
        if (!c.outlasts_the_deadline) {
            // Read first: the report of a large start is more than a pipe holds.
            auto r = first.next_report();
            code = later.wait_exit(bound);
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ((*r)["args"].size(), c.args.size() + 1) << c.name;
            EXPECT_EQ((*r)["args"][2], c.args[1]) << c.name;
        }
        ASSERT_TRUE(code) << c.name << ": the later start did not end within its deadline";
        const std::string err = later.rest_of_stderr();
        EXPECT_EQ(later.rest_of_stdout(), "") << c.name << ": a second instance ran";
        if (c.outlasts_the_deadline) {
            EXPECT_EQ(*code, 1) << c.name << ": " << err;
            EXPECT_NE(err.find("did not take over this start"), std::string::npos)
                << c.name << ": " << err;
        } else {
            EXPECT_EQ(*code, 0) << c.name << ": " << err;
        }
        // The next start is taken, and a start that ended with 1 was never acted on: the
        // next report is the next start's.
        const std::string next_name = std::string("after ") + c.name;
        Proc& next = start({"--workspace", next_name});
        ASSERT_EQ(next.wait_exit(), 0) << c.name << ": " << next.rest_of_stderr();
        auto r = first.next_report();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ((*r)["args"], json::array({kApp, "--workspace", next_name})) << c.name;
    }
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.rest_of_stdout(), "");  // nothing more
}

TEST_F(Instance, ConfirmationSentBeforeTheInstanceStoppedIsTakenOnceItGoesOn) {
    Proc& first = start_first();
    // A later start's own steps, so that the instance can be stopped between them.
    int fd = morvex::test::connect_channel(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(morvex::test::send_record(fd, std::string("/w|app|--workspace|confirmed") + '\0'));
    ASSERT_EQ(morvex::test::next_byte(fd), platform::kHandoverAccepted);

    first.kill(SIGSTOP);
    ASSERT_EQ(::send(fd, &platform::kHandoverConfirmed, 1, MSG_NOSIGNAL), 1);
    // The instance's own wait for the confirmation ends while it cannot look.
    std::this_thread::sleep_for(platform::kRecordLimit + 1s);
    first.kill(SIGCONT);
    auto r = first.next_report();
    ASSERT_TRUE(r) << "a confirmed start was not taken";
    EXPECT_EQ((*r)["args"], json::array({"app", "--workspace", "confirmed"}));
    EXPECT_EQ(morvex::test::next_byte(fd), platform::kHandoverDone);
    ::close(fd);
}

}  // namespace
