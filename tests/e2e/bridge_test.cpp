// The page-to-host bridge in a real WebKitGTK page: the host bootstrap and the page API
// scripts, calls and their refusals, seen by the page itself.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/e2e.hpp"

using namespace morvex::e2e;
using nlohmann::json;

namespace {

// The reports of the probe page, by name.
std::map<std::string, json> reports(const std::filesystem::path& file) {
    // Re-reads the whole file on every call; lines that do not parse as an object with a "name"
    // (such as a half-written last line) are skipped, and a name reported twice keeps its later
    // value.
    std::map<std::string, json> out;
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("name")) out[j["name"].get<std::string>()] = j["value"];
    }
    return out;
}

// Locals are destroyed in reverse order, so the probe process object goes first, then the display,
// then the temporary home.
TEST(Bridge, PageApiIsInPlaceCallsAreAnsweredAndForgedPostsAreRefused) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "bridge");
    auto env = program_env(home, x.display());
    // The probe is told by environment which page to load and where to append its reports.
    env["MORVEX_PROBE_PAGE"] = std::string(MORVEX_E2E_PAGES) + "/bridge.html";
    env["MORVEX_PROBE_OUT"] = (dir / "reports.txt").string();
    Process probe({MORVEX_E2E_PROBE}, env, dir / "out.txt", dir / "err.txt");
    // Polls until the page writes its "done" report, at most 90 seconds; on failure the probe's
    // stderr and every report so far are printed.
    ASSERT_TRUE(wait_until([&] { return reports(dir / "reports.txt").count("done") > 0; }, 90s))
        << read_text(dir / "err.txt") << read_text(dir / "reports.txt");
    auto r = reports(dir / "reports.txt");

    // The page scripts ran before the page's own first script.
    EXPECT_EQ(r["early"]["api"], "object");
    EXPECT_EQ(r["early"]["ipc"], "object");
    // Each listed member must appear in the member names the page saw in its earliest script;
    // other members may also be there.
    for (const char* member : {"app", "core", "event", "log", "path", "shell", "window"}) {
        auto& m = r["early"]["members"];
        EXPECT_NE(std::find(m.begin(), m.end(), member), m.end()) << member;
    }
    // A refusal reaches the page as the plain text, unchanged.
    EXPECT_EQ(r["refused"], (json{{"ok", false},
                                  {"type", "string"},
                                  {"value", "Command plugin:log|log not allowed by ACL"}}));
    // Only the outcome and message of a forged post are checked, not the type of its value.
    EXPECT_EQ(r["forged"]["ok"], false);
    EXPECT_EQ(r["forged"]["value"], "Error: the call did not come through the page API");
    EXPECT_EQ(r["not-json"]["ok"], false);
    EXPECT_EQ(r["ipc-kept"], true);
    EXPECT_EQ(r["label"], "main");
    // A custom-scheme request made by the page is answered with the body "ok".
    EXPECT_EQ(r["scheme-answer"], (json{{"ok", true}, {"value", "ok"}}));
    // An embedded frame sees neither the bridge nor the page API.
    EXPECT_EQ(r["frame"], (json{{"ipc", "undefined"}, {"api", "undefined"}}));
}

}  // namespace

namespace {

TEST(Bridge, CallsPastTheAccessCheckEventsAndWindowControlsFromARealPage) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "calls");
    // The window manager is constructed before the probe starts, so it is already running when the
    // probe's window appears.
    WindowManager wm(x.display(), dir);
    auto env = program_env(home, x.display());
    env["MORVEX_PROBE_PAGE"] = std::string(MORVEX_E2E_PAGES) + "/calls.html";
    env["MORVEX_PROBE_OUT"] = (dir / "reports.txt").string();
    Process probe({MORVEX_E2E_PROBE}, env, dir / "out.txt", dir / "err.txt");
    XDisplay xd(x.display());
    // The window is found by the probe's process id; the ASSERT makes the later dereference of w
    // valid.
    auto w = xd.wait_for_window(probe.pid(), 60s);
    ASSERT_TRUE(w);

    // While the page holds the window maximized, the window manager says so too.
    ASSERT_TRUE(
        wait_until([&] { return reports(dir / "reports.txt").count("await-x-check") > 0; }, 90s))
        << read_text(dir / "err.txt") << read_text(dir / "reports.txt");
    auto state = xd.net_wm_state(*w);
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT"), state.end());

    // After the X check the page goes on and finally reports "done".
    ASSERT_TRUE(wait_until([&] { return reports(dir / "reports.txt").count("done") > 0; }, 90s))
        << read_text(dir / "err.txt") << read_text(dir / "reports.txt");
    auto r = reports(dir / "reports.txt");
    auto& calls = r["calls"];
    auto ok = [](json v) { return json{{"ok", true}, {"value", std::move(v)}}; };
    // Refusals and host failures reach the page as plain strings, hence the extra "type" field
    // that successful answers lack.
    auto fail = [](std::string text) {
        return json{{"ok", false}, {"type", "string"}, {"value", std::move(text)}};
    };
    EXPECT_EQ(calls["updater_version"], ok("0.27.1"));
    EXPECT_EQ(calls["updater_state"], ok(json{{"enabled", true}, {"version", "0.27.1"}}));
    // restart_daemon passes the access check here, and the failure comes from the host itself.
    EXPECT_EQ(calls["restart_daemon"], fail("failed to restart the background service: probe"));
    EXPECT_EQ(calls["plugin:app|version"], ok("0.27.1"));
    EXPECT_EQ(calls["plugin:app|name"], ok("Morvex"));
    EXPECT_EQ(calls["plugin:app|identifier"], ok("com.morvex.desktop"));
    EXPECT_EQ(calls["plugin:window|title"], ok("Morvex"));
    EXPECT_EQ(calls["plugin:window|is_decorated"], ok(false));
    EXPECT_EQ(calls["plugin:window|set_title"],
              fail("Command plugin:window|set_title not allowed by ACL"));
    // A command the host does not implement gets a different message from one the access list
    // refuses.
    EXPECT_EQ(calls["plugin:menu|new"],
              fail("Command plugin:menu|new is not supported by this host"));
    EXPECT_EQ(calls["plugin:path|join"], ok("/a/c"));
    EXPECT_EQ(r["many"], true);
    // Exactly one event arrives, with its name and payload, and the page's marker shows it came
    // after the listening call.
    EXPECT_EQ(r["events"]["got"],
              json::array({json{{"event", "probe-event"}, {"payload", {{"n", 1}}}}}));
    EXPECT_EQ(r["events"]["marker"], json::array({"after"}));
    EXPECT_EQ(r["maximized"], true);
    EXPECT_EQ(r["restored"], true);
    EXPECT_EQ(r["app"], (json{{"name", "Morvex"}, {"version", "0.27.1"}, {"toolkit", "string"}}));
}

}  // namespace

namespace {

TEST(Bridge, NavigatingToTheAddressShownLoadsItAgain) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "reload");
    auto env = program_env(home, x.display());
    env["MORVEX_PROBE_PAGE"] = std::string(MORVEX_E2E_PAGES) + "/reload.html";
    env["MORVEX_PROBE_OUT"] = (dir / "reports.txt").string();
    Process probe({MORVEX_E2E_PROBE}, env, dir / "out.txt", dir / "err.txt");
    ASSERT_TRUE(
        wait_until([&] { return reports(dir / "reports.txt").count("second-load") > 0; }, 90s))
        << read_text(dir / "err.txt") << read_text(dir / "reports.txt");
    auto r = reports(dir / "reports.txt");
    // Both loads must show the same address: navigating to the current address loads the page
    // again rather than being ignored.
    EXPECT_EQ(r["first-load"], "morvex-app://shell/index.html");
    EXPECT_EQ(r["second-load"], "morvex-app://shell/index.html");
}

}  // namespace

namespace {

TEST(Bridge, APageOnItsWayOutIsJudgedByItsOwnAddressNotByTheComingOne) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "race");
    HtmlServer server(read_text(std::string(MORVEX_E2E_PAGES) + "/race.html"));
    auto start = dir / "start.html";
    // The stream is a temporary, closed at the end of this statement, so the start page is
    // complete before the probe opens it.
    std::ofstream(start) << "<!doctype html><script>location.replace('http://127.0.0.1:"
                         << server.port() << "/race.html')</script>";
    auto env = program_env(home, x.display());
    env["MORVEX_PROBE_PAGE"] = start.string();
    env["MORVEX_PROBE_OUT"] = (dir / "reports.txt").string();
    Process probe({MORVEX_E2E_PROBE}, env, dir / "out.txt", dir / "err.txt");

    // The names of the records, in order.
    auto names = [&] {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir / "reports.txt"));
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("name")) out.push_back(j["name"]);
        }
        return out;
    };
    // Counts "updater_version:during" records at or after the first "error-page-requested"; for
    // before, error-page-requested, during, during, during it gives 3, and 0 when no navigation
    // has been recorded yet.
    auto after_navigation = [&](const std::vector<std::string>& n) {
        auto nav = std::find(n.begin(), n.end(), "error-page-requested");
        return nav == n.end() ? 0L : std::count(nav, n.end(), "updater_version:during");
    };
    // Calls the old page made once the navigation had started reached the host.
    ASSERT_TRUE(wait_until([&] { return after_navigation(names()) >= 3; }, 90s))
        << read_text(dir / "err.txt") << read_text(dir / "reports.txt");
    auto n = names();
    // A call made before the navigation must also have been recorded.
    EXPECT_NE(std::find(n.begin(), n.end(), "updater_version:before"), n.end());
    // None of them was judged by the address of the page that was coming.
    for (auto& name : n) EXPECT_EQ(name.rfind("restart_daemon", 0), std::string::npos) << name;
}

}  // namespace

namespace {

TEST(Bridge, AServicePageOnLocalhostHasTheWholePageObjectBeforeItsOwnScripts) {
    ServiceProgram run("page-object", fixture_file("page_object_service.js"),
                       "PAGE_OBJECT_E2E_RECORD");
    auto program = run.start();
    // Waits for the first record line, which also makes the at(0) below safe.
    ASSERT_TRUE(wait_until([&] { return !lines_of(run.record).empty(); }, 120s)) << run.err();
    auto seen = json::parse(lines_of(run.record).at(0), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << read_text(run.record);

    // The window's service page, in its first script, with nothing of its own before it.
    EXPECT_EQ(seen["location"], "http://localhost:" + run.env["MORVEX_HTTP_PORT"] + "/");
    EXPECT_EQ(seen["readyState"], "loading");
    // Zero scripts before it means the record came from the page's first script, while the
    // document was still loading.
    EXPECT_EQ(seen["scriptsBefore"], 0);
    EXPECT_EQ(seen["api"], "object");
    // Each member, by a function of its own.
    const std::pair<const char*, const char*> members[] = {
        {"core", "invoke"},    {"event", "listen"},  {"log", "info"},
        {"opener", "openUrl"}, {"shell", "Command"}, {"updater", "check"},
    };
    // Each member must be an array of function names holding the expected one; the guard skips
    // find when the member is missing or of another type.
    for (const auto& [member, function] : members) {
        const auto& m = seen["members"][member];
        EXPECT_TRUE(m.is_array()) << member << ": " << m.dump();
        if (m.is_array()) {
            EXPECT_NE(std::find(m.begin(), m.end(), function), m.end())
                << member << ": " << m.dump();
        }
    }
}

}  // namespace
