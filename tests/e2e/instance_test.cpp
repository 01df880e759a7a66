// Later starts of the real program while an instance runs under Xvfb and openbox, with a
// fixture service whose page listens for launch intents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/facilities/single_instance/single_instance.hpp"
#include "support/e2e.hpp"

// After everything else: Xlib's macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

// The few X requests the test makes itself: iconify as a user would, and the active window.
class X {
  public:
    explicit X(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~X() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void iconify(unsigned long w) {
        XIconifyWindow(dpy_, w, DefaultScreen(dpy_));
        XFlush(dpy_);
    }
    unsigned long active_window() {
        Atom prop = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), prop, 0, 1, False, XA_WINDOW, &type,
                               &format, &n, &after, &data) == Success &&
            data && n == 1)
            out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return out;
    }

  private:
    Display* dpy_;
};

bool hidden(XDisplay& xd, unsigned long w) {
    auto state = xd.net_wm_state(w);
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_HIDDEN") != state.end();
}

TEST(SecondStart, HandsOverBringsTheWindowForwardAndThePageGetsTheIntents) {
    ServiceProgram run("second-start", fixture_file("instance_e2e/intent_service.js"),
                       "INSTANCE_E2E_RECORD");
    const auto& dir = run.dir;
    const auto& prog = run.exe;
    const auto& record = run.record;
    const Env& env = run.env;
    WindowManager wm(run.x.display(), dir);

    // The first start's own arguments never become a launch intent.
    Process first({prog.string(), "--workspace", "/first/start", "morvex://first"}, env,
                  dir / "first.out", dir / "first.err");
    ASSERT_TRUE(wait_until([&] { return has_line(record, "listening"); }, 90s))
        << read_text(record) << read_text(dir / "first.err");
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(first.pid(), 60s);
    ASSERT_TRUE(w);

    X xl(run.x.display());
    ASSERT_TRUE(xl.ok());
    xl.iconify(*w);
    ASSERT_TRUE(wait_until([&] { return hidden(xd, *w); }, 30s)) << "openbox did not iconify";

    // A later start shares only the runtime folder (where the instance lock and channel live);
    // its other per-user folders are its own, so anything it wrote would show there.
    int n = 0;
    auto later = [&](std::vector<std::string> args) {
        const auto own = run.home.root() / ("later-" + std::to_string(++n));
        Env later_env = env;
        for (const char* var :
             {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            later_env[var] = (own / var).string();
        args.insert(args.begin(), prog.string());
        const auto out = dir / ("later-" + std::to_string(n) + ".out");
        const auto err = dir / ("later-" + std::to_string(n) + ".err");
        Process p(args, later_env, out, err);
        auto code = p.wait_exit(60s);
        ASSERT_TRUE(code) << "the later start did not end";
        EXPECT_EQ(*code, 0) << read_text(err);
        EXPECT_EQ(read_text(out), "");
        EXPECT_EQ(read_text(err), "");
        // No helper process left, no window, nothing written.
        EXPECT_TRUE(wait_until([&] { return p.group_gone(); }, 30s));
        EXPECT_TRUE(xd.client_windows(p.pid()).empty());
        EXPECT_FALSE(fs::exists(own)) << "the later start wrote into its per-user folders";
    };

    later({"--workspace", "D:\\ws"});
    const std::string ws =
        R"(intent morvex://launch-intent {"workspace":"D:\\ws","deep_link":null})";
    EXPECT_TRUE(wait_until([&] { return has_line(record, ws); }, 60s)) << read_text(record);
    // The running instance's window is restored and active.
    EXPECT_TRUE(wait_until([&] { return !hidden(xd, *w); }, 30s)) << "still iconified";
    EXPECT_TRUE(wait_until([&] { return xl.active_window() == *w; }, 30s))
        << "active: " << xl.active_window() << ", window: " << *w;

    later({});  // forward only: no event
    later({"--workspace=", "morvex://open/project?id=7&tab=a%20b"});
    const std::string link =
        R"(intent morvex://launch-intent {"workspace":null,"deep_link":"morvex://open/project?id=7&tab=a%20b"})";
    EXPECT_TRUE(wait_until([&] { return has_line(record, link); }, 60s)) << read_text(record);

    // Exactly these two intents, once each.
    auto all = lines_of(record);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.rfind("intent ", 0) == 0; }),
              2)
        << read_text(record);
    EXPECT_EQ(xd.client_windows().size(), 1u);
    // One page listened all along: no later start opened a page or a service of its own.
    EXPECT_EQ(std::count(all.begin(), all.end(), "listening"), 1);

    xd.request_close(*w);
    auto code = first.wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "first.err");
    // Its channel went with it.
    EXPECT_FALSE(fs::exists(run.home.root() / "run" / "com.morvex.desktop-siw"));
}

TEST(SecondStart, StoppedInstanceAndItsLaterStartsAgreeOnWhatThePageReceives) {
    ServiceProgram run("stopped-instance", fixture_file("instance_e2e/intent_service.js"),
                       "INSTANCE_E2E_RECORD");
    const auto& dir = run.dir;
    const auto& record = run.record;
    WindowManager wm(run.x.display(), dir);
    Process first({run.exe.string()}, run.env, dir / "first.out", dir / "first.err");
    ASSERT_TRUE(wait_until([&] { return has_line(record, "listening"); }, 90s))
        << read_text(record) << read_text(dir / "first.err");
    XDisplay xd(run.x.display());
    auto w = xd.wait_for_window(first.pid(), 60s);
    ASSERT_TRUE(w);

    int n = 0;
    auto later = [&](const std::string& workspace) {
        ++n;
        return std::make_unique<Process>(
            std::vector<std::string>{run.exe.string(), "--workspace", workspace}, run.env,
            dir / ("later-" + std::to_string(n) + ".out"),
            dir / ("later-" + std::to_string(n) + ".err"));
    };
    auto intent = [](const std::string& workspace) {
        return R"(intent morvex://launch-intent {"workspace":")" + workspace +
               R"(","deep_link":null})";
    };
    // The later start's deadline, with room for a loaded machine.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        morvex::host::single_instance::kHandoverLimit + 20s);

    // Stopped until the later start has given up: it says so, and the page never hears of it.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    auto given_up = later("/given/up");
    auto code = given_up->wait_exit(bound);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    ASSERT_TRUE(code) << "the later start did not give up within its deadline";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(read_text(dir / "later-1.err").find("did not take over this start"),
              std::string::npos)
        << read_text(dir / "later-1.err");

    // Stopped for a moment only: taken, and the page gets it.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    auto taken = later("/taken");
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    code = taken->wait_exit(bound);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "later-2.err");
    EXPECT_TRUE(wait_until([&] { return has_line(record, intent("/taken")); }, 60s))
        << read_text(record);

    // One more taken start, so that anything the instance still held has come through.
    auto last = later("/last");
    code = last->wait_exit(bound);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "later-3.err");
    EXPECT_TRUE(wait_until([&] { return has_line(record, intent("/last")); }, 60s))
        << read_text(record);
    EXPECT_FALSE(has_line(record, intent("/given/up"))) << read_text(record);
    auto all = lines_of(record);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.rfind("intent ", 0) == 0; }),
              2)
        << read_text(record);
    EXPECT_EQ(xd.client_windows().size(), 1u);

    xd.request_close(*w);
    code = first.wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "first.err");
}

}  // namespace
