// The access check seen from real service pages: the real program shows a fixture service whose
// page calls commands on http://localhost and on http://127.0.0.1, and embeds a frame of another
// origin that tries the bridge on its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"

using namespace morvex::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kService = fs::path(MORVEX_E2E_PAGES).parent_path().parent_path() / "fixtures" /
                          "access_e2e" / "access_service.js";

std::map<std::string, json> reports(const fs::path& record) {
    std::map<std::string, json> out;
    for (auto& line : lines_of(record)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("tag")) out[j["tag"].get<std::string>()] = j["value"];
    }
    return out;
}

TEST(Access, ServicePagesGetTheirCommandsAndNothingElseAndAForeignFrameGetsNone) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "access");
    auto prog = install_program_with_service(home.root(), kService);
    auto record = dir / "record";
    auto env = program_env(home, x.display());
    env["ACCESS_E2E_RECORD"] = record.string();
    Process program({(prog / "morvex").string()}, env, dir / "out.txt", dir / "err.txt");

    ASSERT_TRUE(wait_until(
        [&] {
            auto r = reports(record);
            return r.count("localhost") && r.count("127.0.0.1") && r.count("frame");
        },
        120s))
        << read_text(record) << read_text(dir / "err.txt");
    auto r = reports(record);

    auto ok = [](json v) { return json{{"ok", true}, {"value", std::move(v)}}; };
    auto refused = [](const std::string& key) {
        return json{{"ok", false}, {"value", "Command " + key + " not allowed by ACL"}};
    };
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto& calls = r[host];
        EXPECT_EQ(calls["updater_version"], ok("0.27.1"));
        EXPECT_EQ(calls["updater_state"], ok(json{{"enabled", true}, {"version", "0.27.1"}}));
        EXPECT_EQ(calls["plugin:app|version"], ok("0.27.1"));
        EXPECT_EQ(calls["plugin:window|is_maximized"]["ok"], true);
        for (const char* key :
             {"restart_daemon", "close_app", "plugin:shell|execute", "plugin:log|log",
              "plugin:opener|open_path", "plugin:window|set_title"})
            EXPECT_EQ(calls[key], refused(key)) << key;
    }

    // The frame has no page API, cannot reach its parent's, and its own post is refused.
    auto& frame = r["frame"];
    EXPECT_EQ(frame["api"], "undefined");
    EXPECT_EQ(frame["ipc"], "undefined");
    EXPECT_EQ(frame["parent"], "blocked");
    if (frame["post"].is_object()) {
        EXPECT_EQ(frame["post"]["ok"], false) << frame.dump();
    } else {
        EXPECT_EQ(frame["post"], "no handler");
    }

    // The program is still running: nothing the pages called ended it.
    EXPECT_FALSE(program.wait_exit(0s).has_value());
}

}  // namespace
