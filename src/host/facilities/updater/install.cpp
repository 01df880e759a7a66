#include "host/facilities/updater/install.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace morvex::host::updater {

namespace fs = std::filesystem;

#if !defined(_WIN32)
namespace {

constexpr std::string_view kUnpackFailed = "failed to unpack the update package: ";
// How many links one name may pass through before it counts as a loop (the kernel's limit).
constexpr int kMaxLinkHops = 40;
// The longest member name or link target the system takes in one call (PATH_MAX less its
// NUL), the longest name of one folder entry (NAME_MAX) and how deep a member may lie: a name
// beyond them cannot be checked, so it refuses the package.
constexpr std::size_t kMaxNameBytes = 4095;
constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::size_t kMaxDepth = 128;

using Components = std::vector<std::string>;

std::string os_text(int err) {
    return platform::os_error_text(err);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

std::string join(const Components& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Where the member `name` goes, as folder entries below the package's top; an error text when
// the name cannot be checked. Tar's own spellings pass: one leading "./" (a package made of a
// folder's contents) and one trailing "/" on a folder; every other component must be a plain
// name.
std::variant<Components, std::string> member_components(std::string_view name, bool folder) {
    if (name.size() > kMaxNameBytes)
        return "a member name of " + std::to_string(name.size()) + " bytes is too long to check";
    const std::string shown(name);
    if (name.starts_with('/')) return "absolute member name " + shown;
    if (name == "." || name == "./") return Components{};
    if (name.starts_with("./")) name.remove_prefix(2);
    if (folder && name.ends_with('/')) name.remove_suffix(1);
    Components parts;
    std::size_t i = 0;
    for (;;) {
        const std::size_t j = std::min(name.find('/', i), name.size());
        const std::string_view c = name.substr(i, j - i);
        if (c.empty()) return "member " + shown + " has an empty name component";
        if (c == ".") return "member " + shown + " has a \".\" name component";
        if (c == "..") return "member " + shown + " climbs out of the package with ..";
        if (c.size() > kMaxComponentBytes)
            return "member " + shown + " has a component too long to check";
        if (parts.size() == kMaxDepth) return "member " + shown + " has too many folders";
        parts.emplace_back(c);
        if (j == name.size()) return parts;
        i = j + 1;
    }
}

// The mode a member gets: never set-user-ID, set-group-ID or sticky, never writable by the
// group or others, and the same whatever the umask. Folders stay open to their owner so the
// tree can be replaced again.
mode_t member_mode(archive_entry* e, bool folder) {
    mode_t mode = archive_entry_perm(e) & 0755;
    return folder ? (mode | 0700) : mode;
}

// Opens the folder `name` in `dir` without following a link.
std::variant<Fd, int> open_folder(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    return Fd(fd);
}

// Opens the folder `name` in `dir`, creating it with `mode` when it is not there yet. Never
// follows a link.
std::variant<Fd, int> open_or_make_folder(int dir, const std::string& name, mode_t mode) {
    auto opened = open_folder(dir, name);
    if (auto* err = std::get_if<int>(&opened); !err || *err != ENOENT) return opened;
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    opened = open_folder(dir, name);
    if (auto* fd = std::get_if<Fd>(&opened); fd && ::fchmod(fd->get(), mode) != 0) return errno;
    return opened;
}

// Opens the folders `parts` below `dir`, one at a time, never through a link.
std::variant<Fd, int> open_folders(int dir, const Components& parts) {
    Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) return errno;
    for (const auto& p : parts) {
        auto next = open_folder(at.get(), p);
        if (auto* err = std::get_if<int>(&next)) return *err;
        at = std::get<Fd>(std::move(next));
    }
    return at;
}

// The package's links, by where they lie, with their targets: what the unpack wrote, so that
// links are judged by the package's own names, not by what a look-up on the disk answers.
using Links = std::map<Components, std::string>;

// Removes what a later member of the same name replaces; a folder is never replaced.
std::optional<std::string> clear_place(int dir, const Components& parts, const std::string& member,
                                       Links& links) {
    if (::unlinkat(dir, parts.back().c_str(), 0) != 0) {
        if (errno == EISDIR || errno == EPERM)
            return "member " + member + " would replace a folder";
        if (errno != ENOENT) return "failed to write " + member + ": " + os_text(errno);
    }
    links.erase(parts);
    return std::nullopt;
}

std::optional<std::string> write_file_data(archive* a, int fd, const std::string& member) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return std::nullopt;
        if (r != ARCHIVE_OK) return "failed to read " + member + ": " + archive_text(a);
        // A sparse member's holes stay zero: write each block at its offset.
        const char* p = static_cast<const char*>(block);
        while (size > 0) {
            ssize_t n = ::pwrite(fd, p, size, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return "failed to write " + member + ": " + os_text(errno);
            }
            p += n;
            size -= static_cast<size_t>(n);
            offset += n;
        }
    }
}

// Writes one member below `root`. Names are walked one folder at a time from the unpack
// folder's descriptor without following any link, so no member is ever written through a
// link, wherever the link points.
std::optional<std::string> unpack_member(archive* a, archive_entry* e, int root, Links& links) {
    const char* raw_name = archive_entry_pathname_utf8(e);
    if (!raw_name) return std::string("a member name is not valid UTF-8");
    const std::string name = raw_name;
    if (archive_entry_hardlink(e)) return "hard link " + name + " is not allowed";
    const mode_t type = archive_entry_filetype(e);
    switch (type) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
            break;
        case AE_IFCHR:
        case AE_IFBLK:
            return "device node " + name + " is not allowed";
        case AE_IFIFO:
            return "FIFO " + name + " is not allowed";
        case AE_IFSOCK:
            return "socket " + name + " is not allowed";
        default:
            return "member " + name + " is of an unknown type";
    }
    auto where = member_components(name, type == AE_IFDIR);
    if (auto* err = std::get_if<std::string>(&where)) return *err;
    auto parts = std::get<Components>(std::move(where));
    if (parts.empty()) {
        if (type == AE_IFDIR) return std::nullopt;  // the unpack folder itself
        return "member " + name + " has no name";
    }
    std::string target;
    if (type == AE_IFLNK) {
        const char* raw_target = archive_entry_symlink_utf8(e);
        if (!raw_target || !*raw_target) return "link " + name + " has no valid target";
        target = raw_target;
        if (target.size() > kMaxNameBytes)
            return "link " + name + " has a target too long to check";
        if (target.front() == '/')
            return "link " + name + " points outside the package: its target is absolute";
    }

    Fd dir;
    int at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_or_make_folder(at, parts[i], 0755);
        if (auto* err = std::get_if<int>(&next)) {
            if (*err == ELOOP || *err == ENOTDIR)
                return "member " + name + " lies under a link or a file";
            return "failed to create a folder for " + name + ": " + os_text(*err);
        }
        dir = std::get<Fd>(std::move(next));
        at = dir.get();
    }
    const std::string& leaf = parts.back();

    if (type == AE_IFDIR) {
        if (::mkdirat(at, leaf.c_str(), 0700) != 0 && errno != EEXIST)
            return "failed to create the folder " + name + ": " + os_text(errno);
        auto opened = open_folder(at, leaf);
        if (auto* err = std::get_if<int>(&opened)) {
            if (*err == ELOOP || *err == ENOTDIR)
                return "member " + name + " would replace a file or a link";
            return "failed to open the folder " + name + ": " + os_text(*err);
        }
        if (::fchmod(std::get<Fd>(opened).get(), member_mode(e, true)) != 0)
            return "failed to set the mode of " + name + ": " + os_text(errno);
        return std::nullopt;
    }
    if (auto err = clear_place(at, parts, name, links)) return err;
    if (type == AE_IFLNK) {
        if (::symlinkat(target.c_str(), at, leaf.c_str()) != 0)
            return "failed to create the link " + name + ": " + os_text(errno);
        links.emplace(std::move(parts), std::move(target));
        return std::nullopt;
    }
    Fd out(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return "failed to create " + name + ": " + os_text(errno);
    if (auto err = write_file_data(a, out.get(), name)) return err;
    // A sparse member may end in a hole.
    if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), archive_entry_size(e)) != 0)
        return "failed to write " + name + ": " + os_text(errno);
    if (::fchmod(out.get(), member_mode(e, false)) != 0)
        return "failed to set the mode of " + name + ": " + os_text(errno);
    return std::nullopt;
}

// True when the link at `link` ends below `top` (a prefix of `link`) and never climbs above it
// on the way, read by the names alone from the link's own folder, with every link of the
// package met on the way followed as the system would follow it.
bool link_stays_below(const Links& links, const Components& top, const Components& link) {
    Components at(link.begin(), link.end() - 1);  // where the walk is
    std::vector<std::string_view> todo;           // the next component at the back
    auto push_target = [&todo](std::string_view target) {
        const std::size_t end = todo.size();
        for (std::size_t i = 0; i <= target.size();) {
            const std::size_t j = std::min(target.find('/', i), target.size());
            todo.push_back(target.substr(i, j - i));
            i = j + 1;
        }
        std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(end), todo.end());
    };
    push_target(links.at(link));
    int hops = 0;
    while (!todo.empty()) {
        const std::string_view c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (at.size() <= top.size()) return false;
            at.pop_back();
            continue;
        }
        at.emplace_back(c);
        auto next = links.find(at);
        if (next == links.end()) continue;  // a folder, a file or nothing: a plain name
        if (++hops > kMaxLinkHops) return false;
        at.pop_back();
        push_target(next->second);  // never absolute: those were refused on the way in
    }
    return true;
}

// Unpacks the .tar.gz `package` into the empty folder `root` with libarchive: only files,
// folders and links that stay inside; nothing outside the package (the environment, the
// umask, the user running it) changes what is written.
std::variant<Links, std::string> unpack(const fs::path& package, int root) {
    ReadArchive r;
    if (!r.a) return std::string(kUnpackFailed) + "out of memory";
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    // Member names are UTF-8 whatever the locale says.
    archive_read_set_format_option(r.a, "tar", "hdrcharset", "UTF-8");
    if (archive_read_open_filename(r.a, package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::string(kUnpackFailed) + archive_text(r.a);
    Links links;
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return std::string(kUnpackFailed) + archive_text(r.a);
        if (auto err = unpack_member(r.a, e, root, links)) return std::string(kUnpackFailed) + *err;
    }
    return links;
}

// Links are judged once every member is in place, so that one link cannot lead another out:
// those of the program tree `tree` must stay in it (it is what gets installed), the others in
// the package.
std::optional<std::string> check_links(const Links& links, const Components& tree) {
    for (const auto& [link, target] : links) {
        const bool in_tree =
            link.size() > tree.size() && std::equal(tree.begin(), tree.end(), link.begin());
        if (!link_stays_below(links, in_tree ? tree : Components{}, link))
            return std::string(kUnpackFailed) + "link " + join(link) + " points outside " +
                   (in_tree ? "lib/morvex" : "the package");
    }
    return std::nullopt;
}

// The lib/morvex tree of the unpacked package, opened, with the folder that holds it.
struct ProgramTree {
    Components names;  // below the unpack folder
    Fd holder;
    Fd tree;
};

std::optional<ProgramTree> open_program_tree(int root, Components names) {
    auto holder = open_folders(root, Components(names.begin(), names.end() - 1));
    if (!std::holds_alternative<Fd>(holder)) return std::nullopt;
    auto tree = open_folder(std::get<Fd>(holder).get(), names.back());
    if (!std::holds_alternative<Fd>(tree)) return std::nullopt;
    return ProgramTree{std::move(names), std::get<Fd>(std::move(holder)),
                       std::get<Fd>(std::move(tree))};
}

// The lib/morvex tree at the package's top, or under its one top folder that has one.
std::optional<ProgramTree> find_program_tree(int root) {
    if (auto at_top = open_program_tree(root, {"lib", "morvex"})) return at_top;
    auto listed = open_folders(root, {});
    if (!std::holds_alternative<Fd>(listed)) return std::nullopt;
    DIR* d = ::fdopendir(std::get<Fd>(listed).get());
    if (!d) return std::nullopt;
    std::get<Fd>(listed).release();  // the listing owns the descriptor now
    std::optional<ProgramTree> found;
    bool ambiguous = false;
    while (const dirent* entry = ::readdir(d)) {
        const std::string top = entry->d_name;
        if (top == "." || top == "..") continue;
        auto candidate = open_program_tree(root, {top, "lib", "morvex"});
        if (!candidate) continue;
        ambiguous = ambiguous || found.has_value();
        found = std::move(candidate);
    }
    ::closedir(d);
    if (ambiguous) return std::nullopt;
    return found;
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

std::optional<std::string> install_tarball(const fs::path& package, const fs::path& install_dir,
                                           const std::string& program_name) {
    if (!is_real_dir(install_dir))
        return "the installed program folder " + install_dir.string() + " was not found";
    const fs::path parent = install_dir.parent_path();

    // Beside the installed tree, so that the swap is a rename on one file system.
    std::string tmpl = (parent / ".morvex-update-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return "failed to create a staging folder in " + parent.string() + ": " + os_text(errno);
    StagingGuard staging{tmpl};
    // From here on every name is taken below a folder's descriptor, never as a path.
    Fd staging_dir(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto unpacked = staging_dir.get() < 0
                        ? std::variant<Fd, int>(errno)
                        : open_or_make_folder(staging_dir.get(), "unpacked", 0700);
    if (auto* err = std::get_if<int>(&unpacked))
        return "failed to create a staging folder in " + parent.string() + ": " + os_text(*err);
    const int root = std::get<Fd>(unpacked).get();

    auto links = unpack(package, root);
    if (auto* err = std::get_if<std::string>(&links)) return *err;
    auto tree = find_program_tree(root);
    if (!tree) return std::string("the update package holds no lib/morvex program folder");
    if (auto err = check_links(std::get<Links>(links), tree->names)) return err;
    struct stat program {};
    if (::fstatat(tree->tree.get(), program_name.c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(program.st_mode) || S_ISLNK(program.st_mode)))
        return "the update package holds no program " + program_name;
    // The new tree gets the installed tree's access mode (staging folders are private).
    struct stat old_st {};
    if (::stat(install_dir.c_str(), &old_st) == 0)
        ::fchmod(tree->tree.get(), old_st.st_mode & 07777);

    // One atomic exchange; the old tree then sits in the staging folder.
    const int from = tree->holder.get();
    const char* name = tree->names.back().c_str();
    if (renameat2(from, name, AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            return "failed to swap the new program folder into place: " + os_text(err);
        // No exchange on this file system: two renames, the first undone if the second fails.
        if (::renameat(AT_FDCWD, install_dir.c_str(), staging_dir.get(), "previous") != 0)
            return "failed to move the installed program folder aside: " + os_text(errno);
        if (::renameat(from, name, AT_FDCWD, install_dir.c_str()) != 0) {
            int err2 = errno;
            if (::renameat(staging_dir.get(), "previous", AT_FDCWD, install_dir.c_str()) != 0) {
                const std::string kept = (staging.path / "previous").string();
                staging.path.clear();  // the old program is in it
                return "failed to swap the new program folder into place (" + os_text(err2) +
                       ") and to put the old one back (" + os_text(errno) + "); it is kept at " +
                       kept;
            }
            return "failed to swap the new program folder into place: " + os_text(err2);
        }
    }
    return std::nullopt;  // the guard removes the old tree with the staging folder
}

#else  // _WIN32

std::optional<std::string> run_windows_installer(const fs::path& package,
                                                 const std::string& install_mode) {
    std::wstring mode_switch = L"/passive";
    if (install_mode == "quiet")
        mode_switch = L"/quiet";
    else if (install_mode == "basicUi")
        mode_switch = L"/qb+";
    std::wstring cmd;
    if (package.extension() == L".msi")
        cmd = L"msiexec.exe /i \"" + package.wstring() + L"\" " + mode_switch;
    else
        cmd = L"\"" + package.wstring() + L"\" " + mode_switch;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return "failed to start the installer: " +
               platform::os_error_text(static_cast<int>(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
}

#endif

}  // namespace morvex::host::updater
