// The package swap on real files with the real tar: what a package must hold, and that every
// failure leaves the installed program folder as it was with nothing left beside it.
#include <gtest/gtest.h>

#include "fixtures/updater/support.hpp"
#include "host/facilities/updater/install.hpp"

using namespace morvex::test_updater;
namespace up = morvex::host::updater;

namespace {

class PackageSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        install_ = dir_ / "prefix" / "lib" / "morvex";
        write_file(install_ / "morvex", "old program");
        write_file(install_ / "resources" / "daemon" / "app.js", "old service");
        write_file(install_ / "resources" / "only-in-old.txt", "old");
    }

    // Packs the folder `tree` (relative member names) into a .tar.gz.
    fs::path pack(const std::string& name, const fs::path& tree) {
        fs::path out = dir_ / (name + ".tar.gz");
        must_run({"tar", "-czf", out.string(), "-C", tree.string(), "."}, dir_ / "tar.log");
        return out;
    }

    fs::path new_tree(const std::string& name, const std::string& top = "") {
        fs::path root = dir_ / ("src-" + name);
        fs::path lib = (top.empty() ? root : root / top) / "lib" / "morvex";
        write_file(lib / "morvex", "new program");
        write_file(lib / "resources" / "daemon" / "app.js", "new service");
        write_file((top.empty() ? root : root / top) / "share" / "applications" / "morvex.desktop",
                   "[Desktop Entry]\n");
        return root;
    }

    void expect_untouched() {
        EXPECT_EQ(read_file(install_ / "morvex"), "old program");
        EXPECT_EQ(read_file(install_ / "resources" / "daemon" / "app.js"), "old service");
        EXPECT_TRUE(fs::exists(install_ / "resources" / "only-in-old.txt"));
    }

    void expect_alone() {
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(install_.parent_path()))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"morvex"});
    }

    TempDir dir_;
    fs::path install_;
};

}  // namespace

TEST_F(PackageSwap, NewTreeReplacesTheOldOneWholeAtTheTopOrUnderOneFolder) {
    for (const std::string top : {"", "morvex-0.28.0-linux-x86_64"}) {
        SetUp();
        auto err =
            up::install_tarball(pack("p" + top, new_tree("t" + top, top)), install_, "morvex");
        ASSERT_EQ(err, std::nullopt) << *err;
        EXPECT_EQ(read_file(install_ / "morvex"), "new program");
        EXPECT_EQ(read_file(install_ / "resources" / "daemon" / "app.js"), "new service");
        // Old files that the new release does not carry are gone with the old tree.
        EXPECT_FALSE(fs::exists(install_ / "resources" / "only-in-old.txt"));
        expect_alone();
    }
}

TEST_F(PackageSwap, RefusedPackagesLeaveTheInstalledProgramAsItWas) {
    write_file(dir_ / "garbage.tar.gz", "this is not a gzip archive");
    fs::path no_program = new_tree("noprog");
    fs::remove(no_program / "lib" / "morvex" / "morvex");
    fs::path two = dir_ / "src-two";
    write_file(two / "a" / "lib" / "morvex" / "morvex", "one");
    write_file(two / "b" / "lib" / "morvex" / "morvex", "two");
    fs::path nothing = dir_ / "src-nothing";
    write_file(nothing / "readme.txt", "no program");

    struct Case {
        const char* name;
        fs::path package;
        std::string expected;
    } cases[] = {
        {"not an archive", dir_ / "garbage.tar.gz", "failed to unpack the update package"},
        {"missing package file", dir_ / "absent.tar.gz", "failed to unpack the update package"},
        {"no program file", pack("noprog", no_program), "holds no program morvex"},
        {"two program folders", pack("two", two), "no lib/morvex program folder"},
        {"no program folder", pack("nothing", nothing), "no lib/morvex program folder"},
    };
    for (const auto& c : cases) {
        auto err = up::install_tarball(c.package, install_, "morvex");
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_NE(err->find(c.expected), std::string::npos) << c.name << ": " << *err;
        expect_untouched();
        expect_alone();
    }
}

TEST_F(PackageSwap, MissingInstallFolderIsReported) {
    auto err = up::install_tarball(pack("p", new_tree("t")), dir_ / "elsewhere" / "lib" / "morvex",
                                   "morvex");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("was not found"), std::string::npos) << *err;
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(PackageSwap, PackageWithMembersThatClimbOutIsRefused) {
    fs::path tree = new_tree("climb");
    fs::path out = dir_ / "climb.tar.gz";
    // GNU tar writes "../" into member names only when asked to, and refuses them on unpacking.
    write_file(dir_ / "escaped.txt", "should not be written beside the install");
    must_run({"tar", "-czf", out.string(), "--absolute-names", "-C", tree.string(), ".",
              "../escaped.txt"},
             dir_ / "tar.log");
    fs::remove(dir_ / "escaped.txt");
    auto err = up::install_tarball(out, install_, "morvex");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("failed to unpack the update package"), std::string::npos) << *err;
    expect_untouched();
    EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "escaped.txt"));
    expect_alone();
}
