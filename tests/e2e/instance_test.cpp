// A later start of the real program while an instance runs under Xvfb and openbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/e2e.hpp"

// After everything else: Xlib's macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(MORVEX_STAGE_DIR) + "/morvex";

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

TEST(SecondStart, HandsOverEndsWithZeroAndBringsTheWindowForward) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "second-start");
    WindowManager wm(x.display(), dir);
    auto env = program_env(home, x.display());
    Process first({kProgram, "--workspace", "/first/start"}, env, dir / "first.out",
                  dir / "first.err");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(first.pid(), 60s);
    ASSERT_TRUE(w) << read_text(dir / "first.err");

    X xl(x.display());
    ASSERT_TRUE(xl.ok());
    xl.iconify(*w);
    ASSERT_TRUE(wait_until([&] { return hidden(xd, *w); }, 30s)) << "openbox did not iconify";

    // The later start shares only the runtime folder (where the instance lock and channel
    // live); its other per-user folders are its own, so anything it wrote would show there.
    auto later_env = env;
    const fs::path own = home.root() / "later";
    for (const char* var :
         {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        later_env[var] = (own / var).string();
    Process later({kProgram, "--workspace", "D:\\ws"}, later_env, dir / "later.out",
                  dir / "later.err");
    auto code = later.wait_exit(60s);
    ASSERT_TRUE(code) << "the later start did not end";
    EXPECT_EQ(*code, 0) << read_text(dir / "later.err");
    EXPECT_EQ(read_text(dir / "later.out"), "");
    EXPECT_EQ(read_text(dir / "later.err"), "");
    // It started nothing of its own: no helper process left, no window, no file written.
    EXPECT_TRUE(wait_until([&] { return later.group_gone(); }, 30s));
    EXPECT_TRUE(xd.client_windows(later.pid()).empty());
    EXPECT_EQ(xd.client_windows().size(), 1u);
    EXPECT_FALSE(fs::exists(own)) << "the later start wrote into its per-user folders";

    // The running instance's window is restored and active.
    EXPECT_TRUE(wait_until([&] { return !hidden(xd, *w); }, 30s)) << "still iconified";
    EXPECT_TRUE(wait_until([&] { return xl.active_window() == *w; }, 30s))
        << "active: " << xl.active_window() << ", window: " << *w;

    xd.request_close(*w);
    auto first_code = first.wait_exit(60s);
    ASSERT_TRUE(first_code);
    EXPECT_EQ(*first_code, 0) << read_text(dir / "first.err");
    // Its channel went with it: the next start is an instance of its own.
    EXPECT_FALSE(fs::exists(home.root() / "run" / "com.morvex.desktop-siw"));
}

// The launch intent reaching a page of the service's kind (http on localhost) that listens for
// it through the page API, with the program's own context and capability table.
TEST(SecondStart, ServicePageReceivesTheLaunchIntents) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "intent");
    WindowManager wm(x.display(), dir);
    auto env = program_env(home, x.display());
    const fs::path reports = dir / "reports.txt";
    Process server(
        {"node", std::string(MORVEX_INSTANCE_PAGE_DIR) + "/page_server.js", reports.string()}, env,
        dir / "server.out", dir / "server.err");
    std::string port;
    ASSERT_TRUE(wait_until(
        [&] {
            port = read_text(dir / "server.out");
            return port.find('\n') != std::string::npos;
        },
        60s))
        << read_text(dir / "server.err");
    port.erase(port.find('\n'));

    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(read_text(reports));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    auto has = [&](const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    };

    auto app_env = env;
    app_env["MORVEX_FIXTURE_URL"] = "http://localhost:" + port + "/";
    const std::string app = MORVEX_INSTANCE_GTK_APP;
    Process first({app, "--workspace", "/first/start", "morvex://first"}, app_env,
                  dir / "first.out", dir / "first.err");
    ASSERT_TRUE(wait_until([&] { return has("listening"); }, 60s))
        << read_text(reports) << read_text(dir / "first.err");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(first.pid(), 60s);
    ASSERT_TRUE(w);

    auto later = [&](std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), app);
        Process p(args, app_env, dir / (name + ".out"), dir / (name + ".err"));
        auto code = p.wait_exit(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0) << read_text(dir / (name + ".err"));
    };

    const std::string ws =
        R"(intent morvex://launch-intent {"workspace":"D:\\ws","deep_link":null})";
    later({"--workspace", "D:\\ws"}, "workspace");
    EXPECT_TRUE(wait_until([&] { return has(ws); }, 60s)) << read_text(reports);

    later({}, "bare");  // forward only: no event
    later({"--workspace=", "morvex://open/project?id=7&tab=a%20b"}, "link");
    const std::string link =
        R"(intent morvex://launch-intent {"workspace":null,"deep_link":"morvex://open/project?id=7&tab=a%20b"})";
    EXPECT_TRUE(wait_until([&] { return has(link); }, 60s)) << read_text(reports);

    // Exactly the two intents, once each; the first start's own arguments gave none.
    auto all = lines();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.rfind("intent ", 0) == 0; }),
              2)
        << read_text(reports);
    EXPECT_EQ(std::count(all.begin(), all.end(), ws), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), link), 1);
    EXPECT_EQ(xd.client_windows().size(), 1u);

    xd.request_close(*w);
    auto code = first.wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "first.err");
}

}  // namespace
