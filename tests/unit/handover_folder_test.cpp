// The folder of the instance lock and channel, and the lock itself, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/instance.hpp"

using namespace morvex;
namespace fs = std::filesystem;

namespace {

class TempBase : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "morvex-folder-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        state_ = base_ / "state";
        app_ = state_ / kApp;
        private_ = app_ / "instance";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    std::variant<fs::path, std::string> decide() const {
        return platform::instance_dir(std::nullopt, state_, kApp);
    }
    static constexpr const char* kApp = "com.example.app";
    fs::path base_;
    fs::path state_;    // the user's state folder
    fs::path app_;      // the application's folder in it
    fs::path private_;  // the folder of the lock and the channel when there is no runtime folder
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(TempBase, RuntimeFolderIsUsedOnlyWhenPrivateToTheUser) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool used;
        bool needs_root = false;
    };
    auto folder = [](unsigned mode) {
        return [mode](const fs::path& p) {
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
    };
    const fs::path good = base_ / "good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    const Case cases[] = {
        {"own, mode 0700", folder(0700), true},
        {"mode 0777", folder(0777), false},
        {"mode 1777, like /tmp", folder(01777), false},
        {"mode 0755", folder(0755), false},
        {"mode 0701", folder(0701), false},
        {"owned by another user",
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
        {"a link to a private folder",
         [&](const fs::path& p) { fs::create_directory_symlink(good, p); }, false},
        {"a file", [](const fs::path& p) { std::ofstream(p.string()) << "x"; }, false},
        {"missing", [](const fs::path&) {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path runtime = base_ / ("run-" + std::to_string(n++));
        c.make(runtime);
        auto got = platform::instance_dir(runtime, state_, kApp);
        ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << c.name;
        EXPECT_EQ(std::get<fs::path>(got), c.used ? runtime : private_) << c.name;
        if (c.used) {
            EXPECT_FALSE(fs::exists(private_)) << c.name;
        }
    }
}

TEST_F(TempBase, PrivateFolderIsCreatedOwnerOnly) {
    ::umask(0);  // even so, no bit for others
    auto got = decide();
    ::umask(022);
    ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << std::get<std::string>(got);
    EXPECT_EQ(std::get<fs::path>(got), private_);
    EXPECT_EQ(mode_of(private_), 0700u);
    // Used again as it is.
    auto again = decide();
    ASSERT_TRUE(std::holds_alternative<fs::path>(again));
}

TEST_F(TempBase, ExistingFolderWithOtherModeIsRefused) {
    fs::create_directories(app_);
    ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
    for (unsigned mode : {0755u, 0711u, 0770u, 01700u}) {
        ASSERT_EQ(::chmod(private_.c_str(), mode), 0);
        auto got = decide();
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::oct << mode;
        EXPECT_NE(std::get<std::string>(got).find("not private"), std::string::npos);
        EXPECT_EQ(mode_of(private_), mode);  // left alone
    }
}

TEST_F(TempBase, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directories(app_);
    ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(private_.c_str(), 65534, 65534), 0);
    auto got = decide();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_NE(std::get<std::string>(got).find("another user"), std::string::npos);
}

TEST_F(TempBase, LinkOrFileInItsPlaceIsRefused) {
    fs::create_directories(app_);
    fs::create_directory(base_ / "elsewhere");
    ::chmod((base_ / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(base_ / "elsewhere", private_);
    EXPECT_TRUE(std::holds_alternative<std::string>(decide()));
    fs::remove(private_);
    { std::ofstream(private_.string()) << "x"; }
    EXPECT_TRUE(std::holds_alternative<std::string>(decide()));
}

TEST_F(TempBase, FoldersAboveThePrivateFolderAreTheUsersOwn) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<fs::path> state;
        const char* says;  // nothing: the private folder is used
        bool needs_root = false;
    };
    const fs::path elsewhere = base_ / "elsewhere";
    const Case cases[] = {
        {"missing state folder: made, owner-only", [] {}, state_ / "deeper", nullptr},
        {"no state folder known", [] {}, std::nullopt, "HOME"},
        {"a relative state folder", [] {}, fs::path("relative/state"), "HOME"},
        {"the application's folder is a link",
         [&] {
             fs::create_directories(elsewhere / "instance");
             ::chmod((elsewhere / "instance").c_str(), 0700);
             fs::create_directories(state_);
             fs::create_directory_symlink(elsewhere, app_);
         },
         state_, "is a link"},
        {"the application's folder is a file",
         [&] {
             fs::create_directories(state_);
             std::ofstream(app_.string()) << "x";
         },
         state_, "not a folder"},
        {"the application's folder belongs to another user",
         [&] {
             fs::create_directories(app_);
             ASSERT_EQ(::chown(app_.c_str(), 65534, 65534), 0);
         },
         state_, "another user", true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        std::error_code ec;
        fs::remove_all(state_, ec);
        fs::remove_all(elsewhere, ec);
        c.make();
        auto got = platform::instance_dir(std::nullopt, c.state, kApp);
        if (!c.says) {
            ASSERT_TRUE(std::holds_alternative<fs::path>(got))
                << c.name << ": " << std::get<std::string>(got);
            EXPECT_EQ(std::get<fs::path>(got), *c.state / kApp / "instance") << c.name;
            EXPECT_EQ(mode_of(*c.state), 0700u) << c.name;
            EXPECT_EQ(mode_of(*c.state / kApp / "instance"), 0700u) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
        EXPECT_NE(std::get<std::string>(got).find(c.says), std::string::npos)
            << c.name << ": " << std::get<std::string>(got);
    }
}

TEST_F(TempBase, LockIsExclusiveUntilReleased) {
    const fs::path file = base_ / "app-sim";
    auto a = platform::InstanceLock::open(file);
    auto b = platform::InstanceLock::open(file);
    ASSERT_TRUE(std::holds_alternative<platform::InstanceLock>(a));
    ASSERT_TRUE(std::holds_alternative<platform::InstanceLock>(b));
    auto& la = std::get<platform::InstanceLock>(a);
    auto& lb = std::get<platform::InstanceLock>(b);
    EXPECT_EQ(std::get<bool>(la.try_acquire()), true);
    EXPECT_EQ(std::get<bool>(la.try_acquire()), true);  // already ours
    EXPECT_EQ(std::get<bool>(lb.try_acquire()), false);
    EXPECT_EQ(mode_of(file), 0600u);
    la.release();
    EXPECT_FALSE(la.held());
    EXPECT_EQ(std::get<bool>(lb.try_acquire()), true);
    EXPECT_TRUE(fs::exists(file));  // the file stays for the next one
}

TEST_F(TempBase, LockInAMissingFolderIsAnError) {
    auto got = platform::InstanceLock::open(base_ / "missing" / "app-sim");
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_NE(std::get<std::string>(got).find("os error"), std::string::npos);
}

}  // namespace
