// The main road with the real program under Xvfb: a fixture service as the program's bundled
// service, its pages in the window, the one recovery, the error page and its two buttons.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/e2e.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kStage = MORVEX_STAGE_DIR;
const fs::path kFixture =
    fs::path(MORVEX_E2E_PAGES).parent_path().parent_path() / "fixtures" / "road_e2e_service.js";

// The pids with a record "<what> <pid>", in order.
std::vector<int> pids_with(const fs::path& record, const std::string& what) {
    std::vector<int> out;
    for (auto& l : lines_of(record))
        if (l.rfind(what + " ", 0) == 0) out.push_back(std::stoi(l.substr(what.size() + 1)));
    return out;
}

std::size_t count_in(const fs::path& file, const std::string& text) {
    std::string all = read_text(file);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return false;
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Processes running the executable `exe` (this test's own copy of the program).
std::vector<int> running_copies(const fs::path& exe) {
    std::vector<int> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe && alive(std::stoi(name))) out.push_back(std::stoi(name));
    }
    return out;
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

// Keys typed into the window, as a user at the keyboard would (no window manager here, so the
// focus is set directly).
bool type_keys(const std::string& display, unsigned long window, const std::string& keys) {
    std::string cmd = "DISPLAY=" + display + " xdotool windowfocus --sync " +
                      std::to_string(window) + " key --clearmodifiers " + keys + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(Road, ServicePagesRecoveryErrorPageAndItsButtons) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "road");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    auto log = home.root() / "state" / "com.morvex.desktop" / "logs" / "Morvex.log";
    const auto port = free_tcp_port();
    Env env = program_env(home, x.display());
    env["MORVEX_HTTP_PORT"] = std::to_string(port);
    env["ROAD_E2E_RECORD"] = record.string();

    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(program.pid(), 180s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");

    // The service's page is shown in the window.
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == 1; }, 180s))
        << read_text(dir / "out.txt");
    const int first = pids_with(record, "launch").at(0);
    EXPECT_EQ(pids_with(record, "seen").at(0), first);
    EXPECT_EQ(count_in(log, "[app_lib][INFO] [shell] daemon port = " + std::to_string(port)), 1u);

    // An unexpected end: one recovery, and the new service's page is shown again.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == 2; }, 180s))
        << read_text(log);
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
    ASSERT_TRUE(wait_until([&] { return shows_error_heading(x.display(), *w, dir / "e1.png"); },
                           120s, 500ms));
    EXPECT_EQ(pids_with(record, "launch").size(), 2u);

    // "Restart daemon", the first button: a new service and its page.
    ASSERT_TRUE(type_keys(x.display(), *w, "Tab Return"));
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == 3; }, 180s))
        << read_text(log);
    const int third = pids_with(record, "launch").at(2);

    // It ends too: the error page again, since the one recovery has been used.
    ::kill(third, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return count_in(log, not_permitted) == 2; }, 120s))
        << read_text(log);
    ASSERT_TRUE(wait_until([&] { return shows_error_heading(x.display(), *w, dir / "e2.png"); },
                           120s, 500ms));

    // "Close Morvex", the second button: the program ends with 0.
    ASSERT_TRUE(type_keys(x.display(), *w, "Tab Tab Return"));
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
    // Stopped by the program itself: a service left behind would record that it was orphaned.
    for (int pid : pids_with(record, "launch"))
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 30s)) << pid;
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}

TEST(Road, ClosingTheWindowEndsWithZeroAndLeavesNoService) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "close");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    Env env = program_env(home, x.display());
    env["MORVEX_HTTP_PORT"] = std::to_string(free_tcp_port());
    env["ROAD_E2E_RECORD"] = record.string();

    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(program.pid(), 180s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");
    ASSERT_TRUE(wait_until([&] { return pids_with(record, "seen").size() == 1; }, 180s));
    const int service = pids_with(record, "launch").at(0);

    xd.request_close(*w);
    auto code = program.wait_exit(120s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(wait_until([&] { return !alive(service); }, 30s));
    EXPECT_EQ(pids_with(record, "orphaned"), std::vector<int>{});
}

TEST(Road, RelaunchStartsTheProgramAnewWithAServiceOfItsOwn) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "relaunch");
    auto prog = install_program_with_service(home.root(), kFixture);
    auto record = dir / "record";
    Env env = program_env(home, x.display());
    env["ROAD_E2E_RECORD"] = record.string();
    env["ROAD_E2E_RELAUNCH"] = "1";
    env["ROAD_E2E_KEEP"] = "1";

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

    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    ASSERT_TRUE(xd.wait_for_window(program.pid(), 180s)) << read_text(dir / "err.txt");

    // The service's page asks for the relaunch: the program ends with 0...
    auto code = program.wait_exit(180s);
    ASSERT_TRUE(code) << "the program did not relaunch";
    EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
    EXPECT_EQ(pids_with(record, "relaunch").size(), 1u);
    // ...and a new one of this copy of the program opens its window.
    ASSERT_TRUE(wait_until(
        [&] {
            for (int pid : running_copies(prog / "morvex"))
                if (pid != program.pid()) relaunched = pid;
            return relaunched > 0 && !xd.client_windows(relaunched).empty();
        },
        180s));
    // The service was not stopped on this road, but it ends with the program that started it;
    // the relaunched program starts its own on the same port and shows its page.
    const int first = pids_with(record, "launch").at(0);
    EXPECT_TRUE(wait_until([&] { return !alive(first); }, 30s));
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
