// Known folders, the program's own path and the error texts of the Windows build.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/folders.hpp"
#include "platform/self.hpp"
#include "platform/win32/wide.hpp"
#include "support.hpp"

namespace morvex {
namespace {

bool ends_with_folders(const std::filesystem::path& p, const std::vector<std::string>& tail) {
    auto it = p.end();
    for (auto t = tail.rbegin(); t != tail.rend(); ++t) {
        if (it == p.begin()) return false;
        --it;
        // On Windows, path components hold wide text, so each tail name is widened before the
        // comparison.
        if (CompareStringOrdinal(it->c_str(), -1, platform::win32::widen(*t).c_str(), -1, TRUE) !=
            CSTR_EQUAL)
            return false;
    }
    return true;
}

TEST(WinFolders, PerUserApplicationData) {
    auto roaming = platform::roaming_data_dir();
    auto local = platform::local_data_dir();
    ASSERT_TRUE(roaming.has_value());
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(*roaming)) << roaming->string();
    EXPECT_TRUE(std::filesystem::is_directory(*local)) << local->string();
    EXPECT_TRUE(ends_with_folders(*roaming, {"AppData", "Roaming"})) << roaming->string();
    EXPECT_TRUE(ends_with_folders(*local, {"AppData", "Local"})) << local->string();
    // The Windows build is expected to have no runtime folder at all, not an empty one.
    EXPECT_FALSE(platform::runtime_dir().has_value());
}

TEST(WinFolders, ExecutableAndCurrentFolder) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "morvex_windows_tests.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));

    wintest::TempDir dir;
    // The folder name holds non-ASCII characters, so current_dir_text has to keep them through its
    // narrow text. The test then widens that text back.
    auto unusual = dir.path() / "caf\u00e9 \u20ac";
    std::filesystem::create_directories(unusual);
    auto before = std::filesystem::current_path();
    // The old folder is restored before any assertion. A failing ASSERT returns early and would
    // otherwise leave the process in the temporary folder.
    std::filesystem::current_path(unusual);
    auto text = platform::current_dir_text();
    std::filesystem::current_path(before);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(
        std::filesystem::equivalent(std::filesystem::path(platform::win32::widen(*text)), unusual))
        << *text;
}

TEST(WinFolders, ArgumentsComeBackAsTheCommandLineSplits) {
    auto args = platform::current_args();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("morvex_windows_tests"), std::string::npos) << args[0];
}

// The system's message, then the code: compare the code, not the message (wine has its own).
TEST(WinErrorText, SystemMessageThenCode) {
    for (int code : {2, 3, 5, 183}) {
        auto text = platform::os_error_text(code);
        std::string suffix = " (os error " + std::to_string(code) + ")";
        // The whole text must be longer than the suffix, so the message before it is non-empty and
        // back() below is defined.
        ASSERT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
        std::string message = text.substr(0, text.size() - suffix.size());
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        // The message must be a single line with no trailing space, so that joining it with the
        // suffix gives exactly one space.
        EXPECT_NE(message.back(), ' ') << text;
    }
    // ERROR_ACCESS_DENIED is 5, so last_os_error must read the thread's last error as it was set.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::last_os_error(), 5);
}

}  // namespace
}  // namespace morvex
