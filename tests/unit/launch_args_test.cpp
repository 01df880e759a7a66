/*
 * Tests how the arguments of a second start become a launch intent, and what the running instance
 * does with that intent. parse_launch_args is driven by a table of argument lists, and
 * launch_intent_json must give one exact JSON text. on_second_instance runs against the headless
 * host, whose windows keep a journal of the window actions asked of them and a list of the scripts
 * they ran.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "context/context.hpp"
#include "host/headless/headless.hpp"
#include "shell/second_instance.hpp"

using namespace morvex;
using shell::LaunchIntent;
using shell::parse_launch_args;

namespace {

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> workspace;
    std::optional<std::string> deep_link;
};

const ArgsCase kCases[] = {
    {"program path only", {"app"}, {}, {}},
    {"empty list", {}, {}, {}},
    {"option and value", {"app", "--workspace", "D:\\ws"}, "D:\\ws", {}},
    {"joined value", {"app", "--workspace=D:\\ws"}, "D:\\ws", {}},
    {"joined empty value", {"app", "--workspace="}, {}, {}},
    {"option last", {"app", "--workspace"}, {}, {}},
    {"option followed by empty", {"app", "--workspace", ""}, {}, {}},
    {"earlier value reset by option last", {"app", "--workspace=D:\\a", "--workspace"}, {}, {}},
    {"earlier value reset by empty", {"app", "--workspace=D:\\a", "--workspace", ""}, {}, {}},
    {"earlier value reset by joined empty",
     {"app", "--workspace", "D:\\a", "--workspace="},
     {},
     {}},
    {"later value wins", {"app", "--workspace=D:\\a", "--workspace", "D:\\b"}, "D:\\b", {}},
    {"value that is a link", {"app", "--workspace", "morvex://open/x"}, "morvex://open/x", {}},
    {"value that is an option", {"app", "--workspace", "--workspace=x"}, "--workspace=x", {}},
    {"scanning goes on after the value",
     {"app", "--workspace", "D:\\ws", "morvex://open/1"},
     "D:\\ws",
     "morvex://open/1"},
    {"capital W", {"app", "--Workspace", "D:\\ws"}, {}, {}},
    {"capitals joined", {"app", "--WORKSPACE=D:\\ws"}, {}, {}},
    {"option with a suffix", {"app", "--workspaces", "D:\\ws"}, {}, {}},
    {"link scheme in capitals", {"app", "MORVEX://open/1"}, {}, {}},
    {"link scheme mixed case", {"app", "Morvex://open/1"}, {}, {}},
    {"link without both slashes", {"app", "morvex:/open"}, {}, {}},
    {"bare link prefix", {"app", "morvex://"}, {}, "morvex://"},
    {"two links", {"app", "morvex://first", "morvex://second"}, {}, "morvex://second"},
    {"program path equal to the option", {"--workspace", "D:\\ws"}, {}, {}},
    {"program path that is a link", {"morvex://x"}, {}, {}},
    {"other arguments ignored",
     {"app", "-v", "D:\\ws", "--workspace", "rel\\ws", "x"},
     "rel\\ws",
     {}},
    {"relative folder kept as given", {"app", "--workspace=..\\ws"}, "..\\ws", {}},
};

// Makes gtest print a case by its name rather than by its vectors.
void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseLaunchArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseLaunchArgs, GivesTheExpectedIntent) {
    const ArgsCase& c = GetParam();
    LaunchIntent got = parse_launch_args(c.args);
    EXPECT_EQ(got.workspace, c.workspace);
    EXPECT_EQ(got.deep_link, c.deep_link);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseLaunchArgs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ArgsCase>& p) {
                             std::string n;
                             for (char ch : std::string(p.param.name))
                                 n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                          : '_');
                             return n;
                         });

// The key order is workspace then deep_link, with no spaces. An absent field becomes null, and
// quotes inside a value are escaped.
TEST(LaunchIntentJson, IsCompactWithWorkspaceFirst) {
    EXPECT_EQ(shell::launch_intent_json({"D:\\ws", std::nullopt}).dump(),
              R"({"workspace":"D:\\ws","deep_link":null})");
    EXPECT_EQ(shell::launch_intent_json({std::nullopt, "morvex://open?a=1&b=\"2\""}).dump(),
              R"({"workspace":null,"deep_link":"morvex://open?a=1&b=\"2\""})");
    EXPECT_EQ(shell::launch_intent_json({}).dump(), R"({"workspace":null,"deep_link":null})");
}

// The callback against the headless host: what `main` is asked to do and what pages receive.
host::AppContext context_with_windows(std::vector<std::string> labels) {
    // Starts from the shell config but replaces its windows with only the given labels, so each
    // test decides which windows exist.
    host::AppContext ctx;
    ctx.config = context::build_shell_config();
    ctx.config.app.windows.clear();
    for (auto& l : labels) {
        host::WindowSettings w;
        w.label = l;
        ctx.config.app.windows.push_back(w);
    }
    return ctx;
}

// Keeps only the scripts that mention the launch-intent event, so other scripts the host runs do
// not affect the counts.
std::vector<std::string> intent_scripts(const host::headless::HeadlessWindow& w) {
    std::vector<std::string> out;
    for (auto& s : w.scripts())
        if (s.find("morvex://launch-intent") != std::string::npos) out.push_back(s);
    return out;
}

TEST(OnSecondInstance, BringsMainForwardAndEmitsTheIntentToEveryListener) {
    host::headless::HeadlessApp app(context_with_windows({"main", "other"}), host::Builder{});
    // The listeners are registered in an earlier on_main task, so they are in place before the
    // second start is handled. The listener on another event must not receive the intent.
    app.on_main([&] {
        app.handle().core().listen("morvex://launch-intent", "main", 3);
        app.handle().core().listen("morvex://launch-intent", "other", 4);
        app.handle().core().listen("some-other-event", "main", 5);
    });
    app.on_main([&] {
        shell::on_second_instance(app.handle(), {"app", "--workspace", "D:\\ws"}, "C:\\Work");
    });
    auto main = app.window("main");
    auto journal = main->journal();
    ASSERT_GE(journal.size(), 3u);
    // The first three journal entries on main are unminimize, show and set_focus, in that order.
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 3),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    auto scripts = intent_scripts(*main);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"({"workspace":"D:\\ws","deep_link":null})"), std::string::npos)
        << scripts[0];
    // The other window receives the intent as well, because it registered a listener for the
    // event.
    EXPECT_EQ(intent_scripts(*app.window("other")).size(), 1u);
    // Only `main` is brought forward.
    auto other = app.window("other")->journal();
    EXPECT_EQ(std::count(other.begin(), other.end(), "set_focus"), 0);
}

TEST(OnSecondInstance, WithoutWorkspaceOrLinkFocusesButEmitsNothing) {
    host::headless::HeadlessApp app(context_with_windows({"main"}), host::Builder{});
    app.on_main([&] { app.handle().core().listen("morvex://launch-intent", "main", 3); });
    app.on_main([&] {
        shell::on_second_instance(app.handle(), {"app"}, "/");
        shell::on_second_instance(app.handle(), {"app", "--workspace="}, "/");
        shell::on_second_instance(app.handle(), {"app", "--Workspace", "x", "MORVEX://y"}, "/");
    });
    auto main = app.window("main");
    EXPECT_EQ(main->journal(),
              (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize", "show",
                                        "set_focus", "unminimize", "show", "set_focus"}));
}

TEST(OnSecondInstance, WithoutMainDoesNothing) {
    host::headless::HeadlessApp app(context_with_windows({"other"}), host::Builder{});
    app.on_main([&] { app.handle().core().listen("morvex://launch-intent", "other", 3); });
    // With no window labelled main, nothing is brought forward and no intent reaches the listener
    // on the other window.
    app.on_main([&] { shell::on_second_instance(app.handle(), {"app", "morvex://open/1"}, "/"); });
    EXPECT_TRUE(app.window("other")->journal().empty());
}

}  // namespace
