// The shell's service launch on Windows: runtime look-up with the Windows names, paths in the
// extended-length form, the service's environment and arguments, and the output capture.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <variant>

#include "host/log.hpp"
#include "platform/win32/wide.hpp"
#include "shell/daemon_process.hpp"
#include "shell/launch_config.hpp"
#include "support.hpp"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::widen;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// The path of an open file as the system reports it: "\\?\C:\...".
std::wstring final_path(const fs::path& p) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    wchar_t buffer[4096];
    DWORD n = GetFinalPathNameByHandleW(h, buffer, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    return std::wstring(buffer, n);
}

TEST(WinLaunch, RuntimeNamesCarryTheWindowsTriple) {
    EXPECT_EQ(
        shell::runtime_file_names(),
        (std::vector<std::string>{"morvex-node-x86_64-pc-windows-msvc.exe", "morvex-node.exe"}));
}

TEST(WinLaunch, RuntimeLookUpOrder) {
    wintest::TempDir dir;
    auto exe_dir = dir.path() / "app";
    auto parent = dir.path();
    touch(exe_dir / "morvex-node.exe");
    touch(parent / "morvex-node-x86_64-pc-windows-msvc.exe");
    // The plain name beside the program wins over the suffixed one in the parent folder.
    auto found = shell::find_runtime_executable_in({exe_dir, parent});
    ASSERT_TRUE(std::holds_alternative<fs::path>(found));
    EXPECT_EQ(std::get<fs::path>(found), exe_dir / "morvex-node.exe");
    // With both names in one folder, the suffixed one wins.
    touch(exe_dir / "morvex-node-x86_64-pc-windows-msvc.exe");
    found = shell::find_runtime_executable_in({exe_dir, parent});
    EXPECT_EQ(std::get<fs::path>(found), exe_dir / "morvex-node-x86_64-pc-windows-msvc.exe");
    // A look-up through an extended-length folder comes back without the prefix.
    auto verbatim = fs::path(final_path(exe_dir));
    ASSERT_EQ(verbatim.native().rfind(L"\\\\?\\", 0), 0u) << narrow(verbatim.native());
    found = shell::find_runtime_executable_in({verbatim});
    ASSERT_TRUE(std::holds_alternative<fs::path>(found));
    const auto& simple = std::get<fs::path>(found);
    EXPECT_NE(simple.native().rfind(L"\\\\?\\", 0), 0u) << narrow(simple.native());
    EXPECT_TRUE(fs::equivalent(simple, exe_dir / "morvex-node-x86_64-pc-windows-msvc.exe"));
    EXPECT_EQ(std::get<std::string>(shell::find_runtime_executable_in({dir.path() / "none"})),
              "could not locate morvex-node sidecar executable");
}

TEST(WinLaunch, SimplifiedRealPathsStillNameTheirFile) {
    wintest::TempDir dir;
    auto file = dir.path() / "daemon" / "app.js";
    touch(file);
    auto verbatim = final_path(file);
    ASSERT_EQ(verbatim.rfind(L"\\\\?\\", 0), 0u) << narrow(verbatim);
    auto simple = shell::simplify_path(fs::path(verbatim));
    EXPECT_EQ(simple.native(), verbatim.substr(4));
    EXPECT_TRUE(fs::is_regular_file(simple));
    EXPECT_TRUE(fs::equivalent(simple, file));

    struct Case {
        std::wstring in, out;
    };
    for (const auto& c : std::vector<Case>{{L"\\\\?\\UNC\\srv\\share", L"\\\\srv\\share"},
                                           {L"\\\\?\\D:\\app", L"D:\\app"},
                                           {L"C:\\app", L"C:\\app"},
                                           {L"\\\\srv\\share", L"\\\\srv\\share"},
                                           {L"\\\\?\\UNC\\", L"\\\\"},
                                           {L"\\\\.\\C:\\app", L"\\\\.\\C:\\app"}})
        EXPECT_EQ(shell::simplify_path(fs::path(c.in)).native(), c.out) << narrow(c.in);
}

// An unpaired surrogate, possible in a Windows file name, becomes U+FFFD in the text.
TEST(WinLaunch, UnpairedSurrogatesBecomeReplacementCharacters) {
    std::wstring odd = L"C:\\ws\xD800x";
    EXPECT_EQ(shell::path_text(fs::path(odd)), "C:\\ws\xEF\xBF\xBDx");
    EXPECT_EQ(shell::simplify_path(fs::path(L"\\\\?\\" + odd)).native(), L"C:\\ws\xFFFDx");
    // A path the prefix rule leaves alone comes back unchanged, surrogate and all.
    EXPECT_EQ(shell::simplify_path(fs::path(odd)).native(), odd);
}

TEST(WinLaunch, ServiceFoldersAreCreated) {
    wintest::TempDir dir;
    auto folders = shell::prepare_daemon_folders(dir.path() / "com.morvex.desktop");
    EXPECT_TRUE(fs::is_directory(folders.workspace));
    EXPECT_TRUE(fs::is_directory(folders.log_dir));
    EXPECT_EQ(folders.workspace.filename(), "workspace");
    EXPECT_EQ(folders.log_dir.filename(), "logs");
}

// A service started the shell's way sees its path and the script, and the ten variables on top
// of the shell's environment.
TEST(WinLaunch, ServiceGetsTheScriptAndTheEnvironment) {
    wintest::TempDir dir;
    auto resources = dir.path() / "Program Files" / "Morvex" / "resources";
    auto paths = shell::daemon_paths(resources);
    fs::create_directories(paths.working_dir);
    auto env = shell::build_daemon_environment(8080, dir.path() / "workspace", dir.path() / "logs",
                                               paths.web_dir, paths.bridge);
    // The script argument here is the child's instruction; the real script path is checked
    // through the environment's paths.
    auto spawned = shell::spawn_daemon(wintest::child_program(), "args", paths.working_dir, env);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned))
        << std::get<std::string>(spawned);
    auto& child = std::get<platform::ChildProcess>(spawned);
    auto f = wintest::finish(child);
    auto lines = wintest::lines_of(f.out);
    ASSERT_EQ(lines.size(), 3u) << f.out;
    EXPECT_EQ(lines[0], "argc=2");
    EXPECT_EQ(lines[2], "arg[1]=args");

    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    ASSERT_EQ(names.size(), 10u);
    platform::SpawnOptions o;
    o.program = wintest::child_program();
    o.args = {"env"};
    o.args.insert(o.args.end(), names.begin(), names.end());
    o.env = env;
    auto r = platform::ChildProcess::spawn(o);
    auto h = wintest::finish(std::get<platform::ChildProcess>(r));
    auto seen = wintest::lines_of(h.out);
    ASSERT_EQ(seen.size(), 10u) << h.out;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(seen[i], names[i] + "=" + env.at(names[i]));
    EXPECT_EQ(env.at("BASE_URL"), "http://localhost:8080");
    EXPECT_EQ(env.at("MORVEX_WEB_DIST"), shell::path_text(resources / "web"));
}

TEST(WinLaunch, MissingRuntimeIsTheSystemsErrorTwo) {
    wintest::TempDir dir;
    auto spawned = shell::spawn_daemon(dir.path() / "morvex-node.exe", "app.js", dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(spawned));
    const auto& text = std::get<std::string>(spawned);
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
}

class RecordingSink : public host::log::Sink {
  public:
    void write(host::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    }
    void flush() override {}
    struct Record {
        host::log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

// Windows programs end their lines with CR LF: the tail keeps the newest 60 without the CR.
TEST(WinLaunch, CapturedErrorOutputKeepsTheNewestLines) {
    auto sink = std::make_shared<RecordingSink>();
    host::log::install(sink, host::log::Level::Info);
    auto tail = std::make_shared<shell::DaemonOutputTail>();
    wintest::TempDir dir;
    auto spawned = shell::spawn_daemon(wintest::child_program(), "crlf:1000", dir.path(), {});
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(spawned));
    auto& child = std::get<platform::ChildProcess>(spawned);
    EXPECT_FALSE(shell::capture_daemon_output(child, tail).has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
    // The reader releases its reference to the tail when its stream has ended.
    EXPECT_TRUE(wintest::eventually([&] { return tail.use_count() == 1; }));
    host::log::uninstall();
    {
        auto lines = tail->lock();
        ASSERT_EQ(lines->size(), 60u);
        EXPECT_EQ(lines->front(), "err 941");
        EXPECT_EQ(lines->back(), "err 1000");
    }
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1000u);
    EXPECT_EQ(records.back().message, "[daemon] err 1000");
    EXPECT_EQ(records.back().target, "app_lib");
    EXPECT_EQ(records.back().level, host::log::Level::Warn);
}

}  // namespace
}  // namespace morvex
