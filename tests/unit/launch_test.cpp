// Launch configuration: port, per-user folders, resource and runtime look-up, paths, environment.
#include <gtest/gtest.h>

#include <unistd.h>
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "host/log.hpp"
#include "shell/launch_config.hpp"

using namespace morvex;
namespace fs = std::filesystem;

namespace {

using TempDir = morvex::test::TempDir;

// Creates any missing parent folders, then writes a one-character file.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Records each log line as "level target message", with the level written as its integer value.
struct Lines : host::log::Sink {
    std::vector<std::string> lines;
    void write(host::log::Level level, std::string_view target, std::string_view msg) override {
        lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " +
                        std::string(msg));
    }
    void flush() override {}
};

// On an error it records a test failure with the error text and returns an empty path, so the
// comparison that follows also fails and does not throw.
fs::path get_path(const std::variant<fs::path, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e;
        return {};
    }
    return std::get<fs::path>(r);
}

}  // namespace

// Both parse_daemon_port and read_daemon_port must agree with each case. A value is accepted when,
// after Unicode white space around it is trimmed, it is one optional '+' followed by decimal
// digits whose value is between 1 and 65535. Every other value gives 41900: not set, 0, an
// overflow, hex, inner space, a doubled sign, U+200B or invalid UTF-8.
TEST(DaemonPort, ValuesOfTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    };
    const Case cases[] = {
        {std::nullopt, 41900},
        {"8080", 8080},
        {" 8080 ", 8080},
        {"+8080", 8080},
        {"008080", 8080},
        {"65535", 65535},
        {"65536", 41900},
        {"0", 41900},
        {"+0", 41900},
        {"-1", 41900},
        {"+", 41900},
        {"-", 41900},
        {"", 41900},
        {"80 80", 41900},
        {"0x50", 41900},
        {"++80", 41900},
        {"99999999999999999999", 41900},
        {"\t\n\v\f\r8080\r\n", 8080},
        // U+00A0, U+3000, U+2028 and U+0085 around the number are white space too.
        {"\xC2\xA0"
         "8080\xE3\x80\x80",
         8080},
        {"\xE2\x80\xA8"
         "1\xC2\x85",
         1},
        // U+200B is not white space.
        {"\xE2\x80\x8B"
         "8080",
         41900},
        // Not valid Unicode.
        {"80\xFF", 41900},
        {"\xFF"
         "8080",
         41900},
        // A sign after white space is still the sign of the number.
        {" +42", 42},
        {"+ 42", 41900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "not set");
        EXPECT_EQ(shell::parse_daemon_port(c.value), c.port);
        // Sets or clears MORVEX_HTTP_PORT so that read_daemon_port, which reads the variable, can
        // be checked against the same case.
        if (c.value)
            ASSERT_EQ(::setenv("MORVEX_HTTP_PORT", c.value->c_str(), 1), 0);
        else
            ASSERT_EQ(::unsetenv("MORVEX_HTTP_PORT"), 0);
        EXPECT_EQ(shell::read_daemon_port(), c.port);
    }
}

// Under the Info threshold, the first read logs the port it settled on, even though that port is
// the fallback for the invalid "80 80". Under the Warn threshold, the second read logs nothing, so
// exactly one line is expected.
TEST(DaemonPort, ChosenPortIsLoggedAtInfoOnlyWhenInfoPasses) {
    auto sink = std::make_shared<Lines>();
    ASSERT_EQ(::setenv("MORVEX_HTTP_PORT", "80 80", 1), 0);
    host::log::install(sink, host::log::Level::Info);
    EXPECT_EQ(shell::read_daemon_port(), 41900);
    ASSERT_EQ(::setenv("MORVEX_HTTP_PORT", "8080", 1), 0);
    host::log::install(sink, host::log::Level::Warn);
    EXPECT_EQ(shell::read_daemon_port(), 8080);
    host::log::uninstall();
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"3 app_lib [shell] daemon port = 41900"}));
}

// Only the exact, case-sensitive "\\?\" prefix is removed, and "\\?\UNC\" becomes "\\". For
// example, "\\?\UNC\srv\share" gives "\\srv\share", while "\\.\" device paths and plain paths stay
// unchanged.
TEST(SimplifyPath, ExtendedLengthPrefixes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
        {"\\\\?\\D:\\app", "D:\\app"},
        {"\\\\?\\C:\\x", "C:\\x"},
        {"C:\\app", "C:\\app"},
        {"\\\\srv\\share", "\\\\srv\\share"},
        {"\\\\?\\UNC\\", "\\\\"},
        {"\\\\?\\", ""},
        {"\\\\?\\unc\\srv", "unc\\srv"},  // case matters: only the verbatim prefix goes
        {"\\\\.\\C:\\x", "\\\\.\\C:\\x"},
        {"/usr/lib/morvex", "/usr/lib/morvex"},
        {"relative/x", "relative/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::simplify_path(c.in).native(), c.out) << c.in;
    // A path that is no valid text is left as it is; one that is stripped becomes valid text.
    EXPECT_EQ(shell::simplify_path(fs::path("/tmp/\xFF")).native(), "/tmp/\xFF");
    // A path that is stripped is also turned into text, so its stray byte becomes the three bytes
    // of U+FFFD.
    EXPECT_EQ(shell::simplify_path(fs::path("\\\\?\\C:\\\xFF")).native(), "C:\\\xEF\xBF\xBD");
}

// Ill-formed input is replaced piece by piece. A cut-off start of a valid sequence becomes one
// replacement, for example E2 82. Each byte that cannot begin or continue a valid sequence becomes
// one replacement of its own, so C0 AF gives two.
TEST(PathText, IllFormedBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"/home/\xC3\xA9t\xC3\xA9", "/home/\xC3\xA9t\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // a cut sequence is one replacement
        {"\xE2\x82x", r + "x"},
        {"\xC0\xAF", r + r},          // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r},  // a surrogate: the lead byte allows no A0
        {"\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::path_text(c.in), c.out) << c.in;
}

// The map must equal the expected one, so there are exactly these ten entries. The port appears
// both in HTTP_PORT and inside BASE_URL.
TEST(DaemonEnvironment, TheTenEntries) {
    auto env = shell::build_daemon_environment(8080, "/d/workspace", "/d/logs", "/r/web",
                                               "/r/mcp-bridge/bridge.mjs");
    const std::map<std::string, std::string> expected = {
        {"APP_NAME", "Morvex"},
        {"HTTP_PORT", "8080"},
        {"HTTP_HOST", "localhost"},
        {"BASE_URL", "http://localhost:8080"},
        {"LOCALE_CODE", "en"},
        {"TIMEZONE", "UTC"},
        {"MORVEX_WORKSPACE", "/d/workspace"},
        {"MORVEX_LOG_DIR", "/d/logs"},
        {"MORVEX_WEB_DIST", "/r/web"},
        {"MORVEX_BRIDGE", "/r/mcp-bridge/bridge.mjs"},
    };
    EXPECT_EQ(env, expected);
    // A one-digit port is written as it is, with no padding.
    auto low = shell::build_daemon_environment(1, "w", "l", "x", "b");
    EXPECT_EQ(low["HTTP_PORT"], "1");
    EXPECT_EQ(low["BASE_URL"], "http://localhost:1");
}

// prepare_daemon_folders creates workspace and logs under the data folder and leaves the existing
// contents alone. It returns the paths even when they cannot be created, and falls back to "."
// when no data folder is given.
TEST(DaemonFolders, CreatedUnderTheDataFolderAndLeftAsTheyAre) {
    TempDir tmp;
    auto data = tmp.path() / "share" / "com.morvex.desktop";
    auto f = shell::prepare_daemon_folders(data);
    EXPECT_EQ(f.workspace, data / "workspace");
    EXPECT_EQ(f.log_dir, data / "logs");
    EXPECT_TRUE(fs::is_directory(f.workspace));
    EXPECT_TRUE(fs::is_directory(f.log_dir));
    touch(f.workspace / "keep.txt");
    auto again = shell::prepare_daemon_folders(data);
    EXPECT_TRUE(fs::exists(again.workspace / "keep.txt"));
    // A folder that cannot be made is no error: the path is still handed on.
    touch(tmp.path() / "file");
    // The data path is a plain file, so neither folder can be created under it, yet the joined
    // paths are still returned.
    auto blocked = shell::prepare_daemon_folders(tmp.path() / "file");
    EXPECT_EQ(blocked.workspace, tmp.path() / "file" / "workspace");
    // Without a data folder the current folder is used.
    auto none = shell::prepare_daemon_folders(std::nullopt);
    EXPECT_EQ(none.workspace, fs::path(".") / "workspace");
    EXPECT_EQ(none.log_dir, fs::path(".") / "logs");
}

// The candidates are the resource folder's "resources" and then the build folder's "resources";
// the first is dropped when there is no resource folder. find_resource_root_in returns the first
// candidate that holds daemon/app.js.
TEST(ResourceRoot, FirstCandidateHoldingTheScriptWins) {
    TempDir tmp;
    auto res = tmp.path() / "app";
    auto build = tmp.path() / "build";
    EXPECT_EQ(shell::resource_root_candidates(res, build),
              (std::vector<fs::path>{res / "resources", build / "resources"}));
    EXPECT_EQ(shell::resource_root_candidates(std::nullopt, build),
              (std::vector<fs::path>{build / "resources"}));
    auto cands = shell::resource_root_candidates(res, build);

    auto none = shell::find_resource_root_in(cands);
    ASSERT_TRUE(std::holds_alternative<std::string>(none));
    EXPECT_EQ(std::get<std::string>(none),
              "could not locate bundled resources (resources/daemon/app.js)");

    // A folder without the script does not count.
    fs::create_directories(res / "resources" / "web");
    touch(build / "resources" / "daemon" / "app.js");
    EXPECT_EQ(get_path(shell::find_resource_root_in(cands)), build / "resources");
    touch(res / "resources" / "daemon" / "app.js");
    // Once both candidates hold the script, the earlier candidate wins.
    EXPECT_EQ(get_path(shell::find_resource_root_in(cands)), res / "resources");
}

// daemon_paths only joins fixed parts onto the root and does not check whether they exist.
TEST(ResourceRoot, PathsMadeFromItWhetherTheyExistOrNot) {
    auto p = shell::daemon_paths("/opt/morvex/resources");
    EXPECT_EQ(p.working_dir, "/opt/morvex/resources/daemon");
    EXPECT_EQ(p.script, "/opt/morvex/resources/daemon/app.js");
    EXPECT_EQ(p.web_dir, "/opt/morvex/resources/web");
    EXPECT_EQ(p.bridge, "/opt/morvex/resources/mcp-bridge/bridge.mjs");
    // The verbatim prefix is removed before joining, and the join adds '/', giving a mixed
    // "C:\M\resources/daemon".
    auto v = shell::daemon_paths("\\\\?\\C:\\M\\resources");
    EXPECT_EQ(v.working_dir.native(), "C:\\M\\resources/daemon");
}

// The suffixed name comes before the plain one. The folders, in order, are the executable's
// folder, the resource folder, the resource folder's parent, then the build folder's binaries.
TEST(RuntimeExecutable, FoldersAndNamesInOrder) {
    EXPECT_EQ(shell::runtime_file_names(),
              (std::vector<std::string>{"morvex-node-x86_64-unknown-linux-gnu", "morvex-node"}));
    EXPECT_EQ(shell::runtime_folders(fs::path("/a/bin/morvex"), fs::path("/a/lib/morvex"), "/b"),
              (std::vector<fs::path>{"/a/bin", "/a/lib/morvex", "/a/lib", "/b/binaries"}));
    // What cannot be had is left out; the root has no parent.
    EXPECT_EQ(shell::runtime_folders(std::nullopt, std::nullopt, "/b"),
              (std::vector<fs::path>{"/b/binaries"}));
    // The relative "morvex" has no parent folder, so it adds nothing. "/" is its own parent, so it
    // appears only once.
    EXPECT_EQ(shell::runtime_folders(fs::path("morvex"), fs::path("/"), "/b"),
              (std::vector<fs::path>{"/", "/b/binaries"}));
}

// The search goes folder by folder and tries both names in one folder before moving to the next,
// so an earlier folder always wins over a later one.
TEST(RuntimeExecutable, BothNamesInAFolderBeforeTheNextFolder) {
    TempDir tmp;
    auto exe_dir = tmp.path() / "bin";
    auto res = tmp.path() / "lib" / "morvex";
    auto build = tmp.path() / "build";
    fs::create_directories(exe_dir);
    fs::create_directories(res);
    auto folders = shell::runtime_folders(exe_dir / "morvex", res, build);
    const std::string triple = "morvex-node-x86_64-unknown-linux-gnu";

    auto none = shell::find_runtime_executable_in(folders);
    ASSERT_TRUE(std::holds_alternative<std::string>(none));
    EXPECT_EQ(std::get<std::string>(none), "could not locate morvex-node sidecar executable");

    touch(build / "binaries" / triple);
    EXPECT_EQ(get_path(shell::find_runtime_executable_in(folders)), build / "binaries" / triple);
    touch(tmp.path() / "lib" / triple);  // the parent of the resource folder
    EXPECT_EQ(get_path(shell::find_runtime_executable_in(folders)), tmp.path() / "lib" / triple);
    touch(res / "morvex-node");
    EXPECT_EQ(get_path(shell::find_runtime_executable_in(folders)), res / "morvex-node");
    // Only the plain name beside the executable still beats the suffixed one further on.
    touch(exe_dir / "morvex-node");
    EXPECT_EQ(get_path(shell::find_runtime_executable_in(folders)), exe_dir / "morvex-node");
    touch(exe_dir / triple);
    // With both names in the executable's folder, the suffixed name wins because
    // runtime_file_names lists it first.
    EXPECT_EQ(get_path(shell::find_runtime_executable_in(folders)), exe_dir / triple);
}

// A link whose target is missing does not count. Once the target exists, the link's own path is
// returned rather than the target's.
TEST(RuntimeExecutable, LinkIsFollowed) {
    TempDir tmp;
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "morvex-node");
    EXPECT_TRUE(
        std::holds_alternative<std::string>(shell::find_runtime_executable_in({tmp.path()})));
    touch(tmp.path() / "nowhere");
    EXPECT_EQ(get_path(shell::find_runtime_executable_in({tmp.path()})),
              tmp.path() / "morvex-node");
}
