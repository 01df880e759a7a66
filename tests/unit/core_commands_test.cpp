/*
 * Tests the path helpers and the core command sets through a headless app. The CoreCommands
 * fixture builds a context with the shell config, a package name and a version. Its call() runs a
 * task on the main thread that names the command plugin:<set>|<command>, passes it straight to
 * handle_core_command, and records whether it was handled and what the responder answered. Window
 * and event tests then check the effect in the main window's journal and in the scripts injected
 * into it. Listener state lives in the app's core and lasts for one test.
 */
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "host/core.hpp"
#include "host/core_paths.hpp"
#include "host/headless/headless.hpp"

using namespace morvex;
using nlohmann::json;

namespace {

// One row of the path table: an input with its expected normalize, dirname, basename and extname
// results.
struct PathCase {
    const char* in;
    const char* normalized;
    const char* dir;
    const char* base;
    const char* ext;
};

// dirname and basename work on the raw input, not the normalized one, so "a//b/./c/" normalizes to
// "a/b/c/" yet its dirname is "a//b/.". In an absolute path, ".." at the root is dropped
// ("/a/../../b" gives "/b"), but a relative path keeps a leading "..". extname takes only the last
// dot, gives nothing for a leading dot (".bashrc") and returns a lone trailing ".".
TEST(CorePaths, NormalizeDirnameBasenameExtname) {
    const PathCase cases[] = {
        {"", ".", ".", "", ""},
        {"/", "/", "/", "", ""},
        {"a", "a", ".", "a", ""},
        {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
        {"a//b/./c/", "a/b/c/", "a//b/.", "c", ""},
        {"/a/../../b", "/b", "/a/../..", "b", ""},
        {"../x/..", "..", "../x", "..", ""},
        {"a/b/..", "a", "a/b", "..", ""},
        {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", ""},
        {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", ".gz"},
        {"dots.", "dots.", ".", "dots.", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(host::paths::normalize(c.in), c.normalized);
        EXPECT_EQ(host::paths::dirname(c.in), c.dir);
        EXPECT_EQ(host::paths::basename(c.in), c.base);
        EXPECT_EQ(host::paths::extname(c.in), c.ext);
    }
}

// join keeps going after an absolute part ("a", "/b" gives "a/b"). resolve restarts at the last
// absolute part ("/a", "/b", "c" gives "/b/c") and clamps ".." at the root. An empty join, or a
// join of empty strings, gives ".".
TEST(CorePaths, JoinResolveAndSuffixRemoval) {
    EXPECT_EQ(host::paths::join({}), ".");
    EXPECT_EQ(host::paths::join({"", ""}), ".");
    EXPECT_EQ(host::paths::join({"/a", "b/", "../c"}), "/a/c");
    EXPECT_EQ(host::paths::join({"a", "/b"}), "a/b");
    EXPECT_EQ(host::paths::resolve("/w", {"x", "y/"}), "/w/x/y");
    EXPECT_EQ(host::paths::resolve("/w", {"/a", "/b", "c"}), "/b/c");
    EXPECT_EQ(host::paths::resolve("/w", {}), "/w");
    EXPECT_EQ(host::paths::resolve("/w", {"../.."}), "/");
    EXPECT_TRUE(host::paths::is_absolute("/x"));
    EXPECT_FALSE(host::paths::is_absolute("x/"));
    // The suffix is removed only when something is left (".txt" stays whole). A trailing slash is
    // ignored, and the suffix needs no dot, so "file.txt/" minus "txt" is "file.".
    EXPECT_EQ(host::paths::basename("/a/file.txt", ".txt"), "file");
    EXPECT_EQ(host::paths::basename("/a/.txt", ".txt"), ".txt");
    EXPECT_EQ(host::paths::basename("/a/file.txt/", "txt"), "file.");
}

// gtest builds a new fixture for each test, so listeners and window state from one test never
// reach another.
class CoreCommands : public ::testing::Test {
  protected:
    CoreCommands() : app_(make_context(), host::Builder{}) {}

    static host::AppContext make_context() {
        host::AppContext ctx;
        ctx.config = context::build_shell_config();
        ctx.package.name = "Morvex";
        ctx.package.version = *support::SemVer::parse("0.27.1");
        return ctx;
    }

    // handled is what handle_core_command returned. answered and ok are set only if the responder
    // ran, and value holds its payload or error text.
    struct Result {
        bool handled = false;
        bool answered = false;
        bool ok = false;
        json value;
    };

    // Calls the core set directly, past the access check, from the window `main`.
    Result call(const std::string& set, const std::string& command, json args = json::object()) {
        // The responder fills r inside the main-thread task, and the tests read r only after
        // on_main has returned.
        Result r;
        app_.on_main([&] {
            host::Invocation inv;
            // The same plugin:<set>|<command> string appears in the error text for unsupported
            // commands.
            inv.command = "plugin:" + set + "|" + command;
            inv.args = std::move(args);
            inv.window = app_.handle().get_window("main");
            inv.webview_label = "main";
            inv.page_url = "morvex-app://shell/index.html";
            inv.responder = host::Responder([&](bool ok, json v) {
                r.answered = true;
                r.ok = ok;
                r.value = std::move(v);
            });
            r.handled = host::handle_core_command(app_.handle().core(), set, command, inv);
            // For an unhandled command, the responder that captures r is replaced by a
            // default-constructed one before inv goes out of scope.
            if (!r.handled) inv.responder = host::Responder();
        });
        return r;
    }

    host::headless::HeadlessApp app_;
};

// make_context sets only the name and version; the identifier and multi-window support come from
// elsewhere. toolkit_version is only checked to be a string that parses as a SemVer.
TEST_F(CoreCommands, AppInformation) {
    struct Case {
        const char* command;
        json expected;
    } cases[] = {{"version", "0.27.1"},
                 {"name", "Morvex"},
                 {"identifier", "com.morvex.desktop"},
                 {"supports_multiple_windows", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call("app", c.command);
        ASSERT_TRUE(r.handled && r.answered && r.ok);
        EXPECT_EQ(r.value, c.expected);
    }
    auto tk = call("app", "toolkit_version");
    ASSERT_TRUE(tk.ok);
    ASSERT_TRUE(tk.value.is_string());
    EXPECT_TRUE(support::SemVer::parse(tk.value.get<std::string>()).has_value());
}

// These commands belong to known sets but are not implemented, so they are handled with an error
// that names the full command. An unknown command in the window set is not handled at all.
TEST_F(CoreCommands, UnsupportedCommandOfACoreSetNamesItAndUnknownOnesAreNotHandled) {
    for (auto [set, command] :
         {std::pair{"menu", "new"}, std::pair{"tray", "set_icon"}, std::pair{"image", "from_bytes"},
          std::pair{"app", "register_listener"},
          std::pair{"webview", "internal_toggle_devtools"}}) {
        auto r = call(set, command);
        EXPECT_TRUE(r.handled && r.answered);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Command plugin:" + std::string(set) + "|" + command +
                               " is not supported by this host");
    }
    auto unknown = call("window", "no_such_command");
    EXPECT_FALSE(unknown.handled);
}

// maximize followed by toggle_maximize is recorded as "unmaximize", and queries such as title and
// inner_size add no journal entries. minimize with no label acts on the invoking window, main. A
// label that matches no window fails with "window not found".
TEST_F(CoreCommands, WindowControlsReachTheWindowAndQueriesAnswerItsState) {
    auto w = app_.window("main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(call("window", "maximize", {{"label", "main"}}).ok);
    EXPECT_EQ(call("window", "is_maximized", {{"label", "main"}}).value, true);
    EXPECT_TRUE(call("window", "toggle_maximize", {{"label", "main"}}).ok);
    EXPECT_EQ(call("window", "is_maximized", {{"label", "main"}}).value, false);
    EXPECT_TRUE(call("window", "minimize").ok);  // no label: the calling window
    EXPECT_EQ(call("window", "title", {{"label", "main"}}).value, "Morvex");
    EXPECT_EQ(call("window", "is_decorated", {{"label", "main"}}).value, false);
    EXPECT_EQ(call("window", "inner_size", {{"label", "main"}}).value,
              (json{{"width", 1320}, {"height", 880}}));
    EXPECT_EQ(call("window", "get_all_windows").value, json::array({"main"}));
    auto journal = w->journal();
    EXPECT_EQ(journal, (std::vector<std::string>{"maximize", "unmaximize", "minimize"}));
    auto missing = call("window", "close", {{"label", "other"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "window not found");
}

// listen answers with the handler id it was given. emit delivers the event by injecting a
// dispatchEvent(handler, name, payload) script. Clearing the journal first leaves that script as
// the only one. After unlisten, emit still succeeds but injects nothing.
TEST_F(CoreCommands, EventListenEmitDeliversToThePageAndUnlistenStopsIt) {
    auto w = app_.window("main");
    auto listened = call("event", "listen", {{"event", "morvex://launch-intent"}, {"handler", 77}});
    ASSERT_TRUE(listened.ok);
    EXPECT_EQ(listened.value, 77);
    w->clear_journal();
    ASSERT_TRUE(
        call("event", "emit", {{"event", "morvex://launch-intent"}, {"payload", {{"a", 1}}}}).ok);
    ASSERT_EQ(w->scripts().size(), 1u);
    EXPECT_NE(w->scripts()[0].find("dispatchEvent(77,\"morvex://launch-intent\",{\"a\":1})"),
              std::string::npos);
    ASSERT_TRUE(
        call("event", "unlisten", {{"event", "morvex://launch-intent"}, {"eventId", 77}}).ok);
    w->clear_journal();
    ASSERT_TRUE(call("event", "emit", {{"event", "morvex://launch-intent"}}).ok);
    EXPECT_TRUE(w->scripts().empty());

    auto bad = call("event", "listen", {{"event", "has space"}, {"handler", 1}});
    EXPECT_FALSE(bad.ok);
}

// Arguments are type-checked: a non-string entry in paths, or a missing path, makes the whole call
// fail.
TEST_F(CoreCommands, PathCommandsCheckTheirArguments) {
    EXPECT_EQ(call("path", "join", {{"paths", {"/a", "b", "..", "c"}}}).value, "/a/c");
    EXPECT_EQ(call("path", "basename", {{"path", "/x/y.js"}, {"ext", ".js"}}).value, "y");
    auto bad = call("path", "join", {{"paths", {"/a", 3}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(call("path", "dirname", json::object()).ok);
    auto home = call("path", "resolve_directory", {{"directory", 21}});
    const char* env_home = std::getenv("HOME");
    // Checked only when HOME is absolute, because only then does code 21 have a known expected
    // value.
    if (env_home && env_home[0] == '/') {
        EXPECT_EQ(home.value, env_home);
    }
    auto log_dir = call("path", "resolve_directory", {{"directory", 17}, {"path", "x.log"}});
    ASSERT_TRUE(log_dir.ok);
    // Code 17 resolves to a logs directory under the app identifier and appends path. Code 999
    // fails.
    EXPECT_TRUE(log_dir.value.get<std::string>().ends_with("/com.morvex.desktop/logs/x.log"));
    EXPECT_FALSE(call("path", "resolve_directory", {{"directory", 999}}).ok);
}

}  // namespace

namespace {

// Letters and numbers of any script are accepted, plus the four marks in the ASCII row: _, -, /
// and :. Combining marks, symbols, separators, control and format characters are rejected, and so
// is ill-formed UTF-8, including overlong, surrogate and out-of-range forms.
TEST(EventNames, LettersAndNumbersOfAnyScriptAndFourMarksInWellFormedUtf8) {
    struct Case {
        const char* name;
        bool valid;
        const char* why;
    } cases[] = {
        {"morvex://launch-intent", true, "ASCII letters and the four marks"},
        {"A_b-c/d:e09", true, "ASCII"},
        {"événement", true, "Latin letters with accents (Ll)"},
        {"事件", true, "ideographs (Lo)"},
        {"событие", true, "Cyrillic"},
        {"イベント", true, "Katakana, its prolonged sound mark (Lm)"},
        {"حدث", true, "Arabic letters"},
        {"\xd9\xa3", true, "Arabic-Indic digit three (Nd)"},
        {"\xe2\x85\xab", true, "Roman numeral twelve (Nl)"},
        {"\xc2\xbd\xc2\xb2", true, "vulgar fraction one half, superscript two (No)"},
        {"\xf0\x90\x90\x80", true, "Deseret capital long i, beyond the BMP (Lu)"},
        {"", false, "empty"},
        {"has space", false, "space"},
        {"a.b", false, "full stop"},
        {"a\tb", false, "control"},
        {"e\xcc\x81", false, "combining acute accent (Mn)"},
        {"\xf0\x9f\x98\x80", false, "emoji (So)"},
        {"a\xc2\xa0"
         "b",
         false, "no-break space (Zs)"},
        {"a\xe2\x80\x8b"
         "b",
         false, "zero width space (Cf)"},
        {"a\xe2\x80\xa8"
         "b",
         false, "line separator (Zl)"},
        {"\xe2\x82\xac", false, "euro sign (Sc)"},
        {"\xc2\xb7", false, "middle dot (Po)"},
        {"\x80", false, "lone continuation byte"},
        {"\xc3", false, "sequence cut short at the end"},
        {"a\xc3(", false, "sequence cut short by ASCII"},
        {"\xc0\xaf", false, "overlong form of '/'"},
        {"\xe0\x80\xaf", false, "three-byte overlong form of '/'"},
        {"\xed\xa0\x80", false, "surrogate U+D800"},
        {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xff", false, "byte never used in UTF-8"},
        {"\xf8\x88\x80\x80\x80", false, "five-byte form"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::valid_event_name(c.name), c.valid) << c.why;
    }
    // The explicit length keeps the NUL inside the string; a plain literal would stop at it and
    // test only "a".
    const std::string with_nul("a\0b", 3);
    EXPECT_FALSE(host::valid_event_name(with_nul));
}

}  // namespace

namespace {

// End to end: a name mixing scripts and marks passes listen and emit and appears as is in the
// dispatch script. Ill-formed names are still answered, with an error.
TEST_F(CoreCommands, EventNamesOfAnyScriptReachTheirListenersAndIllFormedOnesAreRefused) {
    auto w = app_.window("main");
    const std::string name = "événement/事件:٣";
    ASSERT_TRUE(call("event", "listen", {{"event", name}, {"handler", 9}}).ok);
    w->clear_journal();
    ASSERT_TRUE(call("event", "emit", {{"event", name}, {"payload", 1}}).ok);
    ASSERT_EQ(w->scripts().size(), 1u);
    EXPECT_NE(w->scripts()[0].find("dispatchEvent(9,\"" + name + "\",1)"), std::string::npos);
    for (const char* bad : {"\xc0\xaf", "a\xed\xa0\x80", "e\xcc\x81"}) {
        auto r = call("event", "emit", {{"event", bad}});
        EXPECT_TRUE(r.answered);
        EXPECT_FALSE(r.ok);
    }
}

}  // namespace

namespace {

// Handlers of one event on the same page go into a single dispatchEvent call with an id array,
// [4,5,6]. Handler 7 listens to another event and is left out.
TEST_F(CoreCommands, AnEventReachesEveryListenerOfAPageThroughOneScript) {
    auto w = app_.window("main");
    for (int id : {4, 5, 6})
        ASSERT_TRUE(call("event", "listen", {{"event", "many"}, {"handler", id}}).ok);
    ASSERT_TRUE(call("event", "listen", {{"event", "other"}, {"handler", 7}}).ok);
    w->clear_journal();
    ASSERT_TRUE(call("event", "emit", {{"event", "many"}, {"payload", {{"n", 1}}}}).ok);
    ASSERT_EQ(w->scripts().size(), 1u);
    EXPECT_NE(w->scripts()[0].find("dispatchEvent([4,5,6],\"many\",{\"n\":1})"), std::string::npos)
        << w->scripts()[0];
}

// Fills main to kMaxListenersPerPage with ids 0 to limit minus one by calling core.listen directly
// on the main thread. The next listen command then fails with the limit in its message. The count
// is kept per page: "other" still accepts a listener, and unlistening id 0 frees a slot on main.
TEST_F(CoreCommands, APageHasAtMostTheLimitOfListenersAndAnotherPageHasItsOwn) {
    auto& core = app_.handle().core();
    app_.on_main([&] {
        for (std::uint64_t id = 0; id < host::kMaxListenersPerPage; ++id)
            core.listen("e", "main", id);
    });
    auto over = call("event", "listen", {{"event", "e"}, {"handler", 1}});
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, "too many event listeners: a page may have at most 10000");
    app_.on_main([&] { EXPECT_TRUE(core.listen("e", "other", 1).has_value()); });
    ASSERT_TRUE(call("event", "unlisten", {{"event", "e"}, {"eventId", 0}}).ok);
    EXPECT_TRUE(call("event", "listen", {{"event", "e"}, {"handler", 1}}).ok);
}

}  // namespace
