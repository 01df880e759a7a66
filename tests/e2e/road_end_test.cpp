// The real program under Xvfb where its start or its end meets the world outside: another
// program on the service's port, and the program told to end (or killed) from outside.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "support/e2e.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kFixture =
    fs::path(MORVEX_E2E_PAGES).parent_path().parent_path() / "fixtures" / "road_e2e_service.js";

// The pids with a record "<what> <pid>", in order.
std::vector<int> pids_with(const fs::path& record, const std::string& what) {
    std::vector<int> out;
    for (auto& l : lines_of(record))
        if (l.rfind(what + " ", 0) == 0) out.push_back(std::stoi(l.substr(what.size() + 1)));
    return out;
}

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return false;
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Whether a screenshot of the window holds the error page's heading colour.
bool shows_error_heading(const std::string& display, unsigned long window, const fs::path& png) {
    if (!screenshot(display, std::to_string(window), png)) return false;
    std::string cmd = "convert '" + png.string() + "' -format %c histogram:info:- 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out.find("#FF6B6B") != std::string::npos;
}

// Another program's listener on 127.0.0.1: accepts connections one after another and keeps
// every byte they send.
class ForeignListener {
  public:
    ForeignListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            // Until the peer closes, or a while of silence.
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (stop_ || ::poll(&q, 1, 2000) <= 0) break;
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::string received_;
    std::thread thread_;
};

}  // namespace

TEST(RoadEnd, PortTakenByAnotherProgramShowsTheErrorPageAndSendsItNothing) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "port");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    auto log = home.root() / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
    ForeignListener foreign;
    Env env = program_env(home, x.display());
    env["MORVEX_HTTP_PORT"] = std::to_string(foreign.port());
    env["ROAD_E2E_RECORD"] = record.string();

    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(program.pid(), 180s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");
    const std::string reason = "Another program is already using port " +
                               std::to_string(foreign.port()) +
                               ", so the background service cannot start.";
    ASSERT_TRUE(wait_until(
        [&] { return read_text(log).find("[ERROR] [shell] " + reason) != std::string::npos; },
        120s))
        << read_text(log);
    ASSERT_TRUE(wait_until([&] { return shows_error_heading(x.display(), *w, dir / "e.png"); },
                           120s, 500ms));
    // Our service was never started, and the window never asked the other program for a page.
    EXPECT_EQ(pids_with(record, "launch"), std::vector<int>{});
    EXPECT_EQ(foreign.received(), "");
    EXPECT_LE(foreign.connections(), 1u);

    xd.request_close(*w);
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(foreign.received(), "");
}

TEST(RoadEnd, TerminationSignalsEndTheProgramAsClosingTheWindowDoes) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "signals");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    Env env = program_env(home, x.display());
    env["ROAD_E2E_RECORD"] = record.string();
    // A service left behind would stay to say so.
    env["ROAD_E2E_KEEP"] = "1";
    XDisplay xd(x.display());

    std::size_t runs = 0;
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each start after the first shows that the one before let go of everything.
        Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(xd.wait_for_window(program.pid(), 180s)) << read_text(dir / "err.txt");
        ++runs;
        ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == runs; }, 180s))
            << read_text(dir / "err.txt");
        const int service = pids_with(record, "launch").back();

        ASSERT_EQ(::kill(program.pid(), sig), 0);
        auto code = program.wait_exit(120s);
        ASSERT_TRUE(code) << "the program did not end";
        EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
        EXPECT_TRUE(wait_until([&] { return !alive(service); }, 30s)) << service;
    }
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}

TEST(RoadEnd, KilledProgramTakesItsServiceAlong) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "killed");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    Env env = program_env(home, x.display());
    env["ROAD_E2E_RECORD"] = record.string();
    env["ROAD_E2E_KEEP"] = "1";

    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    ASSERT_TRUE(xd.wait_for_window(program.pid(), 180s)) << read_text(dir / "err.txt");
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == 1; }, 180s));
    const int service = pids_with(record, "launch").at(0);

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !alive(service); }, 30s)) << service;
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}
