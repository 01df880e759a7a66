// A later start of the real program while an instance runs under Xvfb and openbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "support/e2e.hpp"

// After everything else: Xlib's macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(MORVEX_STAGE_DIR) + "/morvex";

// Path, size and modification time of everything under `root`.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        auto size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
        auto time = fs::last_write_time(it->path(), ec).time_since_epoch().count();
        out[it->path().string()] = std::to_string(size) + "@" + std::to_string(time);
    }
    return out;
}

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

    const auto state_before = snapshot(home.root() / "state");
    const auto data_before = snapshot(home.root() / "data");
    Process later({kProgram, "--workspace", "D:\\ws"}, env, dir / "later.out", dir / "later.err");
    auto code = later.wait_exit(60s);
    ASSERT_TRUE(code) << "the later start did not end";
    EXPECT_EQ(*code, 0) << read_text(dir / "later.err");
    EXPECT_EQ(read_text(dir / "later.out"), "");
    EXPECT_EQ(read_text(dir / "later.err"), "");
    // It started nothing of its own: no helper process left, no window, no file written.
    EXPECT_TRUE(wait_until([&] { return later.group_gone(); }, 30s));
    EXPECT_TRUE(xd.client_windows(later.pid()).empty());
    EXPECT_EQ(xd.client_windows().size(), 1u);
    EXPECT_EQ(snapshot(home.root() / "state"), state_before);
    EXPECT_EQ(snapshot(home.root() / "data"), data_before);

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

}  // namespace
