// The real program's window under Xvfb.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(MORVEX_STAGE_DIR) + "/morvex";

TEST(Window, OpensFramelessAtItsSizeWithAMinimumShowsAPageAndClosesWithZero) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "window");
    Process program({kProgram}, program_env(home, x.display()), dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(program.pid(), 60s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");

    EXPECT_EQ(xd.title(*w), "Morvex");
    // No window manager here: the size is the window's own, and a frame can only come from
    // the decorations hint.
    EXPECT_EQ(xd.motif_decorations(*w), std::optional<bool>(false));
    auto hints = xd.size_hints(*w);
    EXPECT_TRUE(hints.has_min);
    EXPECT_EQ(hints.min_width, 900);
    EXPECT_EQ(hints.min_height, 600);
    EXPECT_FALSE(hints.has_max);
    auto g = xd.geometry(*w);
    EXPECT_EQ(g.width, 1320);
    EXPECT_EQ(g.height, 880);

    // The page has drawn something: more than one colour inside the window.
    auto shot = dir / "window.png";
    bool drawn = wait_until(
        [&] {
            return screenshot(x.display(), std::to_string(*w), shot) && distinct_colours(shot) > 1;
        },
        60s, 500ms);
    EXPECT_TRUE(drawn) << "the window stayed blank";

    xd.request_close(*w);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program did not end after its window was closed";
    EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
    // The web engine's helper processes end with it.
    EXPECT_TRUE(wait_until([&] { return program.group_gone(); }, 60s));
}

TEST(Window, UnderAWindowManagerItHasNoFrameAndKeepsItsMinimumSize) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "frame");
    WindowManager wm(x.display(), dir);
    Process program({kProgram}, program_env(home, x.display()), dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    auto w = xd.wait_for_window(program.pid(), 60s);
    ASSERT_TRUE(w) << read_text(dir / "err.txt");
    ASSERT_TRUE(wait_until([&] { return !xd.frame_extents(*w).empty(); }, 30s));
    EXPECT_EQ(xd.frame_extents(*w), (std::vector<unsigned long>{0, 0, 0, 0}));

    // The program maximizes its window once it has started; restored, it can be resized by
    // the user, but not below its minimum.
    ASSERT_TRUE(wait_until([&] { return xd.is_maximized(*w); }, 60s));
    xd.request_unmaximize(*w);
    ASSERT_TRUE(wait_until([&] { return !xd.is_maximized(*w); }, 30s));
    xd.request_size(*w, 500, 300);
    // The window manager holds it at the minimum; wait until the request has been handled.
    ASSERT_TRUE(wait_until(
        [&] {
            auto g = xd.geometry(*w);
            return g.width == 900 && g.height == 600;
        },
        30s))
        << xd.geometry(*w).width << "x" << xd.geometry(*w).height;

    xd.request_close(*w);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << read_text(dir / "err.txt");
}

TEST(Window, WithoutADisplayItEndsAtOnceWithAClearMessage) {
    TempHome home;
    auto dir = artefact_dir(home, "nodisplay");
    Process program({kProgram}, program_env(home, std::nullopt), dir / "out.txt", dir / "err.txt");
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program kept running without a display";
    EXPECT_NE(*code, 0);
    EXPECT_NE(read_text(dir / "err.txt").find("cannot open display"), std::string::npos)
        << read_text(dir / "err.txt");
}

}  // namespace
