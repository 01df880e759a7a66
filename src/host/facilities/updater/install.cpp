#include "host/facilities/updater/install.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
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

std::vector<std::string> split_components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

// Where the member goes, as components below the unpack folder; an error text when its name
// is absolute or climbs with "..".
std::variant<std::vector<std::string>, std::string> member_components(const std::string& name) {
    if (!name.empty() && name.front() == '/') return "absolute member name " + name;
    auto parts = split_components(name);
    for (const auto& c : parts)
        if (c == "..") return "member " + name + " climbs out of the package with ..";
    return parts;
}

// The mode a member gets: never set-user-ID, set-group-ID or sticky, never writable by the
// group or others, and the same whatever the umask. Folders stay open to their owner so the
// tree can be replaced again.
mode_t member_mode(archive_entry* e, bool folder) {
    mode_t mode = archive_entry_perm(e) & 0755;
    return folder ? (mode | 0700) : mode;
}

// Opens the folder `name` in `dir`, creating it with mode 0755 when the package names only
// what lies in it. Never follows a link.
std::variant<Fd, int> open_or_make_folder(int dir, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != ENOENT || attempt > 0) return errno;
        if (::mkdirat(dir, name.c_str(), 0700) == 0) {
            if (::fchmodat(dir, name.c_str(), 0755, 0) != 0) return errno;
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    return ENOENT;
}

// Removes what a later member of the same name replaces; a folder is never replaced.
std::optional<std::string> clear_place(int dir, const std::string& name,
                                       const std::string& member) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno == EISDIR || errno == EPERM) return "member " + member + " would replace a folder";
    return "failed to write " + member + ": " + os_text(errno);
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

// Writes one member below `root`. Names are walked one folder at a time without following
// any link, so no member is ever written through a link, wherever the link points.
std::optional<std::string> unpack_member(archive* a, archive_entry* e, int root,
                                         std::vector<std::vector<std::string>>& links) {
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
    auto where = member_components(name);
    if (auto* err = std::get_if<std::string>(&where)) return *err;
    auto parts = std::get<std::vector<std::string>>(std::move(where));
    if (parts.empty()) {
        if (type == AE_IFDIR) return std::nullopt;  // the unpack folder itself
        return "member " + name + " has no name";
    }

    Fd dir;
    int at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_or_make_folder(at, parts[i]);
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
        struct stat st {};
        if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return "member " + name + " would replace a file or a link";
        if (::fchmodat(at, leaf.c_str(), member_mode(e, true), 0) != 0)
            return "failed to set the mode of " + name + ": " + os_text(errno);
        return std::nullopt;
    }
    if (auto err = clear_place(at, leaf, name)) return err;
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(e);
        if (!target || !*target) return "link " + name + " has no valid target";
        if (::symlinkat(target, at, leaf.c_str()) != 0)
            return "failed to create the link " + name + ": " + os_text(errno);
        links.push_back(std::move(parts));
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

// True when the link at `link` (components below `root`) resolves to a place inside `root`,
// following every link on the way as the system would. Past a name that does not exist the
// walk goes on by the names alone: nothing can be reached through it, and ".." still counts.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& link) {
    std::vector<std::string> at;                                // where the walk is, below root
    std::vector<std::string> todo(link.rbegin(), link.rend());  // next component at the back
    int hops = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        // `at` holds no link, so this names exactly one thing.
        fs::path place = root;
        for (const auto& p : at) place /= p;
        place /= c;
        struct stat st {};
        if (::lstat(place.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at.push_back(std::move(c));
            continue;
        }
        if (++hops > kMaxLinkHops) return false;
        std::error_code ec;
        const std::string target = fs::read_symlink(place, ec).string();
        if (ec || target.empty() || target.front() == '/') return false;
        auto parts = split_components(target);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Unpacks the .tar.gz `package` into the empty folder `into` with libarchive: only files,
// folders and links that stay inside; nothing outside the package (the environment, the
// umask, the user running it) changes what is written.
std::optional<std::string> unpack(const fs::path& package, const fs::path& into) {
    ReadArchive r;
    if (!r.a) return std::string(kUnpackFailed) + "out of memory";
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    // Member names are UTF-8 whatever the locale says.
    archive_read_set_format_option(r.a, "tar", "hdrcharset", "UTF-8");
    if (archive_read_open_filename(r.a, package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::string(kUnpackFailed) + archive_text(r.a);
    Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return std::string(kUnpackFailed) + os_text(errno);

    std::vector<std::vector<std::string>> links;
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return std::string(kUnpackFailed) + archive_text(r.a);
        if (auto err = unpack_member(r.a, e, root.get(), links))
            return std::string(kUnpackFailed) + *err;
    }
    // Links are judged once every member is in place, so that one link cannot lead another
    // out of the package.
    for (const auto& link : links)
        if (!link_stays_inside(into, link))
            return std::string(kUnpackFailed) + "link " + join(link) +
                   " points outside the package";
    return std::nullopt;
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The lib/morvex tree inside the unpacked package, at its top or under one top folder.
std::optional<fs::path> find_program_tree(const fs::path& unpacked) {
    if (is_real_dir(unpacked / "lib" / "morvex")) return unpacked / "lib" / "morvex";
    std::error_code ec;
    std::optional<fs::path> found;
    for (auto& e : fs::directory_iterator(unpacked, ec)) {
        if (!is_real_dir(e.path())) continue;
        if (is_real_dir(e.path() / "lib" / "morvex")) {
            if (found) return std::nullopt;  // ambiguous
            found = e.path() / "lib" / "morvex";
        }
    }
    return found;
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
    const fs::path unpacked = staging.path / "unpacked";
    if (::mkdir(unpacked.c_str(), 0700) != 0)
        return "failed to create a staging folder in " + parent.string() + ": " + os_text(errno);

    if (auto err = unpack(package, unpacked)) return err;
    auto tree = find_program_tree(unpacked);
    if (!tree) return std::string("the update package holds no lib/morvex program folder");
    std::error_code ec;
    auto st = fs::symlink_status(*tree / program_name, ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st)))
        return "the update package holds no program " + program_name;
    // The new tree gets the installed tree's access mode (staging folders are private).
    struct stat old_st {};
    if (::stat(install_dir.c_str(), &old_st) == 0) ::chmod(tree->c_str(), old_st.st_mode & 07777);

    // One atomic exchange; the old tree then sits in the staging folder.
    if (renameat2(AT_FDCWD, tree->c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            return "failed to swap the new program folder into place: " + os_text(err);
        // No exchange on this file system: two renames, the first undone if the second fails.
        const fs::path previous = staging.path / "previous";
        if (::rename(install_dir.c_str(), previous.c_str()) != 0)
            return "failed to move the installed program folder aside: " + os_text(errno);
        if (::rename(tree->c_str(), install_dir.c_str()) != 0) {
            int err2 = errno;
            if (::rename(previous.c_str(), install_dir.c_str()) != 0)
                return "failed to swap the new program folder into place (" + os_text(err2) +
                       ") and to put the old one back (" + os_text(errno) + "); it is kept at " +
                       previous.string();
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
