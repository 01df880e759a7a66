// The window backend's module beside the program: a later start hands over without ever
// touching it, and a first start that cannot use it stops with a clear error.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

using namespace morvex::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kService = fixture_file("instance_e2e/intent_service.js");
constexpr const char* kModule = "libmorvex-gtk.so";

// What a copy of the program finds where its module belongs.
struct ModuleState {
    const char* name;
    std::function<void(const fs::path& module, const fs::path& real)> make;
};

const std::vector<ModuleState>& broken_modules() {
    static const std::vector<ModuleState> states = {
        {"absent", [](const fs::path&, const fs::path&) {}},
        {"not-a-shared-object",
         [](const fs::path& m, const fs::path&) { std::ofstream(m) << "not a module\n"; }},
        // A real shared object, but not ours: it has no entry.
        {"foreign", [](const fs::path& m,
                       const fs::path&) { fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", m); }},
    };
    return states;
}

// A copy of the program alone in a folder of its own, its module in `state`.
fs::path program_copy(const fs::path& root, const fs::path& prog, const ModuleState& state) {
    const auto dir = root / (std::string("copy-") + state.name);
    fs::create_directories(dir);
    fs::copy_file(prog, dir / "morvex");
    state.make(dir / kModule, prog.parent_path() / kModule);
    return dir / "morvex";
}

TEST(Module, ALaterStartHandsOverWhateverItsOwnModuleIs) {
    ServiceProgram run("later-start", kService, "INSTANCE_E2E_RECORD");
    const auto& dir = run.dir;
    const auto& prog = run.exe;
    const auto& record = run.record;
    const Env& env = run.env;

    Process first({prog.string()}, env, dir / "first.out", dir / "first.err");
    ASSERT_TRUE(wait_until([&] { return has_line(record, "listening"); }, 90s))
        << read_text(record) << read_text(dir / "first.err");

    auto states = broken_modules();
    // Also a module it may not read: it never opens it.
    states.push_back({"unreadable", [](const fs::path& m, const fs::path& real) {
                          fs::copy_file(real, m);
                          fs::permissions(m, fs::perms::none);
                      }});
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        const auto later = program_copy(run.home.root(), prog, state);
        const auto out = dir / (std::string(state.name) + ".out");
        const auto err = dir / (std::string(state.name) + ".err");
        Process p({later.string(), "--workspace", std::string("/ws/") + state.name}, env, out, err);
        auto code = p.wait_exit(60s);
        ASSERT_TRUE(code) << "the later start did not end";
        EXPECT_EQ(*code, 0) << read_text(err);
        EXPECT_EQ(read_text(err), "");
        const std::string intent =
            std::string(R"(intent morvex://launch-intent {"workspace":"/ws/)") + state.name +
            R"(","deep_link":null})";
        EXPECT_TRUE(wait_until([&] { return has_line(record, intent); }, 60s)) << read_text(record);
    }
    EXPECT_TRUE(first.running()) << read_text(dir / "first.err");
}

TEST(Module, AFirstStartWithoutAUsableModuleStopsWithCode101NamingIt) {
    TempHome home;
    Xvfb x;
    auto dir = artefact_dir(home, "first-start");
    const auto prog = install_program_with_service(home.root(), kService) / "morvex";
    for (const auto& state : broken_modules()) {
        SCOPED_TRACE(state.name);
        const auto copy = program_copy(home.root(), prog, state);
        const auto module = copy.parent_path() / kModule;
        const auto err = dir / (std::string(state.name) + ".err");
        Env env = program_env(home, x.display());
        env["MORVEX_HTTP_PORT"] = std::to_string(free_tcp_port());
        env["INSTANCE_E2E_RECORD"] = (dir / "record").string();
        Process p({copy.string()}, env, dir / (std::string(state.name) + ".out"), err);
        auto code = p.wait_exit(60s);
        ASSERT_TRUE(code) << "the first start did not end";
        EXPECT_EQ(*code, 101);
        const std::string text = read_text(err);
        EXPECT_NE(text.find("error while running Morvex application: "), std::string::npos) << text;
        EXPECT_NE(text.find("the module " + module.string()), std::string::npos) << text;
        // It stopped before any window or service: nothing of either is left, and its lock
        // and channel are gone with it.
        EXPECT_TRUE(wait_until([&] { return p.group_gone(); }, 30s));
        EXPECT_FALSE(fs::exists(dir / "record"));
        EXPECT_FALSE(fs::exists(home.root() / "run" / "com.morvex.desktop-siw"));
    }
}

}  // namespace
