// The main road with the real program under Xvfb: a fixture service as the program's bundled
// service, its pages in the window, the one recovery, the error page and its two buttons.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/e2e.hpp"
#include "support/road_service.hpp"

using namespace morvex::e2e;
using morvex::test::process_running;
namespace fs = std::filesystem;

namespace {

std::size_t count_in(const fs::path& file, const std::string& text) {
    std::string all = read_text(file);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Processes running the executable `exe` (this test's own copy of the program).
std::vector<int> running_copies(const fs::path& exe) {
    std::vector<int> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe && process_running(std::stoi(name)))
            out.push_back(std::stoi(name));
    }
    return out;
}

// Keys typed into the window, as a user at the keyboard would (no window manager here, so the
// focus is set directly).
bool type_keys(const std::string& display, unsigned long window, const std::string& keys) {
    std::string cmd = "DISPLAY=" + display + " xdotool windowfocus --sync " +
                      std::to_string(window) + " key --clearmodifiers " + keys + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(Road, ServicePagesRecoveryErrorPageAndItsButtons) {
    ServiceProgram run("road", road_service(), "ROAD_E2E_RECORD");
    const auto& record = run.record;
    const auto log = run.log_file();
    const auto port = free_tcp_port();
    run.env["MORVEX_HTTP_PORT"] = std::to_string(port);

    auto program = run.start();
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program->pid(), 180s);
    ASSERT_TRUE(w) << run.err();

    // The service's page is shown in the window.
    ASSERT_TRUE(wait_seen(record, 1)) << read_text(run.dir / "out.txt");
    const int first = pids_with(record, "launch").at(0);
    EXPECT_EQ(pids_with(record, "seen").at(0), first);
    EXPECT_EQ(count_in(log, "[app_lib][INFO] [shell] daemon port = " + std::to_string(port)), 1u);

    // An unexpected end: one recovery, and the new service's page is shown again.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_seen(record, 2)) << read_text(log);
    const int second = pids_with(record, "launch").at(1);
    EXPECT_NE(second, first);
    EXPECT_EQ(count_in(log,
                       "[WARN] [shell] daemon exited unexpectedly with code 137 "
                       "(0x00000089); starting one recovery attempt"),
              1u);
    EXPECT_EQ(count_in(log, "[INFO] [shell] daemon recovery succeeded: service is ready"), 1u);

    // A second end: no recovery, the error page.
    const std::string not_permitted =
        "[ERROR] [shell] The background service stopped unexpectedly (code 137 (0x00000089)) "
        "after Morvex had already started.; automatic recovery is not permitted";
    ::kill(second, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return count_in(log, not_permitted) == 1; }, 120s))
        << read_text(log);
    ASSERT_TRUE(wait_until(
        [&] { return shows_error_heading(run.x.display(), *w, run.dir / "e1.png"); }, 120s, 500ms));
    EXPECT_EQ(pids_with(record, "launch").size(), 2u);

    // "Restart daemon", the first button: a new service and its page.
    ASSERT_TRUE(type_keys(run.x.display(), *w, "Tab Return"));
    ASSERT_TRUE(wait_seen(record, 3)) << read_text(log);
    const int third = pids_with(record, "launch").at(2);

    // It ends too: the error page again, since the one recovery has been used.
    ::kill(third, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return count_in(log, not_permitted) == 2; }, 120s))
        << read_text(log);
    ASSERT_TRUE(wait_until(
        [&] { return shows_error_heading(run.x.display(), *w, run.dir / "e2.png"); }, 120s, 500ms));

    // "Close Morvex", the second button: the program ends with 0.
    ASSERT_TRUE(type_keys(run.x.display(), *w, "Tab Tab Return"));
    auto code = program->wait_exit(120s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0) << run.err();
    // Stopped by the program itself: a service left behind would record that it was orphaned.
    expect_no_service_left(record);
}

TEST(Road, ClosingTheWindowEndsWithZeroAndLeavesNoService) {
    ServiceProgram run("close", road_service(), "ROAD_E2E_RECORD");
    auto program = run.start();
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(program->pid(), 180s);
    ASSERT_TRUE(w) << run.err();
    ASSERT_TRUE(wait_seen(run.record, 1));

    xd.request_close(*w);
    auto code = program->wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    expect_no_service_left(run.record);
}

TEST(Road, RelaunchStartsTheProgramAnewWithAServiceOfItsOwn) {
    ServiceProgram run("relaunch", road_service(), "ROAD_E2E_RECORD");
    const auto& record = run.record;
    run.env["ROAD_E2E_RELAUNCH"] = "1";
    run.env["ROAD_E2E_KEEP"] = "1";

    // The relaunched program runs in a session of its own; end it and the services by pid.
    pid_t relaunched = -1;
    struct Cleanup {
        pid_t& relaunched;
        const fs::path& record;
        ~Cleanup() {
            if (relaunched > 0) ::kill(relaunched, SIGKILL);
            for (int pid : pids_with(record, "launch")) ::kill(pid, SIGKILL);
        }
    } cleanup{relaunched, record};

    auto program = run.start();
    XDisplay xd(run.x.display());
    ASSERT_TRUE(xd.wait_for_window(program->pid(), 180s)) << run.err();

    // The service's page asks for the relaunch: the program ends with 0...
    auto code = program->wait_exit(180s);
    ASSERT_TRUE(code) << "the program did not relaunch";
    EXPECT_EQ(*code, 0) << run.err();
    EXPECT_EQ(pids_with(record, "relaunch").size(), 1u);
    // ...and a new one of this copy of the program opens its window.
    ASSERT_TRUE(wait_until(
        [&] {
            for (int pid : running_copies(run.exe))
                if (pid != program->pid()) relaunched = pid;
            return relaunched > 0 && !xd.client_windows(relaunched).empty();
        },
        180s));
    // The service was not stopped on this road, but it ends with the program that started it;
    // the relaunched program starts its own on the same port and shows its page.
    const int first = pids_with(record, "launch").at(0);
    EXPECT_TRUE(wait_until([&] { return !process_running(first); }, 30s));
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "launch").size() == 2; }, 180s));
    const int second = pids_with(record, "launch").at(1);
    EXPECT_TRUE(wait_until(
        [&] {
            auto seen = pids_with(record, "seen");
            return std::find(seen.begin(), seen.end(), second) != seen.end();
        },
        180s));
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}
