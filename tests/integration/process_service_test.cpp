// The sample workspace service, run as the shell runs it: staged runtime, staged script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "integration/process_support.hpp"
#include "shell/daemon_process.hpp"
#include "shell/launch_config.hpp"

using namespace morvex;
using host::log::Level;
using morvex::proctest::ChildGuard;
using morvex::proctest::InstalledSink;
using morvex::proctest::RecordingSink;
using morvex::proctest::TempDir;
using morvex::proctest::wait_until;
namespace fs = std::filesystem;

namespace {

// Folder where the build stages the runtime and the service script; the macro is set at compile
// time.
const fs::path kStage = MORVEX_STAGE_DIR;

std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    ::close(s);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor, which the caller must close, or -1 when nothing accepts.
int connect_to(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A status of 0 means no response could be read or parsed.
struct Response {
    int status = 0;
    std::string head, body;
};

// Sends HTTP/1.0, so the server closes after one response and the read loop ends at end of stream.
Response http_get(std::uint16_t port, const std::string& target) {
    Response r;
    int s = connect_to(port);
    if (s < 0) return r;
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        ::close(s);
        return r;
    }
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    auto end = all.find("\r\n\r\n");
    // Requires an "HTTP/1." start and a header end; the status is the three characters at offset
    // 9, e.g. "HTTP/1.1 404 Not Found" gives 404.
    if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, end);
    // The body is everything after the blank line, skipping its four bytes.
    r.body = all.substr(end + 4);
    return r;
}

}  // namespace

TEST(SampleService, ServesItsWebFolderAndNothingOutsideIt) {
    const fs::path runtime = kStage / "binaries" / "morvex-node";
    const fs::path script = kStage / "resources" / "daemon" / "app.js";
    ASSERT_TRUE(fs::exists(runtime)) << runtime;
    ASSERT_TRUE(fs::exists(script)) << script;

    // A web folder of our own, with a link that leads out of it.
    TempDir tmp;
    // `secret.txt` sits beside the web folder, and `link.txt` inside it is a symlink to that file.
    fs::create_directories(tmp.path() / "web" / "sub");
    std::ofstream(tmp.path() / "web" / "index.html") << "<!doctype html><title>root page</title>";
    std::ofstream(tmp.path() / "web" / "sub" / "index.html") << "sub page";
    std::ofstream(tmp.path() / "web" / "style.css") << "body{}";
    std::ofstream(tmp.path() / "secret.txt") << "outside";
    fs::create_symlink(tmp.path() / "secret.txt", tmp.path() / "web" / "link.txt");

    auto port = free_port();
    auto sink = std::make_shared<RecordingSink>();
    InstalledSink installed(sink);
    // Environment built the way the shell builds it, with this test's port and folders.
    auto env = shell::build_daemon_environment(port, tmp.path() / "workspace", tmp.path() / "logs",
                                               tmp.path() / "web", tmp.path() / "bridge.mjs");
    // Runs with the script's folder as working directory, as the shell runs it.
    auto spawned = shell::spawn_daemon(runtime, script, script.parent_path(), env);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned))
        << std::get<std::string>(spawned);
    auto& child = std::get<platform::ChildProcess>(spawned);
    ChildGuard guard(child);
    // Collects the service's standard error lines; the checks below expect a warning among them.
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    // nullopt means output capture was set up.
    ASSERT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);

    // Stops waiting once the port accepts or the child has exited, so a service that dies at
    // startup fails the next assertion quickly.
    ASSERT_TRUE(wait_until([&] {
        int s = connect_to(port);
        if (s >= 0) ::close(s);
        return s >= 0 || !std::holds_alternative<std::monostate>(child.try_wait());
    }));
    ASSERT_TRUE(std::holds_alternative<std::monostate>(child.try_wait())) << "service ended";

    auto root = http_get(port, "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.head.find("text/html; charset=utf-8"), std::string::npos) << root.head;
    EXPECT_EQ(root.body, "<!doctype html><title>root page</title>");
    EXPECT_EQ(http_get(port, "/sub/").body, "sub page");
    // The query string must be ignored when the file is looked up.
    auto css = http_get(port, "/style.css?v=1");
    EXPECT_EQ(css.status, 200);
    EXPECT_NE(css.head.find("text/css"), std::string::npos);

    // Plain, percent-encoded and mixed traversal, a symlink out of the folder, a missing file, a
    // truncated escape and an encoded NUL: each must be a 404 that does not include the outside
    // file's text.
    const char* outside[] = {"/../secret.txt",
                             "/%2e%2e/secret.txt",
                             "/sub/../../secret.txt",
                             "/..%2fsecret.txt",
                             "/link.txt",
                             "/missing.html",
                             "/%E0%A4%A",
                             "/%00"};
    for (const char* target : outside) {
        auto r = http_get(port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
    }

    // One start line on standard output, one warning on standard error, request lines too.
    EXPECT_TRUE(wait_until([&] {
        // The start line names the address and port the service is listening on.
        for (auto& m : sink->messages(Level::Info))
            if (m.rfind("[daemon] morvex-service listening on http://127.0.0.1:" +
                            std::to_string(port) + "/",
                        0) == 0)
                return true;
        return false;
    }));
    EXPECT_TRUE(wait_until([&] { return !tail->lock()->empty(); }));
    EXPECT_NE(tail->lock()->front().find("warning"), std::string::npos);
    // Each request is logged with its method, path and status.
    EXPECT_TRUE(wait_until([&] { return sink->has(Level::Info, "[daemon] GET / 200"); }));

    // After terminate, wait_for is expected to report 137 as the exit status.
    EXPECT_EQ(child.terminate(), std::nullopt);
    EXPECT_EQ(child.wait_for(proctest::kDeadline), std::optional<std::uint32_t>(137));
}

TEST(SampleService, PortInUseEndsTheServiceWithAMessage) {
    const fs::path runtime = kStage / "binaries" / "morvex-node";
    const fs::path script = kStage / "resources" / "daemon" / "app.js";
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto port = ntohs(a.sin_port);

    // The folders are relative names, since the service ends before it uses them.
    auto env = shell::build_daemon_environment(port, "w", "l", "web", "b");
    auto spawned = shell::spawn_daemon(runtime, script, script.parent_path(), env);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned));
    auto& child = std::get<platform::ChildProcess>(spawned);
    ChildGuard guard(child);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    ASSERT_EQ(shell::capture_daemon_output(child, tail), std::nullopt);
    // The service ends on its own, with status 1.
    EXPECT_EQ(child.wait_for(proctest::kDeadline), std::optional<std::uint32_t>(1));
    // Once only this test holds the tail, the capture side has finished with it and the last line
    // is final.
    EXPECT_TRUE(wait_until([&] { return tail.use_count() == 1; }));
    auto lines = tail->lock();
    ASSERT_FALSE(lines->empty());
    // The last standard error line must name the address and port that could not be taken.
    EXPECT_NE(lines->back().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << lines->back();
    ::close(holder);
}
