// The package swap on real files: what a package must hold, that every failure leaves the
// installed program folder as it was with nothing left beside it, and that a hostile package
// (written member by member with libarchive) writes nothing outside its staging folder.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
        // Every package lands in the fixture's temporary folder as `<name>.tar.gz`, so a name used
        // twice writes to the same file.
        fs::path out = dir_ / (name + ".tar.gz");
        // With "-C tree ." tar stores members relative to the tree as "./…", and the tar log goes
        // to a file instead of the test's output.
        must_run({"tar", "-czf", out.string(), "-C", tree.string(), "."}, dir_ / "tar.log");
        return out;
    }

    // Lays out a new release at the root of `src-<name>`, or under the one folder `top` when it is
    // given. Besides lib/morvex it holds a share/applications desktop file, so the package always
    // carries more than the program folder.
    fs::path new_tree(const std::string& name, const std::string& top = "") {
        fs::path root = dir_ / ("src-" + name);
        fs::path lib = (top.empty() ? root : root / top) / "lib" / "morvex";
        write_file(lib / "morvex", "new program");
        write_file(lib / "resources" / "daemon" / "app.js", "new service");
        write_file((top.empty() ? root : root / top) / "share" / "applications" / "morvex.desktop",
                   "[Desktop Entry]\n");
        return root;
    }

    // After a refused package, checks that the old program and service are still in place and that
    // the file only the old release had still exists.
    void expect_untouched() {
        EXPECT_EQ(read_file(install_ / "morvex"), "old program");
        EXPECT_EQ(read_file(install_ / "resources" / "daemon" / "app.js"), "old service");
        EXPECT_TRUE(fs::exists(install_ / "resources" / "only-in-old.txt"));
    }

    // The parent of the install folder (prefix/lib) must hold the program folder alone, so no
    // staging, unpack or backup folder may be left beside it.
    void expect_alone() {
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(install_.parent_path()))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"morvex"});
    }

    // Each test gets its own temporary root, and the install folder, packages and trees all live
    // below it.
    TempDir dir_;
    fs::path install_;
};

// One member of a package written with libarchive's writer: any name, type, mode or link.
struct Member {
    std::string name;
    // One of libarchive's AE_IF* file types, such as AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR or
    // AE_IFIFO.
    mode_t type;
    // Permission bits as written into the header, including the set-user-ID, set-group-ID and
    // sticky bits when the case sets them.
    mode_t perm;
    std::string data;      // contents of a file, or the target of a symbolic link
    std::string hardlink;  // set: a hard link to this name
};

// A regular file with contents and a mode of 0644 unless the case asks for another one.
Member file(const std::string& name, const std::string& data, mode_t perm = 0644) {
    return {name, AE_IFREG, perm, data, ""};
}
Member folder(const std::string& name, mode_t perm = 0755) {
    return {name, AE_IFDIR, perm, "", ""};
}
// Symbolic links are written with mode 0777, and the target goes in `data`.
Member symbolic_link(const std::string& name, const std::string& target) {
    return {name, AE_IFLNK, 0777, target, ""};
}
// A device node or FIFO with no contents. A character device also gets a device number in
// write_package.
Member special(const std::string& name, mode_t type) {
    return {name, type, 0666, "", ""};
}
// A hard link is a regular-file entry with no contents that names `to` as its link target. `to`
// may be any path, including one outside the package.
Member hard_link(const std::string& name, const std::string& to) {
    return {name, AE_IFREG, 0644, "", to};
}

// Writes a gzip'd pax archive member by member, so it can hold names, types and links that a tar
// run on real files could not produce. A header libarchive refuses throws, and the package is not
// written.
fs::path write_package(const fs::path& out, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        // Gives every member the same fixed modification time, so no member depends on the clock.
        archive_entry_set_mtime(e, 1700000000, 0);
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
        // A character device entry needs a device number. Any fixed pair serves, since the tests
        // only expect the entry to be refused.
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        // Only a regular file that is not a hard link carries data. Folders, links and special
        // files are written with size 0, so no data follows their headers.
        const bool has_data = m.type == AE_IFREG && m.hardlink.empty();
        archive_entry_set_size(e, has_data ? static_cast<la_int64_t>(m.data.size()) : 0);
        if (archive_write_header(a, e) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        if (has_data) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and the gzip trailer before the handle is freed.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// For example, repeat("d/", 200) gives 400 characters that open 200 nested folders named d.
std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Names under `root` (links not followed) that contain `part`.
std::vector<std::string> names_containing(const fs::path& root, const std::string& part) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        if (it->path().filename().string().find(part) != std::string::npos)
            found.push_back(it->path().string());
    return found;
}

// Sets a variable of the environment for the life of the object.
class ScopedEnv {
  public:
    // Keeps the old value, if any. A null `value` removes the variable for the object's life.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back the old value, or removes the variable if it was unset before.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

// Covers a package whose lib/morvex sits at the top and one with the whole tree under a single
// release folder.
TEST_F(PackageSwap, NewTreeReplacesTheOldOneWholeAtTheTopOrUnderOneFolder) {
    for (const std::string top : {"", "morvex-0.28.0-linux-x86_64"}) {
        // Rebuilds the old tree each round, so the second round swaps in over an old program again
        // and not over the first round's result. Package and tree names carry `top` so the rounds
        // do not share files.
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

// Each refusal must come before anything is moved: the old tree stays whole and nothing is left
// beside it.
TEST_F(PackageSwap, RefusedPackagesLeaveTheInstalledProgramAsItWas) {
    write_file(dir_ / "garbage.tar.gz", "this is not a gzip archive");
    fs::path no_program = new_tree("noprog");
    // The program folder without the program file itself.
    fs::remove(no_program / "lib" / "morvex" / "morvex");
    // Two top folders that each hold lib/morvex/morvex leave no single program folder to choose.
    fs::path two = dir_ / "src-two";
    write_file(two / "a" / "lib" / "morvex" / "morvex", "one");
    write_file(two / "b" / "lib" / "morvex" / "morvex", "two");
    // No lib/morvex anywhere in the package.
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

// The install folder is checked before anything is created: the error says "was not found" and no
// part of the missing path appears.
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
    // --absolute-names keeps "../escaped.txt" as a member name instead of stripping the "../".
    must_run({"tar", "-czf", out.string(), "--absolute-names", "-C", tree.string(), ".",
              "../escaped.txt"},
             dir_ / "tar.log");
    fs::remove(dir_ / "escaped.txt");
    auto err = up::install_tarball(out, install_, "morvex");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("failed to unpack the update package"), std::string::npos) << *err;
    expect_untouched();
    // Each place a "../" member could reach from an unpack or staging folder near the install.
    EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(install_.parent_path() / "escaped.txt"));
    expect_alone();
}

// Each case adds its members after a valid program, so a refusal can only come from those members.
TEST_F(PackageSwap, HostileMembersAreRefusedAndNothingIsWrittenOutside) {
    // A file of the test's own beside the install: no package may change it.
    const fs::path victim = dir_ / "victim.txt";
    write_file(victim, "the victim's own text");
    // The absolute target lies inside the test's folder, so a write there would be caught by the
    // "escaped" name search below.
    const std::string abs_target = (dir_ / "escaped-absolute.txt").string();
    const std::vector<Member> program = {
        folder("lib/morvex/"),
        file("lib/morvex/morvex", "new program", 0755),
        file("lib/morvex/resources/daemon/app.js", "new service"),
    };
    // `expected` is a part of the error text that names the specific reason. Every hostile case
    // must also carry the generic unpack failure.
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string expected;
    } cases[] = {
        {"member that climbs with ..",
         {file("lib/morvex/../../../../../escaped-dotdot.txt", "x")},
         "climbs out"},
        {"absolute member", {file(abs_target, "x")}, "absolute"},
        {"link to an absolute folder",
         {symbolic_link("lib/morvex/resources/etc", "/etc")},
         "points outside"},
        // Read as relative names, these two would stay inside.
        {"link to an absolute file",
         {symbolic_link("lib/morvex/passwd", "/etc/passwd")},
         "points outside"},
        {"link to the root folder", {symbolic_link("lib/morvex/root", "/")}, "points outside"},
        {"link that climbs out",
         {symbolic_link("lib/morvex/up", "../../../../..")},
         "points outside"},
        // Inside the package, but after the swap it is the install prefix.
        {"link that climbs out of lib/morvex",
         {symbolic_link("lib/morvex/up", "../..")},
         "points outside lib/morvex"},
        {"link that climbs out of lib/morvex through another link",
         {symbolic_link("lib/morvex/a/up", ".."), symbolic_link("lib/morvex/a/escape", "up/..")},
         "points outside lib/morvex"},
        // Longer than any name the system takes in one call: no check by name can reach it.
        {"link with a name too long to check",
         {symbolic_link("lib/morvex/" + repeat("d/", 2100) + "evil", "/etc")},
         "too long"},
        {"member with too many folders",
         {file("lib/morvex/" + repeat("d/", 200) + "escaped-deep.txt", "x")},
         "too many"},
        {"member with an empty component", {file("lib/morvex/a//escaped-empty.txt", "x")}, "empty"},
        {"member with a . component", {file("lib/morvex/a/./escaped-dot.txt", "x")}, "\".\""},
        // Each step stays inside on paper; the first link makes the second climb out for real.
        {"link that climbs out through another link",
         {symbolic_link("lib/up", ".."), symbolic_link("lib/escape", "up/..")},
         "points outside"},
        // Links are judged after the last member: this one, from the staging folder, leads to
        // the test's own folder, and the file after it must still not go through it.
        {"file written through a link",
         {symbolic_link("lib/morvex/out", "../../../../../.."),
          file("lib/morvex/out/escaped-through.txt", "x")},
         "under a link"},
        {"device node", {special("lib/morvex/null", AE_IFCHR)}, "device"},
        {"FIFO", {special("lib/morvex/fifo", AE_IFIFO)}, "FIFO"},
        {"hard link inside", {hard_link("lib/morvex/again", "lib/morvex/morvex")}, "hard link"},
        {"hard link to a file outside, then written",
         {hard_link("lib/morvex/victim", victim.string()),
          file("lib/morvex/victim", "overwritten")},
         "hard link"},
    };
    // What the environment says must change nothing; tar read TAR_OPTIONS.
    for (const char* tar_options : {static_cast<const char*>(nullptr), "--absolute-names"}) {
        // Each case runs twice, once without TAR_OPTIONS and once with --absolute-names in it, and
        // both runs must end the same way.
        ScopedEnv env("TAR_OPTIONS", tar_options);
        for (const auto& c : cases) {
            const std::string label =
                std::string(c.name) + (tar_options ? " with TAR_OPTIONS" : "");
            std::vector<Member> members = program;
            members.insert(members.end(), c.members.begin(), c.members.end());
            // Every case rewrites the same hostile.tar.gz.
            fs::path package = write_package(dir_ / "hostile.tar.gz", members);
            auto err = up::install_tarball(package, install_, "morvex");
            if (!err) {
                // Named, and the old program put back, so that every other case still runs.
                ADD_FAILURE() << label << ": installed";
                // Removes whatever was installed and lays the old tree again, so later cases start
                // from the same install.
                fs::remove_all(install_);
                SetUp();
                continue;
            }
            EXPECT_NE(err->find("failed to unpack the update package"), std::string::npos)
                << label << ": " << *err;
            EXPECT_NE(err->find(c.expected), std::string::npos) << label << ": " << *err;
            expect_untouched();
            expect_alone();
            // Any file named with "escaped" anywhere under the test's folder means a member was
            // written outside its staging folder.
            EXPECT_EQ(names_containing(dir_.path(), "escaped"), std::vector<std::string>{})
                << label;
            EXPECT_EQ(read_file(victim), "the victim's own text") << label;
            // A count above 1 would mean a hard link to the victim was made, even with its text
            // unchanged.
            EXPECT_EQ(fs::hard_link_count(victim), 1u) << label;
        }
    }
}

// Names start with "./" as a tar of "." writes them. The links resolve inside lib/morvex or, for
// bin/, inside the package.
TEST_F(PackageSwap, LinksThatStayInsideLibMorvexInstall) {
    auto err = up::install_tarball(
        write_package(dir_ / "links.tar.gz",
                      {
                          folder("./"),
                          file("./lib/morvex/morvex", "new program", 0755),
                          file("./lib/morvex/resources/daemon/app.js", "new service"),
                          symbolic_link("./lib/morvex/current", "resources/daemon"),
                          // Through another link, and up and down again below lib/morvex.
                          symbolic_link("./lib/morvex/resources/app", "../current/./app.js"),
                          symbolic_link("./lib/morvex/self", "."),
                          // Outside lib/morvex, links may point anywhere inside the package.
                          symbolic_link("./bin/morvex", "../lib/morvex/morvex"),
                      }),
        install_, "morvex");
    ASSERT_EQ(err, std::nullopt) << *err;
    // resources/app goes up to lib/morvex, through current (resources/daemon), and reaches app.js.
    EXPECT_EQ(read_file(install_ / "resources" / "app"), "new service");
    // self points at lib/morvex itself, so self/current/app.js resolves to
    // resources/daemon/app.js.
    EXPECT_EQ(read_file(install_ / "self" / "current" / "app.js"), "new service");
    expect_alone();
}

TEST_F(PackageSwap, SetUserAndGroupIdBitsAreNeverKept) {
    // --same-permissions in TAR_OPTIONS would ask tar to keep the packed modes exactly, but the
    // special bits must still be dropped.
    ScopedEnv env("TAR_OPTIONS", "--same-permissions");
    auto err = up::install_tarball(
        write_package(dir_ / "setid.tar.gz",
                      {
                          folder("lib/morvex/", 02755),
                          file("lib/morvex/morvex", "new program", 04755),
                          file("lib/morvex/helper", "helper", 06775),
                          folder("lib/morvex/resources/", 03777),
                          file("lib/morvex/resources/daemon/app.js", "new service", 0666),
                      }),
        install_, "morvex");
    ASSERT_EQ(err, std::nullopt) << *err;
    EXPECT_EQ(read_file(install_ / "morvex"), "new program");
    // Each expected mode is the packed mode and-ed with 0755. For example, 04755 gives 0755, 06775
    // gives 0755, 03777 gives 0755 and 0666 gives 0644.
    struct Want {
        const char* path;
        mode_t mode;
    } wants[] = {
        // The special bits go, and so does write access for the group and others.
        {"morvex", 0755},
        {"helper", 0755},
        {"resources", 0755},
        {"resources/daemon/app.js", 0644},
    };
    for (const auto& w : wants) {
        struct stat st {};
        // lstat reads the entry itself without following a link.
        ASSERT_EQ(::lstat((install_ / w.path).c_str(), &st), 0) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
}

TEST_F(PackageSwap, TheProjectsOwnTarballInstalls) {
    // The .tar.gz that CPack makes of this build, as a release would ship it.
    const fs::path build = fs::path(MORVEX_STAGE_DIR).parent_path();
    const fs::path out = dir_ / "cpack";
    must_run({"cpack", "-G", "TGZ", "-B", out.string(), "--config",
              (build / "CPackConfig.cmake").string()},
             dir_ / "cpack.log");
    fs::path package;
    // Takes the .tar.gz that cpack leaves in its output folder, and fails with the cpack log if
    // there is none.
    for (auto& e : fs::directory_iterator(out))
        if (e.path().string().ends_with(".tar.gz")) package = e.path();
    ASSERT_FALSE(package.empty()) << read_file(dir_ / "cpack.log");

    auto err = up::install_tarball(package, install_, "morvex");
    ASSERT_EQ(err, std::nullopt) << *err;
    // symlink_status requires the program and its node runtime to be real files, not links.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ / "morvex")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ / "morvex-node")));
    EXPECT_TRUE(fs::is_regular_file(install_ / "resources" / "daemon" / "app.js"));
    // The installed program must be 0755: all rights for the owner, and read and execute for the
    // group and others.
    EXPECT_EQ(fs::status(install_ / "morvex").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    expect_alone();
}
