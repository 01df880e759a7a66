// The access check seen from real service pages: the real program shows a fixture service whose
// page calls commands on http://localhost and on http://127.0.0.1, and embeds a frame of another
// origin that tries the bridge on its own; then the window is sent to another program's server
// under the error page's name, and back.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "support/e2e.hpp"

using namespace morvex::e2e;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kService = fixture_file("access_e2e/access_service.js");
const fs::path kForeignServer = fixture_file("access_e2e/foreign_server.js");

std::map<std::string, json> reports(const fs::path& record) {
    std::map<std::string, json> out;
    for (auto& line : lines_of(record)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("tag")) out[j["tag"].get<std::string>()] = j["value"];
    }
    return out;
}

TEST(Access, ServicePagesGetTheirCommandsAndNothingElseAndAForeignFrameGetsNone) {
    ServiceProgram run("access", kService, "ACCESS_E2E_RECORD");
    const auto& record = run.record;
    auto program = run.start();

    ASSERT_TRUE(wait_until(
        [&] {
            auto r = reports(record);
            return r.count("localhost") && r.count("127.0.0.1") && r.count("frame");
        },
        120s))
        << read_text(record) << run.err();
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

    // The state object reaches the page with its members in their order.
    for (auto& line : lines_of(record)) {
        if (line.find("\"updater_state\"") == std::string::npos) continue;
        EXPECT_NE(
            line.find(R"("updater_state":{"ok":true,"value":{"enabled":true,"version":"0.27.1"}})"),
            std::string::npos)
            << line;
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

    // Targets of the wrong shape are answered with an error, and the page goes on calling.
    auto& hostile = r["emit_to"];
    EXPECT_EQ(hostile["kind"],
              (json{{"ok", false},
                    {"value",
                     "invalid args `target` for command `emit_to`: its `kind` must be a "
                     "string, got a number"}}));
    EXPECT_EQ(hostile["label"],
              (json{{"ok", false},
                    {"value",
                     "invalid args `target` for command `emit_to`: its `label` must be a "
                     "string, got a list"}}));
    EXPECT_EQ(hostile["after"], ok("0.27.1"));

    // The program is still running: nothing the pages called ended it.
    EXPECT_FALSE(program->wait_exit(0s).has_value());
}

TEST(Access, AnotherServerUnderTheErrorPagesNameGetsNothingAndEachPageIsJudgedFromItsFirstCall) {
    ServiceProgram run("foreign", kService, "ACCESS_E2E_RECORD");
    const auto& dir = run.dir;
    const auto& record = run.record;
    // Every key of the table, for the foreign page to try.
    auto keys_file = dir / "keys";
    {
        std::ofstream out(keys_file);
        auto authority = morvex::context::build_access_authority();
        for (const auto& [key, _] : authority.data()->table.allowed) out << key << "\n";
    }
    auto foreign_record = dir / "foreign-record";
    auto port_file = dir / "foreign-port";
    Env foreign_env = run.home.env();
    foreign_env["FOREIGN_KEYS"] = keys_file.string();
    foreign_env["FOREIGN_RECORD"] = foreign_record.string();
    foreign_env["FOREIGN_PORT_FILE"] = port_file.string();
    Process foreign({(fs::path(MORVEX_STAGE_DIR) / "binaries" / "morvex-node").string(),
                     kForeignServer.string()},
                    foreign_env, dir / "foreign-out.txt", dir / "foreign-err.txt");
    std::string foreign_port;
    ASSERT_TRUE(wait_until(
        [&] {
            foreign_port = read_text(port_file);
            return !foreign_port.empty();
        },
        60s))
        << read_text(dir / "foreign-err.txt");

    run.env["ACCESS_E2E_FOREIGN_PORT"] = foreign_port;
    auto program = run.start();

    // localhost, 127.0.0.1, the foreign server, then back on localhost; unless the foreign
    // page, given the program's rights, ends the program on its way (close_app).
    ASSERT_TRUE(
        wait_until([&] { return reports(record).count("back") > 0 || !program->running(); }, 180s));
    ASSERT_TRUE(reports(record).count("back") > 0)
        << read_text(record) << read_text(foreign_record) << run.err();
    auto service = reports(record);
    auto foreign_reports = reports(foreign_record);

    // WebKit resolves the name to loopback: the window really reached the foreign server, under
    // the name the page gave.
    bool reached = false;
    for (auto& line : lines_of(foreign_record)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j["tag"] == "request" && j["value"]["url"] == "/report")
            reached = j["value"]["host"] == "morvex-error.localhost:" + foreign_port;
    }
    EXPECT_TRUE(reached) << read_text(foreign_record);

    auto ok = [](json v) { return json{{"ok", true}, {"value", std::move(v)}}; };
    auto refused = [](const std::string& key) {
        return json{{"ok", false}, {"value", "Command " + key + " not allowed by ACL"}};
    };
    // Allowed on 127.0.0.1, refused on the first call of the foreign page, allowed again on the
    // first call back on the service.
    EXPECT_EQ(service["127.0.0.1"]["updater_version"], ok("0.27.1"));
    EXPECT_EQ(foreign_reports["first"], refused("updater_version"));
    EXPECT_EQ(service["back"], ok("0.27.1"));
    // The foreign page got nothing.
    const auto& calls = foreign_reports["calls"];
    ASSERT_TRUE(calls.is_object()) << read_text(foreign_record);
    EXPECT_EQ(calls.size(), lines_of(keys_file).size());
    for (const auto& key : lines_of(keys_file)) EXPECT_EQ(calls[key], refused(key)) << key;

    EXPECT_FALSE(program->wait_exit(0s).has_value());
}

}  // namespace
